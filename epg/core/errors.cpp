/*
 * Builds the texts that failures carry: commands joined with their outcome, operating system
 * errors completed with the errno message, and held exceptions reduced to a string.
 */
#include "epg/core/errors.hpp"

#include <string>
#include <utility>
#include <vector>

namespace epg {
namespace {

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

std::string plain_command_text(const std::vector<std::string>& argv, int status,
                               const std::string& reason) {
  std::string text = joined(argv);
  text += status < 0 ? " was killed by signal " + std::to_string(-status)
                     : " exited with status " + std::to_string(status);
  if (!reason.empty()) text += ": " + reason;
  return text;
}

}  // namespace

// The base class is initialised before the members, so the text is built while argv and reason are
// still intact; only then are they moved from.
CommandError::CommandError(std::vector<std::string> argv, int status, std::string reason)
    : Error(plain_command_text(argv, status, reason)),
      argv_(std::move(argv)),
      status_(status),
      reason_(std::move(reason)) {}

std::string CommandError::command() const { return joined(argv_); }

OsError os_error(int err, const std::string& what, const std::string& path) {
  return OsError(err, path, what + ": " + std::generic_category().message(err));
}

void throw_os_error(int err, const std::string& what, const std::string& path) {
  throw os_error(err, what, path);
}

// failure must not be null, as rethrowing a null pointer is undefined. HostAbort is not a
// std::exception, so it gives the unknown text.
std::string what_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace epg
