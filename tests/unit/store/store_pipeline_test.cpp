// StoreClient::Batch's pipelined writes: several writes in flight, their outcomes in order, and
// what a refusal, a closed connection, a silent server or an interrupt does to the writes in
// flight. Against a real redis-server and a scripted one.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "epg/core/errors.hpp"
#include "epg/store/store_client.hpp"
#include "support/redis_server.hpp"
#include "support/scripted_redis.hpp"
#include "support/test_support.hpp"

namespace epg::store {
namespace {

using namespace std::chrono_literals;
using test_support::free_port;
using test_support::RawConnection;
using test_support::RedisServer;
using test_support::ScriptedRedis;
using test_support::TempDir;
using ::testing::HasSubstr;
using End = test_support::ScriptedRedis::End;

const std::string kPassword = "pipe pass";
const StoreTimeouts kQuick{1000ms, 2000ms};
// The host of commands whose waits need no interrupt checks.
NullHost quiet;

class InterruptingHost : public NullHost {
 public:
  void check_interrupt() override {
    if (interrupted.load()) throw HostAbort{};
  }
  std::atomic<bool> interrupted{false};
};

std::vector<std::string> keys_of(int write) {
  return {"guide:" + std::to_string(write), "guide:id" + std::to_string(write)};
}

// Every outcome the batch has, in order, until it has none.
std::vector<KeysStored> outcomes(StoreClient::Batch& batch, bool wait) {
  std::vector<KeysStored> all;
  while (std::optional<KeysStored> next = batch.next_stored(wait)) all.push_back(std::move(*next));
  return all;
}

// Python ignores SIGPIPE as well: a write to a closed connection must fail, not end the process.
class StorePipelineScripted : public testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

class StorePipelineTest : public test_support::RedisServerTest {
 protected:
  StorePipelineTest() : RedisServerTest(kPassword) {}
};

// Ten writes in flight at once, the fifth's first key refused by a per-key ACL: each outcome
// speaks for its own write, in order, and the replies are read without blocking once they came.
TEST_F(StorePipelineTest, AKeyRefusedInTheMiddleOfTheWindowCostsOnlyThatKey) {
  RawConnection raw(port_, kPassword);
  ASSERT_TRUE(raw.run({"ACL", "SETUSER", "default", "resetkeys", "~guide:?", "~guide:id*"}));
  StoreClient client("127.0.0.1", port_, kPassword, kQuick);
  NullHost host;
  StoreClient::Batch batch(client, host);
  for (int w = 0; w < 10; ++w) {
    std::vector<std::string> keys = keys_of(w);
    if (w == 4) keys[0] = "guide:refused";
    batch.send_each(keys, "[" + std::to_string(w) + "]", 4000);
  }
  std::this_thread::sleep_for(200ms);  // every reply has arrived by now
  const std::vector<KeysStored> got = outcomes(batch, /*wait=*/false);
  ASSERT_TRUE(raw.run({"ACL", "SETUSER", "default", "allkeys"}));
  ASSERT_EQ(got.size(), 10u);
  for (int w = 0; w < 10; ++w) {
    SCOPED_TRACE(w);
    if (w == 4) {
      EXPECT_EQ(got[w].stored, (std::vector<bool>{false, true}));
      EXPECT_THAT(what_of(got[w].failure), HasSubstr("answered SET with an error: NOPERM"));
    } else {
      EXPECT_EQ(got[w].stored, (std::vector<bool>{true, true}));
      EXPECT_FALSE(got[w].failure);
      EXPECT_EQ(client.get("guide:" + std::to_string(w), quiet), "[" + std::to_string(w) + "]");
    }
  }
  EXPECT_EQ(client.get("guide:refused", quiet), std::nullopt);
  EXPECT_EQ(client.get("guide:id4", quiet), "[4]");
}

// A connection that the server closed while the batch had nothing in flight: the writes sent on
// it next all go once more on a fresh connection, once.
TEST_F(StorePipelineTest, WritesSentOnAConnectionKilledWhileIdleAreSentAgain) {
  StoreClient client("127.0.0.1", port_, kPassword, kQuick);
  NullHost host;
  StoreClient::Batch batch(client, host);
  batch.send_each(keys_of(0), "[0]", 4000);
  ASSERT_EQ(outcomes(batch, /*wait=*/true).size(), 1u);
  RawConnection raw(port_, kPassword);
  ASSERT_GE(raw.integer({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}), 1);
  const long long connections = raw.info_field("stats", "total_connections_received");
  for (int w = 1; w <= 5; ++w) batch.send_each(keys_of(w), "[new]", 4000);
  const std::vector<KeysStored> got = outcomes(batch, /*wait=*/true);
  ASSERT_EQ(got.size(), 5u);
  for (const KeysStored& outcome : got) {
    EXPECT_EQ(outcome.stored, (std::vector<bool>{true, true}));
    EXPECT_FALSE(outcome.failure) << what_of(outcome.failure);
  }
  EXPECT_EQ(raw.info_field("stats", "total_connections_received"), connections + 1);
  EXPECT_EQ(client.get("guide:id5", quiet), "[new]");
}

// An interrupt while replies are awaited ends the wait; the replies that come later are never
// read as the answer to another command.
TEST_F(StorePipelineTest, AnInterruptMidWindowLeavesNoReplyBehind) {
  StoreClient client("127.0.0.1", port_, kPassword, kQuick);
  client.set("guide:0", "old", std::nullopt, quiet);  // the connection is open before the pause
  RawConnection raw(port_, kPassword);
  ASSERT_TRUE(raw.run({"CLIENT", "PAUSE", "500"}));
  InterruptingHost host;
  StoreClient::Batch batch(client, host);
  for (int w = 0; w < 3; ++w) batch.send_each(keys_of(w), "[new]", 4000);
  std::thread interrupter([&host] {
    std::this_thread::sleep_for(100ms);
    host.interrupted = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(batch.next_stored(/*wait=*/true), HostAbort);
  interrupter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(batch.next_stored(/*wait=*/false), std::nullopt);  // nothing is known of them
  EXPECT_EQ(client.get("missing", quiet), std::nullopt);
}

std::string server_closed(int port) {
  return "Redis at 127.0.0.1:" + std::to_string(port) + ": Server closed the connection";
}

// The server closes the connection after answering only part of the writes in flight. A write
// that got none of its reply, sent on the connection once it was open, was not executed and goes
// once more on a fresh connection; one whose reply had begun fails, and so do those after it.
TEST_F(StorePipelineScripted, AConnectionLostAfterSomeRepliesResendsOnlyWhatGotNoReply) {
  const std::vector<bool> both{true, true};
  const std::vector<bool> first{true, false};
  const std::vector<bool> none{false, false};
  struct Case {
    const char* name;
    std::string replies;  // of the first connection, which then closes
    ScriptedRedis::Connection second;
    std::vector<std::vector<bool>> stored;  // per write
    std::vector<std::string> resent;        // the keys the second connection received
  };
  const std::vector<Case> cases = {
      {"after whole writes",
       "+OK\r\n+OK\r\n",
       {4, "+OK\r\n+OK\r\n+OK\r\n+OK\r\n", End::kKeep},
       {both, both, both},
       {"guide:1", "guide:id1", "guide:2", "guide:id2"}},
      {"inside a write", "+OK\r\n+OK\r\n+OK\r\n", {0, "", End::kKeep}, {both, first, none}, {}},
      {"inside a reply", "+OK\r\n+OK\r\n+O", {0, "", End::kKeep}, {both, none, none}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRedis server({{6, c.replies, End::kClose}, c.second});
    ASSERT_GT(server.port(), 0);
    StoreClient client("127.0.0.1", server.port(), std::nullopt, kQuick);
    NullHost host;
    StoreClient::Batch batch(client, host);
    for (int w = 0; w < 3; ++w) batch.send_each(keys_of(w), "[]", 4000);
    const std::vector<KeysStored> got = outcomes(batch, /*wait=*/true);
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t w = 0; w < got.size(); ++w) {
      SCOPED_TRACE(w);
      EXPECT_EQ(got[w].stored, c.stored[w]);
      if (c.stored[w] == both) {
        EXPECT_FALSE(got[w].failure) << what_of(got[w].failure);
      } else {
        EXPECT_EQ(what_of(got[w].failure), server_closed(server.port()));
      }
    }
    const std::vector<std::vector<std::string>> keys = server.keys();
    EXPECT_EQ(keys.size(), c.resent.empty() ? 1u : 2u);
    if (keys.size() == 2) {
      EXPECT_EQ(keys[1], c.resent);
    }
  }
}

// The connection is closed by the server between two runs of writes: the whole next run is sent
// again on a fresh connection, and only once.
TEST_F(StorePipelineScripted, AStaleConnectionResendsEveryWriteInFlightOnce) {
  struct Case {
    const char* name;
    ScriptedRedis::Connection fresh;  // what the second connection does with the resent writes
    bool stored;
  };
  const Case cases[] = {
      {"answered", {6, "+OK\r\n+OK\r\n+OK\r\n+OK\r\n+OK\r\n+OK\r\n", End::kKeep}, true},
      {"closed again", {6, "", End::kClose}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRedis server({{2, "+OK\r\n+OK\r\n", End::kClose}, c.fresh});
    ASSERT_GT(server.port(), 0);
    StoreClient client("127.0.0.1", server.port(), std::nullopt, kQuick);
    NullHost host;
    StoreClient::Batch batch(client, host);
    batch.send_each(keys_of(0), "[]", 4000);
    ASSERT_EQ(outcomes(batch, /*wait=*/true).size(), 1u);
    std::this_thread::sleep_for(100ms);  // the server has closed it by now
    for (int w = 1; w <= 3; ++w) batch.send_each(keys_of(w), "[]", 4000);
    const std::vector<KeysStored> got = outcomes(batch, /*wait=*/true);
    ASSERT_EQ(got.size(), 3u);
    for (const KeysStored& outcome : got) {
      EXPECT_EQ(outcome.stored, (std::vector<bool>{c.stored, c.stored}));
      if (c.stored) {
        EXPECT_FALSE(outcome.failure) << what_of(outcome.failure);
      } else {
        EXPECT_EQ(what_of(outcome.failure), server_closed(server.port()));
      }
    }
    const std::vector<std::vector<std::string>> keys = server.keys();
    ASSERT_EQ(keys.size(), 2u);  // one fresh connection, never a third
    EXPECT_EQ(keys[1], (std::vector<std::string>{"guide:1", "guide:id1", "guide:2", "guide:id2",
                                                 "guide:3", "guide:id3"}));
  }
}

// A server that takes the writes and never answers: the oldest one waits out the reply timeout,
// and every write in flight and every later one fail with that same error, without more waits.
TEST_F(StorePipelineScripted, ASilentServerCostsOneReplyTimeoutForTheWholeWindow) {
  ScriptedRedis server({{8, "", End::kKeep}});
  ASSERT_GT(server.port(), 0);
  StoreClient client("127.0.0.1", server.port(), std::nullopt, {1000ms, 300ms});
  NullHost host;
  StoreClient::Batch batch(client, host);
  const auto start = std::chrono::steady_clock::now();
  for (int w = 0; w < 4; ++w) batch.send_each(keys_of(w), "[]", 4000);
  std::vector<KeysStored> got = outcomes(batch, /*wait=*/true);
  for (int w = 4; w < 40; ++w) batch.send_each(keys_of(w), "[]", 4000);
  for (KeysStored& outcome : outcomes(batch, /*wait=*/true)) got.push_back(std::move(outcome));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(got.size(), 40u);
  for (const KeysStored& outcome : got) {
    EXPECT_EQ(outcome.stored, (std::vector<bool>{false, false}));
    EXPECT_EQ(what_of(outcome.failure), "Redis at 127.0.0.1:" + std::to_string(server.port()) +
                                            ": no reply to SET within 300 ms");
  }
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 1000ms);
}

}  // namespace
}  // namespace epg::store
