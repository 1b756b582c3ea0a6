#include "epg/store/store_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include <hiredis/hiredis.h>

namespace epg::store {
namespace {

using Clock = std::chrono::steady_clock;

// How long one wait lasts before the host is asked about an interrupt.
constexpr std::chrono::milliseconds kWaitSlice{50};

std::string reply_text(const redisReply& reply) {
  return reply.str ? std::string(reply.str, reply.len) : std::string();
}

std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

// A failure of the connection itself, as opposed to an answer from the server.
struct TransportFailure {
  std::string reason;
  // The server closed the connection before any byte of the reply arrived: the command can be
  // sent again on a fresh connection.
  bool closed_before_reply = false;
  bool timed_out = false;
};

bool is_closed_by_peer(int error) { return error == EPIPE || error == ECONNRESET; }

// Waits until fd is ready for events, calling host.check_interrupt() between short slices.
// Returns false when the deadline passed first.
bool wait_for(int fd, short events, Clock::time_point deadline, Host& host) {
  for (;;) {
    host.check_interrupt();
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const int slice = static_cast<int>(std::max<long long>(1, std::min(left, kWaitSlice).count()));
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, slice);
    // POLLERR and POLLHUP count as ready: the read or write that follows reports them.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) {
      throw TransportFailure{std::strerror(errno)};
    }
  }
}

// Writes every command pending on c, waiting until deadline at most.
void write_pending(redisContext* c, Clock::time_point deadline, Host& host) {
  int done = 0;
  for (;;) {
    if (redisBufferWrite(c, &done) != REDIS_OK) {
      const int error = errno;
      throw TransportFailure{c->errstr, c->err == REDIS_ERR_IO && is_closed_by_peer(error)};
    }
    if (done) return;
    if (!wait_for(c->fd, POLLOUT, deadline, host)) throw TransportFailure{"", false, true};
  }
}

// Reads the next reply on c, waiting until deadline at most. `received` says whether any byte
// of a reply has arrived in this exchange; a closure before that leaves nothing executed.
redisReply* read_reply(redisContext* c, Clock::time_point deadline, Host& host, bool& received) {
  for (;;) {
    void* reply = nullptr;
    if (redisGetReply(c, &reply) != REDIS_OK) throw TransportFailure{c->errstr};
    if (reply) return static_cast<redisReply*>(reply);
    if (!wait_for(c->fd, POLLIN, deadline, host)) throw TransportFailure{"", false, true};
    if (redisBufferRead(c) != REDIS_OK) {
      const int error = errno;
      const bool closed =
          c->err == REDIS_ERR_EOF || (c->err == REDIS_ERR_IO && is_closed_by_peer(error));
      throw TransportFailure{c->errstr, closed && !received};
    }
    received = true;
  }
}

// Queues args as one command on c.
void append_command(redisContext* c, const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (std::string_view arg : args) {
    argv.push_back(arg.data() ? arg.data() : "");
    lengths.push_back(arg.size());
  }
  if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
      REDIS_OK) {
    throw TransportFailure{c->errstr};
  }
}

}  // namespace

void StoreClient::ContextDeleter::operator()(redisContext* c) const noexcept {
  if (c) redisFree(c);
}

void StoreClient::ReplyDeleter::operator()(redisReply* r) const noexcept {
  if (r) freeReplyObject(r);
}

StoreClient::StoreClient(std::string host, int port, std::optional<std::string> password,
                         StoreTimeouts timeouts)
    : host_(std::move(host)), port_(port), password_(std::move(password)), timeouts_(timeouts) {}

StoreClient::~StoreClient() = default;

std::string StoreClient::server() const { return host_ + ":" + std::to_string(port_); }

void StoreClient::drop() noexcept { context_.reset(); }

redisContext* StoreClient::connection(Host& host) {
  if (context_) return context_.get();

  const std::string failed = "cannot connect to Redis at " + server() + ": ";
  Context c(redisConnectNonBlock(host_.c_str(), port_));
  if (!c) throw StoreError(failed + "cannot allocate a connection");
  if (c->err) throw StoreError(failed + c->errstr);
  try {
    if (!wait_for(c->fd, POLLOUT, Clock::now() + timeouts_.connect, host)) {
      throw StoreTimeoutError(failed + "no connection within " + seconds_text(timeouts_.connect));
    }
  } catch (const TransportFailure& f) {
    throw StoreError(failed + f.reason);
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) throw StoreError(failed + std::strerror(error));
  if (redisEnableKeepAlive(c.get()) != REDIS_OK) throw StoreError(failed + c->errstr);

  if (password_) {
    // Sent as an argument, never formatted into a command string; and never part of a message.
    Reply reply;
    try {
      const auto deadline = Clock::now() + timeouts_.reply;
      append_command(c.get(), {"AUTH", *password_});
      write_pending(c.get(), deadline, host);
      bool received = false;
      reply.reset(read_reply(c.get(), deadline, host, received));
    } catch (const TransportFailure& f) {
      if (f.timed_out) {
        throw StoreTimeoutError("Redis at " + server() + ": no reply to AUTH within " +
                                seconds_text(timeouts_.reply));
      }
      throw StoreError("Redis at " + server() + ": " + f.reason);
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      throw StoreError("Redis at " + server() + " refused authentication: " + reply_text(*reply));
    }
  }
  context_ = std::move(c);
  return context_.get();
}

