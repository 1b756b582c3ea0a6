#include "retrieval/http_test_server.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace epg::test_support {

namespace fs = std::filesystem;

namespace {

// The Python server as a child process; stopped by the global environment's TearDown.
class ServerProcess {
 public:
  void start() {
    const std::string script = (fs::path(__FILE__).parent_path() / "http_test_server.py").string();
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string python = "python3";
    char* argv[] = {python.data(), const_cast<char*>(script.c_str()), nullptr};
    const int err = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (err != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start python3");
    }
    // The first line the server prints is its port; read it a byte at a time.
    std::string line;
    char ch = 0;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(fds[0]);
    if (line.empty()) {
      stop();
      throw std::runtime_error("the test HTTP server did not report its port");
    }
    base_ = "http://127.0.0.1:" + line;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  const std::string& base() {
    if (pid_ <= 0) start();
    return base_;
  }

 private:
  pid_t pid_ = -1;
  std::string base_;
};

ServerProcess& server() {
  static ServerProcess process;
  return process;
}

class ServerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { server().stop(); }
};

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

}  // namespace

std::string server_base() { return server().base(); }

}  // namespace epg::test_support
