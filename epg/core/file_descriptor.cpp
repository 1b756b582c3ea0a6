/*
 * Wraps the POSIX calls on one descriptor, repeating an open, read or write that a signal
 * interrupted and turning other failures into OsError. close differs: it makes a single attempt
 * and gives up ownership first.
 */
#include "epg/core/file_descriptor.hpp"

#include <fcntl.h>

#include <cerrno>

#include "epg/core/errors.hpp"

namespace epg {

FileDescriptor FileDescriptor::open(const std::string& path, int flags, const std::string& shown,
                                    mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error("cannot open " + shown, shown);
  return FileDescriptor(fd);
}

FileDescriptor FileDescriptor::open_at(int dir_fd, const std::string& name, int flags,
                                       const std::string& shown, mode_t mode) {
  int fd = -1;
  do {
    fd = ::openat(dir_fd, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error("cannot open " + shown, shown);
  return FileDescriptor(fd);
}

std::size_t FileDescriptor::read(void* buffer, std::size_t size, const std::string& shown) const {
  ssize_t got = -1;
  do {
    got = ::read(fd_, buffer, size);
  } while (got < 0 && errno == EINTR);
  // Ruling out -1 here keeps the cast below from turning it into a huge byte count.
  if (got < 0) throw_os_error("cannot read " + shown, shown);
  return static_cast<std::size_t>(got);
}

void FileDescriptor::write_all(std::string_view bytes, const std::string& shown) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error("cannot write " + shown, shown);
    }
    // write may take fewer bytes than offered: when 4 of 10 are written, the next round offers the
    // last 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FileDescriptor::close(const std::string& shown) {
  const int fd = fd_;
  // Cleared before the close, so that if the throw below unwinds the owner, its destructor finds
  // nothing left to close.
  fd_ = -1;
  // Linux releases the descriptor even when close fails (also on EINTR): never close it twice.
  if (fd >= 0 && ::close(fd) != 0) throw_os_error("cannot write " + shown, shown);
}

}  // namespace epg
