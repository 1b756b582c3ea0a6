// The POSIX file type: its failures carry the errno, the shown name and the "cannot <verb>" text.
#include "epg/core/file_descriptor.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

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
  // The file opened and the name in the message are separate arguments: the error shows
  // "shown.xml", not the path inside the temporary directory.
  EXPECT_THAT([&] { FileDescriptor::open(missing, O_RDONLY | O_CLOEXEC, "shown.xml"); },
              ThrowsMessage<OsError>("cannot open shown.xml: No such file or directory"));
  // AT_FDCWD makes a relative path resolve against the working directory, as plain open does. The
  // message is left open here by the wildcard; the errno and the name are what is checked.
  EXPECT_THAT([&] { FileDescriptor::open_at(AT_FDCWD, missing, O_RDONLY | O_CLOEXEC, missing); },
              Throws<OsError>(IsOsError(ENOENT, missing, _)));
}

TEST(FileDescriptorTest, WritesEverythingAndReadsItBackInPieces) {
  const TempDir dir;
  const std::string path = dir / "data";
  // Larger than the read buffer below: 100000 bytes are 24 full buffers of 4096 (98304) and 1696
  // more, so the pieces must be joined in order.
  const std::string bytes(100000, 'x');
  FileDescriptor out =
      FileDescriptor::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, path, 0600);
  out.write_all(bytes, path);
  out.close(path);
  EXPECT_FALSE(out.valid());

  const FileDescriptor in = FileDescriptor::open(path, O_RDONLY | O_CLOEXEC, path);
  std::string back;
  // The loop ends on a read of 0 bytes, which means end of file; a short read only appends fewer
  // bytes and goes on.
  char buffer[4096];
  while (const std::size_t n = in.read(buffer, sizeof buffer, path)) back.append(buffer, n);
  EXPECT_EQ(back, bytes);
}

TEST(FileDescriptorTest, ReadAndWriteFailuresSayWhatFailed) {
  const TempDir dir;
  const std::string path = dir / "data";
  // Mode 0600 lets the owner write, so the failure below comes from the descriptor's read-only
  // access mode, not from file permissions.
  const FileDescriptor read_only =
      FileDescriptor::open(path, O_RDONLY | O_CREAT | O_CLOEXEC, path, 0600);
  EXPECT_THAT([&] { read_only.write_all("x", "data"); },
              ThrowsMessage<OsError>("cannot write data: Bad file descriptor"));
  // A directory can be opened for reading; only the read itself fails, with EISDIR.
  const FileDescriptor directory = FileDescriptor::open(dir.path(), O_RDONLY | O_CLOEXEC, "dir");
  char byte = 0;
  EXPECT_THAT([&] { directory.read(&byte, 1, "dir"); },
              ThrowsMessage<OsError>("cannot read dir: Is a directory"));
}

TEST(FileDescriptorTest, ReadsAtAnOffsetWithoutMovingThePosition) {
  const TempDir dir;
  const std::string path = dir / "data";
  std::string bytes;
  // The repeating alphabet ties each byte to its offset, so data from a wrong place shows unless
  // it is off by a multiple of 26.
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>('a' + i % 26);
  test_support::write_file(path, bytes);
  const FileDescriptor in = FileDescriptor::open(path, O_RDONLY | O_CLOEXEC, path);
  struct Case {
    std::uint64_t offset;
    std::size_t size;
    std::size_t expected;  // fewer only where the file ends
  };
  // At 99990 only 10 of the 100 bytes asked for remain. Reading at the end (100000) or beyond it
  // (500000) gives 0 and no error, as does a size of 0.
  for (const Case& c : {Case{0, 10, 10}, Case{70000, 30000, 30000}, Case{99990, 100, 10},
                        Case{100000, 5, 0}, Case{500000, 5, 0}, Case{12345, 0, 0}}) {
    std::string got(c.size, '\0');
    EXPECT_EQ(in.read_at(got.data(), c.size, c.offset, path), c.expected) << c.offset;
    got.resize(c.expected);
    // substr throws when its start lies past the end, so offset 500000 is clamped to 100000, which
    // yields the expected empty string.
    EXPECT_EQ(got, bytes.substr(c.offset < bytes.size() ? c.offset : bytes.size(), c.expected))
        << c.offset;
  }
  char first[3];
  ASSERT_EQ(in.read(first, sizeof first, path), 3U);
  EXPECT_EQ(std::string(first, 3), "abc") << "read_at moved the file position";
}

