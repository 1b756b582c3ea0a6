/*
 * Plays a scripted Redis server on a loopback port from one background thread. The thread takes
 * the script's entries in order; serve() reads an entry's number of commands, sends its replies as
 * raw bytes and ends the connection as the entry says. commands_, open_ and stopping_ are shared
 * with the test's thread under mutex_, so commands() and keys() may be called while the script
 * runs.
 */
#include "scripted_redis.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include <hiredis/hiredis.h>

#include "test_support.hpp"

namespace epg::test_support {

using namespace std::chrono_literals;

ScriptedRedis::ScriptedRedis(std::vector<Connection> script) {
  fd_ = loopback_listener(16, port_);
  if (fd_ < 0) return;
  thread_ = std::thread([this, script = std::move(script)] {
    int client = -1;
    // Per connection: commands that came with an earlier entry's stay for the next one.
    std::unique_ptr<redisReader, decltype(&redisReaderFree)> reader(nullptr, redisReaderFree);
    for (const Connection& step : script) {
      if (client < 0) {
        reader.reset(redisReaderCreate());
        client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        {
          const std::lock_guard<std::mutex> lock(mutex_);
          open_.push_back(client);
          commands_.emplace_back();
          // The destructor may have walked open_ before this socket joined it; unless shut down
          // here, the socket could block serve() in read and the join with it.
          if (stopping_) ::shutdown(client, SHUT_RDWR);  // accepted while being destroyed
        }
        ++accepted_;
      }
      if (!serve(client, *reader, step)) return;
      // kMore keeps socket and reader for the next entry. After kKeep the next entry accepts a new
      // connection, while the old socket stays open in open_ until destruction.
      if (step.end != End::kMore) client = -1;
    }
  });
}

ScriptedRedis::~ScriptedRedis() {
  // Shutdown wakes a blocked accept or read on Linux; the descriptors are closed only after the
  // join, so the thread never uses a reused number.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (const int client : open_) ::shutdown(client, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  for (const int client : open_) ::close(client);
  if (fd_ >= 0) ::close(fd_);
}

bool ScriptedRedis::serve(int client, redisReader& reader, const Connection& step) {
  int seen = 0;
  void* parsed = nullptr;
  for (;;) {
    // The count is tested first, so surplus commands stay in the reader and an entry of 0 commands
    // reads nothing. A null result means an incomplete command: more bytes are needed.
    while (seen < step.commands && redisReaderGetReply(&reader, &parsed) == REDIS_OK &&
           parsed != nullptr) {
      const auto* array = static_cast<const redisReply*>(parsed);
      Command command;
      for (std::size_t i = 0; i < array->elements; ++i) {
        command.emplace_back(array->element[i]->str, array->element[i]->len);
      }
      freeReplyObject(parsed);
      parsed = nullptr;
      ++seen;
      const std::lock_guard<std::mutex> lock(mutex_);
      commands_.back().push_back(std::move(command));
    }
    if (seen == step.commands) break;
    char buffer[65536];
    const ssize_t got = ::read(client, buffer, sizeof buffer);
    // End of stream or an error before the count is reached ends the whole script, not just this
    // entry.
    if (got <= 0) return false;
    redisReaderFeed(&reader, buffer, static_cast<std::size_t>(got));
  }
  for (std::size_t sent = 0; sent < step.replies.size();) {
    const ssize_t wrote =
        ::send(client, step.replies.data() + sent, step.replies.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) return false;
    sent += static_cast<std::size_t>(wrote);
  }
  if (step.end == End::kKeep || step.end == End::kMore) return true;
  if (step.end == End::kReset) {
    // An RST may overtake bytes still on their way: let them arrive first, as they do from a
    // server that crashes after a partial write.
    std::this_thread::sleep_for(100ms);
    const linger abort{1, 0};  // close now sends RST instead of FIN
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  // Close and erase share one lock, or the destructor could shut down a number already closed
  // here.
  const std::lock_guard<std::mutex> lock(mutex_);
  ::close(client);
  open_.erase(std::find(open_.begin(), open_.end(), client));
  return true;
}

std::vector<std::vector<ScriptedRedis::Command>> ScriptedRedis::commands() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<std::vector<std::string>> ScriptedRedis::keys() {
  std::vector<std::vector<std::string>> keys;
  for (const std::vector<Command>& connection : commands()) {
    keys.emplace_back();
    for (const Command& command : connection) {
      // One-word commands such as PING have no key; their connection still gets a list, possibly
      // empty.
      if (command.size() > 1) keys.back().push_back(command[1]);
    }
  }
  return keys;
}

}  // namespace epg::test_support
