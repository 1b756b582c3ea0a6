/*
 * Issues the system calls behind an owned descriptor and turns each failure into a throw_os_error
 * call that names the file as `shown`. The two opening functions return a new owner; the rest work
 * on the descriptor it holds. read makes one successful call and may come back short, while
 * read_at and write_all loop over partial transfers.
 */
#include "epg/core/file_descriptor.hpp"

#include <fcntl.h>

#include <cerrno>

#include "epg/core/errors.hpp"

namespace epg {

FileDescriptor FileDescriptor::open(const std::string& path, int flags, const std::string& shown,
                                    mode_t mode) {
  const int fd = retry_on_eintr([&] { return ::open(path.c_str(), flags, mode); });
  if (fd < 0) {
    // Copied first because building the message strings below may allocate, and that can change
    // errno.
    const int err = errno;
    throw_os_error(err, "cannot open " + shown, shown);
  }
  return FileDescriptor(fd);
}

FileDescriptor FileDescriptor::open_at(int dir_fd, const std::string& name, int flags,
                                       const std::string& shown, mode_t mode) {
  const int fd = retry_on_eintr([&] { return ::openat(dir_fd, name.c_str(), flags, mode); });
  if (fd < 0) {
    const int err = errno;
    throw_os_error(err, "cannot open " + shown, shown);
  }
  return FileDescriptor(fd);
}

std::size_t FileDescriptor::read(void* buffer, std::size_t size, const std::string& shown) const {
  const ssize_t got = retry_on_eintr([&] { return ::read(fd_, buffer, size); });
  if (got < 0) {
    const int err = errno;
    throw_os_error(err, "cannot read " + shown, shown);
  }
  return static_cast<std::size_t>(got);
}

std::size_t FileDescriptor::read_at(void* buffer, std::size_t size, std::uint64_t offset,
                                    const std::string& shown) const {
  auto* const bytes = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    // Each call asks only for what is missing: with size 100 and a first result of 60, the next
    // call wants 40 bytes at offset + 60.
    const ssize_t n = retry_on_eintr(
        [&] { return ::pread(fd_, bytes + got, size - got, static_cast<off_t>(offset + got)); });
    if (n < 0) {
      const int err = errno;
      throw_os_error(err, "cannot read " + shown, shown);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void FileDescriptor::write_all(std::string_view bytes, const std::string& shown) const {
  while (!bytes.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd_, bytes.data(), bytes.size()); });
    if (n < 0) {
      const int err = errno;
      throw_os_error(err, "cannot write " + shown, shown);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct stat FileDescriptor::stat(const std::string& shown) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    throw_os_error(err, "cannot inspect " + shown, shown);
  }
  return st;
}

void FileDescriptor::close(const std::string& shown) {
  const int fd = fd_;
  // Cleared before ::close, so the destructor finds nothing to close if this throws; by then the
  // number may already belong to another file.
  fd_ = -1;
  // Linux releases the descriptor even when close fails (also on EINTR): never close it twice.
  if (fd >= 0 && ::close(fd) != 0) {
    const int err = errno;
    throw_os_error(err, "cannot write " + shown, shown);
  }
}

}  // namespace epg
