// A small Redis client on hiredis: connects lazily, authenticates, and reconnects after a failure.
// It drives hiredis's non-blocking context itself, waiting in short slices so that the host can
// interrupt any wait.
#pragma once

#include <chrono>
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

class StoreClient : public Store {
 public:
  // Opens no connection: the first command connects and sends AUTH when a password is set.
  StoreClient(std::string host, int port, std::optional<std::string> password,
              StoreTimeouts timeouts = {});
  ~StoreClient() override;
  StoreClient(const StoreClient&) = delete;
  StoreClient& operator=(const StoreClient&) = delete;

  // SET key value [EX ex_seconds]. Throws StoreError naming the server and Redis's answer
  // (StoreTimeoutError when no reply came in time), and HostAbort when host.check_interrupt()
  // does; it is called every few milliseconds while the client waits for the server.
  // A reused connection that turns out to have been closed by the server (end of file, reset,
  // broken pipe before any reply) costs nothing: the command is sent once more on a fresh one.
  void set(std::string_view key, std::string_view value, std::optional<long long> ex_seconds,
           Host& host);
  // The same without interrupt checks.
  void set(std::string_view key, std::string_view value,
           std::optional<long long> ex_seconds) override;
  // SET of value under every key, the commands sent together and their replies read in order:
  // one round trip for them all. A key refused with an error reply does not stop the later
  // keys, whose own replies tell; a transport failure or timeout fails every key whose reply
  // had not come. Throws only HostAbort.
  KeysStored set_each(const std::vector<std::string>& keys, std::string_view value,
                      std::optional<long long> ex_seconds, Host& host);

  // GET key; empty optional when the key does not exist. Throws like set.
  std::optional<std::string> get(std::string_view key, Host& host);
  std::optional<std::string> get(std::string_view key);

  // PING, after connecting and authenticating; returns the server's answer ("PONG"). Throws
  // StoreError like set.
  std::string ping(Host& host);

  const std::string& host() const noexcept { return host_; }
  int port() const noexcept { return port_; }
  const StoreTimeouts& timeouts() const noexcept { return timeouts_; }

  // One run of writes that belong together (the channels of one guide source). Its waits check
  // host.check_interrupt(), and once a reply has timed out every later write of the batch fails
  // at once with that same error rather than waiting out the timeout again.
  class Batch final : public Store {
   public:
    Batch(StoreClient& client, Host& host) : client_(client), host_(host) {}
    // Throws like StoreClient::set.
    void set(std::string_view key, std::string_view value,
             std::optional<long long> ex_seconds) override;
    // As StoreClient::set_each.
    KeysStored set_each(const std::vector<std::string>& keys, std::string_view value,
                        std::optional<long long> ex_seconds) override;

   private:
    StoreClient& client_;
    Host& host_;
    std::optional<std::string> timed_out_;
  };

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

}  // namespace epg::store
