#include "epg/retrieval/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "epg/core/errors.hpp"

namespace epg::retrieval {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Each level holds one descriptor open; real archives nest a few levels at most.
constexpr int kMaxDepth = 64;

using InodeKey = std::pair<dev_t, ino_t>;
using LinkCounts = std::map<InodeKey, nlink_t>;

// The names in an unpacked directory; `member` is its path inside the archive ("" at the top).
std::vector<std::string> entries_of(int dir_fd, const std::string& member = "") {
  const std::string shown =
      member.empty() ? "the unpacked archive" : "the unpacked directory " + member;
  return directory_entries(dir_fd, shown, member);
}

const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "symlink";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISDIR(mode)) return "directory";
  return "not a regular file";
}

void skip(Host& host, const std::string& member, const std::string& why) {
  host.log_warning("archive member skipped: " + member + " (" + why + ")");
}

bool lstat_at(int dir_fd, const std::string& name, struct stat& st) {
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  throw_os_error("cannot inspect " + name, name);
}

// Opens a directory below staging for reading and moving out of; archives may give directories
// modes that would lock us out of them.
FileDescriptor open_staged_dir(int parent_fd, const std::string& name) {
  ::fchmodat(parent_fd, name.c_str(), 0700, 0);  // just seen as a directory, not a link
  FileDescriptor fd(::openat(parent_fd, name.c_str(), kDirFlags));
  if (fd.get() < 0) throw_os_error("cannot open " + name, name);
  return fd;
}

// How many names each regular file has inside the tree.
void count_links(int dir_fd, const std::string& prefix, int depth, LinkCounts& counts) {
  for (const std::string& name : entries_of(dir_fd, prefix)) {
    struct stat st {};
    if (!lstat_at(dir_fd, name, st)) continue;
    if (S_ISREG(st.st_mode)) {
      ++counts[{st.st_dev, st.st_ino}];
    } else if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
      const FileDescriptor sub = open_staged_dir(dir_fd, name);
      count_links(sub.get(), prefix + name + "/", depth + 1, counts);
    }
  }
}

// Moves one regular file whose names inside the tree number `names_inside`.
bool move_file(int from_fd, int to_fd, const std::string& name, const std::string& member,
               const struct stat& st, nlink_t names_inside, Host& host) {
  if (st.st_nlink > names_inside) {
    skip(host, member, "hard link to a file outside the archive");
    return false;
  }
  // Only now, with no link outside, is the file certainly ours to change.
  if (::fchmodat(from_fd, name.c_str(), 0600, 0) != 0)
    throw_os_error("cannot prepare " + member, member);
  if (::renameat(from_fd, name.c_str(), to_fd, name.c_str()) != 0) {
    if (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) {
      skip(host, member, "a directory of that name is in the way");
      return false;
    }
    throw_os_error("cannot move " + member + " into the work directory", member);
  }
  return true;
}

void move_tree(int from_fd, int to_fd, const std::string& prefix, int depth,
               const LinkCounts& counts, Host& host) {
  for (const std::string& name : entries_of(from_fd, prefix)) {
    const std::string member = prefix + name;
    struct stat st {};
    if (!lstat_at(from_fd, name, st)) continue;
    if (S_ISREG(st.st_mode)) {
      const auto found = counts.find({st.st_dev, st.st_ino});
      move_file(from_fd, to_fd, name, member, st, found == counts.end() ? 0 : found->second, host);
    } else if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxDepth) {
        skip(host, member, "nested too deep");
        continue;
      }
      const FileDescriptor source = open_staged_dir(from_fd, name);
      const int target = open_or_make_dir(to_fd, name, member);
      if (target < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
          skip(host, member, "a file of that name is in the way");
          continue;
        }
        throw_os_error("cannot open " + member, member);
      }
      const FileDescriptor target_fd(target);
      move_tree(source.get(), target_fd.get(), member + "/", depth + 1, counts, host);
    } else {
      skip(host, member, kind_of(st.st_mode));
    }
  }
}

// Removes name (below parent_fd) and everything in it, never following a link. Best effort.
void remove_tree(int parent_fd, const std::string& name, int depth) noexcept {
  try {
    struct stat st {};
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
      ::unlinkat(parent_fd, name.c_str(), 0);
      return;
    }
    if (depth < kMaxDepth) {
      ::fchmodat(parent_fd, name.c_str(), 0700, 0);
      const FileDescriptor dir(::openat(parent_fd, name.c_str(), kDirFlags));
      if (dir.get() >= 0) {
        for (const std::string& entry : entries_of(dir.get()))
          remove_tree(dir.get(), entry, depth + 1);
      }
    }
    ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
  } catch (...) {
    // Out of memory or descriptors: what is left is found and removed by nothing worse than
    // the next look at the directory.
  }
}

}  // namespace

Staging::Staging(const WorkDir& work) : parent_fd_(work.fd()) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);

  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = ".unpack-";
    for (int i = 0; i < 6; ++i) candidate += kChars[pick(random)];
    if (::mkdirat(parent_fd_, candidate.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      throw_os_error("cannot create a directory in " + work.path(), work.path() + candidate);
    }
    name_ = std::move(candidate);
    path_ = work.path() + name_ + "/";
    fd_ = FileDescriptor(::openat(parent_fd_, name_.c_str(), kDirFlags));
    if (fd_.get() < 0) {
      const int err = errno;
      ::unlinkat(parent_fd_, name_.c_str(), AT_REMOVEDIR);
      throw OsError(err, path_, "cannot open " + path_ + ": " + std::strerror(err));
    }
    // mkdirat's mode passes through the umask; 0700 must hold whatever the umask says.
    if (::fchmod(fd_.get(), 0700) != 0) {
      const int err = errno;
      fd_.reset();
      ::unlinkat(parent_fd_, name_.c_str(), AT_REMOVEDIR);
      throw OsError(err, path_, "cannot change the mode of " + path_ + ": " + std::strerror(err));
    }
    return;
  }
  throw OsError(
      EEXIST, work.path(),
      "cannot create a staging directory in " + work.path() + ": " + std::strerror(EEXIST));
}

Staging::~Staging() noexcept {
  fd_.reset();
  remove_tree(parent_fd_, name_, 0);
}

void remove_stale_staging(const WorkDir& work, std::chrono::seconds max_age) noexcept {
  try {
    const auto now = std::chrono::system_clock::now();
    for (const std::string& name : directory_entries(work.fd(), work.path(), work.path())) {
      if (name.rfind(".unpack-", 0) != 0) continue;
      struct stat st {};
      if (::fstatat(work.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
      const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
      if (now - changed > max_age) remove_tree(work.fd(), name, 0);
    }
  } catch (...) {
    // Nothing to lose: the next pass looks again.
  }
}

void publish_tree(int from_fd, int to_fd, Host& host) {
  LinkCounts counts;
  count_links(from_fd, "", 0, counts);
  move_tree(from_fd, to_fd, "", 0, counts, host);
}

bool publish_file(int from_fd, const std::string& name, int to_fd, Host& host) {
  struct stat st {};
  if (!lstat_at(from_fd, name, st)) {
    throw OsError(ENOENT, name, "cannot move " + name + ": " + std::strerror(ENOENT));
  }
  if (!S_ISREG(st.st_mode)) {
    skip(host, name, kind_of(st.st_mode));
    return false;
  }
  return move_file(from_fd, to_fd, name, name, st, 1, host);
}

}  // namespace epg::retrieval
