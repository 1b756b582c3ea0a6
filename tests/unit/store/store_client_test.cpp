#include "epg/store/store_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "epg/core/errors.hpp"

namespace epg::store {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRedisServer = "/usr/bin/redis-server";
// A space in it: AUTH must go out as one argument.
const std::string kPassword = "s3cret pass";
const StoreTimeouts kQuick{1000ms, 2000ms};

testing::AssertionResult contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "'" << text << "' does not contain '" << part << "'";
}

// A port nobody listens on right now: bind port 0 and let the kernel choose.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

struct RawContextDeleter {
  void operator()(redisContext* c) const noexcept { redisFree(c); }
};
using RawContext = std::unique_ptr<redisContext, RawContextDeleter>;
struct RawReplyDeleter {
  void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using RawReply = std::unique_ptr<redisReply, RawReplyDeleter>;

// A direct hiredis connection, to look at the server behind the client's back.
class RawConnection {
 public:
  RawConnection(int port, const std::string& password)
      : c_(redisConnectWithTimeout("127.0.0.1", port, timeval{1, 0})) {
    if (c_ && !c_->err) run({"AUTH", password});
  }
  bool ok() const { return c_ && !c_->err; }
  RawReply run(std::initializer_list<std::string> args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    return RawReply(static_cast<redisReply*>(
        redisCommandArgv(c_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
  }
  long long integer(std::initializer_list<std::string> args) {
    RawReply r = run(args);
    return r && r->type == REDIS_REPLY_INTEGER ? r->integer : -999;
  }
  // One field of INFO, e.g. total_connections_received.
  long long info_field(const std::string& section, const std::string& field) {
    RawReply r = run({"INFO", section});
    if (!r || r->type != REDIS_REPLY_STRING) return -1;
    std::istringstream lines(std::string(r->str, r->len));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    }
    return -1;
  }

 private:
  RawContext c_;
};

// A redis-server child process with requirepass and no persistence, in its own directory.
class RedisServer {
 public:
  RedisServer(std::filesystem::path dir, int port) : dir_(std::move(dir)), port_(port) {
    std::ofstream(dir_ / "redis.conf") << "port " << port_ << "\n"
                                       << "bind 127.0.0.1\n"
                                       << "requirepass \"" << kPassword << "\"\n"
                                       << "save \"\"\n"
                                       << "appendonly no\n"
                                       << "daemonize no\n"
                                       // Quoted: a bare value ends at a space.
                                       << "dir " << std::quoted(dir_.string()) << "\n"
                                       << "logfile " << std::quoted((dir_ / "redis.log").string())
                                       << "\n";
  }
  ~RedisServer() { stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server and waits until it answers; returns false (with the log) when it does not.
  testing::AssertionResult start() {
    const std::string config = (dir_ / "redis.conf").string();
    const std::string output = (dir_ / "redis.out").string();
    pid_ = ::fork();
    if (pid_ < 0) return testing::AssertionFailure() << "fork failed";
    if (pid_ == 0) {
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execl(kRedisServer, kRedisServer, config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return testing::AssertionFailure() << "redis-server exited: " << log();
      }
      RawConnection raw(port_, kPassword);
      if (raw.ok()) {
        RawReply pong = raw.run({"PING"});
        if (pong && pong->type == REDIS_REPLY_STATUS) return testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(10ms);
    }
    return testing::AssertionFailure() << "redis-server does not answer: " << log();
  }

  void stop() noexcept {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string log() const {
    std::ifstream in(dir_ / "redis.out");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
  int port_;
  pid_t pid_ = -1;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = testing::TempDir() + "epg-redis-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string store_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const StoreError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no StoreError";
  return {};
}

class StoreClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Python ignores SIGPIPE as well; a write to a dead server must fail, not kill the process.
    ::signal(SIGPIPE, SIG_IGN);
  }
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    port_ = free_port();
    ASSERT_GT(port_, 0);
    server_ = std::make_unique<RedisServer>(dir_.path(), port_);
    ASSERT_TRUE(server_->start());
  }
  void TearDown() override { server_.reset(); }

  std::string server_name() const { return "127.0.0.1:" + std::to_string(port_); }

  TempDir dir_;
  int port_ = -1;
  std::unique_ptr<RedisServer> server_;
};

TEST_F(StoreClientTest, SetAndGetRoundTrip) {
  StoreClient store("127.0.0.1", port_, kPassword, kQuick);
  const std::string key("guide:\0a b", 10);
  const std::string value("{\"x\":1}\r\n\0\xff\x01 end", 16);
  store.set(key, value, std::nullopt);
  EXPECT_EQ(store.get(key), value);
  EXPECT_EQ(store.get(std::string("guide:\0a", 8)), std::nullopt);
  EXPECT_EQ(store.get("absent"), std::nullopt);

  store.set("empty", "", std::nullopt);
  EXPECT_EQ(store.get("empty"), std::string());

  RawConnection raw(port_, kPassword);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.integer({"TTL", key}), -1);  // no expiry without EX
  store.set(key, "v2", 4000);
  const long long ttl = raw.integer({"TTL", key});
  EXPECT_GT(ttl, 3990);
  EXPECT_LE(ttl, 4000);
  EXPECT_EQ(store.get(key), "v2");
  store.set(key, "v3", std::nullopt);  // a plain SET clears the expiry again
  EXPECT_EQ(raw.integer({"TTL", key}), -1);
}

TEST_F(StoreClientTest, WrongPasswordIsRefusedWithoutShowingIt) {
  const std::string wrong = "not-the-password-xyz";
  StoreClient store("127.0.0.1", port_, wrong, kQuick);
  for (const std::string& message :
       {store_error([&] { store.set("k", "v", std::nullopt); }),
        store_error([&] { store.get("k"); })}) {
    EXPECT_TRUE(contains(message, "Redis at " + server_name() + " refused authentication: "));
    EXPECT_TRUE(contains(message, "WRONGPASS"));
    EXPECT_FALSE(contains(message, wrong));
  }
}

TEST_F(StoreClientTest, NoPasswordAgainstRequirepassIsAnErrorReply) {
  StoreClient store("127.0.0.1", port_, std::nullopt, kQuick);
  const std::string message = store_error([&] { store.set("k", "v", std::nullopt); });
  EXPECT_TRUE(contains(message, "Redis at " + server_name() + " answered SET with an error: "));
  EXPECT_TRUE(contains(message, "NOAUTH"));
  const std::string get_message = store_error([&] { store.get("k"); });
  EXPECT_TRUE(contains(get_message, "answered GET with an error: NOAUTH"));
}

// An error reply comes on a healthy connection: the client keeps it, whatever the error.
TEST_F(StoreClientTest, ErrorRepliesKeepTheConnection) {
  StoreClient store("127.0.0.1", port_, kPassword, kQuick);
  RawConnection raw(port_, kPassword);
  ASSERT_TRUE(raw.ok());
  store.set("k", "v", std::nullopt);
  const long long before = raw.info_field("stats", "total_connections_received");

  const std::string bad_expiry = store_error([&] { store.set("k", "w", 0); });
  EXPECT_TRUE(contains(bad_expiry, "answered SET with an error: ERR invalid expire time"));

  // A real out-of-memory refusal: a limit far below what the server already uses.
  ASSERT_TRUE(raw.run({"CONFIG", "SET", "maxmemory", "1"}));
  const std::string oom = store_error([&] { store.set("k", "y", 4000); });
  ASSERT_TRUE(raw.run({"CONFIG", "SET", "maxmemory", "0"}));
  EXPECT_TRUE(contains(oom, "answered SET with an error: OOM"));

  EXPECT_EQ(store.get("k"), "v");
  store.set("k", "x", std::nullopt);
  EXPECT_EQ(store.get("k"), "x");
  EXPECT_EQ(raw.info_field("stats", "total_connections_received"), before);
}

TEST_F(StoreClientTest, ReconnectsAfterTheServerRestarts) {
  StoreClient store("127.0.0.1", port_, kPassword, kQuick);
  store.set("k", "before", std::nullopt);

  server_->stop();
  // The old connection is dead, then nobody listens: both fail, neither hangs.
  const std::string stale = store_error([&] { store.set("k", "lost", std::nullopt); });
  EXPECT_TRUE(contains(stale, "Redis at " + server_name() + ": "));
  const std::string refused = store_error([&] { store.get("k"); });
  EXPECT_TRUE(contains(refused, "cannot connect to Redis at " + server_name() + ": "));

  ASSERT_TRUE(server_->start());
  store.set("k", "after", std::nullopt);
  EXPECT_EQ(store.get("k"), "after");
}

// Ways for the server to close a connection while the client is not using it. The next command
// must not be lost: it goes once more on a fresh connection.
enum class Closure { kRestart, kClientKill, kIdleTimeout };

std::string closure_name(const testing::TestParamInfo<Closure>& info) {
  switch (info.param) {
    case Closure::kRestart:
      return "ServerRestarted";
    case Closure::kClientKill:
      return "ClientKilled";
    case Closure::kIdleTimeout:
      return "IdleTimeout";
  }
  return "Unknown";
}

class StaleConnectionTest : public StoreClientTest, public testing::WithParamInterface<Closure> {};

TEST_P(StaleConnectionTest, NextCommandSucceedsOnAFreshConnection) {
  StoreClient store("127.0.0.1", port_, kPassword, kQuick);
  store.set("k", "before", std::nullopt);
  switch (GetParam()) {
    case Closure::kRestart:
      server_->stop();
      ASSERT_TRUE(server_->start());
      break;
    case Closure::kClientKill: {
      RawConnection raw(port_, kPassword);
      ASSERT_TRUE(raw.ok());
      EXPECT_GE(raw.integer({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}), 1);
      break;
    }
    case Closure::kIdleTimeout: {
      ASSERT_TRUE(RawConnection(port_, kPassword).run({"CONFIG", "SET", "timeout", "1"}));
      std::this_thread::sleep_for(2500ms);  // the server checks idle clients about once a second
      ASSERT_TRUE(RawConnection(port_, kPassword).run({"CONFIG", "SET", "timeout", "0"}));
      break;
    }
  }
  store.set("k", "after", 4000);
  RawConnection raw(port_, kPassword);
  ASSERT_TRUE(raw.ok());
  RawReply value = raw.run({"GET", "k"});
  ASSERT_TRUE(value && value->type == REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(value->str, value->len), "after");
  EXPECT_GT(raw.integer({"TTL", "k"}), 3990);
}

INSTANTIATE_TEST_SUITE_P(Closures, StaleConnectionTest,
                         testing::Values(Closure::kRestart, Closure::kClientKill,
                                         Closure::kIdleTimeout),
                         closure_name);

// The one retry is for a connection that was closed while idle, not for a server that is gone.
TEST_F(StoreClientTest, AFreshConnectionThatFailsIsNotRetried) {
  StoreClient store("127.0.0.1", port_, kPassword, kQuick);
  RawConnection raw(port_, kPassword);
  ASSERT_TRUE(raw.ok());
  // Each new client is killed by the server as soon as it exceeds a tiny output buffer: the
  // reply to a large GET never arrives whole.
  const std::string big(1 << 20, 'x');
  store.set("big", big, std::nullopt);
  ASSERT_TRUE(raw.run({"CONFIG", "SET", "client-output-buffer-limit", "normal 1024 1024 0"}));
  const long long before = raw.info_field("stats", "total_connections_received");
  StoreClient fresh("127.0.0.1", port_, kPassword, kQuick);
  const std::string message = store_error([&] { fresh.get("big"); });
  EXPECT_TRUE(contains(message, "Redis at " + server_name() + ": "));
  EXPECT_EQ(raw.info_field("stats", "total_connections_received"), before + 1);
  ASSERT_TRUE(raw.run({"CONFIG", "SET", "client-output-buffer-limit", "normal 0 0 0"}));
}

// A listener whose kernel completes every connection and which accepts it but never answers:
// a Redis that hangs.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
      accepter_ = std::thread([this] {
        for (;;) {
          const int client = ::accept(fd_, nullptr, nullptr);
          if (client < 0) return;
          clients_.push_back(client);
        }
      });
    }
  }
  ~SilentServer() {
    if (accepter_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      accepter_.join();
    }
    for (const int client : clients_) ::close(client);
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
  std::thread accepter_;
  std::vector<int> clients_;
};

TEST(StoreClientSilent, ABatchWaitsOutOneReplyTimeoutOnly) {
  SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  const StoreTimeouts timeouts{1000ms, 300ms};
  StoreClient client("127.0.0.1", silent.port(), kPassword, timeouts);
  NullHost host;
  StoreClient::Batch batch(client, host);

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> messages;
  for (int i = 0; i < 50; ++i) {
    try {
      batch.set("guide:" + std::to_string(i), "[]", 4000);
      ADD_FAILURE() << "a silent server stored a value";
    } catch (const StoreTimeoutError& e) {
      messages.push_back(e.what());
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 1000ms);
  ASSERT_EQ(messages.size(), 50u);
  EXPECT_EQ(messages.front(),
            "Redis at 127.0.0.1:" + std::to_string(silent.port()) +
                ": no reply to AUTH within 300 ms");
  for (const std::string& m : messages) EXPECT_EQ(m, messages.front());

  // Outside a batch every command waits again: a later pass tries afresh.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_THROW(client.set("k", "v", std::nullopt), StoreTimeoutError);
  EXPECT_GE(std::chrono::steady_clock::now() - again, 300ms);
}

// A Host whose interrupt arrives from another thread, as Ctrl-C does.
class InterruptingHost : public NullHost {
 public:
  void check_interrupt() override {
    ++checks;
    if (interrupted.load()) throw HostAbort{};
  }
  std::atomic<bool> interrupted{false};
  int checks = 0;
};

TEST(StoreClientSilent, AnInterruptEndsTheWaitPromptly) {
  SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  StoreClient client("127.0.0.1", silent.port(), std::nullopt);  // the service's 30 s timeout
  InterruptingHost host;
  std::thread interrupter([&host] {
    std::this_thread::sleep_for(300ms);
    host.interrupted = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.set("k", "v", 4000, host), HostAbort);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  interrupter.join();
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 800ms);
  EXPECT_GT(host.checks, 2);
}

// After an interrupted wait the reply may still arrive; the next command must not read it.
TEST_F(StoreClientTest, AnInterruptedCommandDoesNotLeaveItsReplyBehind) {
  StoreClient store("127.0.0.1", port_, kPassword, kQuick);
  store.set("k", "v", std::nullopt);
  RawConnection raw(port_, kPassword);
  ASSERT_TRUE(raw.ok());
  // The server is paused: the command goes out, its reply comes only after the interrupt.
  ASSERT_TRUE(raw.run({"CLIENT", "PAUSE", "500"}));
  InterruptingHost host;
  std::thread interrupter([&host] {
    std::this_thread::sleep_for(100ms);
    host.interrupted = true;
  });
  EXPECT_THROW(store.set("k", "w", std::nullopt, host), HostAbort);
  interrupter.join();
  EXPECT_EQ(store.get("missing"), std::nullopt);
}

TEST(StoreClientOffline, ConnectsOnlyOnTheFirstCommand) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const int port = free_port();
  ASSERT_GT(port, 0);
  const std::string server = "127.0.0.1:" + std::to_string(port);

  StoreClient store("127.0.0.1", port, kPassword, kQuick);  // nothing listens: must not throw
  EXPECT_EQ(store.host(), "127.0.0.1");
  EXPECT_EQ(store.port(), port);
  EXPECT_EQ(store_error([&] { store.get("k"); }),
            "cannot connect to Redis at " + server + ": Connection refused");

  RedisServer redis(dir.path(), port);
  ASSERT_TRUE(redis.start());
  store.set("k", "v", std::nullopt);
  EXPECT_EQ(store.get("k"), "v");
}

}  // namespace
}  // namespace epg::store
