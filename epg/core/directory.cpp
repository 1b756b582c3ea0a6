#include "epg/core/directory.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>

#include "epg/core/errors.hpp"

namespace epg {

std::string_view file_kind(mode_t mode) noexcept {
  if (S_ISLNK(mode)) return "symlink";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISREG(mode)) return "regular file";
  return "file of unknown type";
}

FileDescriptor DirectoryRef::open_at(const std::string& name, int flags, mode_t mode) const {
  return FileDescriptor::open_at(fd_, name, flags, shown(name), mode);
}

Directory DirectoryRef::open_dir(const std::string& name) const {
  return Directory(open_at(name, kDirFlags), shown(name) + "/");
}

bool DirectoryRef::make_dir(const std::string& name, mode_t mode) const noexcept {
  if (::mkdirat(fd_, name.c_str(), mode) != 0) return false;
  // Just made by us: the name is still this directory. mkdirat's mode passed through the umask.
  ::fchmodat(fd_, name.c_str(), mode, 0);
  return true;
}

Directory DirectoryRef::open_or_make(const std::string& name, mode_t mode) const {
  const int fd = retry_on_eintr([&] { return ::openat(fd_, name.c_str(), kDirFlags); });
  const int open_err = errno;
  if (fd < 0 && open_err == ENOENT) {
    // EEXIST: a concurrent creator won the race; the caller judges what it made.
    if (!make_dir(name, mode)) {
      const int err = errno;
      if (err != EEXIST) throw_os_error(err, "cannot create directory " + shown(name), shown(name));
    }
    return open_dir(name);
  }
  if (fd < 0) throw_os_error(open_err, "cannot open " + shown(name), shown(name));
  return Directory(FileDescriptor(fd), shown(name) + "/");
}

std::optional<struct stat> DirectoryRef::lstat(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  const int err = errno;
  if (err == ENOENT) return std::nullopt;
  throw_os_error(err, "cannot inspect " + shown(name), shown(name));
}

struct stat DirectoryRef::stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    throw_os_error(err, "cannot inspect " + path_, path_);
  }
  return st;
}

std::vector<std::string> DirectoryRef::entries(const std::string& shown) const {
  // fdopendir takes over the descriptor it is given, so it gets a duplicate (the very directory,
  // not a new lookup of it; the read position is shared, so it starts from the top).
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    const int err = errno;
    throw_os_error(err, "cannot read " + shown, path_);
  }
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    throw_os_error(err, "cannot read " + shown, path_);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, &::closedir);
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (true) {
    // readdir returns NULL both at the end and on an error; only errno tells them apart. A
    // listing cut short must not pass for the whole directory.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      if (err != 0) throw_os_error(err, "cannot read " + shown, path_);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

bool DirectoryRef::rename_to(const std::string& name, const DirectoryRef& to,
                             const std::string& to_name) const noexcept {
  return ::renameat(fd_, name.c_str(), to.fd_, to_name.c_str()) == 0;
}

bool DirectoryRef::unlink(const std::string& name, bool directory) const noexcept {
  return ::unlinkat(fd_, name.c_str(), directory ? AT_REMOVEDIR : 0) == 0;
}

bool DirectoryRef::chmod(const std::string& name, mode_t mode) const noexcept {
  return ::fchmodat(fd_, name.c_str(), mode, 0) == 0;
}

std::optional<std::string> DirectoryRef::make_unique(
    const std::string& prefix, const std::function<bool(const std::string& name)>& create) const {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = prefix;
    for (int i = 0; i < 6; ++i) candidate += kChars[pick(random)];
    if (create(candidate)) return candidate;
  }
  return std::nullopt;
}

Directory Directory::open(const std::string& path) {
  FileDescriptor fd = FileDescriptor::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, path);
  return Directory(std::move(fd), path.empty() || path.back() == '/' ? path : path + "/");
}

}  // namespace epg
