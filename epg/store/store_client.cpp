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

struct detail::TransportFailure {
  std::string reason;
  // The server closed the connection (end of file, reset, broken pipe).
  bool closed = false;
  bool timed_out = false;
};

namespace {

using Clock = std::chrono::steady_clock;
using detail::TransportFailure;

// How long one wait lasts before the host is asked about an interrupt.
constexpr std::chrono::milliseconds kWaitSlice{50};

std::string reply_text(const redisReply& reply) {
  return reply.str ? std::string(reply.str, reply.len) : std::string();
}

std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

// What a failed read or write on c means; error is the errno of that call.
TransportFailure broken(const redisContext* c, int error) {
  const bool closed = c->err == REDIS_ERR_EOF ||
                      (c->err == REDIS_ERR_IO && (error == EPIPE || error == ECONNRESET));
  return TransportFailure{c->errstr, closed, false};
}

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
    if (redisBufferWrite(c, &done) != REDIS_OK) throw broken(c, errno);
    if (done) return;
    if (!wait_for(c->fd, POLLOUT, deadline, host)) throw TransportFailure{"", false, true};
  }
}

// Reads what the server sent on c into its reader. With wait it waits until deadline for it;
// without, it returns false at once when nothing has come.
bool receive(redisContext* c, bool wait, Clock::time_point deadline, Host& host) {
  if (!wait) {
    pollfd p{c->fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
  } else if (!wait_for(c->fd, POLLIN, deadline, host)) {
    throw TransportFailure{"", false, true};
  }
  if (redisBufferRead(c) != REDIS_OK) throw broken(c, errno);
  return true;
}

// The next whole reply that has arrived on c, or null (on a non-blocking context hiredis only
// parses what receive() read).
redisReply* next_reply(redisContext* c) {
  void* reply = nullptr;
  if (redisGetReply(c, &reply) != REDIS_OK) throw TransportFailure{c->errstr};
  return static_cast<redisReply*>(reply);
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
    // AUTH belongs to the connection, not to a batch: its failure is the connection's.
    Reply reply;
    try {
      const auto deadline = Clock::now() + timeouts_.reply;
      append_command(c.get(), {"AUTH", *password_});
      write_pending(c.get(), deadline, host);
      while (!(reply = Reply(next_reply(c.get())))) receive(c.get(), true, deadline, host);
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

void StoreClient::set(std::string_view key, std::string_view value,
                      std::optional<long long> ex_seconds, Host& host) {
  Batch(*this, host).set(key, value, ex_seconds);
}

KeysStored StoreClient::set_each(const std::vector<std::string>& keys, std::string_view value,
                                 std::optional<long long> ex_seconds, Host& host) {
  return Batch(*this, host).set_each(keys, value, ex_seconds);
}

KeysRenewed StoreClient::expire_each(const std::vector<std::string>& keys, long long seconds,
                                     Host& host) {
  return Batch(*this, host).expire_each(keys, seconds);
}

std::optional<std::string> StoreClient::get(std::string_view key, Host& host) {
  return Batch(*this, host).get(key);
}

std::string StoreClient::ping(Host& host) { return Batch(*this, host).ping(); }

namespace {

const char* name_of(int op) {
  static constexpr const char* kNames[] = {"SET", "EXPIRE", "GET", "PING"};
  return kNames[op];
}

}  // namespace

std::exception_ptr StoreClient::Batch::Done::first_failure() const {
  for (const std::exception_ptr& failure : failures) {
    if (failure) return failure;
  }
  return nullptr;
}

std::exception_ptr StoreClient::Batch::classify(Op op, const redisReply& reply,
                                                bool& in_step) const {
  // Built only for a failure: most replies are the expected answer.
  const auto answered = [&] {
    return "Redis at " + client_.server() + " answered " + name_of(static_cast<int>(op));
  };
  if (reply.type == REDIS_REPLY_ERROR) {
    // OOM, READONLY, NOAUTH, NOPERM...: the server answered, so the connection is still in
    // step and the later commands' replies are their own.
    return std::make_exception_ptr(StoreError(answered() + " with an error: " + reply_text(reply)));
  }
  bool expected = false;
  switch (op) {
    case Op::kSet:
      expected = reply.type == REDIS_REPLY_STATUS;
      break;
    case Op::kExpire:
      expected = reply.type == REDIS_REPLY_INTEGER;
      break;
    case Op::kGet:
      expected = reply.type == REDIS_REPLY_STRING || reply.type == REDIS_REPLY_NIL;
      break;
    case Op::kPing:
      expected = reply.type == REDIS_REPLY_STATUS || reply.type == REDIS_REPLY_STRING;
      break;
  }
  if (expected) return nullptr;
  in_step = false;
  return std::make_exception_ptr(StoreError(answered() + " with an unexpected reply"));
}

StoreClient::Batch::Done StoreClient::Batch::done_of(Write& write,
                                                     const std::exception_ptr& unanswered,
                                                     bool& in_step) const {
  Done done;
  done.op = write.op;
  done.replies = std::move(write.replies);
  done.failures.reserve(write.keys.size());
  for (std::size_t i = 0; i < write.keys.size(); ++i) {
    if (i >= done.replies.size()) {
      done.failures.push_back(unanswered);
    } else if (!in_step) {
      // After a reply of the wrong kind no later reply can be matched to its command.
      done.failures.push_back(std::make_exception_ptr(
          StoreError("Redis at " + client_.server() + " answered " +
                     name_of(static_cast<int>(write.op)) + " with an unexpected reply")));
    } else {
      done.failures.push_back(classify(write.op, *done.replies[i], in_step));
    }
  }
  return done;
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
  for (Write& write : failed) ready_.push_back(done_of(write, failure, in_step));
}

void StoreClient::Batch::send(Write& write, redisContext* c) {
  write.deadline = Clock::now() + client_.timeouts_.reply;
  const std::string seconds = write.seconds ? std::to_string(*write.seconds) : std::string();
  for (const std::string& key : write.keys) {
    switch (write.op) {
      case Op::kSet:
        if (write.seconds) {
          append_command(c, {"SET", key, write.value, "EX", seconds});
        } else {
          append_command(c, {"SET", key, write.value});
        }
        break;
      case Op::kExpire:
        append_command(c, {"EXPIRE", key, seconds});
        break;
      case Op::kGet:
        append_command(c, {"GET", key});
        break;
      case Op::kPing:
        append_command(c, {"PING"});
        break;
    }
  }
  write_pending(c, write.deadline, host_);
}

bool StoreClient::Batch::may_resend(const TransportFailure& failure, bool reply_begun) const {
  // Closed by the server before any byte of the oldest unanswered reply, on a connection that was
  // open before that write went out (a restart, a client timeout, CLIENT KILL): none of the
  // unanswered writes counts as executed. A write sent on a connection opened for it is not sent
  // again: that server refuses us.
  return failure.closed && !reply_begun && !in_flight_.empty() &&
         in_flight_.front().on_reused_connection && in_flight_.front().replies.empty();
}

void StoreClient::Batch::resend_in_flight() {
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
    after_failure(f);
  }
}

void StoreClient::Batch::after_failure(const TransportFailure& failure) {
  // Whether part of the oldest write's reply had come before the failure: bytes the reader holds
  // but could not make a reply of.
  const redisContext* c = client_.context_.get();
  const bool reply_begun = c != nullptr && c->reader != nullptr && c->reader->pos < c->reader->len;
  client_.drop();
  if (failure.timed_out) {
    const char* op = in_flight_.empty() ? "SET" : name_of(static_cast<int>(in_flight_.front().op));
    fail_in_flight(std::make_exception_ptr(
        StoreTimeoutError("Redis at " + client_.server() + ": no reply to " + op + " within " +
                          seconds_text(client_.timeouts_.reply))));
    return;
  }
  if (may_resend(failure, reply_begun)) {
    resend_in_flight();
    return;
  }
  fail_in_flight(
      std::make_exception_ptr(StoreError("Redis at " + client_.server() + ": " + failure.reason)));
}

void StoreClient::Batch::send_write(Write write) {
  if (timed_out_) {
    // Every earlier write has its outcome by now: this one fails at once.
    bool in_step = true;
    ready_.push_back(
        done_of(write, std::make_exception_ptr(StoreTimeoutError(*timed_out_)), in_step));
    return;
  }
  write.on_reused_connection = client_.context_ != nullptr;
  in_flight_.push_back(std::move(write));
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
      after_failure(f);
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
      redisReply* reply = next_reply(c);
      if (reply == nullptr) break;
      oldest.replies.emplace_back(reply);
    }
    if (oldest.replies.size() == oldest.keys.size()) {
      bool in_step = true;
      ready_.push_back(done_of(oldest, nullptr, in_step));
      in_flight_.pop_front();
      // Out of step with the server: the later writes fail, and the next go on a fresh
      // connection.
      if (!in_step) fail_in_flight(ready_.back().first_failure());
      return true;
    }
    if (!receive(c, wait, oldest.deadline, host_)) return false;
  }
}

