// What the GoogleTest programs share: a temporary directory, a recording Host, file helpers, a
// free loopback port, text checks, the row names of the case tables and a matcher for OsError.
// Linked into every test program.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "epg/core/host.hpp"

namespace epg::test_support {

// A Host that keeps every line and record, and throws HostAbort once abort_after interrupt checks
// have passed.
class RecordingHost : public Host {
 public:
  void print_line(std::string_view line) override { lines.emplace_back(line); }
  void log_info(std::string_view message, std::size_t times) override {
    for (std::size_t i = 0; i < times; ++i) logs.emplace_back(message);
  }
  void log_warning(std::string_view message) override { warnings.emplace_back(message); }
  void check_interrupt() override;

  std::vector<std::string> lines;
  std::vector<std::string> logs;
  std::vector<std::string> warnings;
  int interrupt_checks = 0;
  int abort_after = -1;  // throw HostAbort once this many checks have passed; -1: never
};

// A fresh directory under the test temporary directory, removed with everything in it at the end.
// Throws std::runtime_error when it cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // path() / name as a string.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // The directory with a trailing '/', as a work directory is given.
  std::string dir() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
};

// The whole file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces path with bytes; throws std::runtime_error when it cannot be written.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// The names in dir, sorted; throws std::filesystem::filesystem_error when it cannot be listed.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

// The mode of path itself (lstat: a symbolic link is not followed); a failure is a test failure
// and gives 0.
mode_t mode_of(const std::string& path);
// Makes the directory path with exactly mode (chmod after mkdir, past the umask); a failure fails
// the test and ends this call only.
void make_dir(const std::string& path, mode_t mode);

// A loopback TCP port nobody listens on right now (the kernel's choice for port 0); -1 when none.
int free_port();

// A TCP socket listening on 127.0.0.1 with `backlog`, on the port the kernel chose, which is put in
// port. Returns the socket, or -1 (port untouched) when there is none; the caller closes it.
int loopback_listener(int backlog, int& port);

// What this process has open: "<fd> -> <target>" per descriptor, sorted. Comparing the list before
// and after a failure shows a leaked descriptor by what it points at.
std::vector<std::string> open_descriptors();

// Passes when part occurs in text; the failure message shows both.
::testing::AssertionResult contains(const std::string& text, const std::string& part);

// text with every "{path}" replaced by path, for expected messages that name a temporary file.
std::string with_path(std::string text, const std::string& path);

// The name of a table's row in the test's name: the row's own `name` field, for
// INSTANTIATE_TEST_SUITE_P(..., ..., case_name), so that a failure says which row failed.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};
inline constexpr CaseName case_name;

// Matches an OsError with errno err (its reason() that errno's text), a path() and a what() that
// match path and what: a string for equality, or a matcher such as HasSubstr or _.
::testing::Matcher<const OsError&> IsOsError(int err, ::testing::Matcher<const std::string&> path,
                                             ::testing::Matcher<const std::string&> what);

}  // namespace epg::test_support
