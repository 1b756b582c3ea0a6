// The files kept in the state directory reach the disk before their name does: each one's data
// are fsync'ed before the temporary file is renamed over it, and a rename that fails is an error
// that leaves the file before it and no temporary file. This program is linked with fsync and
// renameat wrapped (-Wl,--wrap), so that it sees the calls the writers make and can fail a rename.
#include "epg/core/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/directory.hpp"
#include "epg/core/errors.hpp"
#include "epg/guide/held_guides.hpp"
#include "epg/monitoring/source_health.hpp"
#include "support/test_support.hpp"

namespace {

// What the wrapped calls saw, in order: "fsync <path>" and "rename <from> <to>".
std::vector<std::string> g_calls;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
int g_fail_renames = 0;            // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

std::string path_of(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t got = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  return got < 0 ? "?" : std::string(buffer, static_cast<std::size_t>(got));
}

}  // namespace

extern "C" {
int __real_fsync(int fd);  // NOLINT(bugprone-reserved-identifier)
int __real_renameat(int olddirfd, const char* oldpath, int newdirfd,  // NOLINT
                    const char* newpath);

int __wrap_fsync(int fd) {  // NOLINT(bugprone-reserved-identifier)
  g_calls.push_back("fsync " + path_of(fd));
  return __real_fsync(fd);
}

int __wrap_renameat(int olddirfd, const char* oldpath, int newdirfd,  // NOLINT
                    const char* newpath) {
  g_calls.push_back("rename " + std::string(oldpath) + " " + newpath);
  if (g_fail_renames > 0) {
    --g_fail_renames;
    errno = EIO;
    return -1;
  }
  return __real_renameat(olddirfd, oldpath, newdirfd, newpath);
}
}

namespace epg {
namespace {

using test_support::list_dir;
using test_support::TempDir;

struct Writer {
  const char* name;  // the file's name
  std::function<void(const DirectoryRef&)> write;
};

const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"held-guides.txt",
       [](const DirectoryRef& dir) {
         guide::HeldGuides ledger;
         ledger.begin_source("http://a/", 1700000000);
         ledger.written("guide:1", guide::KeyWritten{false, 1700003600});
         ledger.write_file(dir);
       }},
      {"source-health.txt",
       [](const DirectoryRef& dir) {
         monitoring::SourceHealth health;
         health.update(monitoring::SourcePass{"http://a/", true, 1700000000, 1700003600, 1, 1});
         health.write_file(dir);
       }},
      {"plain.txt", [](const DirectoryRef& dir) { write_state_file(dir, "plain.txt", "text\n"); }},
  };
  return all;
}

TEST(StateFileTest, TheDataReachTheDiskBeforeTheName) {
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    const TempDir tmp;
    const Directory dir = Directory::open(tmp.dir());
    g_calls.clear();
    writer.write(dir.ref());
    ASSERT_EQ(list_dir(tmp.path()), std::vector<std::string>{writer.name});
    // The one rename, of the temporary file, after an fsync of that very file.
    std::vector<std::string> renames;
    for (const std::string& call : g_calls) {
      if (call.starts_with("rename ")) renames.push_back(call);
    }
    ASSERT_EQ(renames.size(), 1u);
    const std::string temp = renames[0].substr(7, renames[0].find(' ', 7) - 7);
    EXPECT_EQ(renames[0], "rename " + temp + " " + writer.name);
    EXPECT_TRUE(temp.starts_with(std::string(".") + writer.name + "."));
    const auto synced = std::find(g_calls.begin(), g_calls.end(), "fsync " + (tmp / temp));
    const auto renamed = std::find(g_calls.begin(), g_calls.end(), renames[0]);
    EXPECT_LT(synced, renamed) << testing::PrintToString(g_calls);
  }
}

TEST(StateFileTest, AFailedRenameIsAnErrorAndLeavesTheFileBefore) {
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    const TempDir tmp;
    const Directory dir = Directory::open(tmp.dir());
    test_support::write_file(tmp / writer.name, "before\n");
    g_fail_renames = 1;
    EXPECT_THROW(writer.write(dir.ref()), OsError);
    g_fail_renames = 0;
    EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{writer.name});
    EXPECT_EQ(test_support::read_file(tmp / writer.name), "before\n");
    writer.write(dir.ref());  // and the next try writes it
    EXPECT_NE(test_support::read_file(tmp / writer.name), "before\n");
  }
}

}  // namespace
}  // namespace epg