bool StoreClient::Batch::settle_oldest(bool wait) {
  try {
    try {
      return read_oldest(wait);
    } catch (const TransportFailure& f) {
      after_failure(f);
      return true;
    }
  } catch (...) {
    // Interrupted half-way: the replies may still come, so this connection is out of step.
    abandon_in_flight();
    throw;
  }
}

void StoreClient::Batch::settle_all() {
  while (!in_flight_.empty()) settle_oldest(/*wait=*/true);
}

StoreClient::Batch::Done StoreClient::Batch::run(Write write) {
  settle_all();  // their outcomes stay for next_stored
  send_write(std::move(write));
  settle_all();
  Done done = std::move(ready_.back());
  ready_.pop_back();
  return done;
}

std::optional<KeysStored> StoreClient::Batch::next_stored(bool wait) {
  while (ready_.empty() && !in_flight_.empty()) {
    if (!settle_oldest(wait)) return std::nullopt;
  }
  if (ready_.empty()) return std::nullopt;
  const Done done = std::move(ready_.front());
  ready_.pop_front();
  KeysStored result;
  result.failure = done.first_failure();
  for (const std::exception_ptr& failure : done.failures) result.stored.push_back(!failure);
  return result;
}

void StoreClient::Batch::send_each(const std::vector<std::string>& keys, std::string_view value,
                                   std::optional<long long> ex_seconds) {
  Write write;
  write.keys = keys;
  write.value = std::string(value);
  write.seconds = ex_seconds;
  send_write(std::move(write));
}

