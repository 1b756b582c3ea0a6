/*
 * Helpers shared by the tests: scratch directories and files, loopback sockets, a listing of open
 * descriptors, text checks and an OsError matcher. They are mostly independent of each other, but
 * free_port() is built on loopback_listener(). Failures surface in different ways: the TempDir
 * constructor and the file helpers throw, mode_of() and make_dir() record a test failure, and the
 * port functions give -1.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "epg/core/errors.hpp"

namespace epg::test_support {

namespace fs = std::filesystem;

void RecordingHost::check_interrupt() {
  ++interrupt_checks;
  // The current check is already counted: with abort_after at 2, the first two checks pass and the
  // third throws; at 0 the first one throws.
  if (abort_after >= 0 && interrupt_checks > abort_after) throw HostAbort{};
}

TempDir::TempDir() {
  std::string pattern = ::testing::TempDir() + "epg-test-XXXXXX";
  // mkdtemp overwrites the X's in place, so pattern holds the real name only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload is needed because an exception leaving a destructor would end the
  // process.
  fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so an error such as a full disk may show only now; the check has
  // to follow it.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  // EXPECT, since ASSERT needs a void function; after a failure the zeroed st gives the 0 that is
  // returned.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

void make_dir(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

int free_port() {
  int port = -1;
  const int fd = loopback_listener(1, port);
  // Closed so that the caller's server can bind the port, which is not reserved from here on.
  if (fd >= 0) ::close(fd);
  return port;
}

int loopback_listener(int backlog, int& port) {
  // Close-on-exec keeps a child started by a test from inheriting the socket and holding the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0, which lets the kernel choose; getsockname then writes the chosen port
  // back into addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

std::vector<std::string> open_descriptors() {
  std::vector<std::string> open;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code gone;  // the directory's own descriptor is closed by the time it is read
    const fs::path target = fs::read_symlink(entry.path(), gone);
    if (!gone) open.push_back(entry.path().filename().string() + " -> " + target.string());
  }
  std::sort(open.begin(), open.end());
  return open;
}

::testing::AssertionResult contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << part << "\" is not in \"" << text << "\"";
}

std::string with_path(std::string text, const std::string& path) {
  static constexpr std::string_view kPlaceholder = "{path}";
  // The search resumes behind the inserted path, so a path that itself contains the placeholder is
  // not expanded again. With "{path}: {path}" and "/a", the first match is at 0, the search goes
  // on from 2 and finds the second at 4.
  for (std::size_t at = text.find(kPlaceholder); at != std::string::npos;
       at = text.find(kPlaceholder, at + path.size())) {
    text.replace(at, kPlaceholder.size(), path);
  }
  return text;
}

::testing::Matcher<const OsError&> IsOsError(int err, ::testing::Matcher<const std::string&> path,
                                             ::testing::Matcher<const std::string&> what) {
  using ::testing::AllOf;
  using ::testing::Property;
  using ::testing::ResultOf;
  // Equality of error codes covers the category too: the same number in another category does not
  // match.
  return AllOf(Property("code", &OsError::code, std::error_code(err, std::generic_category())),
               Property("reason", &OsError::reason, std::generic_category().message(err)),
               Property("path", &OsError::path, path),
               ResultOf(
                   "what", [](const OsError& e) { return std::string(e.what()); }, what));
}

}  // namespace epg::test_support
