// Shared pieces of the retrieval tests: a recording host, a temporary directory, file helpers
// and the loopback HTTP server (http_test_server.py), started once per test program on demand.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "epg/core/errors.hpp"
#include "epg/core/host.hpp"

namespace epg::retrieval::testing {

class RecordingHost : public Host {
 public:
  void print_line(std::string_view line) override { lines.emplace_back(line); }
  void log_info(std::string_view message, std::size_t times) override {
    for (std::size_t i = 0; i < times; ++i) logs.emplace_back(message);
  }
  void log_warning(std::string_view message) override { warnings.emplace_back(message); }
  void check_interrupt() override {
    ++interrupt_checks;
    if (abort_after >= 0 && interrupt_checks > abort_after) throw HostAbort{};
  }

  std::vector<std::string> lines;
  std::vector<std::string> logs;
  std::vector<std::string> warnings;
  int interrupt_checks = 0;
  int abort_after = -1;  // throw HostAbort once this many checks have passed; -1: never
};

// A fresh directory under /tmp, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // path() / name as a string.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
// The names in dir, sorted.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

// Passes when part occurs in text; the failure message shows both.
::testing::AssertionResult contains(const std::string& text, const std::string& part);

// "http://127.0.0.1:<port>" of the loopback server, starting it on first use.
std::string server_base();

}  // namespace epg::retrieval::testing
