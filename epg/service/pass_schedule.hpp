// When the service's passes and the retries of failed sources happen: arithmetic on seconds of a
// monotonic clock, so that the timing of the loop can be checked without waiting.
#pragma once

#include <cstddef>
#include <vector>

namespace epg {

struct ScheduleTimes {
  // From the start of one pass to the start of the next. Guides expire 4000 s after their last
  // write, so a pass must begin again within 4000 s of the previous one.
  double pass_interval_s = 3600;
  // The shortest sleep before the next pass, however long the pass took.
  double min_sleep_s = 60;
  // After a source's n-th failed attempt, its next attempt comes retry_delays_s[n - 1] later.
  std::vector<double> retry_delays_s = {120, 240, 480, 960};
  // The least time a guide download is given, however late in the pass it starts.
  double min_download_s = 60;
};

// One pass: the first attempt of every source, in order and without waiting, then the retries of
// the sources whose attempts failed in a way worth repeating, each at its own time. A retry is
// only planned, and only run, when, taking as long as the attempt that failed (and at least the
// min_download_s its download is given), it still leaves min_sleep_s before the next pass is due:
// retries never push the next pass later, and so never let the guides of the other sources
// expire.
class PassSchedule {
 public:
  struct Step {
    enum class Kind {
      kAttempt,   // run source now
      kWait,      // sleep `seconds`, then ask again
      kNextPass,  // the pass is over: sleep `seconds`, then start the next one
    };
    Kind kind = Kind::kNextPass;
    std::size_t source = 0;
    double seconds = 0;
  };

  PassSchedule(std::size_t sources, double pass_start, ScheduleTimes times = {});

  // The attempt of `source` that Step asked for ran from `started` to `ended`; `retry` says
  // whether it failed in a way that another attempt may mend. Throws std::out_of_range for an
  // unknown source.
  void record(std::size_t source, bool retry, double started, double ended);

  // What to do at `now`. Never a wait of zero: a due retry is an attempt.
  Step next(double now) const;

  std::size_t attempts(std::size_t source) const { return states_.at(source).attempts; }
  double pass_start() const { return pass_start_; }
  double next_pass_start() const { return pass_start_ + times_.pass_interval_s; }

 private:
  struct SourceState {
    std::size_t attempts = 0;
    bool pending = false;  // a retry is planned at `due`
    double due = 0;
    double last_duration = 0;  // of the attempt that failed
  };

  // Whether a retry of `state` started at `at` ends min_sleep_s before the next pass.
  bool fits(const SourceState& state, double at) const;

  std::vector<SourceState> states_;
  double pass_start_;
  ScheduleTimes times_;
};

// The one invariant of the held guides: no current guide's key goes longer than its expiry
// without a renewal, whatever a pass does (retries, slow sources, a pass that runs long, a
// restart). The loop renews every current held guide in one round at the start of each pass (the
// first after a restart included), and before any step (an attempt, a wait, the sleep to the next
// pass) that may end after the instant this clock says the next renewal is due: the last round's
// time plus the expiry, less a margin for the work around the step. An attempt is bounded by the
// channel service's limit and its download's deadline, and is looked at again once its channel
// list is in. A key written in the pass lasts from its write, later than the round; only a
// channel phase that runs on beyond the margin can outlast a key.
class RenewalDue {
 public:
  RenewalDue(double expiry_s, double margin_s) : expiry_s_(expiry_s), margin_s_(margin_s) {}

  // Every current held guide was renewed (or found gone) at `at`, on the host's clock.
  void renewed(double at) {
    last_ = at;
    known_ = true;
  }
  // Whether a step that may last until `until` must be preceded by a renewal.
  bool before(double until) const { return !known_ || until > due_at(); }
  // The instant by which the next renewal is due.
  double due_at() const { return last_ + expiry_s_ - margin_s_; }

 private:
  double expiry_s_;
  double margin_s_;
  double last_ = 0;
  bool known_ = false;
};

}  // namespace epg