StoreClient::Exchange StoreClient::exchange(const std::vector<Command>& commands, Host& host) {
  for (bool retried = false;; retried = true) {
    const bool reused = context_ != nullptr;
    Exchange result;
    redisContext* c = nullptr;
    try {
      c = connection(host);
    } catch (const StoreError&) {
      result.failure = std::current_exception();
      return result;
    }
    try {
      const auto deadline = Clock::now() + timeouts_.reply;
      for (const Command& command : commands) append_command(c, command);
      write_pending(c, deadline, host);
      bool received = false;
      while (result.replies.size() < commands.size()) {
        result.replies.emplace_back(read_reply(c, deadline, host, received));
      }
      return result;
    } catch (const TransportFailure& f) {
      drop();
      const std::string unanswered(commands[result.replies.size()].front());
      if (f.timed_out) {
        result.failure = std::make_exception_ptr(
            StoreTimeoutError("Redis at " + server() + ": no reply to " + unanswered + " within " +
                              seconds_text(timeouts_.reply)));
        return result;
      }
      // A connection the server closed while it sat idle (a restart, a client timeout):
      // nothing was executed, so the commands go once more on a fresh connection.
      if (reused && !retried && f.closed_before_reply) continue;
      result.failure =
          std::make_exception_ptr(StoreError("Redis at " + server() + ": " + f.reason));
      return result;
    } catch (...) {
      // Interrupted half-way: the replies may still come, so this connection is out of step.
      drop();
      throw;
    }
  }
}

StoreClient::Reply StoreClient::command(const Command& args, Host& host) {
  Exchange result = exchange({args}, host);
  if (result.failure) std::rethrow_exception(result.failure);
  Reply& reply = result.replies.front();
  if (reply->type == REDIS_REPLY_ERROR) {
    // OOM, READONLY, NOAUTH...: the server answered, so the connection is still in step.
    throw StoreError("Redis at " + server() + " answered " + std::string(args.front()) +
                     " with an error: " + reply_text(*reply));
  }
  return std::move(reply);
}

KeysStored StoreClient::set_each(const std::vector<std::string>& keys, std::string_view value,
                                 std::optional<long long> ex_seconds, Host& host) {
  if (keys.empty()) return {};
  const std::string ex = ex_seconds ? std::to_string(*ex_seconds) : std::string();
  std::vector<Command> commands;
  commands.reserve(keys.size());
  for (const std::string& key : keys) {
    if (ex_seconds) {
      commands.push_back({"SET", key, value, "EX", ex});
    } else {
      commands.push_back({"SET", key, value});
    }
  }
  Exchange exchanged = exchange(commands, host);
  KeysStored result;
  result.stored.assign(keys.size(), false);
  bool in_step = true;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::exception_ptr failure;
    if (i >= exchanged.replies.size()) {
      failure = exchanged.failure;
    } else if (!in_step) {
      failure = std::make_exception_ptr(
          StoreError("Redis at " + server() + " answered SET with an unexpected reply"));
    } else if (const redisReply& reply = *exchanged.replies[i]; reply.type == REDIS_REPLY_ERROR) {
      // The server answered, so the connection is still in step and the later keys' replies
      // are their own.
      failure = std::make_exception_ptr(
          StoreError("Redis at " + server() + " answered SET with an error: " + reply_text(reply)));
    } else if (reply.type != REDIS_REPLY_STATUS) {
      // Out of step with the server: start over on a fresh connection.
      drop();
      in_step = false;
      failure = std::make_exception_ptr(
          StoreError("Redis at " + server() + " answered SET with an unexpected reply"));
    } else {
      result.stored[i] = true;
    }
    if (!result.failure) result.failure = failure;
  }
  return result;
}

