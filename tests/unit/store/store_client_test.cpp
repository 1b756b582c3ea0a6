#include "epg/store/store_client.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "epg/core/errors.hpp"
#include "support/redis_server.hpp"
#include "support/scripted_redis.hpp"
#include "support/test_support.hpp"

namespace epg::store {
namespace {

using namespace std::chrono_literals;
using test_support::free_port;
using test_support::RawConnection;
using test_support::RawReply;
using test_support::RedisServer;
using test_support::ScriptedRedis;
using test_support::TempDir;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

// A space in it: AUTH must go out as one argument.
const std::string kPassword = "s3cret pass";
const StoreTimeouts kQuick{1000ms, 2000ms};
// The host of commands whose waits need no interrupt checks.
NullHost quiet;

class StoreClientTest : public test_support::RedisServerTest {
 protected:
  StoreClientTest() : RedisServerTest(kPassword) {}

  std::string server_name() const { return "127.0.0.1:" + std::to_string(port_); }
};

TEST_F(StoreClientTest, SetAndGetRoundTrip) {
  StoreClient store("127.0.0.1", port_, kPassword, kQuick);
  const std::string key("guide:\0a b", 10);
  const std::string value("{\"x\":1}\r\n\0\xff\x01 end", 16);
  store.set(key, value, std::nullopt, quiet);
  EXPECT_EQ(store.get(key, quiet), value);
  EXPECT_EQ(store.get(std::string("guide:\0a", 8), quiet), std::nullopt);
  EXPECT_EQ(store.get("absent", quiet), std::nullopt);

  store.set("empty", "", std::nullopt, quiet);
  EXPECT_EQ(store.get("empty", quiet), std::string());

  RawConnection raw(port_, kPassword);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.integer({"TTL", key}), -1);  // no expiry without EX
  store.set(key, "v2", 4000, quiet);
  const long long ttl = raw.integer({"TTL", key});
  EXPECT_GT(ttl, 3990);
  EXPECT_LE(ttl, 4000);
  EXPECT_EQ(store.get(key, quiet), "v2");
  store.set(key, "v3", std::nullopt, quiet);  // a plain SET clears the expiry again
  EXPECT_EQ(raw.integer({"TTL", key}), -1);
}

// Against a server with requirepass: a wrong password is refused at AUTH (and never shown), no
// password at all gets each command's NOAUTH error reply.
TEST_F(StoreClientTest, AWrongOrMissingPasswordFailsEveryCommand) {
  const std::string wrong = "not-the-password-xyz";
  const std::string refused = "Redis at " + server_name() + " refused authentication: WRONGPASS";
  struct Case {
    std::optional<std::string> password;
    std::string set_message;  // the start of the message for SET
    std::string get_message;  // and for GET
  } cases[] = {
      {wrong, refused, refused},
      {std::nullopt, "Redis at " + server_name() + " answered SET with an error: NOAUTH",
       "Redis at " + server_name() + " answered GET with an error: NOAUTH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password.value_or("no password"));
    StoreClient store("127.0.0.1", port_, c.password, kQuick);
    EXPECT_THAT([&] { store.set("k", "v", std::nullopt, quiet); },
                ThrowsMessage<StoreError>(AllOf(StartsWith(c.set_message), Not(HasSubstr(wrong)))));
    EXPECT_THAT([&] { store.get("k", quiet); },
                ThrowsMessage<StoreError>(AllOf(StartsWith(c.get_message), Not(HasSubstr(wrong)))));
  }
}

// An error reply comes on a healthy connection: the client keeps it, whatever the error.
TEST_F(StoreClientTest, ErrorRepliesKeepTheConnection) {
  StoreClient store("127.0.0.1", port_, kPassword, kQuick);
  RawConnection raw(port_, kPassword);
  ASSERT_TRUE(raw.ok());
  store.set("k", "v", std::nullopt, quiet);
  const long long before = raw.info_field("stats", "total_connections_received");

  EXPECT_THAT(
      [&] { store.set("k", "w", 0, quiet); },
      ThrowsMessage<StoreError>(HasSubstr("answered SET with an error: ERR invalid expire time")));

  // A real out-of-memory refusal: a limit far below what the server already uses.
  ASSERT_TRUE(raw.run({"CONFIG", "SET", "maxmemory", "1"}));
  EXPECT_THAT([&] { store.set("k", "y", 4000, quiet); },
              ThrowsMessage<StoreError>(HasSubstr("answered SET with an error: OOM")));
  ASSERT_TRUE(raw.run({"CONFIG", "SET", "maxmemory", "0"}));

  EXPECT_EQ(store.get("k", quiet), "v");
  store.set("k", "x", std::nullopt, quiet);
  EXPECT_EQ(store.get("k", quiet), "x");
  EXPECT_EQ(raw.info_field("stats", "total_connections_received"), before);
}

TEST_F(StoreClientTest, ReconnectsAfterTheServerRestarts) {
  StoreClient store("127.0.0.1", port_, kPassword, kQuick);
  store.set("k", "before", std::nullopt, quiet);

  server_->stop();
  // The old connection is dead, then nobody listens: both fail, neither hangs.
  EXPECT_THAT([&] { store.set("k", "lost", std::nullopt, quiet); },
              ThrowsMessage<StoreError>(HasSubstr("Redis at " + server_name() + ": ")));
  EXPECT_THAT(
      [&] { store.get("k", quiet); },
      ThrowsMessage<StoreError>(HasSubstr("cannot connect to Redis at " + server_name() + ": ")));

  ASSERT_TRUE(server_->start());
  store.set("k", "after", std::nullopt, quiet);
  EXPECT_EQ(store.get("k", quiet), "after");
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
  store.set("k", "before", std::nullopt, quiet);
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
  store.set("k", "after", 4000, quiet);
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
  store.set("big", big, std::nullopt, quiet);
  ASSERT_TRUE(raw.run({"CONFIG", "SET", "client-output-buffer-limit", "normal 1024 1024 0"}));
  const long long before = raw.info_field("stats", "total_connections_received");
  StoreClient fresh("127.0.0.1", port_, kPassword, kQuick);
  // A client that kept trying would never end: the host stops it after a thousand waits.
  test_support::RecordingHost bounded;
  bounded.abort_after = 1000;
  EXPECT_THAT([&] { fresh.get("big", bounded); },
              ThrowsMessage<StoreError>(HasSubstr("Redis at " + server_name() + ": ")));
  EXPECT_EQ(raw.info_field("stats", "total_connections_received"), before + 1);
  ASSERT_TRUE(raw.run({"CONFIG", "SET", "client-output-buffer-limit", "normal 0 0 0"}));
}

// The keys of one set_each go out together, and each reply tells about its own key.
TEST(StoreClientPipelined, SetEachSendsTheKeysTogetherAndReadsEachReply) {
  using End = ScriptedRedis::End;
  struct Case {
    const char* name;
    std::string replies;
    std::vector<bool> stored;
    std::string failure;  // the start of the failure's text; empty for none
  };
  const std::vector<Case> cases = {
      {"both stored", "+OK\r\n+OK\r\n", {true, true}, ""},
      {"first refused",
       "-OOM command not allowed\r\n+OK\r\n",
       {false, true},
       "answered SET with an error: OOM command not allowed"},
      {"second refused",
       "+OK\r\n-READONLY replica\r\n",
       {true, false},
       "answered SET with an error: READONLY replica"},
      {"second never answered", "+OK\r\n", {true, false}, "no reply to SET within 300 ms"},
      {"out of step", ":1\r\n+OK\r\n", {false, false}, "answered SET with an unexpected reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRedis server({{2, c.replies, End::kKeep}});
    ASSERT_GT(server.port(), 0);
    StoreClient client("127.0.0.1", server.port(), std::nullopt, {1000ms, 300ms});
    NullHost host;
    const KeysStored result = client.set_each({"guide:1", "guide:one"}, "[]", 4000, host);
    EXPECT_EQ(result.stored, c.stored);
    if (c.failure.empty()) {
      EXPECT_FALSE(result.failure);
    } else {
      ASSERT_TRUE(result.failure);
      EXPECT_THAT(what_of(result.failure),
                  AllOf(StartsWith("Redis at 127.0.0.1:" + std::to_string(server.port())),
                        HasSubstr(c.failure)));
    }
  }
}

class StoreClientFaults : public testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

// How a connection that breaks (reset or closed, before or in the middle of a reply) fails the
// keys sent together on it: a key whose whole reply came keeps it, every later key fails with
// the first key's own failure, and the command after it goes out on a fresh connection rather
// than reading what is left of a cut reply. A fresh connection that breaks is not tried again.
TEST_F(StoreClientFaults, ABrokenConnectionFailsTheKeysWithoutAWholeReply) {
  using End = ScriptedRedis::End;
  struct Case {
    const char* name;
    ScriptedRedis::Connection first;
    std::vector<bool> stored;
    std::string failure;  // the end of the failure's text
  };
  const std::vector<Case> cases = {
      {"reset before any reply", {2, "", End::kReset}, {false, false}, "reset by peer"},
      {"closed before any reply", {2, "", End::kClose}, {false, false}, "closed the connection"},
      {"second reply cut, then reset",
       {2, "+OK\r\n+O", End::kReset},
       {true, false},
       "reset by peer"},
      {"second reply cut, then closed",
       {2, "+OK\r\n+O", End::kClose},
       {true, false},
       "closed the connection"},
      {"first reply cut, then reset",
       {2, "-OOM comm", End::kReset},
       {false, false},
       "reset by peer"},
      {"both refused",
       {2, "-OOM no memory\r\n-READONLY replica\r\n", End::kKeep},
       {false, false},
       "answered SET with an error: OOM no memory"},
      {"first refused, then reset",
       {2, "-OOM no memory\r\n", End::kReset},
       {false, false},
       "answered SET with an error: OOM no memory"},
      {"first refused, second cut",
       {2, "-OOM no memory\r\n+O", End::kClose},
       {false, false},
       "answered SET with an error: OOM no memory"},
      {"first stored, second refused, reset",
       {2, "+OK\r\n-READONLY replica\r\n", End::kReset},
       {true, false},
       "answered SET with an error: READONLY replica"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRedis server({c.first, {1, "+OK\r\n", End::kKeep}});
    ASSERT_GT(server.port(), 0);
    StoreClient client("127.0.0.1", server.port(), std::nullopt, {1000ms, 1000ms});
    NullHost host;
    const KeysStored result = client.set_each({"guide:1", "guide:one"}, "[]", 4000, host);
    EXPECT_EQ(result.stored, c.stored);
    ASSERT_TRUE(result.failure);
    const std::string text = what_of(result.failure);
    EXPECT_THAT(text, StartsWith("Redis at 127.0.0.1:" + std::to_string(server.port())));
    EXPECT_THAT(text, EndsWith(c.failure));
    EXPECT_EQ(server.accepted(), 1);
    // The next command's reply is its own, on the second connection when the first is gone.
    if (c.first.end == End::kKeep) continue;
    EXPECT_NO_THROW(client.set("guide:2", "[]", 4000, host));
    EXPECT_EQ(server.accepted(), 2);
  }
}

// Every command's reply goes through one classifier: the answer the command expects is its
// result; an error reply fails that command and keeps the connection, whose next reply is the
// next command's; a reply of another kind fails it and drops the connection, so the next command
// goes out on a fresh one.
TEST_F(StoreClientFaults, EachCommandsReplyIsClassifiedAndOnlyAWrongKindDropsTheConnection) {
  using End = ScriptedRedis::End;
  using Command = std::function<std::string(StoreClient&, Host&)>;
  const Command set = [](StoreClient& client, Host& host) {
    client.set("guide:1", "[]", 4000, host);
    return std::string("stored");
  };
  const Command get = [](StoreClient& client, Host& host) {
    return client.get("guide:1", host).value_or("(none)");
  };
  const Command ping = [](StoreClient& client, Host& host) { return client.ping(host); };
  const Command expire = [](StoreClient& client, Host& host) {
    const KeysRenewed result = client.expire_each({"guide:1"}, 4000, host);
    if (result.failure) std::rethrow_exception(result.failure);
    return std::string(result.renewed.at(0) ? "renewed" : "not renewed");
  };
  struct Case {
    const char* name;
    Command command;
    std::string reply;
    std::string result;  // what the command returned, or the end of its StoreError's text
    bool kept;           // the next command goes on the same connection
  };
  const std::vector<Case> cases = {
      {"set stored", set, "+OK\r\n", "stored", true},
      {"set refused", set, "-OOM no memory\r\n", "answered SET with an error: OOM no memory", true},
      {"set answered a number", set, ":1\r\n", "answered SET with an unexpected reply", false},
      {"get value", get, "$3\r\n[1]\r\n", "[1]", true},
      {"get nothing", get, "$-1\r\n", "(none)", true},
      {"get refused", get, "-NOPERM no\r\n", "answered GET with an error: NOPERM no", true},
      {"get answered a status", get, "+OK\r\n", "answered GET with an unexpected reply", false},
      {"ping status", ping, "+PONG\r\n", "PONG", true},
      {"ping bulk", ping, "$4\r\nPONG\r\n", "PONG", true},
      {"ping answered a number", ping, ":7\r\n", "answered PING with an unexpected reply", false},
      {"expire renewed", expire, ":1\r\n", "renewed", true},
      {"expire of no key", expire, ":0\r\n", "not renewed", true},
      {"expire refused", expire, "-ERR invalid expire time\r\n",
       "answered EXPIRE with an error: ERR invalid expire time", true},
      {"expire answered a status", expire, "+OK\r\n", "answered EXPIRE with an unexpected reply",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept, the connection serves the PING that follows; dropped, a second connection does.
    ScriptedRedis server(
        {{1, c.reply, c.kept ? End::kMore : End::kKeep}, {1, "+PONG\r\n", End::kKeep}});
    ASSERT_GT(server.port(), 0);
    StoreClient client("127.0.0.1", server.port(), std::nullopt, {1000ms, 300ms});
    NullHost host;
    std::string result;
    try {
      result = c.command(client, host);
    } catch (const StoreError& e) {
      result = e.what();
      EXPECT_THAT(result, StartsWith("Redis at 127.0.0.1:" + std::to_string(server.port())));
    }
    EXPECT_THAT(result, EndsWith(c.result));
    EXPECT_EQ(client.ping(host), "PONG");
    EXPECT_EQ(server.accepted(), c.kept ? 1 : 2);
  }
}

// A reset that comes while the connection sits idle loses nothing: nothing had been sent, so the
// command goes once more on a fresh connection.
TEST_F(StoreClientFaults, AConnectionResetWhileIdleIsReplaced) {
  using End = ScriptedRedis::End;
  ScriptedRedis server({{1, "+OK\r\n", End::kReset}, {1, "+OK\r\n", End::kKeep}});
  ASSERT_GT(server.port(), 0);
  StoreClient client("127.0.0.1", server.port(), std::nullopt, {1000ms, 1000ms});
  NullHost host;
  client.set("guide:1", "[]", 4000, host);
  std::this_thread::sleep_for(300ms);  // the server resets the connection after 100 ms
  EXPECT_NO_THROW(client.set("guide:1", "[1]", 4000, host));
  EXPECT_EQ(server.accepted(), 2);
}

// A real refusal of one key only: the default user may write guide:b* alone.
TEST_F(StoreClientTest, AKeyRefusedByTheServerDoesNotStopTheNextKey) {
  StoreClient store("127.0.0.1", port_, kPassword, kQuick);
  RawConnection raw(port_, kPassword);
  ASSERT_TRUE(raw.run({"ACL", "SETUSER", "default", "resetkeys", "~guide:b*"}));
  NullHost host;
  const KeysStored result = store.set_each({"guide:a", "guide:b"}, "[1]", 4000, host);
  ASSERT_TRUE(raw.run({"ACL", "SETUSER", "default", "allkeys"}));
  EXPECT_EQ(result.stored, (std::vector<bool>{false, true}));
  EXPECT_THAT(what_of(result.failure), HasSubstr("answered SET with an error: NOPERM"));
  EXPECT_EQ(store.get("guide:a", quiet), std::nullopt);
  EXPECT_EQ(store.get("guide:b", quiet), "[1]");
}

// A value far larger than the socket's buffers goes out in many partial writes, and bytes of the
// protocol inside a value (a NUL too) stay data.
TEST_F(StoreClientTest, ABatchWritesLargeAndAwkwardValuesWhole) {
  std::string large(12 << 20, 'x');
  for (std::size_t i = 0; i < large.size(); i += 4093) large.replace(i, 5, "\r\n$3\r");
  constexpr char kAwkward[] = "\r\n*3\r\n\0-ERR\r\n";
  const std::string awkward(kAwkward, sizeof kAwkward - 1);
  StoreClient client("127.0.0.1", port_, kPassword, kQuick);
  NullHost host;
  {
    StoreClient::Batch batch(client, host);
    batch.send_each({"guide:large", "guide:also-large"}, large, 4000);
    batch.send_each({"guide:awkward"}, awkward, std::nullopt);
    batch.send_each({"guide:small"}, "[]", 4000);
    for (int write = 0; write < 3; ++write) {
      const std::optional<KeysStored> stored = batch.next_stored(/*wait=*/true);
      ASSERT_TRUE(stored);
      EXPECT_FALSE(stored->failure) << what_of(stored->failure);
      EXPECT_EQ(stored->stored, std::vector<bool>(write == 0 ? 2 : 1, true));
    }
    EXPECT_FALSE(batch.next_stored(/*wait=*/true));
  }
  EXPECT_EQ(client.get("guide:large", quiet), large);
  EXPECT_EQ(client.get("guide:also-large", quiet), large);
  EXPECT_EQ(client.get("guide:awkward", quiet), awkward);
  EXPECT_EQ(client.get("guide:small", quiet), "[]");
}

TEST(StoreClientSilent, ABatchWaitsOutOneReplyTimeoutOnly) {
  ScriptedRedis silent({{}, {}});  // accepts, reads nothing and never answers
  ASSERT_GT(silent.port(), 0);
  const StoreTimeouts timeouts{1000ms, 300ms};
  StoreClient client("127.0.0.1", silent.port(), kPassword, timeouts);
  NullHost host;
  StoreClient::Batch batch(client, host);

  const std::string no_reply =
      "Redis at 127.0.0.1:" + std::to_string(silent.port()) + ": no reply to AUTH within 300 ms";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    EXPECT_THAT([&] { batch.set("guide:" + std::to_string(i), "[]", 4000); },
                ThrowsMessage<StoreTimeoutError>(no_reply));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 1000ms);

  // Outside a batch every command waits again: a later pass tries afresh.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_THROW(client.set("k", "v", std::nullopt, quiet), StoreTimeoutError);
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
  ScriptedRedis silent({{}, {}});  // accepts, reads nothing and never answers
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
  store.set("k", "v", std::nullopt, quiet);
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
  EXPECT_EQ(store.get("missing", quiet), std::nullopt);
}

// A batch that ends with writes unanswered (an exception unwinds past it) takes their replies
// with it: the next command on the client reads only its own.
TEST_F(StoreClientTest, ABatchEndingWithWritesUnansweredLeavesNoReplyBehind) {
  StoreClient store("127.0.0.1", port_, kPassword, kQuick);
  store.set("k", "v", std::nullopt, quiet);  // the connection is open, and stays so
  try {
    StoreClient::Batch batch(store, quiet);
    batch.send_each({"a", "b"}, "x", std::nullopt);
    throw std::runtime_error("the channel phase failed");
  } catch (const std::runtime_error&) {  // NOLINT(bugprone-empty-catch): the unwinding is the case
  }
  EXPECT_EQ(store.get("k", quiet), "v");
  StoreClient::Batch next(store, quiet);
  EXPECT_EQ(next.get("k"), "v");
}

TEST(StoreClientOffline, ConnectsOnlyOnTheFirstCommand) {
  TempDir dir;
  const int port = free_port();
  ASSERT_GT(port, 0);
  const std::string server = "127.0.0.1:" + std::to_string(port);

  StoreClient store("127.0.0.1", port, kPassword, kQuick);  // nothing listens: must not throw
  EXPECT_EQ(store.host(), "127.0.0.1");
  EXPECT_EQ(store.port(), port);
  EXPECT_THAT(
      [&] { store.get("k", quiet); },
      ThrowsMessage<StoreError>("cannot connect to Redis at " + server + ": Connection refused"));

  RedisServer redis(dir.path(), port, kPassword);
  ASSERT_TRUE(redis.start());
  store.set("k", "v", std::nullopt, quiet);
  EXPECT_EQ(store.get("k", quiet), "v");
}

}  // namespace
}  // namespace epg::store
