// The notify protocol against real datagram sockets, read or left unread.
#include "epg/core/service_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace epg {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> warnings;  // what the sink was given

void record_warning(std::string_view message) noexcept { warnings.emplace_back(message); }

// A datagram socket bound to name ("/path", or "@name" in the abstract namespace).
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path, sizeof address.sun_path - 1);
    if (name[0] == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                               (name[0] == '/' ? 1 : 0));
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram, or "" when none is queued.
  std::string receive() const {
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// How many descriptors the process holds: a refusal must not leak the one it opened.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

void notify_through(const std::string& name) { ::setenv("NOTIFY_SOCKET", name.c_str(), 1); }

// One test for all of it: the warning is once per process.
TEST(NotifyServiceManager, SendsWithoutBlockingAndWarnsOnceWhenAMessageIsLost) {
  set_notify_warning_sink(&record_warning);
  test_support::TempDir dir;

  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(notify_service_manager("READY=1"));

  const std::string path = (dir.path() / "notify").string();
  const std::string abstract = "@epg-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    const Listener listener(name);
    ASSERT_TRUE(listener.bound());
    notify_through(name);
    EXPECT_TRUE(notify_service_manager("READY=1\nSTATUS=configured"));
    EXPECT_EQ(listener.receive(), "READY=1\nSTATUS=configured");
  }
  EXPECT_TRUE(warnings.empty());

  // Nobody reads: the queue fills, and every message after that is dropped at once.
  const Listener stuck(path + "2");
  ASSERT_TRUE(stuck.bound());
  notify_through(path + "2");
  int sent = 0;
  const std::size_t descriptors = open_descriptors();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) sent += notify_service_manager("WATCHDOG=1") ? 1 : 0;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, 1000);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "cannot notify the service manager through NOTIFY_SOCKET=" + path +
                             "2: its queue is full (the message is dropped; later ones that "
                             "fail are dropped without a warning)");

  // Other ways to lose a message: no socket there, a name that is no address. No new warning.
  for (const std::string& name :
       {path + "-missing", std::string("relative/notify"), "/" + std::string(200, 'x')}) {
    notify_through(name);
    EXPECT_FALSE(notify_service_manager("WATCHDOG=1")) << name;
  }
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_THAT(stuck.receive(), HasSubstr("WATCHDOG=1"));  // what was sent arrived
  ::unsetenv("NOTIFY_SOCKET");
  set_notify_warning_sink(nullptr);
}

}  // namespace
}  // namespace epg
