// The work directory, held open once it has been checked, and files written into it so that a
// reader never sees half a file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "epg/core/file_descriptor.hpp"
#include "epg/core/host.hpp"

namespace epg::retrieval {

// An open handle (O_DIRECTORY | O_NOFOLLOW) on a checked work directory. Everything a pass does
// in the directory goes through this handle, so swapping the path for something else once it
// has been checked changes nothing for the pass.
//
// Opening makes sure dir is a directory of this user: it is created, with its missing parents,
// with mode 0700. The directory and each ancestor below the last sticky (shared,
// world-writable) directory are opened one by one without following symlinks and checked
// through the open handle: one that is a symlink, is not a directory or belongs to another user
// throws epg::Error saying so. One of ours that is writable by group or others is first set to
// mode 0700 (nobody else can add an entry from then on); if it then holds an entry of another
// user, someone else may have planted it, and it is refused with epg::Error; otherwise the
// repair is reported as one WARNING record. OS failures throw OsError.
class WorkDir {
 public:
  WorkDir(const std::filesystem::path& dir, Host& host);
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  int fd() const noexcept { return fd_.get(); }
  // The directory as given, made absolute, ending with '/': for messages and for building
  // the paths that are shown.
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
  FileDescriptor fd_;
};

// mkdirat(parent_fd, name) with mode 0700 whatever the umask says (one that takes the owner's
// bits would leave a directory we cannot use). Returns mkdirat's result, errno set on failure.
int make_private_dir(int parent_fd, const char* name);

// Opens the directory name in parent_fd (O_DIRECTORY | O_NOFOLLOW), creating it with mode 0700
// when it is missing. Returns the new descriptor, which the caller owns, or -1 with errno set
// when it cannot be opened (ELOOP or ENOTDIR: something else holds the name). Throws OsError
// "cannot create directory <shown>" when it cannot be created.
int open_or_make_dir(int parent_fd, const std::string& name, const std::string& shown);

// The names in the directory dir_fd, without "." and "..", in the order the file system gives.
// Throws OsError "cannot read <shown>" (path being the error's file name) when the directory
// cannot be opened or any readdir fails: never a partial listing.
std::vector<std::string> directory_entries(int dir_fd, const std::string& shown,
                                           const std::string& path);

// A temporary file in a directory (given by its handle), renamed over its name by commit().
// Until then the name is untouched; a file that is never committed is removed. renameat()
// replaces whatever sits at the name, a symlink included, without following it. shown_dir (with
// its trailing '/') only serves messages. Failures throw OsError.
class AtomicFile {
 public:
  AtomicFile(int dir_fd, std::string shown_dir, std::string name);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view bytes);
  void commit();

 private:
  int dir_fd_;
  std::string shown_dir_;
  std::string name_;
  std::string temp_name_;
  FileDescriptor fd_;
  bool committed_ = false;
};

}  // namespace epg::retrieval
