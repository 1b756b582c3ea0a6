// The directory type on a real file system: what each call refuses, with which errno, path and
// text, and that no failure leaves a descriptor open.
#include "epg/core/directory.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "support/test_support.hpp"

namespace epg {
namespace {

namespace fs = std::filesystem;
using test_support::case_name;
using test_support::IsOsError;
using test_support::make_dir;
using test_support::mode_of;
using test_support::open_descriptors;
using test_support::TempDir;
using test_support::write_file;
using ::testing::Throws;

// One refused call. The test puts the directory's shown path in front of the path field and builds
// the complete message from what and err, so a row repeats neither.
struct FailureCase {
  const char* name;
  // Prepares tmp; the directory under test is tmp itself, shown as "<tmp>/".
  std::function<void(const TempDir& tmp)> setup;
  // Returns nothing, so a handle that a call should not have produced is dropped at once and the
  // missing exception is what fails the row.
  std::function<void(const DirectoryRef& dir)> call;
  int err;
  const char* path;  // after the shown directory
  const char* what;  // "<verb> {path}", the errno text following
};

class DirectoryFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DirectoryFailureTest, RefusesWithErrnoPathAndTextAndLeaksNothing) {
  const FailureCase& c = GetParam();
  const TempDir tmp;
  c.setup(tmp);
  // Opened after the setup and before the descriptors are listed, so this handle appears in both
  // lists and cancels out.
  const Directory dir = Directory::open(tmp.path().string());
  // The shown directory already ends in a slash, so joining the two strings gives
  // "<tmp>/link.xml".
  const std::string path = dir.path() + c.path;
  const std::vector<std::string> before = open_descriptors();
  // The expected tail comes from the error category and not from a literal, so it follows the C
  // library's wording for that errno.
  EXPECT_THAT([&] { c.call(dir.ref()); },
              Throws<OsError>(IsOsError(c.err, path,
                                        test_support::with_path(c.what, path) + ": " +
                                            std::generic_category().message(c.err))));
  EXPECT_EQ(open_descriptors(), before);
}

// The targets behind the links exist and have the right kind, so a call that followed the link
// would succeed and fail its row. The errno depends on the flags: O_NOFOLLOW alone gives ELOOP on
// a link. The lstat row uses a file as if it were a directory, which gives ENOTDIR; a name that is
// merely absent is not an error there.
const FailureCase kFailures[] = {
    {"OpenAtRefusesASymlinkWithNoFollow",
     [](const TempDir& tmp) {
       write_file(tmp / "target.xml", "x");
       fs::create_symlink(tmp / "target.xml", tmp / "link.xml");
     },
     [](const DirectoryRef& dir) { dir.open_at("link.xml", O_RDONLY | O_NOFOLLOW | O_CLOEXEC); },
     ELOOP, "link.xml", "cannot open {path}"},
    {"OpenDirRefusesASymlinkToADirectory",
     [](const TempDir& tmp) {
       make_dir(tmp / "real", 0700);
       fs::create_directory_symlink(tmp / "real", tmp / "link");
     },
     // O_DIRECTORY judges the link itself: ENOTDIR, as for a file.
     [](const DirectoryRef& dir) { dir.open_dir("link"); }, ENOTDIR, "link", "cannot open {path}"},
    {"OpenOrMakeRefusesASymlinkInsteadOfFollowingIt",
     [](const TempDir& tmp) {
       make_dir(tmp / "real", 0700);
       fs::create_directory_symlink(tmp / "real", tmp / "link");
     },
     [](const DirectoryRef& dir) { dir.open_or_make("link"); }, ENOTDIR, "link",
     "cannot open {path}"},
    {"OpenOrMakeRefusesAFileInTheWay", [](const TempDir& tmp) { write_file(tmp / "file", "x"); },
     [](const DirectoryRef& dir) { dir.open_or_make("file"); }, ENOTDIR, "file",
     "cannot open {path}"},
    {"LstatReportsAFailureOtherThanAMissingName",
     [](const TempDir& tmp) { write_file(tmp / "file", "x"); },
     [](const DirectoryRef& dir) { dir.lstat("file/x"); }, ENOTDIR, "file/x",
     "cannot inspect {path}"},
};
INSTANTIATE_TEST_SUITE_P(Calls, DirectoryFailureTest, ::testing::ValuesIn(kFailures), case_name);

TEST(DirectoryTest, OpenOrMakeCreatesWithExactlyTheModeAndOpensWhatExistsAsItIs) {
  const TempDir tmp;
  const Directory dir = Directory::open(tmp.path().string());
  // With this mask a mkdir alone would leave mode 0, since 0700 & ~0777 is 0. The expected modes
  // are reached only if they are set explicitly after the creation. The mask belongs to the whole
  // process, so it is put back before anything else is made.
  const mode_t old_umask = ::umask(0777);  // one that takes the owner's own bits too
  const Directory made = dir.ref().open_or_make("new");
  const Directory made_0750 = dir.ref().open_or_make("group", 0750);
  ::umask(old_umask);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky, so a stray special bit would show as well.
  EXPECT_EQ(mode_of(tmp / "new") & 07777, 0700u);
  EXPECT_EQ(mode_of(tmp / "group") & 07777, 0750u);
  EXPECT_EQ(made.path(), tmp / "new/");

  // Existing directories are the caller's to judge: neither their mode nor their owner changes.
  make_dir(tmp / "open", 0777);
  // The default mode is the 0700 seen above. It applies to creation only, so the existing 0777 has
  // to survive.
  const Directory existing = dir.ref().open_or_make("open");
  EXPECT_EQ(mode_of(tmp / "open") & 07777, 0777u);
  EXPECT_EQ(existing.ref().stat().st_mode & 07777, 0777u);
  // Giving a directory to another owner takes root, so this part is left out for other users.
  if (::geteuid() == 0) {
    make_dir(tmp / "foreign", 0755);
    ASSERT_EQ(::chown((tmp / "foreign").c_str(), 65534, 65534), 0);
    EXPECT_EQ(dir.ref().open_or_make("foreign").ref().stat().st_uid, 65534u);
  }
}

TEST(DirectoryTest, OpenOrMakeInADirectoryRemovedMeanwhileCannotCreate) {
  const TempDir tmp;
  make_dir(tmp / "gone", 0700);
  // Has to be opened before the removal. The handle stays valid afterwards, but nothing can be
  // created in a directory that has been removed.
  const Directory gone = Directory::open(tmp / "gone");
  ASSERT_EQ(::rmdir((tmp / "gone").c_str()), 0);
  const std::vector<std::string> before = open_descriptors();
  const std::string path = tmp / "gone/sub";
  // A missing "sub" is the normal case for this call, so the error has to name the creation as the
  // step that failed.
  EXPECT_THAT(
      [&] { gone.ref().open_or_make("sub"); },
      Throws<OsError>(IsOsError(
          ENOENT, path, "cannot create directory " + path + ": No such file or directory")));
  EXPECT_EQ(open_descriptors(), before);
}

TEST(DirectoryTest, LstatOfAMissingNameIsNothingAndEntriesListEverythingElse) {
  const TempDir tmp;
  write_file(tmp / "a.xml", "x");
  make_dir(tmp / "sub", 0700);
  fs::create_symlink("nowhere", tmp / "dangling");
  const Directory dir = Directory::open(tmp.path().string());
  EXPECT_FALSE(dir.ref().lstat("missing").has_value());
  // ASSERT, because the next line dereferences the result. The link's target does not exist, so a
  // call that followed it would find nothing.
  ASSERT_TRUE(dir.ref().lstat("dangling").has_value());
  EXPECT_TRUE(S_ISLNK(dir.ref().lstat("dangling")->st_mode));
  std::vector<std::string> names = dir.ref().entries();
  // The order of directory entries is unspecified. The expected list also shows that "." and ".."
  // are left out.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.xml", "dangling", "sub"}));
  // Listing twice starts from the top again: the read position is shared with the handle.
  EXPECT_EQ(dir.ref().entries().size(), 3u);
}

TEST(DirectoryTest, AFailingReaddirRefusesTheDirectoryAndLeaksNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // A real readdir failure: a process's map_files opens for root, and once the reader is
  // another user, reading it fails with EACCES (opening it again would fail first).
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/map_files";
  // The child sends its result as text through this pipe, because a failed expectation inside it
  // would not reach the parent's test run.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The change of user happens in a child so that the test process stays root. The path was built
  // before the fork and so names the parent, whose mappings the changed user may not read.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Counted by probing: /proc/self/fd is no longer ours to read once we are another user.
    const auto open_count = [] {
      int count = 0;
      // F_GETFD fails on a number that is not open and changes nothing on one that is.
      for (int fd = 0; fd < 1024; ++fd) count += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
      return count;
    };
    std::string what = "no error";
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The order matters: groups and group ids have to be dropped while the process is still root,
    // as it may not change them afterwards.
    if (dir < 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      what = "setup failed";
    } else {
      const int before = open_count();
      try {
        // The argument replaces the path in the message text, giving "cannot read the listing",
        // while the exception's path() is still the real one.
        DirectoryRef(dir, path + "/").entries("the listing");
      } catch (const OsError& e) {
        what = std::string(e.what()) + " [" + e.path() + "]";
      }
      if (open_count() != before) what += " (a descriptor leaked)";
    }
    // Followed by _exit, which skips exit handlers and buffered output copied from the parent, and
    // keeps the child from going on with the remaining tests.
    static_cast<void>(::write(report[1], what.data(), what.size()));
    ::_exit(0);
  }
  ::close(report[1]);
  const FileDescriptor from_child(report[0]);
  std::string what;
  char buffer[256];
  // Reads until end of file, which arrives only when no write end is left open. That is why the
  // parent closes its own copy first.
  for (std::size_t n; (n = from_child.read(buffer, sizeof buffer, "pipe")) > 0;) {
    what.append(buffer, n);
  }
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(what, "cannot read the listing: Permission denied [" + path + "/]");
}