KeysStored StoreClient::Batch::set_each(const std::vector<std::string>& keys,
                                        std::string_view value,
                                        std::optional<long long> ex_seconds) {
  if (keys.empty()) return {};
  Write write;
  write.keys = keys;
  write.value = std::string(value);
  write.seconds = ex_seconds;
  const Done done = run(std::move(write));
  KeysStored result;
  result.failure = done.first_failure();
  for (const std::exception_ptr& failure : done.failures) result.stored.push_back(!failure);
  return result;
}

void StoreClient::Batch::set(std::string_view key, std::string_view value,
                             std::optional<long long> ex_seconds) {
  const KeysStored result = set_each({std::string(key)}, value, ex_seconds);
  if (result.failure) std::rethrow_exception(result.failure);
}

KeysRenewed StoreClient::Batch::expire_each(const std::vector<std::string>& keys,
                                            long long seconds) {
  settle_all();  // their outcomes stay for next_stored
  const std::size_t earlier = ready_.size();
  for (std::size_t first = 0; first < keys.size(); first += kExpireKeys) {
    while (in_flight_.size() >= kExpireWrites) settle_oldest(/*wait=*/true);
    Write write;
    write.op = Op::kExpire;
    const auto end =
        keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), first + kExpireKeys));
    write.keys.assign(keys.begin() + static_cast<std::ptrdiff_t>(first), end);
    write.seconds = seconds;
    send_write(std::move(write));
  }
  settle_all();
  KeysRenewed result;
  result.renewed.reserve(keys.size());
  for (std::size_t w = earlier; w < ready_.size(); ++w) {
    const Done& done = ready_[w];
    for (std::size_t i = 0; i < done.failures.size(); ++i) {
      if (done.failures[i]) {
        if (!result.failure) result.failure = done.failures[i];
        result.renewed.push_back(false);
      } else {
        result.renewed.push_back(done.replies[i]->integer == 1);
      }
    }
  }
  ready_.erase(ready_.begin() + static_cast<std::ptrdiff_t>(earlier), ready_.end());
  return result;
}

std::optional<std::string> StoreClient::Batch::get(std::string_view key) {
  Write write;
  write.op = Op::kGet;
  write.keys = {std::string(key)};
  const Done done = run(std::move(write));
  if (done.failures.front()) std::rethrow_exception(done.failures.front());
  const redisReply& reply = *done.replies.front();
  if (reply.type == REDIS_REPLY_NIL) return std::nullopt;
  return reply_text(reply);
}

std::string StoreClient::Batch::ping() {
  Write write;
  write.op = Op::kPing;
  write.keys = {std::string()};
  const Done done = run(std::move(write));
  if (done.failures.front()) std::rethrow_exception(done.failures.front());
  return reply_text(*done.replies.front());
}

}  // namespace epg::store
