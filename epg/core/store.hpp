// The one store operation the guide pass needs.
#pragma once

#include <optional>
#include <string_view>

namespace epg {

class Store {
 public:
  virtual ~Store() = default;
  // Sets key to value, with an expiry in seconds when ex_seconds is given (Redis SET ... EX).
  // Throws (an epg::Error, or HostAbort) when the value could not be stored.
  virtual void set(std::string_view key, std::string_view value,
                   std::optional<long long> ex_seconds) = 0;
};

}  // namespace epg
