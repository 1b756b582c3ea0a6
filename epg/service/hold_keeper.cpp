#include "epg/service/hold_keeper.hpp"

#include <algorithm>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace epg {
namespace {

// Counts, for every group, the listed channels with a key among the group's keys: a channel once
// per source, whichever of its keys that source's guide is held in.
void count_held_channels(std::vector<guide::HeldSource>& held,
                         const std::vector<std::vector<std::string>>& listed) {
  std::unordered_map<std::string_view, std::size_t> group_of;
  for (std::size_t g = 0; g < held.size(); ++g) {
    held[g].channels = 0;
    for (const std::string& key : held[g].keys) group_of.emplace(key, g);
  }
  std::vector<std::size_t> counted;
  for (const std::vector<std::string>& keys : listed) {
    counted.clear();
    for (const std::string& key : keys) {
      const auto found = group_of.find(key);
      if (found == group_of.end()) continue;
      if (std::find(counted.begin(), counted.end(), found->second) != counted.end()) continue;
      ++held[found->second].channels;
      counted.push_back(found->second);
    }
  }
}

std::string guides_count(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " held guide" : " held guides");
}

// Every key the ledger holds, each as a channel of its own: with no channel list of records
// known, no guide is let go for want of one.
std::vector<std::vector<std::string>> every_key(const GuidesByKey& guides) {
  std::vector<std::vector<std::string>> listed;
  listed.reserve(guides.size());
  for (const auto& entry : guides) listed.push_back({entry.first});
  return listed;
}

}  // namespace

std::string HoldKeeper::read_ledger(const DirectoryRef& dir) {
  const guide::LedgerRead read = held_.read_file(dir);
  // A ledger read whole is the file as it is; one with damage is rewritten at the pass's end.
  if (read.whole()) ledger_written_ = held_.to_text();
  return read.reason;
}

std::optional<std::unordered_set<std::string>> HoldKeeper::renew(
    const std::vector<std::string>& keys) {
  std::optional<KeysRenewed> renewed;
  // A round that fails is tried again before the next step; the first failure of a pass is told.
  const std::string what =
      renewal_failed_ ? std::string() : "cannot renew the expiry of " + guides_count(keys.size());
  const bool answered = best_effort(host_, what, [&] {
    const std::unique_ptr<Store> store = host_.store();
    host_.run_native([&] { renewed = store->expire_each(keys, kExpirySeconds); });
    // Which keys are gone is not known: the ledger keeps them all.
    if (renewed->failure) std::rethrow_exception(renewed->failure);
  });
  if (!answered) {
    renewal_failed_ = true;
    return std::nullopt;
  }
  // A key EXPIRE did not find is gone from the store (deleted, or lapsed): not held.
  std::unordered_set<std::string> gone;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i >= renewed->renewed.size() || !renewed->renewed[i]) gone.insert(keys[i]);
  }
  for (const std::string& key : gone) held_.forget(key);
  return gone;
}

bool HoldKeeper::renew_all(std::int64_t now) {
  std::vector<std::string> keys;
  for (const auto& [key, guide] : held_.guides()) {
    if (guide::is_current(guide, now)) keys.push_back(key);
  }
  if (keys.empty()) return true;
  std::sort(keys.begin(), keys.end());
  return renew(keys).has_value();
}

bool HoldKeeper::end_pass(const ChannelList* latest, PassReport& report,
                          const std::vector<PassSource>& sources, std::int64_t now) {
  const std::vector<std::vector<std::string>> listed =
      latest != nullptr ? listed_keys(*latest) : every_key(held_.guides());
  std::vector<guide::HeldSource> held = held_.end_pass(listed, held_.rewritten(), now);
  std::vector<std::string> keys;
  for (const guide::HeldSource& group : held)
    keys.insert(keys.end(), group.keys.begin(), group.keys.end());
  if (!keys.empty()) {
    const std::optional<std::unordered_set<std::string>> gone = renew(keys);
    if (gone && !gone->empty()) {
      for (guide::HeldSource& group : held) {
        std::erase_if(group.keys,
                      [&gone](const std::string& key) { return gone->count(key) != 0; });
      }
      count_held_channels(held, listed);
    }
  }
  bool any = false;
  for (const guide::HeldSource& group : held) {
    if (group.channels == 0) continue;
    const auto found = std::find_if(sources.begin(), sources.end(), [&group](const PassSource& s) {
      return s.shown == group.source;
    });
    std::string_view why = "it is not a source of this pass";
    if (found != sources.end()) {
      SourceReport& source = report.sources[static_cast<std::size_t>(found - sources.begin())];
      source.channels_held = group.channels;
      why = source.error ? "it failed this pass" : "it had no programmes for them this pass";
    }
    warn(host_, guide::holding_warning(group, now, why));
    any = true;
  }
  if (const std::optional<std::string> refused = held_.refused_warning()) warn(host_, *refused);
  write_ledger();
  return any;
}

void HoldKeeper::write_ledger() {
  const std::string text = held_.to_text();
  if (ledger_written_ == text) return;
  best_effort(host_, "cannot keep the ledger of held guides", [&] {
    state_.use([&](const DirectoryRef& dir) { held_.write_file(dir); });
    ledger_written_ = text;
  });
}

}  // namespace epg
