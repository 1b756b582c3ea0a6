#include "epg/retrieval/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "epg/core/errors.hpp"
#include "epg/core/file_descriptor.hpp"
#include "epg/core/watchdog.hpp"

extern char** environ;

namespace epg::retrieval {

namespace {

constexpr int kPollIntervalMs = 100;
constexpr auto kTerminateGrace = std::chrono::milliseconds(500);
// Enough for any reason a program gives; the rest of standard error is read and dropped.
constexpr std::size_t kStderrKept = std::size_t{64} * 1024;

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

class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (const int err = posix_spawnattr_init(&attributes_); err != 0) {
      throw OsError(err, "", std::string("posix_spawnattr_init: ") + std::strerror(err));
    }
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() noexcept { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

void check_spawn_setup(int err) {
  if (err != 0) throw OsError(err, "", std::string("posix_spawn setup: ") + std::strerror(err));
}

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// The first line of text that is not blank ("\ngzip: stdin: unexpected end of file").
std::string first_reason(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos) return line;
    start = end + 1;
  }
  return {};
}

// The child until it has been reaped. Going out of scope unreaped (an interrupt, a failure
// while reading) terminates it: SIGTERM, SIGKILL after the grace, then waitpid.
class Child {
 public:
  explicit Child(pid_t pid) noexcept : pid_(pid) {}
  ~Child() noexcept {
    if (reaped_) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kTerminateGrace;
    while (!try_reap()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        return;
      }
      ::poll(nullptr, 0, 5);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reaps the child if it has ended; true once it has.
  bool try_reap() noexcept {
    if (reaped_) return true;
    const pid_t got = ::waitpid(pid_, &status_, WNOHANG);
    if (got == pid_ || (got < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
  }
  int status() const noexcept { return status_; }

 private:
  pid_t pid_;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace

std::string run_command(const std::vector<std::string>& argv, Host& host,
                        const CommandOptions& options) {
  if (argv.empty()) throw OsError(EINVAL, "", "cannot run an empty command");

  int out_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) throw_os_error("cannot create a pipe", "");
  FileDescriptor out_read(out_fds[0]);
  FileDescriptor out_write(out_fds[1]);
  int err_fds[2];
  if (::pipe2(err_fds, O_CLOEXEC) != 0) throw_os_error("cannot create a pipe", "");
  FileDescriptor err_read(err_fds[0]);
  FileDescriptor err_write(err_fds[1]);

  SpawnFileActions actions;
  // dup2 clears O_CLOEXEC on the child's copy; the originals close on exec.
  check_spawn_setup(
      posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  check_spawn_setup(
      posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO));
  check_spawn_setup(
      posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO));
  // A descriptor, not a path: the program starts exactly in the directory the caller checked.
  if (options.cwd_fd >= 0) {
    check_spawn_setup(posix_spawn_file_actions_addfchdir_np(actions.get(), options.cwd_fd));
  }

  // Python ignores SIGPIPE and SIGXFSZ; a program should see them as it normally would.
  SpawnAttributes attributes;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  check_spawn_setup(posix_spawnattr_setsigdefault(attributes.get(), &defaults));
  check_spawn_setup(posix_spawnattr_setsigmask(attributes.get(), &no_mask));
  check_spawn_setup(
      posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

  std::vector<char*> c_argv;
  c_argv.reserve(argv.size() + 1);
  for (const auto& arg : argv) c_argv.push_back(const_cast<char*>(arg.c_str()));
  c_argv.push_back(nullptr);

  pid_t pid = -1;
  if (const int err =
          posix_spawnp(&pid, c_argv[0], actions.get(), attributes.get(), c_argv.data(), environ);
      err != 0) {
    throw OsError(err, argv[0], "cannot run " + argv[0] + ": " + std::strerror(err));
  }
  Child child(pid);
  out_write.reset();  // so that the reads see EOF once the child is done
  err_write.reset();

  std::string output;
  std::string errors;
  int read_errno = 0;
  char buffer[65536];
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    host.check_interrupt();
    const int ready = ::poll(fds, 2, kPollIntervalMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw_os_error("cannot wait for " + argv[0], argv[0]);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      FileDescriptor& pipe = i == 0 ? out_read : err_read;
      std::size_t n = 0;
      try {
        n = pipe.read(buffer, sizeof buffer, argv[0]);
      } catch (const OsError& e) {
        if (i == 0) read_errno = e.code().value();
      }
      if (n > 0) {
        service_watchdog::progress();
        if (i == 0) {
          output.append(buffer, n);
        } else if (errors.size() < kStderrKept) {
          errors.append(buffer, std::min(n, kStderrKept - errors.size()));
        }
      } else {
        fds[i].fd = -1;  // a child still writing there gets SIGPIPE instead of blocking
        pipe.reset();
      }
    }
  }

  // Both pipes are closed, usually because the program is exiting: look again every
  // millisecond (a program that closed them early is still waited for, interruptibly).
  while (!child.try_reap()) {
    host.check_interrupt();
    ::poll(nullptr, 0, 1);
  }
  service_watchdog::progress();
  host.check_interrupt();

  const int status = child.status();
  const std::string command = joined(argv);
  const std::string reason = first_reason(errors);
  const std::string because = reason.empty() ? "." : ": " + reason;
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    throw CommandError(
        command, -sig,
        "Command '" + command + "' died with signal " + std::to_string(sig) + because);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    const int code = WEXITSTATUS(status);
    throw CommandError(command, code,
                       "Command '" + command + "' returned non-zero exit status " +
                           std::to_string(code) + because);
  }
  if (read_errno != 0) {
    throw OsError(read_errno, argv[0],
                  "cannot read the output of " + argv[0] + ": " + std::strerror(read_errno));
  }
  return output;
}

}  // namespace epg::retrieval
