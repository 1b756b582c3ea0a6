// Stale and shrunk guide sources, judged across passes. A source is stale when the latest
// programme it stored ends less than kStaleHorizonSeconds ahead, or when that latest end has not
// moved for kStuckEndSeconds of passes that succeeded; it has shrunk when it stored
// kShrinkPercent fewer channels with programmes, or as many fewer programmes, than the pass it is
// compared with. The tracker reports transitions only: one warning when a source becomes stale or
// shrunk and one when it recovers, none while it stays as it is. What it judged is kept in the
// service's state directory across restarts, so that a restart neither forgets a flag nor warns
// of it once more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epg/core/directory.hpp"
#include "epg/core/state_file.hpp"

namespace epg::monitoring {

// The thresholds, all of them.
inline constexpr std::int64_t kStaleHorizonSeconds = std::int64_t{12} * 3600;
inline constexpr std::int64_t kStuckEndSeconds = std::int64_t{24} * 3600;
inline constexpr std::size_t kShrinkPercent = 30;

// One source's attempt in one pass, as the tracker is fed it.
struct SourcePass {
  std::string source;    // the URL as shown (a password masked): the key and the name in messages
  bool ok = false;       // the attempt succeeded
  std::int64_t now = 0;  // the caller's clock at the end of the attempt, UTC seconds
  // Of a successful attempt: the latest programme end it stored (nothing when it stored none),
  // its channels with programmes and its programmes.
  std::optional<std::int64_t> latest_end;
  std::size_t channels = 0;
  std::size_t programmes = 0;
};

struct SourceFlags {
  bool stale = false;
  bool shrunk = false;
};

// What reading the file of source health did: of kRead, its valid lines are the tracker's; of
// kMissing, nothing is judged yet.
using HealthRead = StateRead;

class SourceHealth {
 public:
  // Takes one pass of one source and returns the warning texts of what changed with it, in the
  // order stale, shrunk; usually none. A failed attempt changes nothing and counts towards
  // nothing: the flags stay as the last successful one left them.
  //
  // Shrinking is judged against the source's previous successful pass; once shrunk, against the
  // last pass before the shrink, so that the source has recovered when it is back above the
  // threshold of that size, and a source that stays small stays flagged.
  std::vector<std::string> update(const SourcePass& pass);

  // The current flags of source; both false for a source never fed.
  SourceFlags flags(const std::string& source) const;

  // The file in the service's state directory.
  static constexpr std::string_view kFileName = "source-health.txt";
  static constexpr std::size_t kMaxFileBytes = std::size_t{8} << 20;
  // A source longer than this (as written in the file) is neither written nor read.
  static constexpr std::size_t kMaxSourceBytes = 8192;

  // The tracker as its file holds it: one line per source it can keep.
  std::string to_text() const;
  // What text says, as the file: one that is no such file (another first line, nothing)
  // changes nothing and is kIgnored; otherwise its valid lines replace the tracker's, a damaged
  // line costing that line alone (reason: "line N: ...").
  HealthRead from_text(std::string_view text);
  // Reads kFileName in dir as read_state_file takes a file, then as from_text; reasons name the
  // file. Only an allocation failure throws.
  HealthRead read_file(const DirectoryRef& dir);
  // Writes kFileName in dir as write_state_file does. Throws OsError.
  void write_file(const DirectoryRef& dir) const;

 private:
  struct State {
    SourceFlags flags;
    std::optional<std::int64_t> last_pass;   // when it was last fed, whatever the outcome
    std::optional<std::int64_t> latest_end;  // of the last successful pass
    std::int64_t unmoved_seconds = 0;        // of successful passes since latest_end last moved
    bool compared = false;                   // a successful pass has set the two below
    std::size_t channels = 0;                // of the pass shrinking is judged against
    std::size_t programmes = 0;
  };

  std::map<std::string, State> states_;
};

}  // namespace epg::monitoring
