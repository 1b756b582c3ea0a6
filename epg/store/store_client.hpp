// A small Redis client on hiredis: connects lazily, authenticates, and reconnects after a failure.
// It drives hiredis's non-blocking context itself, waiting in short slices so that the host can
// interrupt any wait.
#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epg/core/errors.hpp"
#include "epg/core/host.hpp"
#include "epg/core/store.hpp"

struct redisContext;
struct redisReply;

namespace epg::store {

struct StoreTimeouts {
  std::chrono::milliseconds connect{5000};
  // For one command, or the commands sent together, from sending the first byte to reading the
  // last byte of the last reply.
  std::chrono::milliseconds reply{30000};
};

// The server accepted the command (or the connection) but did not answer in time.
class StoreTimeoutError : public StoreError {
 public:
  using StoreError::StoreError;
};

namespace detail {
struct TransportFailure;  // a failure of the connection itself, as opposed to a reply
}  // namespace detail

class StoreClient {
 public:
  // Opens no connection: the first command connects and sends AUTH when a password is set.
  StoreClient(std::string host, int port, std::optional<std::string> password,
              StoreTimeouts timeouts = {});
  ~StoreClient();
  StoreClient(const StoreClient&) = delete;
  StoreClient& operator=(const StoreClient&) = delete;

  // Every command below is a Batch of one (below): it waits for its own reply, every wait checks
  // host.check_interrupt() every few milliseconds, and a reused connection that turns out to
  // have been closed by the server before any reply (end of file, reset, broken pipe) costs
  // nothing, as the command goes once more on a fresh one. Only a transport failure (no reply)
  // drops the connection; an error reply comes on a healthy connection, which is kept.

  // SET key value [EX ex_seconds]. Throws StoreError naming the server and Redis's answer
  // (StoreTimeoutError when no reply came in time), HostAbort when the host does.
  void set(std::string_view key, std::string_view value, std::optional<long long> ex_seconds,
           Host& host);
  // SET of value under every key, sent together (one round trip): see Batch::set_each. Throws
  // only HostAbort.
  KeysStored set_each(const std::vector<std::string>& keys, std::string_view value,
                      std::optional<long long> ex_seconds, Host& host);
  // EXPIRE key seconds for every key, sent together in windows: see Batch::expire_each. Throws
  // only HostAbort.
  KeysRenewed expire_each(const std::vector<std::string>& keys, long long seconds, Host& host);
  // GET key: the value, or an empty optional when the key does not exist. Throws like set.
  std::optional<std::string> get(std::string_view key, Host& host);
  // PING, after connecting and authenticating: the server's answer ("PONG"). Throws like set.
  std::string ping(Host& host);

  const std::string& host() const noexcept { return host_; }
  int port() const noexcept { return port_; }

  // Commands sent together on this client's one connection; below.
  class Batch;

 private:
  struct ContextDeleter {
    void operator()(redisContext* c) const noexcept;
  };
  struct ReplyDeleter {
    void operator()(redisReply* r) const noexcept;
  };
  using Context = std::unique_ptr<redisContext, ContextDeleter>;
  using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

  // The open connection, connecting and authenticating first when there is none. Throws
  // StoreError (StoreTimeoutError when the server did not answer in time) and HostAbort.
  redisContext* connection(Host& host);
  // Drops the connection so that the next command connects afresh.
  void drop() noexcept;
  std::string server() const;

