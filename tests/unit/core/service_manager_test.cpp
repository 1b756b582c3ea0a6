// The notify protocol against real sockets, read, left unread, closed or of the wrong kind, and
// the one warning of a process about a lost message.
#include "epg/core/service_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/file_descriptor.hpp"
#include "support/test_support.hpp"

namespace epg {
namespace {

using ::testing::HasSubstr;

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

TEST(NotifyServiceManager, ReturnsZeroWhenSentAndMinusErrnoWhenLost) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  const std::string abstract = "@epg-test-" + std::to_string(::getpid());
  const Listener listener(path);
  const Listener abstract_listener(abstract);
  ASSERT_TRUE(listener.bound());
  ASSERT_TRUE(abstract_listener.bound());
  // A socket file whose socket is closed: what a manager that went away leaves behind.
  { ASSERT_TRUE(Listener(path + "-closed").bound()); }
  // A stream socket where a datagram socket belongs.
  const FileDescriptor stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  (path + "-stream").copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(stream.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  struct Case {
    std::optional<std::string> socket;  // NOTIFY_SOCKET; none: unset
    std::string state;
    int expected;
    const Listener* receiver;  // where the message must arrive, when sent
  };
  const std::vector<Case> cases = {
      {std::nullopt, "READY=1", 0, nullptr},
      {std::string(), "READY=1", 0, nullptr},
      {path, "", 0, nullptr},
      {path, "READY=1\nSTATUS=configured", 0, &listener},
      {abstract, "WATCHDOG=1", 0, &abstract_listener},
      {path + "-missing", "WATCHDOG=1", -ENOENT, nullptr},
      {path + "-closed", "WATCHDOG=1", -ECONNREFUSED, nullptr},
      {path + "-stream", "WATCHDOG=1", -EPROTOTYPE, nullptr},
      {"relative/notify", "WATCHDOG=1", -EINVAL, nullptr},
      {"@", "WATCHDOG=1", -EINVAL, nullptr},
      {"/" + std::string(200, 'x'), "WATCHDOG=1", -EINVAL, nullptr},
  };
  const std::size_t descriptors = open_descriptors();
  for (const Case& c : cases) {
    const std::string name = c.socket.value_or("(unset)");
    if (c.socket) {
      notify_through(*c.socket);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
    EXPECT_EQ(notify_service_manager(c.state), c.expected) << name;
    if (c.receiver != nullptr) EXPECT_EQ(c.receiver->receive(), c.state) << name;
  }
  EXPECT_EQ(listener.receive(), "") << "a message arrived that was not sent";
  EXPECT_EQ(open_descriptors(), descriptors) << "a descriptor leaked";
  ::unsetenv("NOTIFY_SOCKET");
}

// The sends run in a child process, so that a send that blocks fails the test within its bound
// instead of holding up the test run.
TEST(NotifyServiceManager, AFullQueueLosesMessagesAtOnceAndNeverBlocks) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  const Listener stuck(path);  // nobody reads: its queue fills
  ASSERT_TRUE(stuck.bound());
  notify_through(path);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int sent = 0;
    int full = 0;
    int other = 0;
    for (int i = 0; i < 1000; ++i) {
      const int result = notify_service_manager("WATCHDOG=1");
      (result == 0 ? sent : result == -EAGAIN ? full : other) += 1;
    }
    ::_exit(sent > 0 && full > 0 && other == 0 ? 0 : 1);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < give_up) {
    ::usleep(10000);
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "a send to a full queue blocked: 1000 sends took more than 10 s";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "some sent, then every other one lost as -EAGAIN";
  EXPECT_THAT(stuck.receive(), HasSubstr("WATCHDOG=1"));  // what was sent arrived
  ::unsetenv("NOTIFY_SOCKET");
}

// One test for all of it: the warning is once per process.
TEST(FirstLostNotification, IsTheWarningOfTheFirstLossInTheProcessOnly) {
  notify_through("/run/epg-test/notify");
  const std::string later =
      " (the message is dropped; later ones that fail are dropped without a warning)";
  EXPECT_EQ(first_lost_notification(0), std::nullopt) << "sent: nothing to say";
  EXPECT_EQ(first_lost_notification(-EAGAIN),
            "cannot notify the service manager through NOTIFY_SOCKET=/run/epg-test/notify: its "
            "queue is full" +
                later);
  EXPECT_EQ(first_lost_notification(-EAGAIN), std::nullopt) << "a second warning";
  EXPECT_EQ(first_lost_notification(-ENOENT), std::nullopt) << "a second warning";
  ::unsetenv("NOTIFY_SOCKET");
}

// The reasons' words, each the first loss of a process of its own.
class LostNotificationReason : public ::testing::TestWithParam<std::pair<int, const char*>> {};

TEST_P(LostNotificationReason, IsWordedForTheOperator) {
  const auto [result, reason] = GetParam();
  notify_through("relative/notify");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::optional<std::string> text = first_lost_notification(result);
    ::_exit(text && *text ==
                        "cannot notify the service manager through "
                        "NOTIFY_SOCKET=relative/notify: " +
                            std::string(reason) +
                            " (the message is dropped; later ones that fail are dropped "
                            "without a warning)"
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << reason;
  ::unsetenv("NOTIFY_SOCKET");
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, LostNotificationReason,
    ::testing::Values(std::pair{-EINVAL, "not an absolute path or an abstract socket name"},
                      std::pair{-EAGAIN, "its queue is full"},
                      std::pair{-ECONNREFUSED, "Connection refused"},
                      std::pair{-ENOENT, "No such file or directory"}),
    [](const ::testing::TestParamInfo<std::pair<int, const char*>>& info) {
      return "Errno" + std::to_string(-info.param.first);
    });

}  // namespace
}  // namespace epg
