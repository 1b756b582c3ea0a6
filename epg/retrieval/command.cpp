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
#include <string_view>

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
// The program's reason in a message is cut after this many characters: a prompt repeated on one
// line (bsdtar asking for a passphrase) must not become a message of kilobytes.
constexpr std::size_t kReasonChars = 300;
// Once the program has ended, how long whatever it left outside its group may keep the pipes.
constexpr auto kDrainGrace = std::chrono::milliseconds(500);

class SpawnFileActions {
 public:
  SpawnFileActions() {
    if (const int err = posix_spawn_file_actions_init(&actions_); err != 0) {
      throw_os_error(err, "posix_spawn_file_actions_init", "");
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
      throw_os_error(err, "posix_spawnattr_init", "");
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
  if (err != 0) throw_os_error(err, "posix_spawn setup", "");
}

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// How many bytes the character at text[at] takes: a well-formed UTF-8 sequence as a whole, any
// other byte alone (it stays as it is; nothing is decoded here).
std::size_t character_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  unsigned char low = 0x80;  // the range the second byte must be in
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong form
    if (lead == 0xed) high = 0x9f;  // no surrogate
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  }
  if (length == 1 || at + length > text.size()) return 1;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  if (second < low || second > high) return 1;
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[at + i]))) return 1;
  }
  return length;
}

// line cut after max_chars characters, never inside one.
std::string_view cut_at_characters(std::string_view line, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < line.size() && chars < max_chars; ++chars) {
    end += character_length(line, end);
  }
  return line.substr(0, end);
}

// The first line of text that is not blank ("\ngzip: stdin: unexpected end of file"), cut after
// kReasonChars characters; its bytes as the program wrote them.
std::string first_reason(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) {
      return std::string(cut_at_characters(line, kReasonChars));
    }
    start = end + 1;
  }
  return {};
}

// The program, which leads a process group (and a session) of its own, until it has been
// reaped. Whatever it started stays in that group, so ending the group ends all of it (tar's
// gzip too). The program is left a zombie until its group has been killed: its pid is then still
// taken, so the group id cannot name anyone else's processes. Going out of scope unreaped (an
// interrupt, a failure while reading) terminates the group: SIGTERM, SIGKILL after the grace,
// then waitpid.
class Child {
 public:
  explicit Child(pid_t pid) noexcept : pid_(pid) {}
  ~Child() noexcept {
    if (reaped_) return;
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kTerminateGrace;
    while (!exited() && std::chrono::steady_clock::now() < deadline) ::poll(nullptr, 0, 5);
    reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True once the program itself has ended; it is not reaped by this.
  bool exited() noexcept {
    if (exited_) return true;
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      exited_ = info.si_pid == pid_;
    } else if (errno == ECHILD) {
      // Reaped behind our back (SIGCHLD ignored): its pid, and so the group id, may be anyone's
      // now, so the group is left alone.
      exited_ = true;
      reaped_ = true;
    }
    return exited_;
  }

  // Kills whatever the program left in its group, once it has exited: it is a zombie until
  // reaped, so the group id is still its own.
  void end_group() noexcept {
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }

  // Kills whatever is left in the group, then waits for the program and reaps it.
  void reap() noexcept {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    retry_on_eintr([this] { return ::waitpid(pid_, &status_, 0); });
    reaped_ = true;
  }
  int status() const noexcept { return status_; }

 private:
  pid_t pid_;
  int status_ = 0;
  bool exited_ = false;
  bool reaped_ = false;
};

struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};

// Both ends close on exec; the program's copy of the write end is made by dup2, which clears it.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    throw_os_error(err, "cannot create a pipe", "");
  }
  return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// Starts argv detached, with standard input from /dev/null and standard output and error on
