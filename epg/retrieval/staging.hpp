// Where an external program unpacks: a private directory inside the work directory, and the
// moves that bring its results into the work directory once the program has succeeded.
#pragma once

#include <chrono>
#include <string>

#include "epg/core/directory.hpp"
#include "epg/core/host.hpp"
#include "epg/retrieval/work_dir.hpp"

namespace epg::retrieval {

// A fresh directory ".unpack-XXXXXX" with mode 0700 inside the work directory (so on the same
// file system: results move in with renameat). Removed with everything in it when the owner
// goes, whether the unpacking succeeded, failed or was interrupted. Creation failures throw
// OsError.
class Staging {
 public:
  explicit Staging(const WorkDir& work);
  ~Staging() noexcept;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  int fd() const noexcept { return dir_.fd(); }
  const std::string& name() const noexcept { return name_; }
  // The directory's path ending with '/', for messages.
  const std::string& path() const noexcept { return dir_.path(); }
  DirectoryRef dir() const { return dir_.ref(); }

 private:
  DirectoryRef parent_;
  std::string name_;
  Directory dir_;
};

// Removes staging directories of ours in the work directory that were last changed more than
// max_age ago: what a process killed outright (SIGKILL, a power cut) left behind. A younger
// one may belong to an unpacking that is still running. Best effort; never throws.
void remove_stale_staging(const WorkDir& work, std::chrono::seconds max_age) noexcept;

// Moves every regular file below `from` into `to` under the same relative name, creating the
// directories that hold them (mode 0700) where missing; a file that is moved gets mode 0600.
// Everything else stays behind, each skipped entry named in one WARNING record
// "archive member skipped: <name> (<what it is>)": symlinks, FIFOs, sockets, devices, regular
// files with a hard link outside from's tree, and entries whose name in `to` is held by
// something of the other kind (a file where a directory would go, or the reverse). Nothing is
// ever opened or written through a link. OS failures throw OsError.
void move_in_tree(const DirectoryRef& from, const DirectoryRef& to, Host& host);

// Moves the single entry `name` of `from` into `to`, under the same rules as move_in_tree for a
// regular file (no other link at all). Returns false, after its WARNING record, when it was
// skipped.
bool move_in_file(const DirectoryRef& from, const std::string& name, const DirectoryRef& to,
                  Host& host);

}  // namespace epg::retrieval
