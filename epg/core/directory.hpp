// Directories held open: every call names an entry relative to the open handle, so a path that is
// swapped for something else once it has been checked changes nothing. Calls retry on EINTR and
// report failures as OsError ("cannot <verb> <shown>: <strerror>", with the errno and the shown
// path, the name an operator reads, as its path).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epg/core/file_descriptor.hpp"

namespace epg {

// How every directory is opened: for reading its entries, never through a symlink.
inline constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// What an entry of this mode is, in the words of messages: "symlink", "directory", "FIFO",
// "socket", "character device", "block device", "regular file", "file of unknown type".
std::string_view file_kind(mode_t mode) noexcept;

class Directory;

// A directory borrowed from its owner (a Directory, a WorkDir, a staging directory), which must
// outlive it. path() is the directory's shown path ending with '/' (or empty: the entries' own
// names are then what messages show); an entry's shown path is path() + its name.
class DirectoryRef {
 public:
  DirectoryRef(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd() const noexcept { return fd_; }
  const std::string& path() const noexcept { return path_; }
  std::string shown(std::string_view name) const { return path_ + std::string(name); }

  // openat(2) of name. Throws OsError "cannot open <shown>".
  FileDescriptor open_at(const std::string& name, int flags, mode_t mode = 0) const;
  // The directory name, opened with kDirFlags. Throws OsError "cannot open <shown>".
  Directory open_dir(const std::string& name) const;
  // The directory name, created with exactly `mode` (whatever the umask says) when it is missing.
  // A concurrent creator that wins the race is no failure: what it made is opened like the rest,
  // and the caller judges it. Throws OsError "cannot create directory <shown>" when it cannot be
  // made, and "cannot open <shown>" when it cannot be opened (ELOOP or ENOTDIR: something else
  // holds the name).
  Directory open_or_make(const std::string& name, mode_t mode = 0700) const;
  // mkdirat(2) of name with exactly `mode`. Returns false with errno set when it fails.
  bool make_dir(const std::string& name, mode_t mode = 0700) const noexcept;

  // fstatat(2) of name without following a symlink; nothing when name does not exist. Throws
  // OsError "cannot inspect <shown>" on any other failure.
  std::optional<struct stat> lstat(const std::string& name) const;
  // fstat(2) of the directory itself. Throws OsError "cannot inspect <path>".
  struct stat stat() const;

  // The names in the directory, without "." and "..", in the order the file system gives. Throws
  // OsError "cannot read <shown>" (shown defaults to path(); the error's path is path()) when the
  // directory cannot be listed or any readdir fails: never a partial listing.
  std::vector<std::string> entries() const { return entries(path_); }
  std::vector<std::string> entries(const std::string& shown) const;

  // renameat(2) of name to to_name in `to` (which may be this directory). Returns false with errno
  // set when it fails, for the caller to judge and word.
  bool rename_to(const std::string& name, const DirectoryRef& to,
                 const std::string& to_name) const noexcept;
  // unlinkat(2) of name (AT_REMOVEDIR with `directory`). Returns false with errno set on failure.
  bool unlink(const std::string& name, bool directory = false) const noexcept;
  // fchmodat(2) of name (following nothing it has not just seen as no link). Returns false with
  // errno set on failure.
  bool chmod(const std::string& name, mode_t mode) const noexcept;

  // Draws names prefix + 6 random letters and digits until `create` makes one: it returns true
  // when it made the entry, false when the name is taken (EEXIST: draw another), and throws on any
  // other failure. Returns the name made, or nothing once 100 names were all taken.
  std::optional<std::string> make_unique(
      const std::string& prefix, const std::function<bool(const std::string& name)>& create) const;

 private:
  int fd_;
  std::string path_;
};

// An open directory that closes when it goes, and the path it is shown by (ending with '/').
class Directory {
 public:
  Directory() = default;
  Directory(FileDescriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // open(2) of path with kDirFlags but following symlinks (a starting point, not an entry).
  // Throws OsError "cannot open <path>"; shown is path ending with '/'.
  static Directory open(const std::string& path);

  int fd() const noexcept { return fd_.get(); }
  bool valid() const noexcept { return fd_.valid(); }
  const std::string& path() const noexcept { return path_; }
  DirectoryRef ref() const { return DirectoryRef(fd_.get(), path_); }
  // Closes the descriptor now.
  void reset() noexcept { fd_.reset(); }

 private:
  FileDescriptor fd_;
  std::string path_;
};

}  // namespace epg
