// The work directory, and files written into it so that a reader never sees half a file.
#pragma once

#include <filesystem>
#include <string>

namespace epg::retrieval {

// Makes sure dir is a directory of this user: creates it and its missing parents with mode 0700.
// The directory and each ancestor below the first sticky (shared, world-writable) directory or
// the root are checked; one that is a symlink, is not a directory, or belongs to another user
// throws epg::Error saying so. OS failures throw OsError.
void prepare_work_dir(const std::filesystem::path& dir);

// A temporary file in a directory, renamed over its target by commit(). Until then the target
// is untouched; a file that is never committed is removed. rename() replaces whatever sits at
// the target's name, a symlink included, without following it.
class AtomicFile {
 public:
  explicit AtomicFile(const std::filesystem::path& target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view bytes);
  void commit();

 private:
  std::filesystem::path target_;
  std::string temp_path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace epg::retrieval
