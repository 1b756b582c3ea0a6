// A real redis-server for tests: a child process with requirepass and no persistence, started from
// a generated redis.conf in a directory of its own, and a plain hiredis connection to look at it
// behind the client's back.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

struct redisContext;
struct redisReply;

namespace epg::test_support {

struct RawContextDeleter {
  void operator()(redisContext* c) const noexcept;
};
using RawContext = std::unique_ptr<redisContext, RawContextDeleter>;
struct RawReplyDeleter {
  void operator()(redisReply* r) const noexcept;
};
using RawReply = std::unique_ptr<redisReply, RawReplyDeleter>;

// A direct hiredis connection to 127.0.0.1:port, authenticated with password.
class RawConnection {
 public:
  RawConnection(int port, const std::string& password);
  bool ok() const;
  // The reply to one command, or null when the connection failed.
  RawReply run(std::initializer_list<std::string> args);
  // An integer reply, or -999 for anything else.
  long long integer(std::initializer_list<std::string> args);
  // One field of INFO, e.g. total_connections_received; -1 when absent.
  long long info_field(const std::string& section, const std::string& field);

 private:
  RawContext c_;
};

class RedisServer {
 public:
  // Writes dir/redis.conf for port and password; starts nothing yet.
  RedisServer(std::filesystem::path dir, int port, std::string password);
  ~RedisServer() { stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server and waits until it answers PING; a failure carries its log.
  ::testing::AssertionResult start();
  // Kills the server (SIGKILL) and reaps it; nothing when it is not running.
  void stop() noexcept;

 private:
  std::string log() const;

  std::filesystem::path dir_;
  int port_;
  std::string password_;
  pid_t pid_ = -1;
};

// A test with a redis-server of its own on a free port, started before each test and killed after
// it. SIGPIPE is ignored, as Python ignores it: a write to a dead server must fail, not end the
// test program.
class RedisServerTest : public ::testing::Test {
 protected:
  explicit RedisServerTest(std::string password) : password_(std::move(password)) {}
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override { server_.reset(); }

  TempDir dir_;
  int port_ = -1;
  std::unique_ptr<RedisServer> server_;

 private:
  std::string password_;
};

}  // namespace epg::test_support
