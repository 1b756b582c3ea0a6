// Renewing the expiry of many keys at once (EXPIRE, pipelined in windows): against a real
// redis-server, and against the scripted one for a server that breaks off half-way.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kPassword = "expire pass";
const StoreTimeouts kQuick{1000ms, 2000ms};

std::vector<std::string> numbered_keys(std::size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) keys.push_back("guide:" + std::to_string(i));
  return keys;
}

class StoreExpireTest : public test_support::RedisServerTest {
 protected:
  StoreExpireTest() : RedisServerTest(kPassword) {}
};

// Two keys without an expiry, one missing; what the server does first decides the outcome.
TEST_F(StoreExpireTest, RenewsTheKeysThatExistAndSaysWhichFailed) {
  struct Case {
    const char* name;
    std::function<void(RawConnection&, RedisServer&)> prepare;
    std::vector<bool> renewed;  // of guide:b, guide:a, guide:none
    std::string failure;        // a part of the failure's text; empty for none
  };
  const std::vector<Case> cases = {
      {"existing and missing", [](RawConnection&, RedisServer&) {}, {true, true, false}, ""},
      // The default user may touch guide:a and guide:none only: guide:b's EXPIRE is refused,
      // and the keys after it are still renewed.
      {"a key refused",
       [](RawConnection& raw, RedisServer&) {
         ASSERT_TRUE(
             raw.run({"ACL", "SETUSER", "default", "resetkeys", "~guide:a", "~guide:none"}));
       },
       {false, true, false},
       "answered EXPIRE with an error: NOPERM"},
      // The open connection breaks before any reply and a fresh one cannot be had.
      {"the server gone",
       [](RawConnection&, RedisServer& server) { server.stop(); },
       {false, false, false},
       "cannot connect to Redis at 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->stop();  // a fresh server for each case
    ASSERT_TRUE(server_->start());
    RawConnection raw(port_, kPassword);
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.run({"FLUSHALL"}));
    ASSERT_TRUE(raw.run({"SET", "guide:a", "[1]"}));
    ASSERT_TRUE(raw.run({"SET", "guide:b", "[2]"}));
    StoreClient client("127.0.0.1", port_, kPassword, kQuick);
    NullHost host;
    ASSERT_EQ(client.ping(host), "PONG");  // the connection is open before the renewal
    c.prepare(raw, *server_);

    const KeysRenewed result = client.expire_each({"guide:b", "guide:a", "guide:none"}, 4000, host);
    EXPECT_EQ(result.renewed, c.renewed);
    if (c.failure.empty()) {
      EXPECT_FALSE(result.failure) << what_of(result.failure);
    } else {
      EXPECT_THAT(what_of(result.failure), HasSubstr(c.failure));
    }
    if (c.renewed == std::vector<bool>{false, false, false}) continue;  // the server is gone
    ASSERT_TRUE(raw.run({"ACL", "SETUSER", "default", "allkeys"}));
    EXPECT_EQ(raw.integer({"TTL", "guide:b"}) > 3990, c.renewed[0]);
    EXPECT_GT(raw.integer({"TTL", "guide:a"}), 3990);
    EXPECT_EQ(raw.integer({"EXISTS", "guide:none"}), 0);
  }
}

// Ten thousand keys, every other one stored: each outcome is its own key's across the windows,
// and they all go on the one connection.
TEST_F(StoreExpireTest, TenThousandKeysAreRenewedInWindowsOnOneConnection) {
  const std::vector<std::string> keys = numbered_keys(10000);
  std::vector<std::string> stored;
  for (std::size_t i = 0; i < keys.size(); i += 2) stored.push_back(keys[i]);
  StoreClient client("127.0.0.1", port_, kPassword, kQuick);
  NullHost host;
  ASSERT_FALSE(client.set_each(stored, "[]", 60, host).failure);
  RawConnection raw(port_, kPassword);
  ASSERT_TRUE(raw.ok());
  const long long connections = raw.info_field("stats", "total_connections_received");

  const KeysRenewed result = client.expire_each(keys, 4000, host);
  EXPECT_FALSE(result.failure) << what_of(result.failure);
  ASSERT_EQ(result.renewed.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (result.renewed[i] != (i % 2 == 0)) {
      ADD_FAILURE() << keys[i] << " renewed: " << result.renewed[i];
      break;
    }
  }
  EXPECT_EQ(raw.info_field("stats", "total_connections_received"), connections);
  for (const std::size_t i : {std::size_t{0}, std::size_t{5120}, std::size_t{9998}}) {
    EXPECT_GT(raw.integer({"TTL", keys[i]}), 3990) << keys[i];
  }
  EXPECT_EQ(raw.integer({"EXISTS", keys[9999]}), 0);
}

