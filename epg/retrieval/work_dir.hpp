// The work directory, held open once it has been checked, and files written into it so that a
// reader never sees half a file.
#pragma once

#include <filesystem>
#include <string>

#include "epg/core/directory.hpp"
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

  int fd() const noexcept { return dir_.fd(); }
  // The directory as given, made absolute, ending with '/': for messages and for building
  // the paths that are shown.
  const std::string& path() const noexcept { return dir_.path(); }
  DirectoryRef dir() const { return dir_.ref(); }

 private:
  Directory dir_;
};

// A temporary file in a directory, renamed over its name by commit(). Until then the name is
// untouched; a file that is never committed is removed. renameat() replaces whatever sits at the
// name, a symlink included, without following it. Failures throw OsError.
class AtomicFile {
 public:
  AtomicFile(DirectoryRef dir, std::string name);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view bytes);
  void commit();

 private:
  DirectoryRef dir_;
  std::string name_;
  std::string temp_name_;
  FileDescriptor fd_;
  bool committed_ = false;
};

}  // namespace epg::retrieval