TEST(DirectoryTest, MakeUniqueDrawsAnotherNameWhileNamesAreTaken) {
  const TempDir tmp;
  const Directory dir = Directory::open(tmp.path().string());
  std::vector<std::string> tried;
  // The callback tries to create the name and answers true when it succeeded, or false when the
  // name is taken and another should be drawn.
  const std::optional<std::string> made =
      dir.ref().make_unique(".x.", [&](const std::string& name) {
        tried.push_back(name);
        return tried.size() == 5;  // the first four are taken
      });
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(tried.size(), 5u);
  EXPECT_EQ(*made, tried.back());
  // The set drops duplicates, so a size of 5 means that no name was offered twice.
  EXPECT_EQ(std::set<std::string>(tried.begin(), tried.end()).size(), 5u);
  for (const std::string& name : tried) {
    // MatchesRegex covers the whole name: the given prefix followed by exactly six letters or
    // digits.
    EXPECT_THAT(name, ::testing::MatchesRegex("\\.x\\.[A-Za-z0-9]{6}")) << name;
  }

  int calls = 0;
  EXPECT_FALSE(dir.ref()
                   .make_unique("p",
                                [&](const std::string&) {
                                  ++calls;
                                  return false;
                                })
                   .has_value());
  // Drawing stops after 100 taken names and gives an empty result instead of an exception.
  EXPECT_EQ(calls, 100);

  // Any other failure of the creation ends the drawing at once.
  calls = 0;
  // The return type is written out because the body only throws and would otherwise be deduced as
  // void.
  EXPECT_THROW(dir.ref().make_unique("p",
                                     [&](const std::string& name) -> bool {
                                       ++calls;
                                       throw_os_error(EACCES, "cannot create " + name, name);
                                     }),
               OsError);
  EXPECT_EQ(calls, 1);
}

