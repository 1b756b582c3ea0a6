#include "epg/retrieval/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "epg/core/errors.hpp"

namespace epg::retrieval {

namespace {

// Each level holds one descriptor open; real archives nest a few levels at most.
constexpr int kMaxDepth = 64;

using InodeKey = std::pair<dev_t, ino_t>;
using LinkCounts = std::map<InodeKey, nlink_t>;

// The walks below see each unpacked directory by its path inside the archive ("" at the top,
// then "a/", "a/b/"), so that what they report is named as the archive names it.
DirectoryRef as_member(const DirectoryRef& dir, std::string prefix) {
  return DirectoryRef(dir.fd(), std::move(prefix));
}

// The names in an unpacked directory.
std::vector<std::string> entries_of(const DirectoryRef& dir) {
  return dir.entries(dir.path().empty() ? "the unpacked archive"
                                        : "the unpacked directory " + dir.path());
}

void skip(Host& host, const std::string& member, std::string_view why) {
  host.log_warning("archive member skipped: " + member + " (" + std::string(why) + ")");
}

// An entry of dir, without following a link; a failure names the entry by its own name.
std::optional<struct stat> lstat_entry(const DirectoryRef& dir, const std::string& name) {
  return as_member(dir, "").lstat(name);
}

// Opens a directory below staging for reading and moving out of; archives may give directories
// modes that would lock us out of them. A failure names the entry by its own name.
Directory open_staged_dir(const DirectoryRef& parent, const std::string& name) {
  parent.chmod(name, 0700);  // just seen as a directory, not a link
  return as_member(parent, "").open_dir(name);
}

// How many names each regular file has inside the tree.
void count_links(const DirectoryRef& dir, int depth, LinkCounts& counts) {
  for (const std::string& name : entries_of(dir)) {
    const std::optional<struct stat> st = lstat_entry(dir, name);
    if (!st) continue;
    if (S_ISREG(st->st_mode)) {
      ++counts[{st->st_dev, st->st_ino}];
    } else if (S_ISDIR(st->st_mode) && depth < kMaxDepth) {
      const Directory sub = open_staged_dir(dir, name);
      count_links(as_member(sub.ref(), dir.shown(name) + "/"), depth + 1, counts);
    }
  }
}

// Moves one regular file whose names inside the tree number `names_inside`.
bool move_file(const DirectoryRef& from, const DirectoryRef& to, const std::string& name,
               const std::string& member, const struct stat& st, nlink_t names_inside, Host& host) {
  if (st.st_nlink > names_inside) {
    skip(host, member, "hard link to a file outside the archive");
    return false;
  }
  // Only now, with no link outside, is the file certainly ours to change.
  if (!from.chmod(name, 0600)) {
    const int err = errno;
    throw_os_error(err, "cannot prepare " + member, member);
  }
  if (!from.rename_to(name, to, name)) {
    const int err = errno;
    if (err == EISDIR || err == ENOTEMPTY || err == EEXIST) {
      skip(host, member, "a directory of that name is in the way");
      return false;
    }
    throw_os_error(err, "cannot move " + member + " into the work directory", member);
  }
  return true;
}

// from and to are both seen by their path inside the archive (see as_member).
void move_tree(const DirectoryRef& from, const DirectoryRef& to, int depth,
               const LinkCounts& counts, Host& host) {
  for (const std::string& name : entries_of(from)) {
    const std::string member = from.shown(name);
    const std::optional<struct stat> st = lstat_entry(from, name);
    if (!st) continue;
    if (S_ISREG(st->st_mode)) {
      const auto found = counts.find({st->st_dev, st->st_ino});
      move_file(from, to, name, member, *st, found == counts.end() ? 0 : found->second, host);
    } else if (S_ISDIR(st->st_mode)) {
      if (depth >= kMaxDepth) {
        skip(host, member, "nested too deep");
        continue;
      }
      const Directory source = open_staged_dir(from, name);
      Directory target;
      try {
        target = to.open_or_make(name);
      } catch (const OsError& e) {
        if (e.code().value() == ELOOP || e.code().value() == ENOTDIR) {
          skip(host, member, "a file of that name is in the way");
          continue;
        }
        throw;
      }
      move_tree(as_member(source.ref(), member + "/"), as_member(target.ref(), member + "/"),
                depth + 1, counts, host);
    } else {
      skip(host, member, file_kind(st->st_mode));
    }
  }
}

// Removes name (below parent) and everything in it, never following a link. Best effort.
void remove_tree(const DirectoryRef& parent, const std::string& name, int depth) noexcept {
  try {
    const std::optional<struct stat> st = parent.lstat(name);
    if (!st) return;
    if (!S_ISDIR(st->st_mode)) {
      parent.unlink(name);
      return;
    }
    if (depth < kMaxDepth) {
      parent.chmod(name, 0700);
      try {
        const Directory dir = parent.open_dir(name);
        for (const std::string& entry : entries_of(dir.ref())) {
          remove_tree(dir.ref(), entry, depth + 1);
        }
      } catch (const OsError&) {
        // It cannot be opened (or is no directory any more): the removal below fails or not.
      }
    }
    parent.unlink(name, true);
  } catch (...) {
    // Out of memory or descriptors: what is left is found and removed by nothing worse than
    // the next look at the directory.
  }
}

}  // namespace

Staging::Staging(const WorkDir& work) : parent_(work.dir()) {
  const std::optional<std::string> made =
      parent_.make_unique(".unpack-", [this](const std::string& name) {
        if (parent_.make_dir(name, 0700)) return true;
        const int err = errno;
        if (err == EEXIST) return false;
        throw_os_error(err, "cannot create a directory in " + parent_.path(), parent_.shown(name));
      });
  if (!made) {
    throw_os_error(EEXIST, "cannot create a staging directory in " + parent_.path(),
                   parent_.path());
  }
  name_ = *made;
  const std::string path = parent_.shown(name_) + "/";
  try {
    dir_ = Directory(parent_.open_at(name_, kDirFlags), path);
  } catch (const OsError& e) {
    parent_.unlink(name_, true);
    throw_os_error(e.code().value(), "cannot open " + path, path);
  }
  // mkdirat's mode passes through the umask; 0700 must hold whatever the umask says.
  if (::fchmod(dir_.fd(), 0700) != 0) {
    const int err = errno;
    dir_.reset();
    parent_.unlink(name_, true);
    throw_os_error(err, "cannot change the mode of " + path, path);
  }
}

Staging::~Staging() noexcept {
  dir_.reset();
  remove_tree(parent_, name_, 0);
}

void remove_stale_staging(const WorkDir& work, std::chrono::seconds max_age) noexcept {
  try {
    const auto now = std::chrono::system_clock::now();
    const DirectoryRef dir = work.dir();
    for (const std::string& name : dir.entries()) {
      if (name.rfind(".unpack-", 0) != 0) continue;
      struct stat st {};
      if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
      const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
      if (now - changed > max_age) remove_tree(dir, name, 0);
    }
  } catch (...) {
    // Nothing to lose: the next pass looks again.
  }
}

void move_in_tree(const DirectoryRef& from, const DirectoryRef& to, Host& host) {
  LinkCounts counts;
  count_links(as_member(from, ""), 0, counts);
  move_tree(as_member(from, ""), as_member(to, ""), 0, counts, host);
}

bool move_in_file(const DirectoryRef& from, const std::string& name, const DirectoryRef& to,
                  Host& host) {
  const std::optional<struct stat> st = lstat_entry(from, name);
  if (!st) throw_os_error(ENOENT, "cannot move " + name, name);
  if (!S_ISREG(st->st_mode)) {
    skip(host, name, file_kind(st->st_mode));
    return false;
  }
  return move_file(from, to, name, name, *st, 1, host);
}

}  // namespace epg::retrieval