// out_fd and err_fd, in cwd (none: ours). Returns its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::optional<DirectoryRef>& cwd,
            int out_fd, int err_fd) {
  SpawnFileActions actions;
  check_spawn_setup(
      posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  check_spawn_setup(posix_spawn_file_actions_adddup2(actions.get(), out_fd, STDOUT_FILENO));
  check_spawn_setup(posix_spawn_file_actions_adddup2(actions.get(), err_fd, STDERR_FILENO));
  // A descriptor, not a path: the program starts exactly in the directory the caller checked.
  if (cwd) check_spawn_setup(posix_spawn_file_actions_addfchdir_np(actions.get(), cwd->fd()));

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
  // A session of its own: no controlling terminal to ask for a passphrase on, no Ctrl-C from
  // it (the host's interrupt ends the program instead), and a process group to end as a whole.
  check_spawn_setup(posix_spawnattr_setflags(
      attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID));

  std::vector<char*> c_argv;
  c_argv.reserve(argv.size() + 1);
  for (const auto& arg : argv) c_argv.push_back(const_cast<char*>(arg.c_str()));
  c_argv.push_back(nullptr);

  pid_t pid = -1;
  if (const int err =
          posix_spawnp(&pid, c_argv[0], actions.get(), attributes.get(), c_argv.data(), environ);
      err != 0) {
    throw_os_error(err, "cannot run " + argv[0], argv[0]);
  }
  return pid;
}

// What the program wrote: all of standard output, the start of standard error, and the errno
// of a failed read of standard output (0 if none).
struct Captured {
  std::string output;
  std::string errors;
  int read_errno = 0;
};

// Reads what is ready on one of the program's pipes into captured; false once it is closed
// (at its end, or when reading fails).
bool read_ready(FileDescriptor& pipe, bool is_output, Captured& captured, const std::string& name) {
  char buffer[65536];
  std::size_t n = 0;
  try {
    n = pipe.read(buffer, sizeof buffer, name);
  } catch (const OsError& e) {
    if (is_output) captured.read_errno = e.code().value();
  }
  if (n == 0) {
    pipe.reset();  // a child still writing there gets SIGPIPE instead of blocking
    return false;
  }
  service_watchdog::progress();
  if (is_output) {
    captured.output.append(buffer, n);
  } else if (captured.errors.size() < kStderrKept) {
    captured.errors.append(buffer, std::min(n, kStderrKept - captured.errors.size()));
  }
  return true;
}

// Reads both pipes until they are closed, or until a short grace after the program has ended
// (a process that left the group may hold them open for ever); what the program left in its
// group is killed when it ends.
Captured drain(Child& child, FileDescriptor& out, FileDescriptor& err, Host& host,
               const std::string& name) {
  Captured captured;
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  std::chrono::steady_clock::time_point drain_deadline{};  // set once the program has ended
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    host.check_interrupt();
    if (::poll(fds, 2, kPollIntervalMs) < 0) {
      const int poll_err = errno;
      if (poll_err == EINTR) continue;
      throw_os_error(poll_err, "cannot wait for " + name, name);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (!read_ready(i == 0 ? out : err, i == 0, captured, name)) fds[i].fd = -1;
    }
    if (drain_deadline == std::chrono::steady_clock::time_point{}) {
      if (child.exited()) {
        child.end_group();
        drain_deadline = std::chrono::steady_clock::now() + kDrainGrace;
      }
    } else if (std::chrono::steady_clock::now() >= drain_deadline) {
      break;
    }
  }
  return captured;
}

// Waits for the program and reaps it. Both pipes are closed by now, usually because it is
// exiting: it is looked at every millisecond (one that closed them early is still waited for,
// interruptibly).
void wait_for_exit(Child& child, Host& host) {
  while (!child.exited()) {
    host.check_interrupt();
    ::poll(nullptr, 0, 1);
  }
  child.reap();
  service_watchdog::progress();
  host.check_interrupt();
}

// Throws CommandError when the wait status is a failure (a non-zero exit status or a signal).
void check_exit(int status, const std::vector<std::string>& argv, std::string_view errors,
                const CommandOptions& options) {
  int code = 0;
  if (WIFSIGNALED(status)) {
    code = -WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    code = WEXITSTATUS(status);
  }
  if (code == 0) return;
  std::string reason = first_reason(errors);
  if (options.failure_note) {
    if (const std::string note = options.failure_note(errors); !note.empty()) {
      reason = reason.empty() ? note : note + ": " + reason;
    }
  }
  throw CommandError(argv, code, std::move(reason));
}

}  // namespace

std::string run_command(const std::vector<std::string>& argv, Host& host,
                        const CommandOptions& options) {
  if (argv.empty()) throw OsError(EINVAL, "", "cannot run an empty command");
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Child child(spawn(argv, options.cwd, out.write.get(), err.write.get()));
  out.write.reset();  // so that the reads see EOF once the child is done
  err.write.reset();
  Captured captured = drain(child, out.read, err.read, host, argv[0]);
  wait_for_exit(child, host);
  check_exit(child.status(), argv, captured.errors, options);
  if (captured.read_errno != 0) {
    throw_os_error(captured.read_errno, "cannot read the output of " + argv[0], argv[0]);
  }
  return std::move(captured.output);
}

}  // namespace epg::retrieval
