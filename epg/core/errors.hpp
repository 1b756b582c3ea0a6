// Error types of the native core. The binding maps each to a Python exception in one place.
#pragma once

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace epg {

// Base of every failure the core reports; its what() is the text an operator reads.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A configuration file is missing a key or holds something of the wrong shape.
class ConfigError : public Error {
 public:
  using Error::Error;
};

// A transfer failed: connection, protocol, refused scheme, HTTP status.
class DownloadError : public Error {
 public:
  using Error::Error;
};

// An external program could not finish successfully. It carries the facts (the argument vector,
// how the program ended, its reason); a host words them in its own terms. what() is a plain
// form of the same facts ("gzip -d x.gz exited with status 1: gzip: x.gz: not in gzip format").
class CommandError : public Error {
 public:
  // status: the exit status (above 0), or minus the number of the signal that killed the
  // program. reason: what the caller knows and the program's first line of standard error
  // ("note: line"), empty when neither said anything.
  CommandError(std::vector<std::string> argv, int status, std::string reason);
  const std::vector<std::string>& argv() const noexcept { return argv_; }
  int status() const noexcept { return status_; }
  const std::string& reason() const noexcept { return reason_; }
  // The argument vector joined with spaces, as an operator reads it.
  std::string command() const;

 private:
  std::vector<std::string> argv_;
  int status_;
  std::string reason_;
};

// The Redis server could not be reached or refused a command.
class StoreError : public Error {
 public:
  using Error::Error;
};

// A guide file or one of its programmes could not be read.
class GuideError : public Error {
 public:
  using Error::Error;
};

// A failure of the operating system, kept with its errno and the path it concerns.
// what() is the message exactly as given ("cannot open <path>: <strerror>"), unlike
// std::system_error's own, which would append the errno text a second time.
class OsError : public std::system_error {
 public:
  OsError(int err, std::string path, std::string what)
      : std::system_error(err, std::generic_category()),
        path_(std::move(path)),
        what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }
  const std::string& path() const noexcept { return path_; }
  // The errno text alone (strerror), without the context of what().
  std::string reason() const { return code().message(); }

 private:
  std::string path_;
  std::string what_;
};

// what() of the exception failure holds; "unknown error" for one not derived from std::exception.
std::string what_of(const std::exception_ptr& failure);

// OsError(err, path, "<what>: <strerror(err)>"), the one form of every OS error of the core.
OsError os_error(int err, const std::string& what, const std::string& path);
// Throws os_error(err, what, path). `err` is errno as the failed call left it, taken into a
// variable before anything else runs: building `what` allocates, and an allocation may change
// errno. There is deliberately no form that reads errno itself.
[[noreturn]] void throw_os_error(int err, const std::string& what, const std::string& path);

// Calls `call` (a system call that fails with -1 or another negative result and errno set)
// again for as long as it fails with EINTR, and returns its last result with errno as that call
// left it.
template <typename Call>
auto retry_on_eintr(Call&& call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Thrown by a Host implementation to abandon the current operation (an interrupt, or a failure
// of the host itself). Deliberately not a std::exception, so that no failure guard of the core
// catches it: it always travels back to whoever called into the core.
struct HostAbort {};

}  // namespace epg