TEST(DirectoryTest, FileKindNamesEveryKindOfEntry) {
  const TempDir tmp;
  write_file(tmp / "file", "x");
  make_dir(tmp / "dir", 0700);
  fs::create_symlink("file", tmp / "link");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // The socket entry is created by the bind below, and the type never has to listen.
  const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = tmp / "socket";
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const Directory dir = Directory::open(tmp.path().string());
  const Directory dev = Directory::open("/dev");
  EXPECT_EQ(file_kind(dir.ref().lstat("file")->st_mode), "regular file");
  EXPECT_EQ(file_kind(dir.ref().lstat("dir")->st_mode), "directory");
  EXPECT_EQ(file_kind(dir.ref().lstat("link")->st_mode), "symlink");
  EXPECT_EQ(file_kind(dir.ref().lstat("fifo")->st_mode), "FIFO");
  EXPECT_EQ(file_kind(dir.ref().lstat("socket")->st_mode), "socket");
  EXPECT_EQ(file_kind(dev.ref().lstat("null")->st_mode), "character device");
  // Built from mode bits alone, as file_kind needs no real entry and a block device may not be at
  // hand on the machine.
  EXPECT_EQ(file_kind(S_IFBLK | 0600), "block device");
}

}  // namespace
}  // namespace epg
