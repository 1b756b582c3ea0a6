#include "epg/retrieval/work_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "epg/core/errors.hpp"

namespace epg::retrieval {

namespace {

namespace fs = std::filesystem;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// lstat that reports a missing path as false and any other failure as OsError.
bool lstat_path(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw_os_error("cannot inspect " + path, path);
}

bool is_shared(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
}

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why the entry `name` of parent could not be opened as a directory without following links.
[[noreturn]] void refuse_entry(int parent, const std::string& name, const std::string& path) {
  const int open_errno = errno;
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      throw Error(path + " is a symlink; refusing to use it as the work directory");
    }
    if (!S_ISDIR(st.st_mode)) throw Error(path + " is not a directory");
  }
  throw OsError(open_errno, path, "cannot open " + path + ": " + std::strerror(open_errno));
}

// The first entry of dir_fd owned by someone else, as "<name> (uid N)", if there is one.
std::string foreign_entry(int dir_fd, const std::string& path) {
  for (const std::string& name : directory_entries(dir_fd, path, path)) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
    if (st.st_uid != ::geteuid()) return name + " (uid " + std::to_string(st.st_uid) + ")";
  }
  return "";
}

// Checks one opened component: ours, and writable by nobody else (repairing it if it is clean).
void check_component(int fd, const std::string& path, Host& host) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_os_error("cannot inspect " + path, path);
  if (!S_ISDIR(st.st_mode)) throw Error(path + " is not a directory");
  if (st.st_uid != ::geteuid()) {
    throw Error(path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
  // Tighten first: from here on nobody else can add an entry, so the look that follows is final.
  if (::fchmod(fd, 0700) != 0) throw_os_error("cannot change the mode of " + path, path);
  if (const std::string foreign = foreign_entry(fd, path); !foreign.empty()) {
    throw Error(path + " was writable by group or others (mode " + octal_mode(st.st_mode) +
                ") and holds " + foreign + "; refusing to use it as the work directory");
  }
  host.log_warning(path + " was writable by group or others (mode " + octal_mode(st.st_mode) +
                   "); its mode is now 0700");
}

}  // namespace

int make_private_dir(int parent_fd, const char* name) {
  if (::mkdirat(parent_fd, name, 0700) != 0) return -1;
  // Just made by us, in a directory nobody else can write: the name is still this directory.
  ::fchmodat(parent_fd, name, 0700, 0);
  return 0;
}

int open_or_make_dir(int parent_fd, const std::string& name, const std::string& shown) {
  int fd = ::openat(parent_fd, name.c_str(), kDirFlags);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST: a concurrent creator won the race; the caller judges what it made.
    if (make_private_dir(parent_fd, name.c_str()) != 0 && errno != EEXIST) {
      throw_os_error("cannot create directory " + shown, shown);
    }
    fd = ::openat(parent_fd, name.c_str(), kDirFlags);
  }
  return fd;
}

std::vector<std::string> directory_entries(int dir_fd, const std::string& shown,
                                           const std::string& path) {
  // fdopendir takes over the descriptor it is given, so it gets a duplicate of dir_fd (the very
  // directory, not a new lookup of it; the read position is shared, so it starts from the top).
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw_os_error("cannot read " + shown, path);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    throw_os_error("cannot read " + shown, path);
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
      if (errno != 0) throw_os_error("cannot read " + shown, path);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

WorkDir::WorkDir(const fs::path& dir, Host& host) {
  // Relative paths are resolved so that the ancestor walk sees the real chain of directories.
  const fs::path full = fs::absolute(dir).lexically_normal();

  // Every prefix of the path below the root, root-most first (a trailing '/' adds nothing).
  std::vector<std::string> chain;
  std::vector<std::string> names;
  fs::path prefix = full.root_path();
  for (const auto& part : full.relative_path()) {
    if (part.empty()) continue;
    prefix /= part;
    chain.push_back(prefix.string());
    names.push_back(part.string());
  }
  path_ = chain.empty() ? "/" : chain.back() + "/";

  // Components up to the last shared directory (like /tmp) are not ours to judge: anyone may
  // create entries there, which is exactly why everything below it must be checked. The scan
  // stops at the first component that is missing or no directory; the checks report that one.
  std::size_t first_checked = 0;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    struct stat st {};
    if (!lstat_path(chain[i], st) || !S_ISDIR(st.st_mode)) break;
    if (is_shared(st)) first_checked = i + 1;
  }
  // The directory itself is always checked, even when it is a shared one.
  if (!chain.empty() && first_checked == chain.size()) first_checked = chain.size() - 1;

  const std::string start = first_checked == 0 ? "/" : chain[first_checked - 1];
  FileDescriptor current(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) throw_os_error("cannot open " + start, start);

  // Root-most first, each opened relative to its checked parent, so that nothing is created or
  // used through a symlink or someone else's directory.
  for (std::size_t i = first_checked; i < chain.size(); ++i) {
    // What a concurrent creator made is checked like the rest.
    const int fd = open_or_make_dir(current.get(), names[i], chain[i]);
    if (fd < 0) refuse_entry(current.get(), names[i], chain[i]);
    FileDescriptor next(fd);
    check_component(next.get(), chain[i], host);
    current = std::move(next);
  }
  fd_ = std::move(current);
}

AtomicFile::AtomicFile(int dir_fd, std::string shown_dir, std::string name)
    : dir_fd_(dir_fd), shown_dir_(std::move(shown_dir)), name_(std::move(name)) {
  const std::string prefix = "." + name_ + ".";

  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);

  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = prefix;
    for (int i = 0; i < 6; ++i) candidate += kChars[pick(random)];
    try {
      fd_ = FileDescriptor::open_at(dir_fd_, candidate,
                                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                    shown_dir_ + candidate, 0600);
      temp_name_ = std::move(candidate);
      return;
    } catch (const OsError& e) {
      if (e.code().value() == EEXIST) continue;  // a name taken: draw another
      throw OsError(e.code().value(), e.path(),
                    "cannot create a file in " + shown_dir_ + ": " + e.reason());
    }
  }
  throw OsError(
      EEXIST, shown_dir_ + prefix,
      "cannot create a temporary file for " + shown_dir_ + name_ + ": " + std::strerror(EEXIST));
}

AtomicFile::~AtomicFile() {
  fd_.reset();
  if (!committed_ && !temp_name_.empty()) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
}

void AtomicFile::write(std::string_view bytes) {
  const std::string shown = shown_dir_ + temp_name_;
  if (!fd_.valid()) throw OsError(EBADF, shown, "cannot write " + shown + ": file is closed");
  fd_.write_all(bytes, shown);
}

void AtomicFile::commit() {
  const std::string shown = shown_dir_ + temp_name_;
  if (!fd_.valid()) throw OsError(EBADF, shown, "cannot commit " + shown + ": file is closed");
  // close() can report a delayed write error (NFS, quota): the file would be incomplete.
  fd_.close(shown);
  if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) {
    throw_os_error("cannot rename " + shown + " to " + shown_dir_ + name_, shown_dir_ + name_);
  }
  committed_ = true;
}

}  // namespace epg::retrieval