TEST(FileDescriptorTest, ReadAtFailuresNameTheFile) {
  const TempDir dir;
  const std::string path = dir / "data";
  const FileDescriptor write_only =
      FileDescriptor::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, path, 0600);
  const FileDescriptor directory = FileDescriptor::open(dir.path(), O_RDONLY | O_CLOEXEC, "dir");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const FileDescriptor pipe_read(fds[0]);
  const FileDescriptor pipe_write(fds[1]);
  char byte = 0;
  EXPECT_THAT([&] { write_only.read_at(&byte, 1, 0, "data"); },
              Throws<OsError>(IsOsError(EBADF, "data", "cannot read data: Bad file descriptor")));
  EXPECT_THAT([&] { directory.read_at(&byte, 1, 0, "dir"); },
              Throws<OsError>(IsOsError(EISDIR, "dir", "cannot read dir: Is a directory")));
  // A pipe has no offsets, so a positioned read fails at once with ESPIPE. A plain read would
  // block here, since the pipe is empty and its write end is still open.
  EXPECT_THAT([&] { pipe_read.read_at(&byte, 1, 0, "a pipe"); },
              Throws<OsError>(IsOsError(ESPIPE, "a pipe", "cannot read a pipe: Illegal seek")));
}

TEST(RetryOnEintr, CallsAgainOnlyWhileTheCallIsInterrupted) {
  // Each case: the errno of each failed attempt before the result (0: the attempt succeeds).
  struct Case {
    std::vector<int> failures;
    int expected_result;
    int expected_errno;
    int expected_calls;
  };
  // With EINTR then EAGAIN, the first failure is retried and the second is returned as it is:
  // result -1 after 2 calls, and the 7 is never reached.
  const Case cases[] = {
      {{}, 7, 0, 1},
      {{EINTR, EINTR}, 7, 0, 3},
      {{EINTR, EAGAIN}, -1, EAGAIN, 2},
      {{ENOENT}, -1, ENOENT, 1},
  };
  for (const Case& c : cases) {
    int calls = 0;
    errno = 0;
    const int result = retry_on_eintr([&] {
      const auto attempt = static_cast<std::size_t>(calls++);
      if (attempt < c.failures.size()) {
        errno = c.failures[attempt];
        return -1;
      }
      // Clears the EINTR left by earlier attempts, which the expected errno of 0 after two
      // interruptions relies on.
      errno = 0;
      return 7;
    });
    EXPECT_EQ(result, c.expected_result) << calls;
    EXPECT_EQ(errno, c.expected_errno) << calls;
    EXPECT_EQ(calls, c.expected_calls);
  }
}

// A write past RLIMIT_FSIZE fails with EFBIG (SIGXFSZ ignored) after the part that fits.
TEST(FileDescriptorTest, WriteStopsAtTheFirstRealFailure) {
  const TempDir dir;
  const std::string path = dir / "data";
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Copying keeps the hard limit; lowering only the soft one lets the test raise it again without
  // privileges.
  rlimit small = old;
  small.rlim_cur = 1000;
  // The default action of SIGXFSZ ends the process, so it must be ignored before the limit is
  // lowered and any write crosses it.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const FileDescriptor out = FileDescriptor::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, path, 0600);
  // Of the 5000 bytes 1000 fit, and the attempt to write the other 4000 gets EFBIG.
  EXPECT_THAT([&] { out.write_all(std::string(5000, 'x'), "data"); },
              ThrowsMessage<OsError>("cannot write data: File too large"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Put back only after the old limit, which applies to the whole process and would otherwise
  // affect later tests.
  std::signal(SIGXFSZ, old_handler);
  // The part written before the failure stays in the file.
  EXPECT_EQ(test_support::read_file(path).size(), 1000U);
}

}  // namespace
}  // namespace epg