void StoreClient::set(std::string_view key, std::string_view value,
                      std::optional<long long> ex_seconds, Host& host) {
  const KeysStored result = set_each({std::string(key)}, value, ex_seconds, host);
  if (result.failure) std::rethrow_exception(result.failure);
}

std::optional<std::string> StoreClient::get(std::string_view key, Host& host) {
  Reply reply = command({"GET", key}, host);
  if (reply->type == REDIS_REPLY_NIL) return std::nullopt;
  if (reply->type == REDIS_REPLY_STRING) return reply_text(*reply);
  drop();
  throw StoreError("Redis at " + server() + " answered GET with an unexpected reply");
}

StoreClient::Batch::~Batch() {
  if (!in_flight_.empty()) client_.drop();
}

void StoreClient::Batch::abandon_in_flight() noexcept {
  if (!in_flight_.empty()) {
    client_.drop();
    in_flight_.clear();
  }
}

void StoreClient::Batch::discard_unread() noexcept {
  ready_.clear();
  abandon_in_flight();
}

KeysStored StoreClient::Batch::outcome_of(const Write& write, const std::exception_ptr& unanswered,
                                          bool& in_step) {
  KeysStored result;
  result.stored.assign(write.keys.size(), false);
  for (std::size_t i = 0; i < write.keys.size(); ++i) {
    std::exception_ptr failure;
    if (i >= write.replies.size()) {
      failure = unanswered;
    } else if (!in_step) {
      failure = std::make_exception_ptr(
          StoreError("Redis at " + client_.server() + " answered SET with an unexpected reply"));
    } else if (const redisReply& reply = *write.replies[i]; reply.type == REDIS_REPLY_ERROR) {
      // The server answered, so the connection is still in step and the later keys' replies
      // are their own.
      failure = std::make_exception_ptr(StoreError(
          "Redis at " + client_.server() + " answered SET with an error: " + reply_text(reply)));
    } else if (reply.type != REDIS_REPLY_STATUS) {
      in_step = false;
      failure = std::make_exception_ptr(
          StoreError("Redis at " + client_.server() + " answered SET with an unexpected reply"));
    } else {
      result.stored[i] = true;
    }
    if (!result.failure) result.failure = failure;
  }
  return result;
}

void StoreClient::Batch::fail_in_flight(const std::exception_ptr& failure) {
  client_.drop();
  try {
    std::rethrow_exception(failure);
  } catch (const StoreTimeoutError& e) {
    timed_out_ = e.what();
  } catch (...) {  // NOLINT(bugprone-empty-catch): only a timeout is remembered
  }
  std::deque<Write> failed;
  failed.swap(in_flight_);
  bool in_step = true;
  for (const Write& write : failed) ready_.push_back(outcome_of(write, failure, in_step));
}

void StoreClient::Batch::send(Write& write, redisContext* c) {
  write.deadline = Clock::now() + client_.timeouts_.reply;
  const std::string ex = write.ex_seconds ? std::to_string(*write.ex_seconds) : std::string();
  for (const std::string& key : write.keys) {
    if (write.ex_seconds) {
      append_command(c, {"SET", key, write.value, "EX", ex});
    } else {
      append_command(c, {"SET", key, write.value});
    }
  }
  write_pending(c, write.deadline, host_);
}

void StoreClient::Batch::after_failure(const std::string& reason, bool closed, bool timed_out) {
  // Whether part of the oldest write's reply had come before the failure: bytes the reader holds
  // but could not make a reply of (a SET's reply is one line, consumed only when whole).
  const redisContext* c = client_.context_.get();
  const bool reply_begun = c != nullptr && c->reader != nullptr && c->reader->pos < c->reader->len;
  client_.drop();
  if (timed_out) {
    fail_in_flight(std::make_exception_ptr(
        StoreTimeoutError("Redis at " + client_.server() + ": no reply to SET within " +
                          seconds_text(client_.timeouts_.reply))));
    return;
  }
  // Closed by the server before any byte of the oldest unanswered reply, on a connection that was
  // open before that write went out (a restart, a client timeout, CLIENT KILL): none of the
  // unanswered writes counts as executed, so they all go once more on a fresh connection. A
  // write sent on a connection opened for it is not sent again: that server refuses us.
  if (closed && !reply_begun && !in_flight_.empty() && in_flight_.front().on_reused_connection &&
      in_flight_.front().replies.empty()) {
    redisContext* fresh = nullptr;
    try {
      fresh = client_.connection(host_);
    } catch (const StoreError&) {
      fail_in_flight(std::current_exception());
      return;
    }
    try {
      for (Write& write : in_flight_) {
        write.on_reused_connection = false;
        send(write, fresh);
      }
    } catch (const TransportFailure& f) {
      after_failure(f.reason, f.closed_before_reply, f.timed_out);
    }
    return;
  }
  fail_in_flight(
      std::make_exception_ptr(StoreError("Redis at " + client_.server() + ": " + reason)));
}

