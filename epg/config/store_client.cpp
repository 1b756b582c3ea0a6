/*
 * Runs Redis commands one at a time over a single blocking hiredis connection kept in context_.
 * The public commands all go through command, which gets a ready connection from connection, sends
 * the arguments and turns a missing or error reply into StoreError. After such a failure the
 * connection is dropped, so the next command connects and authenticates again; the failed command
 * itself is not resent. There is no locking, so one instance must not be used by two threads at
 * once.
 */
#include "epg/config/store_client.hpp"

#include <sys/time.h>

#include <cstddef>
#include <utility>
#include <vector>

#include <hiredis/hiredis.h>

#include "epg/core/errors.hpp"

namespace epg::config {
namespace {

// Splits into whole seconds and the remainder, since tv_usec must stay below one million: 1500 ms
// becomes 1 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Copies by length, so NUL bytes inside a value survive. A reply that carries no string gives an
// empty one.
std::string reply_text(const redisReply& reply) {
  return reply.str ? std::string(reply.str, reply.len) : std::string();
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

redisContext* StoreClient::connection() {
  // An open connection is reused without a probe; if the server has closed it, the failure shows
  // up in command.
  if (context_) return context_.get();

  // Held locally until setup is complete: a throw on the way frees it and leaves context_ empty,
  // so a connection that failed authentication is never reused.
  std::unique_ptr<redisContext, ContextDeleter> c(
      redisConnectWithTimeout(host_.c_str(), port_, to_timeval(timeouts_.connect)));
  // A null result means hiredis could not allocate the context; other connection failures return a
  // context with err set and the reason in errstr.
  if (!c) {
    throw StoreError("cannot connect to Redis at " + server() + ": cannot allocate a connection");
  }
  if (c->err) throw StoreError("cannot connect to Redis at " + server() + ": " + c->errstr);
  if (redisSetTimeout(c.get(), to_timeval(timeouts_.reply)) != REDIS_OK ||
      redisEnableKeepAlive(c.get()) != REDIS_OK) {
    throw StoreError("cannot connect to Redis at " + server() + ": " + c->errstr);
  }

  if (password_) {
    // Sent as an argument, never formatted into a command string; and never part of a message.
    const char* argv[] = {"AUTH", password_->c_str()};
    // Explicit lengths, 4 being that of AUTH, carry a password containing spaces or NUL bytes
    // whole.
    const std::size_t lengths[] = {4, password_->size()};
    Reply reply(static_cast<redisReply*>(redisCommandArgv(c.get(), 2, argv, lengths)));
    if (!reply) throw StoreError("Redis at " + server() + ": " + c->errstr);
    if (reply->type == REDIS_REPLY_ERROR) {
      throw StoreError("Redis at " + server() + " refused authentication: " + reply_text(*reply));
    }
  }
  context_ = std::move(c);
  return context_.get();
}

StoreClient::Reply StoreClient::command(std::initializer_list<std::string_view> args) {
  redisContext* c = connection();
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (std::string_view arg : args) {
    // A default-constructed string_view has a null data pointer, so an empty literal stands in for
    // it, with length 0.
    argv.push_back(arg.data() ? arg.data() : "");
    lengths.push_back(arg.size());
  }
  Reply reply(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data())));
  if (!reply) {
    // The message is built before drop, which frees the context that errstr belongs to.
    std::string message = "Redis at " + server() + ": " + c->errstr;
    drop();
    throw StoreError(std::move(message));
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    // Only the command name is quoted from the arguments; the key and value are left out of the
    // message.
    std::string message = "Redis at " + server() + " answered " +
                          std::string(*args.begin()) + " with an error: " + reply_text(*reply);
    drop();
    throw StoreError(std::move(message));
  }
  return reply;
}

void StoreClient::set(std::string_view key, std::string_view value,
                      std::optional<long long> ex_seconds) {
  Reply reply;
  if (ex_seconds) {
    const std::string ex = std::to_string(*ex_seconds);
    reply = command({"SET", key, value, "EX", ex});
  } else {
    reply = command({"SET", key, value});
  }
  if (reply->type != REDIS_REPLY_STATUS) {
    // Out of step with the server: start over on a fresh connection.
    drop();
    throw StoreError("Redis at " + server() + " answered SET with an unexpected reply");
  }
}

std::optional<std::string> StoreClient::get(std::string_view key) {
  Reply reply = command({"GET", key});
  // Nil means the key does not exist. An existing key with an empty value is a string reply and
  // returns an engaged optional holding "".
  if (reply->type == REDIS_REPLY_NIL) return std::nullopt;
  if (reply->type == REDIS_REPLY_STRING) return reply_text(*reply);
  drop();
  throw StoreError("Redis at " + server() + " answered GET with an unexpected reply");
}

std::string StoreClient::ping() {
  Reply reply = command({"PING"});
  if (reply->type == REDIS_REPLY_STATUS || reply->type == REDIS_REPLY_STRING) {
    return reply_text(*reply);
  }
  drop();
  throw StoreError("Redis at " + server() + " answered PING with an unexpected reply");
}

}  // namespace epg::config
