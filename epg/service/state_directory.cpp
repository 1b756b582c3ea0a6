/*
 * Chooses where lasting state lives and lends that directory to a callback, preferring the kept
 * path over the derived one.
 */
#include "epg/service/state_directory.hpp"

#include <cstring>
#include <filesystem>
#include <utility>

#include "epg/retrieval/work_dir.hpp"

namespace epg {

std::string state_directory(const std::string& work_dir) {
  std::filesystem::path dir = std::filesystem::path(work_dir).lexically_normal();
  // A trailing slash means an empty filename; unstripped, /tmp/kel/epg/ would give
  // /tmp/kel/epg/epg-state/, inside the work directory.
  if (!dir.has_filename()) dir = dir.parent_path();
  return (dir.parent_path() / "epg-state").string() + "/";
}

std::string ledger_directory(const std::function<const char*(const char*)>& getenv) {
  const char* value = getenv("STATE_DIRECTORY");
  if (value == nullptr) return {};
  // systemd separates the directories of several StateDirectory= names with colons.
  const std::string first(value, std::strcspn(value, ":"));
  return first.size() > 1 && first.front() == '/' ? first : std::string();
}

void StateDirectory::use(const std::function<void(const DirectoryRef&)>& use) const {
  host_.run_native([&] {
    if (!kept_.empty()) {
      // The opened Directory is a temporary, gone once this call ends, so the callback must not
      // keep the reference.
      use(Directory::open(kept_).ref());
      return;
    }
    const retrieval::WorkDir dir(state_directory(work_dir_), host_.core_host());
    use(dir.dir());
  });
}

}  // namespace epg
