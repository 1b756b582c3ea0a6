#include "epg/retrieval/work_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "epg/core/errors.hpp"

namespace epg::retrieval {

namespace {

namespace fs = std::filesystem;

// lstat that reports a missing path as false and any other failure as OsError.
bool lstat_path(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw_os_error("cannot inspect " + path, path);
}

void check_ownership(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    throw Error(path + " is a symlink; refusing to use it as the work directory");
  }
  if (!S_ISDIR(st.st_mode)) throw Error(path + " is not a directory");
  if (st.st_uid != ::geteuid()) {
    throw Error(path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
}

bool is_shared(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
}

}  // namespace

void prepare_work_dir(const fs::path& dir) {
  // Relative paths are resolved so that the ancestor walk sees the real chain of directories.
  const fs::path full = fs::absolute(dir).lexically_normal();

  // Every prefix of the path below the root, root-most first (a trailing '/' adds nothing).
  std::vector<std::string> chain;
  fs::path prefix = full.root_path();
  for (const auto& part : full.relative_path()) {
    if (part.empty()) continue;
    prefix /= part;
    chain.push_back(prefix.string());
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

  // Root-most first, so that nothing is created through a symlink or someone else's directory.
  for (std::size_t i = first_checked; i < chain.size(); ++i) {
    struct stat st {};
    if (!lstat_path(chain[i], st)) {
      // EEXIST: a concurrent creator won the race; what it made is checked like the rest.
      if (::mkdir(chain[i].c_str(), 0700) != 0 && errno != EEXIST) {
        throw_os_error("cannot create directory " + chain[i], chain[i]);
      }
      if (!lstat_path(chain[i], st)) {
        throw OsError(ENOENT, chain[i],
                      "cannot create directory " + chain[i] + ": " + std::strerror(ENOENT));
      }
    }
    check_ownership(chain[i], st);
  }
}

AtomicFile::AtomicFile(const fs::path& target) : target_(target) {
  const fs::path parent = target.parent_path();
  const std::string prefix =
      (parent.empty() ? fs::path(".") : parent).string() + "/." + target.filename().string() + ".";

  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);

  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = prefix;
    for (int i = 0; i < 6; ++i) candidate += kChars[pick(random)];
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          0600);
    if (fd >= 0) {
      fd_ = fd;
      temp_path_ = std::move(candidate);
      return;
    }
    if (errno != EEXIST) throw_os_error("cannot create a file in " + parent.string(), candidate);
  }
  throw OsError(EEXIST, prefix, "cannot create a temporary file for " + target.string() +
                                    ": " + std::strerror(EEXIST));
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
}

void AtomicFile::write(std::string_view bytes) {
  if (fd_ < 0) throw OsError(EBADF, temp_path_, "cannot write " + temp_path_ + ": file is closed");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error("cannot write " + temp_path_, temp_path_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void AtomicFile::commit() {
  if (fd_ < 0) throw OsError(EBADF, temp_path_, "cannot commit " + temp_path_ + ": file is closed");
  const int fd = fd_;
  fd_ = -1;
  // close() can report a delayed write error (NFS, quota): the file would be incomplete.
  if (::close(fd) != 0) throw_os_error("cannot write " + temp_path_, temp_path_);
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
    throw_os_error("cannot rename " + temp_path_ + " to " + target_.string(), target_.string());
  }
  committed_ = true;
}

}  // namespace epg::retrieval
