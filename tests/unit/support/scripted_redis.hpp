// A Redis stand-in for the faults a real server will not make on cue: a socket server on
// 127.0.0.1 that speaks RESP from a script, one entry per connection it accepts, in order. Each
// entry reads a number of whole commands, writes its reply bytes (replies, error replies, or a
// reply cut half-way), then keeps the connection silent, closes it, resets it or serves the next
// entry on it too. Connections
// beyond the script are completed by the kernel and never answered, like a server that hangs.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct redisReader;

namespace epg::test_support {

class ScriptedRedis {
 public:
  enum class End {
    kKeep,   // keep the connection open and say nothing more (a stall)
    kClose,  // close it (FIN) at once
    kReset,  // reset it (RST), once the reply bytes have had time to arrive
    kMore,   // serve the next entry on this same connection
  };
  struct Connection {
    int commands = 0;     // whole commands to read before answering
    std::string replies;  // the bytes written then, in the Redis protocol
    End end = End::kKeep;
  };
  // A command as the server received it: its name, then its arguments.
  using Command = std::vector<std::string>;

  // Listens at once and serves the script on a thread of its own; port() is -1 when no socket
  // could be had.
  explicit ScriptedRedis(std::vector<Connection> script);
  // Ends every connection and the thread.
  ~ScriptedRedis();
  ScriptedRedis(const ScriptedRedis&) = delete;
  ScriptedRedis& operator=(const ScriptedRedis&) = delete;

  int port() const { return port_; }
  // How many connections have been accepted so far.
  int accepted() const { return accepted_; }
  // Per accepted connection, the commands it received (those its script reads).
  std::vector<std::vector<Command>> commands();
  // The same, each command by its key (its first argument).
  std::vector<std::vector<std::string>> keys();

 private:
  // Reads the entry's commands from client and answers; false when the client went away first.
  bool serve(int client, redisReader& reader, const Connection& step);

  int fd_ = -1;
  int port_ = -1;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> open_;  // client connections not yet closed, guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::vector<std::vector<Command>> commands_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace epg::test_support
