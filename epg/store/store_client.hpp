// A small Redis client on hiredis: connects lazily, authenticates, and reconnects after a failure.
// It drives hiredis's non-blocking context itself, waiting in short slices so that the host can
// interrupt any wait.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "epg/core/errors.hpp"
#include "epg/core/host.hpp"
#include "epg/core/store.hpp"

struct redisContext;
struct redisReply;

namespace epg::store {

struct StoreTimeouts {
  std::chrono::milliseconds connect{5000};
  // For one command, from sending its first byte to reading the last byte of its reply.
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

  redisContext* connection(Host& host);
  // Sends args (args[0] is the command) and returns the reply, an error reply included (the
  // connection stays: an error reply comes on a healthy connection). Only a transport failure
  // drops the connection; see set for the one retry.
  Reply command(std::initializer_list<std::string_view> args, Host& host);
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
