// WorkDir and AtomicFile on a real file system under /tmp.
#include "epg/retrieval/work_dir.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "epg/core/file_descriptor.hpp"
#include "support/test_support.hpp"

namespace epg::retrieval {
namespace {

namespace fs = std::filesystem;
using test_support::case_name;
using test_support::list_dir;
using test_support::make_dir;
using test_support::mode_of;
using test_support::read_file;
using test_support::RecordingHost;
using test_support::TempDir;
using test_support::write_file;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr uid_t kForeignUid = 65534;

void give_away(const std::string& path) {
  ASSERT_EQ(::lchown(path.c_str(), kForeignUid, kForeignUid), 0) << path;
}

// Opens dir as the work directory (checking it, and making it when missing), then lets it go.
void open_work_dir(const std::string& dir) {
  RecordingHost host;
  const WorkDir work(dir, host);
}

// An open directory for AtomicFile.

TEST(OpenWorkDirTest, CreatesMissingParentsWithMode0700) {
  TempDir tmp;
  // Whatever the umask, also one that takes the owner's own bits.
  for (const mode_t umask : {022, 0177}) {
    const std::string base = tmp / std::to_string(umask);
    const mode_t old_umask = ::umask(umask);
    open_work_dir(base + "/kel/epg/");
    ::umask(old_umask);
    for (const auto& dir : {base + "/kel", base + "/kel/epg"}) {
      EXPECT_TRUE(S_ISDIR(mode_of(dir))) << dir;
      EXPECT_EQ(mode_of(dir) & 07777, 0700u) << dir;
    }
  }
  open_work_dir(tmp / "kel/epg/");
  // Once it exists, preparing it again (with or without the '/') changes nothing.
  write_file(tmp / "kel/epg/guide.xml", "kept");
  open_work_dir(tmp / "kel/epg");
  open_work_dir(tmp / "kel/epg/");
  EXPECT_EQ(read_file(tmp / "kel/epg/guide.xml"), "kept");
}

TEST(OpenWorkDirTest, KeepsWorkingThroughTheHandleWhenThePathIsSwapped) {
  TempDir tmp;
  RecordingHost host;
  const WorkDir work(tmp / "kel/epg/", host);
  EXPECT_EQ(work.path(), tmp / "kel/epg/");
  fs::rename(tmp / "kel/epg", tmp / "kel/old");
  make_dir(tmp / "elsewhere", 0700);
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "kel/epg");
  AtomicFile file(work.dir(), "guide.xml");
  file.write("kept in the checked directory");
  file.commit();
  EXPECT_EQ(read_file(tmp / "kel/old/guide.xml"), "kept in the checked directory");
  EXPECT_EQ(list_dir(tmp / "elsewhere"), std::vector<std::string>{});
}

TEST(OpenWorkDirTest, RepairsAWritableDirectoryOfOursHoldingOnlyOurFiles) {
  TempDir tmp;
  make_dir(tmp / "kel", 0777);
  make_dir(tmp / "kel/epg", 0770);
  write_file(tmp / "kel/epg/guide.xml", "ours");
  RecordingHost host;
  const WorkDir work(tmp / "kel/epg/", host);
  EXPECT_EQ(mode_of(tmp / "kel") & 07777, 0700u);
  EXPECT_EQ(mode_of(tmp / "kel/epg") & 07777, 0700u);
  EXPECT_EQ(
      host.warnings,
      (std::vector<std::string>{
          tmp / "kel" + " was writable by group or others (mode 0777); its mode is now 0700",
          tmp / "kel/epg" + " was writable by group or others (mode 0770); its mode is now 0700"}));
  EXPECT_EQ(read_file(tmp / "kel/epg/guide.xml"), "ours");
}

TEST(OpenWorkDirTest, RefusesAWritableDirectoryHoldingAnEntryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown needs root";
  TempDir tmp;
  make_dir(tmp / "epg", 0777);
  write_file(tmp / "epg/c1.xml", "planted");
  give_away(tmp / "epg/c1.xml");
  RecordingHost host;
  EXPECT_THAT(
      [&] { const WorkDir work(tmp / "epg/", host); },
      ThrowsMessage<Error>(
          StrEq(tmp / "epg" + " was writable by group or others (mode 0777) and holds c1.xml (uid "
                              "65534); refusing to use it as the work directory")));
  // Tightened all the same: nobody else can add to it any more.
  EXPECT_EQ(mode_of(tmp / "epg") & 07777, 0700u);
  EXPECT_TRUE(host.warnings.empty());
}

TEST(OpenWorkDirTest, AcceptsAnExistingDirectoryOfOurs) {
  TempDir tmp;
  make_dir(tmp / "mine", 0755);
  open_work_dir(tmp / "mine");
  EXPECT_EQ(mode_of(tmp / "mine") & 07777, 0755u);  // not ours to tighten
}

struct RefusalCase {
  const char* name;
  bool needs_root;
  // Prepares the tree under tmp; returns the work directory to prepare.
  std::function<std::string(const TempDir&)> setup;
  std::function<std::string(const TempDir&)> message;
};

class OpenWorkDirRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(OpenWorkDirRefusalTest, ThrowsErrorNamingThePath) {
  if (GetParam().needs_root && ::geteuid() != 0) GTEST_SKIP() << "chown needs root";
  TempDir tmp;
  write_file(tmp / "elsewhere-file", "x");
  make_dir(tmp / "elsewhere", 0700);
  const std::string dir = GetParam().setup(tmp);
  EXPECT_THAT([&] { open_work_dir(dir); }, ThrowsMessage<Error>(StrEq(GetParam().message(tmp))))
      << dir;
  // Nothing was created through the refused path.
  EXPECT_EQ(list_dir(tmp / "elsewhere"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenWorkDirRefusalTest,
    ::testing::Values(
        RefusalCase{"DirIsSymlink", false,
                    [](const TempDir& t) {
                      fs::create_directory_symlink(t / "elsewhere", t / "epg");
                      return t / "epg/";
                    },
                    [](const TempDir& t) {
                      return t / "epg" + " is a symlink; refusing to use it as the work directory";
                    }},
        RefusalCase{"AncestorIsSymlink", false,
                    [](const TempDir& t) {
                      fs::create_directory_symlink(t / "elsewhere", t / "kel");
                      return t / "kel/epg/";
                    },
                    [](const TempDir& t) {
                      return t / "kel" + " is a symlink; refusing to use it as the work directory";
                    }},
        RefusalCase{"DirIsFile", false,
                    [](const TempDir& t) {
                      write_file(t / "epg", "");
                      return t / "epg/";
                    },
                    [](const TempDir& t) { return t / "epg" + " is not a directory"; }},
        RefusalCase{"AncestorIsFile", false,
                    [](const TempDir& t) {
                      write_file(t / "kel", "");
                      return t / "kel/epg";
                    },
                    [](const TempDir& t) { return t / "kel" + " is not a directory"; }},
        RefusalCase{
            "DirOfAnotherUser", true,
            [](const TempDir& t) {
              make_dir(t / "epg", 0700);
              give_away(t / "epg");
              return t / "epg/";
            },
            [](const TempDir& t) { return t / "epg" + " belongs to another user (uid 65534)"; }},
        RefusalCase{
            "AncestorOfAnotherUser", true,
            [](const TempDir& t) {
              make_dir(t / "kel", 0777);  // world-writable but not sticky: not shared
              give_away(t / "kel");
              return t / "kel/epg/";
            },
            [](const TempDir& t) { return t / "kel" + " belongs to another user (uid 65534)"; }},
        RefusalCase{"DirBelowSharedOfAnotherUser", true,
                    [](const TempDir& t) {
                      make_dir(t / "shared", 01777);
                      make_dir(t / "shared/kel", 0700);
                      give_away(t / "shared");
                      give_away(t / "shared/kel");
                      return t / "shared/kel/";
                    },
                    [](const TempDir& t) {
                      return t / "shared/kel" + " belongs to another user (uid 65534)";
                    }}),
    case_name);

TEST(OpenWorkDirTest, StopsCheckingAtASharedStickyDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown needs root";
  // Like /tmp: a sticky, world-writable directory of someone else, and above it one more.
  TempDir tmp;
  make_dir(tmp / "above", 0755);
  make_dir(tmp / "above/shared", 01777);
  give_away(tmp / "above");
  give_away(tmp / "above/shared");
  open_work_dir(tmp / "above/shared/kel/epg/");
  EXPECT_TRUE(S_ISDIR(mode_of(tmp / "above/shared/kel/epg")));
}

TEST(AtomicFileTest, UncommittedFileLeavesNothingAndTargetUntouched) {
  TempDir tmp;
  write_file(tmp / "guide.xml", "previous");
  {
    const Directory dir = Directory::open(tmp.path().string());
    AtomicFile file(dir.ref(), "guide.xml");
    file.write("half a ");
    const auto names = list_dir(tmp.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind(".guide.xml.", 0), 0u) << names[0];  // the temporary file
    EXPECT_EQ(mode_of(tmp / names[0]) & 07777, 0600u);
    EXPECT_EQ(read_file(tmp / "guide.xml"), "previous");
  }
  EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{"guide.xml"});
  EXPECT_EQ(read_file(tmp / "guide.xml"), "previous");
}

TEST(AtomicFileTest, CommitWritesEveryByteUnderTheTargetName) {
  TempDir tmp;
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7);
  const Directory dir = Directory::open(tmp.path().string());
  AtomicFile file(dir.ref(), "multiple.tar.gz");
  file.write(data.substr(0, 1));
  file.write("");
  file.write(data.substr(1));
  file.commit();
  EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{"multiple.tar.gz"});
  EXPECT_EQ(read_file(tmp / "multiple.tar.gz"), data);
  EXPECT_EQ(mode_of(tmp / "multiple.tar.gz") & 07777, 0600u);
}

TEST(AtomicFileTest, CommitReplacesASymlinkWithoutTouchingItsTarget) {
  TempDir tmp;
  write_file(tmp / "outside", "secret");
  fs::create_symlink(tmp / "outside", tmp / "guide.xml");
  const Directory dir = Directory::open(tmp.path().string());
  AtomicFile file(dir.ref(), "guide.xml");
  file.write("new guide");
  file.commit();
  EXPECT_TRUE(S_ISREG(mode_of(tmp / "guide.xml")));
  EXPECT_EQ(read_file(tmp / "guide.xml"), "new guide");
  EXPECT_EQ(read_file(tmp / "outside"), "secret");
}

TEST(AtomicFileTest, ANameHeldByADirectoryFailsTheCommitAndLeavesNothing) {
  TempDir tmp;
  make_dir(tmp / "guide.xml", 0700);
  const Directory dir = Directory::open(tmp.path().string());
  {
    AtomicFile file(dir.ref(), "guide.xml");
    file.write("x");
    EXPECT_THROW(file.commit(), OsError);
  }
  EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{"guide.xml"});
}

}  // namespace
}  // namespace epg::retrieval
