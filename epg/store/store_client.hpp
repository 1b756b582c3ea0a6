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

class StoreClient {
 public:
  // Opens no connection: the first command connects and sends AUTH when a password is set.
  StoreClient(std::string host, int port, std::optional<std::string> password,
              StoreTimeouts timeouts = {});
  ~StoreClient();
  StoreClient(const StoreClient&) = delete;
  StoreClient& operator=(const StoreClient&) = delete;

  // SET key value [EX ex_seconds]. Throws StoreError naming the server and Redis's answer
  // (StoreTimeoutError when no reply came in time), and HostAbort when host.check_interrupt()
  // does; it is called every few milliseconds while the client waits for the server.
  // A reused connection that turns out to have been closed by the server (end of file, reset,
  // broken pipe before any reply) costs nothing: the command is sent once more on a fresh one.
  void set(std::string_view key, std::string_view value, std::optional<long long> ex_seconds,
           Host& host);
  // SET of value under every key, the commands sent together and their replies read in order:
  // one round trip for them all. A key refused with an error reply does not stop the later
  // keys, whose own replies tell; a transport failure or timeout fails every key whose reply
  // had not come. Throws only HostAbort.
  KeysStored set_each(const std::vector<std::string>& keys, std::string_view value,
                      std::optional<long long> ex_seconds, Host& host);

  // GET key; empty optional when the key does not exist. Throws like set.
  std::optional<std::string> get(std::string_view key, Host& host);

  // PING, after connecting and authenticating; returns the server's answer ("PONG"). Throws
  // StoreError like set.
  std::string ping(Host& host);

  const std::string& host() const noexcept { return host_; }
  int port() const noexcept { return port_; }

  // One run of writes that belong together (the channels of one guide source); below.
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

  // One command: its name, then its arguments.
  using Command = std::vector<std::string_view>;
  // The replies to commands sent together, error replies included, in order; when fewer came
  // than were sent, failure says why the rest did not (a StoreError or StoreTimeoutError).
  struct Exchange {
    std::vector<Reply> replies;
    std::exception_ptr failure;
  };

  redisContext* connection(Host& host);
  // Sends the commands at once and reads their replies. Only a transport failure drops the
  // connection (an error reply comes on a healthy one); a reused connection that the server had
  // closed before any reply byte came is replaced and the commands sent once more. Throws only
  // HostAbort.
  Exchange exchange(const std::vector<Command>& commands, Host& host);
  // One command whose error reply is thrown as a StoreError, like every failure.
  Reply command(const Command& args, Host& host);
  // Drops the connection so that the next command connects afresh.
  void drop() noexcept;
  std::string server() const;

  std::string host_;
  int port_;
  std::optional<std::string> password_;
  StoreTimeouts timeouts_;
  Context context_;
};

// One run of writes that belong together (the channels of one guide source). Its waits check
// host.check_interrupt(), and once a reply has timed out every later write of the batch fails
// at once with that same error rather than waiting out the timeout again.
//
// Its pipelined writes (send_each, next_stored) go out at once and their replies are read in
// order as they come. The reply timeout runs for each write from its sending. When the server
// closes the connection before any byte of the oldest unanswered write's reply came, and the
// connection was already open when that write went out, every unanswered write is sent once
// more on a fresh connection; a closure in the middle of a reply, or on a connection opened for
// the write, fails every write still unanswered.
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
  // As StoreClient::set_each, after the replies of the writes in flight.
  KeysStored set_each(const std::vector<std::string>& keys, std::string_view value,
                      std::optional<long long> ex_seconds) override;
  void send_each(const std::vector<std::string>& keys, std::string_view value,
                 std::optional<long long> ex_seconds) override;
  std::optional<KeysStored> next_stored(bool wait) override;
  void discard_unread() noexcept override;

 private:
  // The SETs of one value, sent together, and their replies as they come.
  struct Write {
    std::vector<std::string> keys;
    std::string value;  // kept until the replies come, to be sent once more if need be
    std::optional<long long> ex_seconds;
    std::vector<Reply> replies;
    std::chrono::steady_clock::time_point deadline;
    bool on_reused_connection = false;  // the connection was open before this write went out
  };

  void send(Write& write, redisContext* c);
  // Reads replies for the oldest write in flight; true once it has them all (its outcome is
  // then ready). Without wait it returns false rather than block. Throws TransportFailure.
  bool read_oldest(bool wait);
  // What the connection's failure means for the writes in flight: sent once more, or failed.
  void after_failure(const std::string& reason, bool closed, bool timed_out);
  // Ends every write in flight: replies already read count, the rest fail with failure.
  void fail_in_flight(const std::exception_ptr& failure);
  // The outcome of a write from its replies; the keys without one fail with unanswered. A reply
  // that is neither OK nor an error unsets in_step, and fails that key and those after it.
  KeysStored outcome_of(const Write& write, const std::exception_ptr& unanswered, bool& in_step);
  // Gives up the writes in flight (their outcomes stay unknown) and drops the connection.
  void abandon_in_flight() noexcept;
  // read_oldest, with a failure of the connection dealt with; false when it would block.
  bool settle_oldest(bool wait);

  StoreClient& client_;
  Host& host_;
  std::optional<std::string> timed_out_;
  std::deque<Write> in_flight_;
  std::deque<KeysStored> ready_;  // outcomes older than every write in flight
};

}  // namespace epg::store
