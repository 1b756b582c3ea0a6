// Owner of a POSIX file descriptor: closed when the owner goes, also on failure. Its calls retry
// on EINTR and report other failures as OsError ("cannot <verb> <shown>: <strerror>", with the
// errno and `shown`, the name an operator reads, as its path).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace epg {

class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() noexcept { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }

  // open(2) of path. Throws OsError "cannot open <shown>".
  static FileDescriptor open(const std::string& path, int flags, const std::string& shown,
                             mode_t mode = 0);
  // openat(2) of name relative to dir_fd. Throws OsError "cannot open <shown>".
  static FileDescriptor open_at(int dir_fd, const std::string& name, int flags,
                                const std::string& shown, mode_t mode = 0);

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // Reads at most size bytes; returns how many, 0 at end of file. Throws OsError
  // "cannot read <shown>".
  std::size_t read(void* buffer, std::size_t size, const std::string& shown) const;
  // Reads size bytes at offset (pread(2), leaving the file position alone), however many calls
  // that takes; returns how many, fewer only when the file ends first. Throws OsError
  // "cannot read <shown>".
  std::size_t read_at(void* buffer, std::size_t size, std::uint64_t offset,
                      const std::string& shown) const;
  // Writes all of bytes, however many calls that takes. Throws OsError "cannot write <shown>".
  void write_all(std::string_view bytes, const std::string& shown) const;

  // fstat(2). Throws OsError "cannot inspect <shown>".
  struct stat stat(const std::string& shown) const;

  // Closes the descriptor, reporting what close(2) reports (a delayed write error on NFS or a
  // full quota): throws OsError "cannot write <shown>". The descriptor is released either way.
  void close(const std::string& shown);
  // Closes the descriptor now, ignoring errors (for example to send end-of-file down a pipe).
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace epg
