/*
 * Fallbacks for a store with no pipeline of its own: send_each runs set_each at once and queues
 * its outcome, next_stored pops the oldest, and discard_unread empties the queue.
 */
#include "epg/core/store.hpp"

#include <utility>

#include "epg/core/errors.hpp"

namespace epg {

KeysStored Store::set_each(const std::vector<std::string>& keys, std::string_view value,
                           std::optional<long long> ex_seconds) {
  KeysStored result;
  result.stored.assign(keys.size(), false);
  // If the second of three keys throws, stored ends as true, false, false: the third is never
  // tried.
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

void Store::send_each(const std::vector<std::string>& keys, std::string_view value,
                      std::optional<long long> ex_seconds) {
  outcomes_.push_back(set_each(keys, value, ex_seconds));
}

// wait makes no difference here: a queued outcome is already complete.
std::optional<KeysStored> Store::next_stored(bool /*wait*/) {
  if (outcomes_.empty()) return std::nullopt;
  KeysStored outcome = std::move(outcomes_.front());
  outcomes_.pop_front();
  return outcome;
}

void Store::discard_unread() noexcept { outcomes_.clear(); }

KeysRenewed Store::expire_each(const std::vector<std::string>& keys, long long /*seconds*/) {
  KeysRenewed result;
  result.renewed.assign(keys.size(), false);
  // Without keys there is nothing to fail, so failure stays null.
  if (!keys.empty()) {
    result.failure = std::make_exception_ptr(StoreError("this store cannot renew expiries"));
  }
  return result;
}

}  // namespace epg
