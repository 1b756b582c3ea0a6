#include "epg/retrieval/work_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "epg/core/errors.hpp"

namespace epg::retrieval {

namespace {

namespace fs = std::filesystem;

// lstat that reports a missing path as false and any other failure as OsError.
bool lstat_path(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  throw_os_error(err, "cannot inspect " + path, path);
}

bool is_shared(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
}

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why the entry `name` of parent could not be opened as a directory without following links:
// failure is the open's.
[[noreturn]] void refuse_entry(const DirectoryRef& parent, const std::string& name,
                               const OsError& failure) {
  const std::string& path = failure.path();
  struct stat st {};
  if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      throw Error(path + " is a symlink; refusing to use it as the work directory");
    }
    if (!S_ISDIR(st.st_mode)) throw Error(path + " is not a directory");
  }
  throw failure;
}

// The first entry of dir owned by someone else, as "<name> (uid N)", if there is one.
std::string foreign_entry(const DirectoryRef& dir, const std::string& path) {
  for (const std::string& name : dir.entries(path)) {
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
    if (st.st_uid != ::geteuid()) return name + " (uid " + std::to_string(st.st_uid) + ")";
  }
  return "";
}

// Checks one opened component: ours, and writable by nobody else (repairing it if it is clean).
void check_component(const DirectoryRef& dir, const std::string& path, Host& host) {
  const int fd = dir.fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    throw_os_error(err, "cannot inspect " + path, path);
  }
  if (!S_ISDIR(st.st_mode)) throw Error(path + " is not a directory");
  if (st.st_uid != ::geteuid()) {
    throw Error(path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
  // Tighten first: from here on nobody else can add an entry, so the look that follows is final.
  if (::fchmod(fd, 0700) != 0) {
    const int err = errno;
    throw_os_error(err, "cannot change the mode of " + path, path);
  }
  if (const std::string foreign = foreign_entry(dir, path); !foreign.empty()) {
    throw Error(path + " was writable by group or others (mode " + octal_mode(st.st_mode) +
                ") and holds " + foreign + "; refusing to use it as the work directory");
  }
  host.log_warning(path + " was writable by group or others (mode " + octal_mode(st.st_mode) +
                   "); its mode is now 0700");
}

}  // namespace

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

  Directory current = Directory::open(first_checked == 0 ? "/" : chain[first_checked - 1]);

  // Root-most first, each opened relative to its checked parent, so that nothing is created or
  // used through a symlink or someone else's directory.
  for (std::size_t i = first_checked; i < chain.size(); ++i) {
    // What a concurrent creator made is checked like the rest.
    Directory next;
    try {
      next = current.ref().open_or_make(names[i]);
    } catch (const OsError& e) {
      // A failed open says why (a symlink, no directory); a failed creation is reported as is.
      if (std::string_view(e.what()).rfind("cannot create directory ", 0) != 0) {
        refuse_entry(current.ref(), names[i], e);
      }
      throw;
    }
    check_component(next.ref(), chain[i], host);
    current = std::move(next);
  }
  dir_ = std::move(current);
}

AtomicFile::AtomicFile(DirectoryRef dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)) {
  const std::string prefix = "." + name_ + ".";
  const std::optional<std::string> made = dir_.make_unique(prefix, [this](const std::string& name) {
    try {
      fd_ = dir_.open_at(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      return true;
    } catch (const OsError& e) {
      if (e.code().value() == EEXIST) return false;
      throw_os_error(e.code().value(), "cannot create a file in " + dir_.path(), e.path());
    }
  });
  if (!made) {
    throw_os_error(EEXIST, "cannot create a temporary file for " + dir_.shown(name_),
                   dir_.shown(prefix));
  }
  temp_name_ = *made;
}

AtomicFile::~AtomicFile() {
  fd_.reset();
  if (!committed_ && !temp_name_.empty()) dir_.unlink(temp_name_);
}

void AtomicFile::write(std::string_view bytes) {
  const std::string shown = dir_.shown(temp_name_);
  if (!fd_.valid()) throw OsError(EBADF, shown, "cannot write " + shown + ": file is closed");
  fd_.write_all(bytes, shown);
}

void AtomicFile::commit() {
  const std::string shown = dir_.shown(temp_name_);
  if (!fd_.valid()) throw OsError(EBADF, shown, "cannot commit " + shown + ": file is closed");
  // close() can report a delayed write error (NFS, quota): the file would be incomplete.
  fd_.close(shown);
  if (!dir_.rename_to(temp_name_, dir_, name_)) {
    const int err = errno;
    throw_os_error(err, "cannot rename " + shown + " to " + dir_.shown(name_), dir_.shown(name_));
  }
  committed_ = true;
}

}  // namespace epg::retrieval