void StoreClient::Batch::send_each(const std::vector<std::string>& keys, std::string_view value,
                                   std::optional<long long> ex_seconds) {
  if (timed_out_) {
    // Every earlier write has its outcome by now: this one fails at once.
    KeysStored result;
    result.stored.assign(keys.size(), false);
    result.failure = std::make_exception_ptr(StoreTimeoutError(*timed_out_));
    ready_.push_back(std::move(result));
    return;
  }
  in_flight_.push_back(
      Write{keys, std::string(value), ex_seconds, {}, {}, client_.context_ != nullptr});
  try {
    redisContext* c = nullptr;
    try {
      c = client_.connection(host_);
    } catch (const StoreError&) {
      fail_in_flight(std::current_exception());
      return;
    }
    try {
      send(in_flight_.back(), c);
    } catch (const TransportFailure& f) {
      after_failure(f.reason, f.closed_before_reply, f.timed_out);
    }
  } catch (...) {
    // Interrupted half-way: the replies may still come, so this connection is out of step.
    abandon_in_flight();
    throw;
  }
}

bool StoreClient::Batch::read_oldest(bool wait) {
  redisContext* c = client_.context_.get();
  Write& oldest = in_flight_.front();
  for (;;) {
    while (oldest.replies.size() < oldest.keys.size()) {
      void* reply = nullptr;
      if (redisGetReply(c, &reply) != REDIS_OK) throw TransportFailure{c->errstr};
      if (reply == nullptr) break;
      oldest.replies.emplace_back(static_cast<redisReply*>(reply));
    }
    if (oldest.replies.size() == oldest.keys.size()) {
      bool in_step = true;
      ready_.push_back(outcome_of(oldest, nullptr, in_step));
      in_flight_.pop_front();
      // Out of step with the server: the later writes fail, and the next go on a fresh
      // connection.
      if (!in_step) fail_in_flight(ready_.back().failure);
      return true;
    }
    if (!wait) {
      pollfd p{c->fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
    } else if (!wait_for(c->fd, POLLIN, oldest.deadline, host_)) {
      throw TransportFailure{"", false, true};
    }
    if (redisBufferRead(c) != REDIS_OK) {
      const int error = errno;
      throw TransportFailure{c->errstr, c->err == REDIS_ERR_EOF ||
                                            (c->err == REDIS_ERR_IO && is_closed_by_peer(error))};
    }
  }
}

bool StoreClient::Batch::settle_oldest(bool wait) {
  try {
    try {
      return read_oldest(wait);
    } catch (const TransportFailure& f) {
      after_failure(f.reason, f.closed_before_reply, f.timed_out);
      return true;
    }
  } catch (...) {
    // Interrupted half-way: the replies may still come, so this connection is out of step.
    abandon_in_flight();
    throw;
  }
}

std::optional<KeysStored> StoreClient::Batch::next_stored(bool wait) {
  while (ready_.empty() && !in_flight_.empty()) {
    if (!settle_oldest(wait)) return std::nullopt;
  }
  if (ready_.empty()) return std::nullopt;
  KeysStored result = std::move(ready_.front());
  ready_.pop_front();
  return result;
}

KeysStored StoreClient::Batch::set_each(const std::vector<std::string>& keys,
                                        std::string_view value,
                                        std::optional<long long> ex_seconds) {
  // The writes in flight first: their outcomes stay for next_stored, this one's is returned.
  while (!in_flight_.empty()) settle_oldest(/*wait=*/true);
  send_each(keys, value, ex_seconds);
  while (!in_flight_.empty()) settle_oldest(/*wait=*/true);
  KeysStored result = std::move(ready_.back());
  ready_.pop_back();
  return result;
}

void StoreClient::Batch::set(std::string_view key, std::string_view value,
                             std::optional<long long> ex_seconds) {
  const KeysStored result = set_each({std::string(key)}, value, ex_seconds);
  if (result.failure) std::rethrow_exception(result.failure);
}

std::string StoreClient::ping(Host& host) {
  Reply reply = command({"PING"}, host);
  if (reply->type == REDIS_REPLY_STATUS || reply->type == REDIS_REPLY_STRING) {
    return reply_text(*reply);
  }
  drop();
  throw StoreError("Redis at " + server() + " answered PING with an unexpected reply");
}

}  // namespace epg::store
