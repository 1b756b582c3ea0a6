#include "epg/core/service_manager.hpp"

#include <string>

#include <systemd/sd-daemon.h>

namespace epg {

bool notify_service_manager(std::string_view state) noexcept {
  try {
    const std::string text(state);
    return sd_notify(/*unset_environment=*/0, text.c_str()) > 0;
  } catch (...) {
    return false;
  }
}

}  // namespace epg
