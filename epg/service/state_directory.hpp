// The service's state directory: what outlives a restart (the ledger of held guides, the health
// of the sources) lives in a directory of its own, out of reach of every download and unpacking.
// It is the one systemd keeps for the service (StateDirectory= in the unit, named in
// STATE_DIRECTORY), opened as systemd made it, else "epg-state/" beside the work directory, made
// and checked as the work directory is. The hold and the monitor both keep their files there.
#pragma once

#include <functional>
#include <string>

#include "epg/core/directory.hpp"
#include "epg/service/service_host.hpp"

namespace epg {

// The service's own state directory beside the work directory: "epg-state/" in the work
// directory's parent (/tmp/kel/epg-state/ beside /tmp/kel/epg/).
std::string state_directory(const std::string& work_dir);

// The directory systemd keeps for the service across restarts (StateDirectory= in the unit): the
// first entry of STATE_DIRECTORY when it is an absolute path, else empty. Under the unit /tmp is
// private and emptied at every start, so state kept beside the work directory would be lost with
// each restart. `getenv` looks up one variable (null when unset).
std::string ledger_directory(const std::function<const char*(const char*)>& getenv);

class StateDirectory {
 public:
  StateDirectory(ServiceHost& host, std::string work_dir)
      : host_(host), work_dir_(std::move(work_dir)) {}

  // systemd's directory (ServiceConfig::state_dir); empty: the one beside the work directory.
  void set_kept(std::string dir) { kept_ = std::move(dir); }

  // Runs `use` on the directory, within the host's run_native. Throws what opening it throws.
  void use(const std::function<void(const DirectoryRef&)>& use) const;

 private:
  ServiceHost& host_;
  std::string work_dir_;
  std::string kept_;
};

}  // namespace epg