std::string replies(std::size_t count, const std::string& reply) {
  std::string all;
  for (std::size_t i = 0; i < count; ++i) all += reply;
  return all;
}

// A thousand keys go in two writes (512 and 488 keys). Whatever the server answered counts; a
// failure of the connection fails the keys without an answer and is not resent once any reply
// of the write came.
TEST(StoreExpireScripted, AServerThatBreaksOffHalfWayRenewsWhatItAnswered) {
  using End = ScriptedRedis::End;
  ASSERT_EQ(StoreClient::Batch::kExpireKeys, 512u);
  struct Case {
    const char* name;
    std::string replies;
    End end;
    std::size_t answered;  // the keys renewed before the failure, all of them answered 1
    std::vector<std::size_t> not_renewed;  // among those, the keys not renewed
    std::string failure;                   // the end of the failure's text
  };
  const std::string one = ":1\r\n";
  const std::vector<Case> cases = {
      {"closed after 600 replies",
       replies(600, one),
       End::kClose,
       600,
       {},
       "Server closed the connection"},
      {"reset inside the 601st reply",
       replies(600, one) + ":",
       End::kReset,
       600,
       {},
       "Connection reset by peer"},
      {"silent after 600 replies",
       replies(600, one),
       End::kKeep,
       600,
       {},
       "no reply to EXPIRE within 300 ms"},
      // Two failures: the first key's is the one named.
      {"an error reply, then closed",
       replies(700, one) + "-ERR odd\r\n" + replies(99, one),
       End::kClose,
       800,
       {700},
       "answered EXPIRE with an error: ERR odd"},
      {"an error reply and a missing key",
       replies(700, one) + "-ERR odd\r\n" + replies(99, one) + ":0\r\n" + replies(199, one),
       End::kKeep,
       1000,
       {700, 800},
       "answered EXPIRE with an error: ERR odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRedis server({{1000, c.replies, c.end}, {1, "+PONG\r\n", End::kKeep}});
    ASSERT_GT(server.port(), 0);
    StoreClient client("127.0.0.1", server.port(), std::nullopt, {1000ms, 300ms});
    NullHost host;
    const std::vector<std::string> keys = numbered_keys(1000);
    const KeysRenewed result = client.expire_each(keys, 4000, host);
    std::vector<bool> expected(keys.size(), false);
    for (std::size_t i = 0; i < c.answered; ++i) expected[i] = true;
    for (const std::size_t i : c.not_renewed) expected[i] = false;
    EXPECT_EQ(result.renewed, expected);
    EXPECT_THAT(what_of(result.failure),
                AllOf(StartsWith("Redis at 127.0.0.1:" + std::to_string(server.port())),
                      EndsWith(c.failure)));
    const std::vector<std::vector<ScriptedRedis::Command>> commands = server.commands();
    ASSERT_EQ(commands.size(), 1u);  // nothing resent
    ASSERT_EQ(commands[0].size(), keys.size());
    EXPECT_EQ(commands[0].front(), (ScriptedRedis::Command{"EXPIRE", "guide:0", "4000"}));
    EXPECT_EQ(commands[0].back(), (ScriptedRedis::Command{"EXPIRE", "guide:999", "4000"}));
  }
}

// The renewal never has more than its window in flight: a server that waits for one command
// more than the window before it answers gets exactly the window, and every key then fails
// with the one timeout.
TEST(StoreExpireScripted, NoMoreThanTheWindowIsInFlight) {
  using End = ScriptedRedis::End;
  const std::size_t window = StoreClient::Batch::kExpireKeys * StoreClient::Batch::kExpireWrites;
  ScriptedRedis server({{static_cast<int>(window) + 1, "", End::kKeep}});
  ASSERT_GT(server.port(), 0);
  StoreClient client("127.0.0.1", server.port(), std::nullopt, {1000ms, 300ms});
  NullHost host;
  const std::vector<std::string> keys = numbered_keys(2 * window + 5);
  const auto start = std::chrono::steady_clock::now();
  const KeysRenewed result = client.expire_each(keys, 4000, host);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.renewed, std::vector<bool>(keys.size(), false));
  EXPECT_THAT(what_of(result.failure), EndsWith("no reply to EXPIRE within 300 ms"));
  EXPECT_EQ(server.commands().at(0).size(), window);
  EXPECT_LT(elapsed, 1000ms);  // one timeout for them all
}

}  // namespace
}  // namespace epg::store
