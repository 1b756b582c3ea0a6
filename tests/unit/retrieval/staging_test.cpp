// Staging and the moves out of it, over trees of every kind of entry an archive can produce.
#include "epg/retrieval/staging.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "support/test_support.hpp"

namespace epg::retrieval {
namespace {

namespace fs = std::filesystem;
using test_support::case_name;
using test_support::list_dir;
using test_support::mode_of;
using test_support::read_file;
using test_support::RecordingHost;
using test_support::TempDir;
using test_support::write_file;
using Names = std::vector<std::string>;

// Every path below dir, directories with a trailing '/', sorted.
Names tree(const fs::path& dir) {
  Names names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string name = entry.path().lexically_relative(dir).string();
    if (entry.is_directory() && !entry.is_symlink()) name += "/";
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class StagingTest : public ::testing::Test {
 protected:
  std::string work_path() const { return tmp_ / "work"; }

  TempDir tmp_;
  RecordingHost host_;
};

TEST_F(StagingTest, IsAPrivateDirectoryRemovedWithEverythingInIt) {
  const WorkDir work(work_path(), host_);
  std::string staged;
  {
    const Staging staging(work);
    staged = staging.path();
    EXPECT_EQ(staging.path(), work.path() + staging.name() + "/");
    EXPECT_EQ(staging.name().rfind(".unpack-", 0), 0u) << staging.name();
    EXPECT_EQ(mode_of(staged) & 07777, 0700u);
    // What an archive may leave: nested directories, one of them locked, and a symlink out.
    fs::create_directories(staged + "a/b");
    write_file(staged + "a/b/c.xml", "x");
    write_file(tmp_ / "outside", "kept");
    fs::create_symlink(tmp_ / "outside", staged + "a/link");
    ASSERT_EQ(::chmod((staged + "a").c_str(), 0500), 0);
  }
  EXPECT_EQ(list_dir(work.path()), Names{});
  EXPECT_EQ(read_file(tmp_ / "outside"), "kept");
}

TEST_F(StagingTest, IsRemovedWhenAnExceptionLeaves) {
  const WorkDir work(work_path(), host_);
  try {
    const Staging staging(work);
    write_file(staging.path() + "guide.xml", "half");
    throw Error("unpacking failed");
  } catch (const Error&) {
  }
  EXPECT_EQ(list_dir(work.path()), Names{});
}

TEST_F(StagingTest, StaleStagingLeftByAKilledProcessIsRemovedAndAYoungOneKept) {
  const WorkDir work(work_path(), host_);
  for (const char* name : {".unpack-old001", ".unpack-new001", ".unpack-file1", "keep-old"}) {
    if (std::string(name) == ".unpack-file1") {
      write_file(work.path() + name, "not a directory");
    } else {
      fs::create_directories(work.path() + name + "/members");
      write_file(work.path() + name + "/members/c1.xml", "x");
    }
  }
  // Four hours old, all but the young one.
  const timespec old_times[2] = {{::time(nullptr) - 4 * 3600, 0}, {::time(nullptr) - 4 * 3600, 0}};
  for (const char* name : {".unpack-old001", ".unpack-file1", "keep-old"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (work.path() + name).c_str(), old_times, 0), 0);
  }
  remove_stale_staging(work, std::chrono::hours(3));
  EXPECT_EQ(list_dir(work.path()), (Names{".unpack-file1", ".unpack-new001", "keep-old"}));
}

struct PublishCase {
  const char* name;
  bool needs_root;
  // Fills the staged tree `from` (a directory path ending in '/'); tmp is for outside files,
  // work for what the work directory holds beforehand.
  std::function<void(const std::string& from, const std::string& work, const TempDir& tmp)> setup;
  Names work_after;  // the work directory's tree afterwards
  Names warnings;
};

class MoveInTreeTest : public ::testing::TestWithParam<PublishCase> {};

TEST_P(MoveInTreeTest, MovesRegularFilesOnly) {
  if (GetParam().needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir tmp;
  RecordingHost host;
  const WorkDir work(tmp / "work", host);
  write_file(tmp / "outside", "outside, untouched");
  ASSERT_EQ(::chmod((tmp / "outside").c_str(), 0644), 0);
  {
    const Staging staging(work);
    GetParam().setup(staging.path(), work.path(), tmp);
    move_in_tree(staging.dir(), work.dir(), host);
  }
  EXPECT_EQ(tree(tmp / "work"), GetParam().work_after);
  Names warnings = host.warnings;  // in directory order
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings, GetParam().warnings);
  EXPECT_EQ(read_file(tmp / "outside"), "outside, untouched");
  EXPECT_EQ(mode_of(tmp / "outside") & 07777, 0644u);
  for (const std::string& name : GetParam().work_after) {
    const std::string path = tmp / ("work/" + name);
    // What was there before is set up with the same modes.
    if (S_ISDIR(mode_of(path))) {
      EXPECT_EQ(mode_of(path) & 07777, 0700u) << name;
    } else if (S_ISREG(mode_of(path))) {
      EXPECT_EQ(mode_of(path) & 07777, 0600u) << name;
    }
  }
}

void make_fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }

void make_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Members, MoveInTreeTest,
    ::testing::Values(
        PublishCase{"RegularFilesAndTheirDirectories",
                    false,
                    [](const std::string& from, const std::string& work, const TempDir&) {
                      write_file(from + "c1.xml", "one");
                      fs::create_directories(from + "sub/deeper");
                      write_file(from + "sub/deeper/c2.xml", "two");
                      ASSERT_EQ(::chmod((from + "c1.xml").c_str(), 0444), 0);
                      // An existing file of that name is replaced; others stay.
                      write_file(work + "c1.xml", "previous");
                      write_file(work + "guide.xml", "kept");
                      ASSERT_EQ(::chmod((work + "guide.xml").c_str(), 0600), 0);
                    },
                    {"c1.xml", "guide.xml", "sub/", "sub/deeper/", "sub/deeper/c2.xml"},
                    {}},
        PublishCase{
            "SymlinksFifosAndSockets",
            false,
            [](const std::string& from, const std::string&, const TempDir& tmp) {
              fs::create_symlink(tmp / "outside", from + "c1.xml");
              fs::create_directory(from + "sub");
              fs::create_directory_symlink(tmp.path(), from + "sub/up");
              make_fifo(from + "fifo.xml");
              make_socket(from + "sock");
              write_file(from + "c2.xml", "two");
            },
            {"c2.xml", "sub/"},
            {"archive member skipped: c1.xml (symlink)", "archive member skipped: fifo.xml (FIFO)",
             "archive member skipped: sock (socket)", "archive member skipped: sub/up (symlink)"}},
        PublishCase{"HardLinkToAFileOutside",
                    false,
                    [](const std::string& from, const std::string&, const TempDir& tmp) {
                      ASSERT_EQ(::link((tmp / "outside").c_str(), (from + "c1.xml").c_str()), 0);
                    },
                    {},
                    {"archive member skipped: c1.xml (hard link to a file outside the archive)"}},
        PublishCase{"HardLinksWithinTheArchive",
                    false,
                    [](const std::string& from, const std::string&, const TempDir&) {
                      write_file(from + "c1.xml", "same");
                      fs::create_directory(from + "sub");
                      ASSERT_EQ(::link((from + "c1.xml").c_str(), (from + "sub/c2.xml").c_str()),
                                0);
                    },
                    {"c1.xml", "sub/", "sub/c2.xml"},
                    {}},
        PublishCase{"Devices",
                    true,
                    [](const std::string& from, const std::string&, const TempDir&) {
                      ASSERT_EQ(::mknod((from + "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
                      ASSERT_EQ(::mknod((from + "disk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
                    },
                    {},
                    {"archive member skipped: disk (block device)",
                     "archive member skipped: null (character device)"}},
        PublishCase{"NamesHeldByTheOtherKind",
                    false,
                    [](const std::string& from, const std::string& work, const TempDir& tmp) {
                      // A directory member where the work directory has a symlink (planted
                      // earlier) and a file member where it has a directory.
                      fs::create_directory(from + "sub");
                      write_file(from + "sub/c1.xml", "one");
                      write_file(from + "dir", "file");
                      fs::create_directory_symlink(tmp.path(), work + "sub");
                      ASSERT_EQ(::mkdir((work + "dir").c_str(), 0700), 0);
                      write_file(work + "dir/kept.xml", "kept");
                      ASSERT_EQ(::chmod((work + "dir/kept.xml").c_str(), 0600), 0);
                    },
                    {"dir/", "dir/kept.xml", "sub"},
                    {"archive member skipped: dir (a directory of that name is in the way)",
                     "archive member skipped: sub (a file of that name is in the way)"}}),
    case_name);

TEST(MoveInFileTest, MovesOnlyARegularFileWithNoOtherLink) {
  TempDir tmp;
  RecordingHost host;
  const WorkDir work(tmp / "work", host);
  write_file(tmp / "outside", "outside");
  const Staging staging(work);
  write_file(staging.path() + "guide.xml", "guide");
  ASSERT_EQ(::link((tmp / "outside").c_str(), (staging.path() + "linked.xml").c_str()), 0);
  fs::create_symlink(tmp / "outside", staging.path() + "link.xml");
  EXPECT_TRUE(move_in_file(staging.dir(), "guide.xml", work.dir(), host));
  EXPECT_FALSE(move_in_file(staging.dir(), "linked.xml", work.dir(), host));
  EXPECT_FALSE(move_in_file(staging.dir(), "link.xml", work.dir(), host));
  EXPECT_EQ(read_file(tmp / "work/guide.xml"), "guide");
  EXPECT_EQ(host.warnings,
            (Names{"archive member skipped: linked.xml (hard link to a file outside the archive)",
                   "archive member skipped: link.xml (symlink)"}));
  EXPECT_THROW(move_in_file(staging.dir(), "missing.xml", work.dir(), host), OsError);
}

}  // namespace
}  // namespace epg::retrieval
