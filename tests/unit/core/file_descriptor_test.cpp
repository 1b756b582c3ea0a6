// The POSIX file type: its failures carry the errno, the shown name and the "cannot <verb>" text.
#include "epg/core/file_descriptor.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "support/test_support.hpp"

namespace epg {
namespace {

using test_support::IsOsError;
using test_support::TempDir;
using ::testing::_;
using ::testing::Throws;
using ::testing::ThrowsMessage;

TEST(FileDescriptorTest, OpenFailureNamesTheShownPathAndKeepsTheErrno) {
  const TempDir dir;
  const std::string missing = dir / "missing.xml";
  // The opened path and the name to show are separate arguments: the message must carry shown.xml,
  // not the temporary path.
  EXPECT_THAT([&] { FileDescriptor::open(missing, O_RDONLY | O_CLOEXEC, "shown.xml"); },
              ThrowsMessage<OsError>("cannot open shown.xml: No such file or directory"));
  EXPECT_THAT([&] { FileDescriptor::open_at(AT_FDCWD, missing, O_RDONLY | O_CLOEXEC, missing); },
              Throws<OsError>(IsOsError(ENOENT, missing, _)));
}

TEST(FileDescriptorTest, WritesEverythingAndReadsItBackInPieces) {
  const TempDir dir;
  const std::string path = dir / "data";
  const std::string bytes(100000, 'x');
  // O_EXCL makes the open fail if the file already exists, so the bytes read back can only come
  // from this test. Mode 0600 lets the owner open it again for reading.
  FileDescriptor out =
      FileDescriptor::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, path, 0600);
  out.write_all(bytes, path);
  out.close(path);
  EXPECT_FALSE(out.valid());

  const FileDescriptor in = FileDescriptor::open(path, O_RDONLY | O_CLOEXEC, path);
  std::string back;
  // The buffer is much smaller than the data: 100000 bytes need at least 25 reads (24 * 4096 =
  // 98304, then 1696). The read that returns 0 at the end of the file stops the loop.
  char buffer[4096];
  while (const std::size_t n = in.read(buffer, sizeof buffer, path)) back.append(buffer, n);
  EXPECT_EQ(back, bytes);
}

TEST(FileDescriptorTest, ReadAndWriteFailuresSayWhatFailed) {
  const TempDir dir;
  const std::string path = dir / "data";
  // O_CREAT makes the empty file even though the descriptor is read-only, so the open succeeds and
  // the write is what fails, with EBADF.
  const FileDescriptor read_only =
      FileDescriptor::open(path, O_RDONLY | O_CREAT | O_CLOEXEC, path, 0600);
  EXPECT_THAT([&] { read_only.write_all("x", "data"); },
              ThrowsMessage<OsError>("cannot write data: Bad file descriptor"));
  // Linux lets a directory be opened read-only; only the read is refused, with EISDIR.
  const FileDescriptor directory = FileDescriptor::open(dir.path(), O_RDONLY | O_CLOEXEC, "dir");
  char byte = 0;
  EXPECT_THAT([&] { directory.read(&byte, 1, "dir"); },
              ThrowsMessage<OsError>("cannot read dir: Is a directory"));
}

// A write past RLIMIT_FSIZE fails with EFBIG (SIGXFSZ ignored) after the part that fits.
TEST(FileDescriptorTest, WriteStopsAtTheFirstRealFailure) {
  const TempDir dir;
  const std::string path = dir / "data";
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise the
  // soft one again afterwards.
  small.rlim_cur = 1000;
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const FileDescriptor out = FileDescriptor::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, path, 0600);
  // The first 1000 of the 5000 bytes fit and make a short write; carrying on with the rest meets
  // the limit and gives EFBIG.
  EXPECT_THAT([&] { out.write_all(std::string(5000, 'x'), "data"); },
              ThrowsMessage<OsError>("cannot write data: File too large"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Restored after the limit, because the default action of SIGXFSZ would kill the process on a
  // write past the small limit.
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(test_support::read_file(path).size(), 1000U);
}

}  // namespace
}  // namespace epg
