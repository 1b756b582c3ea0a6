#include "epg/core/store.hpp"

namespace epg {

KeysStored Store::set_each(const std::vector<std::string>& keys, std::string_view value,
                           std::optional<long long> ex_seconds) {
  KeysStored result;
  result.stored.assign(keys.size(), false);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    try {
      set(keys[i], value, ex_seconds);
    } catch (const std::exception&) {
      result.failure = std::current_exception();
      break;
    }
    result.stored[i] = true;
  }
  return result;
}

}  // namespace epg
