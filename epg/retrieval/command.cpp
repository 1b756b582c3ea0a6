#include "epg/retrieval/command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "epg/core/errors.hpp"
#include "epg/core/file_descriptor.hpp"

extern char** environ;

namespace epg::retrieval {

namespace {

class SpawnFileActions {
 public:
  SpawnFileActions() {
    if (const int err = posix_spawn_file_actions_init(&actions_); err != 0) {
      throw OsError(err, "", std::string("posix_spawn_file_actions_init: ") + std::strerror(err));
    }
  }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

void check_spawn_setup(int err) {
  if (err != 0) {
    throw OsError(err, "", std::string("posix_spawn_file_actions: ") + std::strerror(err));
  }
}

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

}  // namespace

std::string run_command(const std::vector<std::string>& argv, Host& host) {
  if (argv.empty()) throw OsError(EINVAL, "", "cannot run an empty command");

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw_os_error("cannot create a pipe", "");
  FileDescriptor read_end(pipe_fds[0]);
  FileDescriptor write_end(pipe_fds[1]);

  SpawnFileActions actions;
  // dup2 clears O_CLOEXEC on the child's copy; the originals close on exec.
  check_spawn_setup(
      posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  check_spawn_setup(
      posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO));

  std::vector<char*> c_argv;
  c_argv.reserve(argv.size() + 1);
  for (const auto& arg : argv) c_argv.push_back(const_cast<char*>(arg.c_str()));
  c_argv.push_back(nullptr);

  pid_t pid = -1;
  if (const int err =
          posix_spawnp(&pid, c_argv[0], actions.get(), nullptr, c_argv.data(), environ);
      err != 0) {
    throw OsError(err, argv[0], "cannot run " + argv[0] + ": " + std::strerror(err));
  }
  write_end.reset();  // so that read() sees EOF once the child is done

  std::string output;
  int read_errno = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      read_errno = errno;
      break;
    }
  }
  read_end.reset();  // a child still writing gets SIGPIPE instead of blocking forever

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_os_error("cannot wait for " + argv[0], argv[0]);
  }
  host.check_interrupt();

  const std::string command = joined(argv);
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    throw CommandError(command, -sig,
                       "Command '" + command + "' died with signal " + std::to_string(sig) + ".");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    const int code = WEXITSTATUS(status);
    throw CommandError(
        command, code,
        "Command '" + command + "' returned non-zero exit status " + std::to_string(code) + ".");
  }
  if (read_errno != 0) {
    throw OsError(read_errno, argv[0],
                  "cannot read the output of " + argv[0] + ": " + std::strerror(read_errno));
  }
  return output;
}

}  // namespace epg::retrieval
