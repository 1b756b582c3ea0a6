#include "epg/core/errors.hpp"

#include <cerrno>

namespace epg {

void throw_os_error(int err, const std::string& what, const std::string& path) {
  throw OsError(err, path, what + ": " + std::generic_category().message(err));
}

void throw_os_error(const std::string& what, const std::string& path) {
  throw_os_error(errno, what, path);
}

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
