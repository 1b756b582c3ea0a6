/*
 * Runs a redis-server child process for one test and talks to it over blocking hiredis
 * connections. The fixture's SetUp picks a port, the RedisServer constructor writes the
 * configuration for it, and start() forks, then polls with a fresh RawConnection until PING
 * succeeds. pid_ links start() and stop(): positive while there is a child to reap, -1 otherwise.
 */
#include "redis_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <hiredis/hiredis.h>

namespace epg::test_support {

using namespace std::chrono_literals;

namespace {
constexpr const char* kRedisServer = "/usr/bin/redis-server";
}  // namespace

void RawContextDeleter::operator()(redisContext* c) const noexcept { redisFree(c); }
void RawReplyDeleter::operator()(redisReply* r) const noexcept { freeReplyObject(r); }

RawConnection::RawConnection(int port, const std::string& password)
    : c_(redisConnectWithTimeout("127.0.0.1", port, timeval{1, 0})) {
  // The reply to AUTH is dropped: after a wrong password ok() still holds, since err covers only
  // the connection, and later commands get error replies.
  if (ok()) run({"AUTH", password});
}

bool RawConnection::ok() const { return c_ && !c_->err; }

RawReply RawConnection::run(std::initializer_list<std::string> args) {
  if (!c_) return nullptr;
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  // An error reply is non-null too, so a non-null result says only that the connection held. The
  // lengths let arguments contain spaces or zero bytes.
  return RawReply(static_cast<redisReply*>(
      redisCommandArgv(c_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
}

long long RawConnection::integer(std::initializer_list<std::string> args) {
  RawReply r = run(args);
  // -999 stays distinct from TTL's own -1 (no expiry) and -2 (no key).
  return r && r->type == REDIS_REPLY_INTEGER ? r->integer : -999;
}

long long RawConnection::info_field(const std::string& section, const std::string& field) {
  RawReply r = run({"INFO", section});
  if (!r || r->type != REDIS_REPLY_STRING) return -1;
  std::istringstream lines(std::string(r->str, r->len));
  for (std::string line; std::getline(lines, line);) {
    // INFO lines end in CR LF and getline strips only the LF: from "field:12\r" stoll gets "12\r"
    // and stops at the CR.
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

RedisServer::RedisServer(std::filesystem::path dir, int port, std::string password)
    : dir_(std::move(dir)), port_(port), password_(std::move(password)) {
  // The temporary stream closes at the end of this statement, so the file is complete before
  // start() can run.
  std::ofstream(dir_ / "redis.conf")
      << "port " << port_ << "\n"
      << "bind 127.0.0.1\n"
      << "requirepass \"" << password_ << "\"\n"
      << "save \"\"\n"
      << "appendonly no\n"
      << "daemonize no\n"
      // Quoted: a bare value ends at a space.
      << "dir " << std::quoted(dir_.string()) << "\n"
      << "logfile " << std::quoted((dir_ / "redis.log").string()) << "\n";
}

::testing::AssertionResult RedisServer::start() {
  // Both paths are built before the fork, leaving the child only system calls to make before exec.
  const std::string config = (dir_ / "redis.conf").string();
  const std::string output = (dir_ / "redis.out").string();
  pid_ = ::fork();
  if (pid_ < 0) return ::testing::AssertionFailure() << "fork failed";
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
    // A child that exited, with 127 if exec failed, is reaped here; clearing pid_ keeps stop()
    // from signalling a process id that is no longer ours.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return ::testing::AssertionFailure() << "redis-server exited: " << log();
    }
    RawConnection raw(port_, password_);
    if (raw.ok()) {
      RawReply pong = raw.run({"PING"});
      if (pong && pong->type == REDIS_REPLY_STATUS) return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(10ms);
  }
  // pid_ stays set after a timeout, so stop() still kills the child.
  return ::testing::AssertionFailure() << "redis-server does not answer: " << log();
}

void RedisServer::stop() noexcept {
  // kill() with 0 or -1 would signal a whole process group or every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string RedisServer::log() const {
  std::ifstream in(dir_ / "redis.out");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void RedisServerTest::SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

void RedisServerTest::SetUp() {
  port_ = free_port();
  ASSERT_GT(port_, 0);
  server_ = std::make_unique<RedisServer>(dir_.path(), port_, password_);
  ASSERT_TRUE(server_->start());
}

}  // namespace epg::test_support