  std::string host_;
  int port_;
  std::optional<std::string> password_;
  StoreTimeouts timeouts_;
  Context context_;
};

// Commands that belong together (the channels of one guide source), on the client's one
// connection: the only way this client talks to Redis, as hiredis's pipelining is (append the
// commands, then read the replies in order); a single command is a batch of one. Its waits check
// host.check_interrupt(), and once a reply has timed out every later command of the batch fails
// at once with that same error rather than waiting out the timeout again.
//
// A write is the commands of one call (one per key), sent together; several writes may be in
// flight (send_each), their replies read in order as they come. The reply timeout runs for each
// write from its sending. A failure is dealt with in two steps. First it is classified: an error
// reply fails its own command only and keeps the connection; a reply of the wrong kind, a timeout
// or a broken connection drops the connection. Then, only when the server closed the connection
// before any byte of the oldest unanswered write's reply came, and the connection was already
// open when that write went out, every unanswered write is sent once more on a fresh connection;
// otherwise every write still unanswered fails.
class StoreClient::Batch final : public Store {
 public:
  Batch(StoreClient& client, Host& host) : client_(client), host_(host) {}
  // Drops the connection when replies are still unread, so that no later command reads them.
  ~Batch() override;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Throws like StoreClient::set.
  void set(std::string_view key, std::string_view value,
           std::optional<long long> ex_seconds) override;
  // SET of value under every key, after the replies of the writes in flight (their outcomes
  // stay for next_stored). A key refused with an error reply does not stop the later keys,
  // whose own replies tell; a transport failure or timeout fails every key whose reply had not
  // come. Throws only HostAbort.
  KeysStored set_each(const std::vector<std::string>& keys, std::string_view value,
                      std::optional<long long> ex_seconds) override;
  // Sends what set_each would and returns before the replies come. Throws only HostAbort.
  void send_each(const std::vector<std::string>& keys, std::string_view value,
                 std::optional<long long> ex_seconds) override;
  // The outcome of the oldest send_each not yet handed out; nothing when none is outstanding or,
  // without wait, when its replies have not all come. Throws only HostAbort.
  std::optional<KeysStored> next_stored(bool wait) override;
  // Gives up the writes whose outcome has not been handed out and drops the connection if any
  // reply is still to come. Never fails.
  void discard_unread() noexcept override;
  // EXPIRE key seconds for every key, after the replies of the writes in flight: the keys go in
  // writes of kExpireKeys, at most kExpireWrites of them in flight, replies read in order. A key
  // answered 0 (it does not exist) is not renewed and is no failure; an error reply fails its
  // key only; a transport failure or timeout fails every key whose reply had not come. Throws
  // only HostAbort.
  KeysRenewed expire_each(const std::vector<std::string>& keys, long long seconds) override;
  // Throws like StoreClient::get.
  std::optional<std::string> get(std::string_view key);
  // Throws like StoreClient::ping.
  std::string ping();

  static constexpr std::size_t kExpireKeys = 512;
  static constexpr std::size_t kExpireWrites = 8;

 private:
  enum class Op { kSet, kExpire, kGet, kPing };
  // The commands of one call, one per key (PING: one, with an unused empty key), sent together.
  struct Write {
    Op op = Op::kSet;
    std::vector<std::string> keys;
    std::string value;                 // SET's; kept until the replies come, to be sent again
    std::optional<long long> seconds;  // SET's EX, EXPIRE's seconds
    std::vector<Reply> replies;        // those read so far
    std::chrono::steady_clock::time_point deadline;
    bool on_reused_connection = false;  // the connection was open before this write went out
  };
  // A write whose every command has its answer or its failure.
  struct Done {
    Op op = Op::kSet;
    std::vector<Reply> replies;                // those that came, in order
    std::vector<std::exception_ptr> failures;  // per command: null for the answer op expects
    std::exception_ptr first_failure() const;
  };
  using TransportFailure = detail::TransportFailure;

  // The one reply classifier: null when reply is the answer op expects; a StoreError with
  // Redis's text for an error reply (the connection stays in step); otherwise a StoreError
  // about an unexpected reply, with in_step unset (replies no longer match their commands).
  std::exception_ptr classify(Op op, const redisReply& reply, bool& in_step) const;
  // The outcome of write from its replies; the commands without one fail with unanswered.
  Done done_of(Write& write, const std::exception_ptr& unanswered, bool& in_step) const;

  // Queues write on the connection (connecting if need be) and sends it.
  void send_write(Write write);
  // Appends write's commands to c and writes them. Throws TransportFailure.
  void send(Write& write, redisContext* c);
  // Reads replies for the oldest write in flight; true once it has them all (its outcome is
  // then ready). Without wait it returns false rather than block. Throws TransportFailure.
  bool read_oldest(bool wait);
  // read_oldest with a failure of the connection dealt with; false when it would block.
  bool settle_oldest(bool wait);
  void settle_all();
  // Sends write after the writes in flight and waits for everything: its own outcome.
  Done run(Write write);

  // A failure of the connection: classified, then resent or failed.
  void after_failure(const TransportFailure& failure);
  // Whether the writes in flight may go once more on a fresh connection after failure.
  bool may_resend(const TransportFailure& failure, bool reply_begun) const;
  // Sends every write in flight once more on a fresh connection; when none can be had, or it
  // fails in turn, they fail.
  void resend_in_flight();
  // Ends every write in flight: replies already read count, the rest fail with failure.
  void fail_in_flight(const std::exception_ptr& failure);
  // Gives up the writes in flight (their outcomes stay unknown) and drops the connection.
  void abandon_in_flight() noexcept;

  StoreClient& client_;
  Host& host_;
  std::optional<std::string> timed_out_;
  std::deque<Write> in_flight_;
  std::deque<Done> ready_;  // outcomes older than every write in flight
};

}  // namespace epg::store
