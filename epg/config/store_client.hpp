// A small Redis client on hiredis: connects lazily, authenticates, and reconnects after a failure.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "epg/core/store.hpp"

struct redisContext;
struct redisReply;

namespace epg::config {

struct StoreTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds reply{30000};
};

class StoreClient : public Store {
 public:
  // Opens no connection: the first command connects and sends AUTH when a password is set.
  StoreClient(std::string host, int port, std::optional<std::string> password,
              StoreTimeouts timeouts = {});
  ~StoreClient() override;
  StoreClient(const StoreClient&) = delete;
  StoreClient& operator=(const StoreClient&) = delete;

  // SET key value [EX ex_seconds]. Throws StoreError naming the server and Redis's answer.
  void set(std::string_view key, std::string_view value,
           std::optional<long long> ex_seconds) override;

  // GET key; empty optional when the key does not exist. Throws StoreError like set.
  std::optional<std::string> get(std::string_view key);

  // PING, after connecting and authenticating; returns the server's answer ("PONG"). Throws
  // StoreError like set.
  std::string ping();

  const std::string& host() const noexcept { return host_; }
  int port() const noexcept { return port_; }

 private:
  struct ContextDeleter {
    void operator()(redisContext* c) const noexcept;
  };
  struct ReplyDeleter {
    void operator()(redisReply* r) const noexcept;
  };
  using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

  redisContext* connection();
  // Sends args (args[0] is the command); on a transport error or an error reply drops the
  // connection and throws StoreError.
  Reply command(std::initializer_list<std::string_view> args);
  // Drops the connection so that the next command connects afresh.
  void drop() noexcept;
  std::string server() const;

  std::string host_;
  int port_;
  std::optional<std::string> password_;
  StoreTimeouts timeouts_;
  std::unique_ptr<redisContext, ContextDeleter> context_;
};

}  // namespace epg::config
