// The ledger of held guides: which guides are current, what an empty guide may replace, what the
// end of a pass renews and forgets, and its file on a real directory.
#include "epg/guide/held_guides.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "epg/guide/listed_channels.hpp"
#include "support/test_support.hpp"

namespace epg::guide {
namespace {

using test_support::case_name;
using test_support::contains;
using test_support::list_dir;
using test_support::TempDir;
using test_support::write_file;

// A fixed clock: the ledger is handed its times by the caller, so the tests need no real one and
// can step it forwards or backwards.
constexpr std::int64_t kNow = 1700000000;
constexpr std::int64_t kHour = 3600;

// Enters guide under key as the channel phase of an earlier pass would: stored then by its source.
// The caller begins the pass that follows.
void enter(HeldGuides& ledger, const std::string& key, const HeldGuide& guide) {
  // written() takes the source and the time of storing from the latest begin_source, so this call
  // is what gives the entry its stored_at. Until the next begin_pass the key counts as written in
  // the running pass, which would change what may_write_empty answers.
  ledger.begin_source(guide.source, guide.stored_at);
  ledger.written(key, KeyWritten{false, guide.ends});
}

// --- Current or not. ---

struct CurrentCase {
  const char* name;
  // stored and ends are absolute times, given relative to kNow in the table. Without ends a guide
  // is never current.
  std::int64_t stored;
  std::optional<std::int64_t> ends;
  bool current;
};

class HeldGuideCurrentTest : public ::testing::TestWithParam<CurrentCase> {};

// Two conditions have to hold together: the end lies strictly after now, and the storing is less
// than the limit away from now, in either direction.
TEST_P(HeldGuideCurrentTest, WhileItEndsLaterAndWasStoredUnderTheLimitAgo) {
  const CurrentCase& c = GetParam();
  EXPECT_EQ(is_current(HeldGuide{c.stored, "http://a/", c.ends}, kNow), c.current);
}

// The span around now in which the answer stays: the same at both of its ends, the other one
// just outside them.
TEST_P(HeldGuideCurrentTest, KeepsItsAnswerForTheSpanAroundNow) {
  const CurrentCase& c = GetParam();
  const HeldGuide guide{c.stored, "http://a/", c.ends};
  // The span is half open: from belongs to it, until does not. For "EndsNow" it starts at kNow, as
  // one second earlier the guide was still current, and has no upper end.
  const auto [from, until] = currency_span(guide, kNow);
  ASSERT_LE(from, kNow);
  ASSERT_GT(until, kNow);
  // The extreme values mark a side on which the answer does not change any more. They are left out
  // of the checks below, as stepping past them would overflow and no change exists there to look
  // for.
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kAlways = std::numeric_limits<std::int64_t>::min();
  for (const std::int64_t t : {from, until - 1}) {
    if (t != kAlways && t != kNever - 1) EXPECT_EQ(is_current(guide, t), c.current) << t;
  }
  // The answer has to flip just outside, so the span must be as long as possible and not merely
  // correct. A span of one second around now would pass the loop above and fail here.
  if (from != kAlways) EXPECT_NE(is_current(guide, from - 1), c.current);
  if (until != kNever) EXPECT_NE(is_current(guide, until), c.current);
}

// The rows come in pairs around each bound: an end one second ahead is current and an end right
// now is not; a storing of limit - 1 seconds ago is current and one of exactly the limit is not. A
// guide stored ahead of the clock is measured by the same distance.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeldGuideCurrentTest,
    ::testing::Values(
        CurrentCase{"StoredAnHourAgoEndsTomorrow", kNow - kHour, kNow + 24 * kHour, true},
        CurrentCase{"EndsInASecond", kNow - kHour, kNow + 1, true},
        CurrentCase{"EndsNow", kNow - kHour, kNow, false},
        CurrentCase{"EndedAnHourAgo", kNow - 2 * kHour, kNow - kHour, false},
        CurrentCase{"NoEnd", kNow - kHour, std::nullopt, false},
        CurrentCase{"StoredJustUnderTheLimitAgo", kNow - kHoldLimitSeconds + 1, kNow + kHour, true},
        CurrentCase{"StoredTheLimitAgo", kNow - kHoldLimitSeconds, kNow + kHour, false},
        CurrentCase{"StoredAWeekAgoEndingNextWeek", kNow - 7 * 24 * kHour, kNow + 7 * 24 * kHour,
                    false},
        // The clock stepped back: held while the step is under the limit.
        CurrentCase{"StoredAnHourAhead", kNow + kHour, kNow + 24 * kHour, true},
        CurrentCase{"StoredTheLimitAhead", kNow + kHoldLimitSeconds, kNow + 48 * kHour, false}),
    case_name);

// --- Whether [] may replace what a key holds. ---

struct EmptyCase {
  const char* name;
  std::optional<HeldGuide> held;        // what the ledger holds for guide:k from before
  std::optional<std::int64_t> written;  // guide:k given a guide ending then, earlier this pass
  bool new_pass = false;                // a new pass begins after that
  const char* source;                   // whose channel phase asks
  bool may_write;
};

class HeldGuidesEmptyTest : public ::testing::TestWithParam<EmptyCase> {};

// Sets up what is known from before, then a write of this pass, then perhaps a new pass, and asks
// as the channel phase of c.source would.
TEST_P(HeldGuidesEmptyTest, NeverReplacesACurrentGuideNorOneOfThisPass) {
  const EmptyCase& c = GetParam();
  HeldGuides ledger;
  // Entered ahead of begin_pass, so the guide belongs to an earlier pass and only its being
  // current can protect it.
  if (c.held) enter(ledger, "guide:k", *c.held);
  ledger.begin_pass(kNow);
  if (c.written) {
    ledger.begin_source("http://earlier/", kNow);
    ledger.written("guide:k", KeyWritten{false, c.written});
  }
  // An hour later, the write above is one of the last pass. It then loses the protection it had as
  // a write of the running pass.
  if (c.new_pass) ledger.begin_pass(kNow + kHour);
  ledger.begin_source(c.source, c.new_pass ? kNow + kHour : kNow);
  EXPECT_EQ(ledger.may_write_empty("guide:k"), c.may_write);
  // The answer belongs to a key: whatever happened to guide:k, a key the ledger does not know may
  // be given [].
  EXPECT_TRUE(ledger.may_write_empty("guide:other"));
}

const HeldGuide kCurrentOfA{kNow - 2 * kHour, "http://a/", kNow + 24 * kHour};

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldGuidesEmptyTest,
    ::testing::Values(
        EmptyCase{"UnknownKey", std::nullopt, std::nullopt, false, "http://a/", true},
        EmptyCase{"CurrentFromTheSameSource", kCurrentOfA, std::nullopt, false, "http://a/", false},
        EmptyCase{"CurrentFromAnotherSource", kCurrentOfA, std::nullopt, false, "http://b/", false},
        EmptyCase{"Ended", HeldGuide{kNow - 2 * kHour, "http://a/", kNow - kHour}, std::nullopt,
                  false, "http://b/", true},
        EmptyCase{"StoredOverTheLimitAgo",
                  HeldGuide{kNow - kHoldLimitSeconds - 1, "http://a/", kNow + kHour}, std::nullopt,
                  false, "http://a/", true},
        // Today's rule: a guide with programmes of this pass stays, even one already over.
        EmptyCase{"EndedGuideWrittenEarlierInThePass", std::nullopt, kNow - kHour, false,
                  "http://b/", false},
        EmptyCase{"EndedGuideOfTheLastPass", std::nullopt, kNow - kHour, true, "http://b/", true},
        EmptyCase{"CurrentGuideOfTheLastPass", std::nullopt, kNow + 24 * kHour, true, "http://b/",
                  false}),
    case_name);

TEST(HeldGuidesTest, AnEmptyGuideWrittenEndsWhatTheLedgerKnew) {
  HeldGuides ledger;
  enter(ledger, "guide:k", HeldGuide{kNow - 2 * kHour, "http://a/", kNow - kHour});
  ledger.begin_pass(kNow);
  ledger.begin_source("http://b/", kNow);
  // Writing [] removes the entry, so there is nothing left to renew, but the key still counts as
  // rewritten in this pass.
  ledger.written("guide:k", KeyWritten{true, std::nullopt});
  ledger.written("guide:n", KeyWritten{false, kNow + kHour});
  EXPECT_EQ(ledger.guides().count("guide:k"), 0u);
  const HeldGuide& entered = ledger.guides().at("guide:n");
  // Source and time come from begin_source, the end from the write.
  EXPECT_EQ(entered.stored_at, kNow);
  EXPECT_EQ(entered.source, "http://b/");
  EXPECT_EQ(entered.ends, kNow + kHour);
  EXPECT_EQ(ledger.rewritten(), (std::unordered_set<std::string>{"guide:k", "guide:n"}));
}

// A guide rewritten every hour is held from its latest storing, not its first: still held a day
// after it was first stored.
TEST(HeldGuidesTest, AGuideRewrittenCountsFromItsLatestStoring) {
  HeldGuides ledger;
  const std::int64_t ends = kNow + 48 * kHour;
  // The second storing is 23 hours after the first and comes from another source, which takes the
  // entry over.
  for (const std::int64_t stored : {kNow, kNow + 23 * kHour}) {
    ledger.begin_pass(stored);
    ledger.begin_source(stored == kNow ? "http://a/" : "http://b/", stored);
    ledger.written("guide:k", KeyWritten{false, ends});
  }
  EXPECT_EQ(ledger.guides().at("guide:k").stored_at, kNow + 23 * kHour);
  EXPECT_EQ(ledger.guides().at("guide:k").source, "http://b/");
  // 25 hours after the first storing but only 2 after the second, and well before the end at 48
  // hours. Counted from the first storing, the guide would no longer be held.
  const std::int64_t later = kNow + 25 * kHour;
  ledger.begin_pass(later);
  ledger.begin_source("http://a/", later);
  EXPECT_FALSE(ledger.may_write_empty("guide:k"));
  // No key was rewritten in this pass, so the one key of the one listed channel is the one to
  // renew.
  const std::vector<HeldSource> held = ledger.end_pass({{"guide:k"}}, {}, later);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].keys, (std::vector<std::string>{"guide:k"}));
}

// The answers kept by number for a list answer as the ledger does key by key, whatever came
// between two phases: writes, a key forgotten, the clock passing the end or the limit of a held
// guide or stepping back, another list, another pass.
TEST(HeldGuidesTest, NumberedAnswersFollowTheLedger) {
  HeldGuides ledger;
  // Each entry reacts to a different step of the clock. guide:ends is over at kNow + 1 h.
  // guide:limit reaches the limit at kNow + 2 h. guide:ahead is stored too far in the future and
  // becomes current only after kNow + 1 h, when its distance drops below the limit. guide:kept
  // stays current throughout and changes only by being forgotten.
  enter(ledger, "guide:ends", HeldGuide{kNow - kHour, "http://a/", kNow + kHour});
  enter(ledger, "guide:limit",
        HeldGuide{kNow - kHoldLimitSeconds + 2 * kHour, "http://a/", kNow + 9 * kHour});
  enter(ledger, "guide:ahead",
        HeldGuide{kNow + kHoldLimitSeconds + kHour, "http://a/", kNow + 3 * kHoldLimitSeconds});
  enter(ledger, "guide:kept", HeldGuide{kNow - kHour, "http://a/", kNow + 9 * kHour});
  ledger.begin_pass(kNow);
  // A record yields the keys guide:<uid> and guide:<id>, so record("ends", "limit") covers two of
  // the entries above.
  const auto record = [](const std::string& uid, const std::string& id) {
    return ChannelRecord{LookedUp{"t" + uid, nullptr}, LookedUp{uid, nullptr},
                         LookedUp{id, nullptr}, id};
  };
  // "kept" appears in two records, and in one of them as both uid and id, so the numbering also
  // meets repeated keys.
  const std::vector<ChannelRecord> records{record("ends", "limit"), record("ahead", "kept"),
                                           record("new", "empty"), record("kept", "kept")};
  auto listed = std::make_shared<const ListedChannels>(records);
  // Asks for all keys of the list twice, by number and by name, and compares. It captures listed
  // by reference, so after the list is replaced below it asks about the new one.
  const auto check = [&](const char* step) {
    std::vector<std::uint32_t> slots;
    std::vector<const std::string*> keys;
    for (std::uint32_t slot = 0; slot < listed->key_count(); ++slot) {
      slots.push_back(slot);
      keys.push_back(&listed->key(slot));
    }
    EXPECT_EQ(ledger.empty_guides(listed, slots), ledger.empty_guides(keys)) << step;
  };
  ledger.begin_source("http://b/", kNow);
  // The first question sets the answers by number. Each later step changes something that could
  // make them out of date, and has to show up in the next answer.
  check("first asked");
  // One write of [] and one of a guide already over: the second is protected only because it was
  // written in this pass.
  ledger.written("guide:empty", KeyWritten{true, std::nullopt});
  ledger.written("guide:new", KeyWritten{false, kNow - kHour});
  check("written");
  ledger.forget("guide:kept");
  check("forgotten");
  ledger.begin_source("http://c/", kNow + kHour);
  check("ended");
  // One second past kNow + 2 h: guide:limit is now beyond the limit, while guide:ahead, 1 second
  // less than limit - 1 h away, has become current. Answers change in both directions in one step.
  ledger.begin_source("http://c/", kNow + 2 * kHour + 1);
  check("current again ahead, over the limit");
  // Going back before kNow makes guide:ends and guide:limit current again, so an answer may not be
  // taken as final once a guide has ended.
  ledger.begin_source("http://c/", kNow - kHour);
  check("stepped back");
  // The same numbers now stand for other keys, so answers kept for the first list must not be used
  // for this one.
  listed = std::make_shared<const ListedChannels>(
      std::vector<ChannelRecord>{record("limit", "ends"), record("other", "new")});
  check("another list");
  // A new pass drops the protection of guide:new, which was written in the last pass and has
  // ended.
  ledger.begin_pass(kNow + 3 * kHour);
  ledger.begin_source("http://a/", kNow + 3 * kHour);
  check("another pass");
}

// --- The end of a pass. ---

TEST(HeldGuidesTest, EndOfPassRenewsCurrentKeysNotRewrittenAndLetsTheRestGo) {
  HeldGuides ledger;
  const std::int64_t tomorrow = kNow + 24 * kHour;
  // One entry per reason to be renewed or not: u1, i1, u2 and i2 are current; u3 has ended, u4 is
  // too old, u5 is in no listed channel and u6 was rewritten in this pass.
  enter(ledger, "guide:u1", HeldGuide{kNow - 2 * kHour, "http://a/", tomorrow});
  enter(ledger, "guide:i1", HeldGuide{kNow - kHour, "http://a/", tomorrow});
  enter(ledger, "guide:u2", HeldGuide{kNow - kHour, "http://a/", kNow + 60});
  enter(ledger, "guide:i2", HeldGuide{kNow - 100, "http://b/", tomorrow});
  enter(ledger, "guide:u3", HeldGuide{kNow - kHour, "http://b/", kNow - 1});  // ended
  enter(ledger, "guide:u4", HeldGuide{kNow - kHoldLimitSeconds - 1, "http://a/", tomorrow});  // old
  enter(ledger, "guide:u5", HeldGuide{kNow - kHour, "http://b/", tomorrow});  // channel dropped
  enter(ledger, "guide:u6", HeldGuide{kNow, "http://a/", tomorrow});          // rewritten
  // One inner list per channel with its keys. i3, i4, i6 and u7 are listed without the ledger
  // holding anything for them, which has to be no trouble.
  const std::vector<std::vector<std::string>> listed = {
      {"guide:u1", "guide:i1"}, {"guide:u2", "guide:i2"}, {"guide:u3", "guide:i3"},
      {"guide:u4", "guide:i4"}, {"guide:u6", "guide:i6"}, {"guide:u7"}};
  const std::vector<HeldSource> held = ledger.end_pass(listed, {"guide:u6"}, kNow);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].source, "http://a/");
  // Sources come in order and so do the keys in each, whatever the order of entering.
  EXPECT_EQ(held[0].keys, (std::vector<std::string>{"guide:i1", "guide:u1", "guide:u2"}));
  EXPECT_EQ(held[0].channels, 2u);
  EXPECT_EQ(held[0].oldest_stored, kNow - 2 * kHour);
  EXPECT_EQ(held[1].source, "http://b/");
  EXPECT_EQ(held[1].keys, (std::vector<std::string>{"guide:i2"}));
  EXPECT_EQ(held[1].channels, 1u);
  EXPECT_EQ(held[1].oldest_stored, kNow - 100);
  std::set<std::string> kept;
  for (const auto& [key, guide] : ledger.guides()) kept.insert(key);
  // The rewritten u6 is not among the keys to renew but stays in the ledger. u3, u4 and u5 are
  // forgotten.
  EXPECT_EQ(kept,
            (std::set<std::string>{"guide:u1", "guide:i1", "guide:u2", "guide:i2", "guide:u6"}));

  // The number is that of channels, 2, although three keys are held, and the age is that of the
  // oldest storing.
  EXPECT_EQ(holding_warning(held[0], kNow, "it failed this pass"),
            "holding 2 guides of http://a/ stored 2 h ago: it failed this pass");
  // 100 seconds are shown as 1 min: the age is rounded down to whole minutes.
  EXPECT_EQ(holding_warning(held[1], kNow, "it failed this pass"),
            "holding 1 guide of http://b/ stored 1 min ago: it failed this pass");
}

// Two passes through the channel phase with the ledger as its key policy: the guide source A
// stored stays when A has nothing for the channel in the next pass, and is the one to renew.
class RecordingStore : public Store {
 public:
  // Keeps the latest value of a key and ignores the expiry, so a guide overwritten with [] would
  // show in values.
  void set(std::string_view key, std::string_view value, std::optional<long long>) override {
    values[std::string(key)] = std::string(value);
  }
  std::map<std::string, std::string> values;
};

// The id is given twice, once as a looked-up value and once as plain text.
ChannelRecord listed(const std::string& tvgid, const std::string& uid, const std::string& id) {
  return ChannelRecord{{tvgid, nullptr}, {uid, nullptr}, {id, nullptr}, id};
}

// Pass one stores a guide, pass two finds an empty file. The channel phase asks the ledger through
// key_policy before it would put [] in place of the guide, and reports each channel in outcomes.
TEST(HeldGuidesTest, IsThePolicyOfTheChannelPhaseAcrossPasses) {
  const TempDir tmp;
  const Directory dir = Directory::open(tmp.dir());
  // Programmes of 2021-05-01 20:00 UTC to 22:00, seen an hour before they begin.
  const std::int64_t before = 1619899200 - kHour;
  write_file(tmp / "guide.xml",
             "<tv><programme channel=\"a\" start=\"20210501200000\" stop=\"20210501220000\">"
             "<title>A</title></programme></tv>");
  test_support::RecordingHost host;
  RecordingStore store;
  HeldGuides ledger;
  std::vector<ChannelOutcome> outcomes;
  ChannelPhaseOptions options;
  // The options only refer to the directory, the ledger and the outcomes, so all three are
  // declared before them and live until the end of the test.
  options.work_dir = dir.ref();
  options.key_policy = &ledger;
  options.outcomes = &outcomes;
  const std::vector<ChannelRecord> channels = {listed("a", "u1", "i1")};

  ledger.begin_pass(before);
  ledger.begin_source("http://a/", before);
  run_channel_phase(channels, store, host, options);
  // A copy, taken before the second run, which could change the stored value.
  const std::string guide_a = store.values.at("guide:u1");
  EXPECT_NE(guide_a, "[]");

  // The next pass: the guide has nothing for the channel now.
  write_file(tmp / "guide.xml", "<tv/>");
  // Still half an hour before the programme begins, so the guide of the first pass is current and
  // recently stored.
  ledger.begin_pass(before + kHour / 2);
  ledger.begin_source("http://b/", before + kHour / 2);
  run_channel_phase(channels, store, host, options);
  EXPECT_EQ(store.values.at("guide:u1"), guide_a);
  EXPECT_EQ(store.values.at("guide:i1"), guide_a);
  // One outcome after two runs: the second run replaces those of the first and does not add to
  // them.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].result, ChannelOutcome::Result::kKept);

  // Nothing was written in the second pass, so neither key is excluded as rewritten and both are
  // to be renewed.
  const std::vector<HeldSource> held =
      ledger.end_pass({outcomes[0].keys}, ledger.rewritten(), before + kHour / 2);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].source, "http://a/");
  EXPECT_EQ(held[0].keys, (std::vector<std::string>{"guide:i1", "guide:u1"}));
  // Being kept does not count as a storing: source and time remain those of the first pass.
  EXPECT_EQ(held[0].oldest_stored, before);
  // The end of the guide is the stop of its last programme, 22:00, two hours after the start at
  // 20:00.
  EXPECT_EQ(ledger.guides().at("guide:u1").ends, 1619899200 + 2 * kHour);
}

// --- The file. ---

HeldGuides sample_ledger() {
  // Three entries make a file of five lines: the header, one line each and the "end" line. The
  // damaged-file cases below count on this.
  HeldGuides ledger;
  enter(ledger, "guide:1", HeldGuide{kNow - kHour, "http://a.example/guide.xml.gz", kNow + kHour});
  // Keys and sources may hold anything: blanks, line breaks, '%', other scripts.
  enter(ledger, "guide:BBC One\n%41\t\xc3\xa9", HeldGuide{kNow, "http://u:***@b/ x", std::nullopt});
  // The bounds of what a line may hold: a key with nothing after the prefix, the time 0, and the
  // last second of the year 9999 UTC. One second more is refused, as "TimeBeyondTheYear9999"
  // shows.
  enter(ledger, "guide:", HeldGuide{0, "s", 253402300799});
  return ledger;
}

// Renders each entry as "stored end source", with "-" for no end, so that two ledgers can be
// compared and a difference is readable in the test output.
std::map<std::string, std::string> contents(const HeldGuides& ledger) {
  std::map<std::string, std::string> shown;
  for (const auto& [key, guide] : ledger.guides()) {
    shown[key] = std::to_string(guide.stored_at) + " " +
                 (guide.ends ? std::to_string(*guide.ends) : "-") + " " + guide.source;
  }
  return shown;
}

TEST(HeldGuidesFileTest, RoundTripsThroughTheWorkDirectory) {
  const TempDir tmp;
  const Directory dir = Directory::open(tmp.dir());
  const HeldGuides written = sample_ledger();
  written.write_file(dir.ref());
  // The exact listing also shows that writing leaves no temporary file beside the ledger.
  EXPECT_EQ(list_dir(tmp.path()), (std::vector<std::string>{"held-guides.txt"}));
  // Only the owner may read or write it. The mask drops the bits for the file type.
  EXPECT_EQ(test_support::mode_of(tmp / "held-guides.txt") & 0777, 0600u);

  HeldGuides read;
  const LedgerRead outcome = read.read_file(dir.ref());
  EXPECT_EQ(outcome.state, LedgerRead::State::kRead) << outcome.reason;
  EXPECT_EQ(outcome.reason, "");
  EXPECT_EQ(contents(read), contents(written));

  // Written again over the first, still one file.
  HeldGuides().write_file(dir.ref());
  EXPECT_EQ(list_dir(tmp.path()), (std::vector<std::string>{"held-guides.txt"}));
  // The same object is read into again and comes out empty: a file that is read replaces what the
  // ledger held and is not merged into it.
  EXPECT_EQ(read.read_file(dir.ref()).state, LedgerRead::State::kRead);
  EXPECT_TRUE(read.guides().empty());
}

TEST(HeldGuidesFileTest, NoFileIsNothingToHold) {
  const TempDir tmp;
  const Directory dir = Directory::open(tmp.dir());
  HeldGuides ledger;
  const LedgerRead outcome = ledger.read_file(dir.ref());
  // A missing file is normal, as on a first start, so it has a state of its own and comes without
  // a reason.
  EXPECT_EQ(outcome.state, LedgerRead::State::kMissing);
  EXPECT_EQ(outcome.reason, "");
}

// A file that is no ledger is ignored whole; in one that is, a damaged line costs that line.
struct DamagedCase {
  const char* name;
  std::string text;                         // the file
  const char* reason;                       // part of the reason given
  std::map<std::string, std::string> kept;  // what the ledger holds then; empty: ignored whole
};

class HeldGuidesDamagedFileTest : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(HeldGuidesDamagedFileTest, CostsTheDamagedLinesOrTheFileThatIsNoLedger) {
  const DamagedCase& c = GetParam();
  const TempDir tmp;
  const Directory dir = Directory::open(tmp.dir());
  const std::string path = tmp / "held-guides.txt";
  write_file(path, c.text);
  HeldGuides ledger;
  // An entry from before the read shows which way it went: it survives when the file is ignored
  // whole and is gone when the file is read, even in part.
  enter(ledger, "guide:before", HeldGuide{kNow, "s", kNow + kHour});
  const LedgerRead outcome = ledger.read_file(dir.ref());
  EXPECT_THAT(outcome.reason, ::testing::HasSubstr(c.reason));
  if (c.kept.empty()) {
    EXPECT_EQ(outcome.state, LedgerRead::State::kIgnored);
    EXPECT_EQ(outcome.reason.rfind("ignoring " + path + ": ", 0), 0u) << outcome.reason;
    // Nothing of the file is taken, nor is what the ledger held lost.
    EXPECT_EQ(
        contents(ledger),
        (std::map<std::string, std::string>{
            {"guide:before", std::to_string(kNow) + " " + std::to_string(kNow + kHour) + " s"}}));
  } else {
    EXPECT_EQ(outcome.state, LedgerRead::State::kRead);
    // rfind with position 0 matches only at the very start, so this checks the beginning of the
    // message.
    EXPECT_EQ(outcome.reason.rfind("ignoring part of " + path + ": ", 0), 0u) << outcome.reason;
    EXPECT_EQ(contents(ledger), c.kept);
  }
}

const std::string kGood = sample_ledger().to_text();
const std::string kHeader = "epg held guides 1\n";
// The fields are the time of storing, the end, the key and the source, with single blanks between
// them. contents() shows this line as "1 2 s" under guide:a.
const std::string kLineA = "1 2 guide:a s\n";
const std::map<std::string, std::string> kJustA = {{"guide:a", "1 2 s"}};
const std::map<std::string, std::string> kAll = contents(sample_ledger());

// The file of kLineA and one line more, whose damage is the case.
DamagedCase second_line(const char* name, const std::string& line, const char* reason) {
  return DamagedCase{name, kHeader + kLineA + line + "\nend 2\n", reason, kJustA};
}

// Only a wrong first line or an empty file costs the whole ledger. A repeated key keeps its first
// entry, so guide:a stays "1 2 s". "%41" is refused because A needs no escape. "CutAtALine" loses
// just the end line, so all entries are kept but the cut is reported. "Garbage" gives its length,
// 10, as it holds zero bytes, and its literal is split because "\x7fE" would be read as one longer
// hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeldGuidesDamagedFileTest,
    ::testing::Values(
        DamagedCase{"Empty", "", "empty", {}},
        DamagedCase{"Garbage",
                    std::string("\x7f"
                                "ELF\x02\x01\x01\0\0\n",
                                10),
                    "line 1: not a ledger of held guides",
                    {}},
        DamagedCase{"CutInALine", kHeader + kLineA + "3 4 guide:b t", "line 3: cut short", kJustA},
        DamagedCase{"CutAtALine", kGood.substr(0, kGood.rfind("end ")), "line 5: cut short", kAll},
        second_line("TooFewFields", "1 2 guide:x", "line 3: not four fields"),
        second_line("TwoBlanks", "1 2  guide:x s", "line 3: not four fields"),
        second_line("TooManyFields", "1 2 guide:x s t", "line 3: not four fields"),
        second_line("TimeNotANumber", "1x 2 guide:x s", "line 3: bad time of storing"),
        second_line("NegativeTime", "-1 2 guide:x s", "line 3: bad time of storing"),
        second_line("TimeBeyondTheYear9999", "1 253402300800 guide:x s",
                    "line 3: bad end of guide"),
        second_line("HugeTime", "99999999999999999999999 2 guide:x s",
                    "line 3: bad time of storing"),
        second_line("NotAGuideKey", "1 2 session:x s", "line 3: bad key"),
        second_line("BadEscape", "1 2 guide:%zz s", "line 3: bad key"),
        second_line("EscapeCutShort", "1 2 guide:%2 s", "line 3: bad key"),
        second_line("NeedlessEscape", "1 2 guide:%41 s", "line 3: bad key"),
        second_line("RawControlCharacter", "1 2 guide:\tx s", "line 3: bad key"),
        second_line("BadSource", "1 2 guide:x s%0", "line 3: bad source"),
        second_line("KeyTooLong",
                    "1 2 guide:" + std::string(HeldGuides::kMaxFieldBytes, 'x') + " s",
                    "line 3: field too long"),
        second_line("KeyRepeated", "3 4 guide:a t", "line 3: key repeated"),
        DamagedCase{"TwoDamagedLines", kHeader + kLineA + "x\ny\nend 3\n",
                    "line 3: not four fields (and 1 more line)", kJustA},
        DamagedCase{"CountDiffers", kHeader + kLineA + "end 2\n",
                    "line 3: the count does not match", kJustA},
        DamagedCase{"TextAfterTheEnd", kGood + "1 2 guide:late s\n", "line 6: text after the end",
                    kAll}),
    case_name);

// What the ledger enters is what it can read back: a key or source over the limit as written is
// not entered (and ends what the ledger knew of the key), and the pass's WARNING names it.
TEST(HeldGuidesFileTest, AnEntryOverTheLimitsIsNotKeptAndTheRestReadsBack) {
  const std::size_t limit = HeldGuides::kMaxFieldBytes;
  // A blank takes three bytes as written, so this key has 6 + 2800 * 3 = 8406 bytes in the file
  // but 2806 in memory. The limit applies to the written form.
  const std::string blanks_id = "guide:" + std::string(2800, ' ');  // 8406 bytes as written
  // "guide:" is 6 bytes, so the key is exactly as long as allowed and has to be kept. The x needs
  // no escape and counts as one byte.
  const std::string at_limit = "guide:" + std::string(limit - 6, 'x');
  const std::string over_limit = at_limit + "x";
  const std::string long_source = "http://a/" + std::string(limit, 'y');
  const TempDir tmp;
  const Directory dir = Directory::open(tmp.dir());
  HeldGuides ledger;
  enter(ledger, blanks_id, HeldGuide{kNow - kHour, "http://a/", kNow + kHour});
  ledger.begin_pass(kNow);
  ledger.begin_source("http://a/", kNow);
  for (const std::string& key : {blanks_id, at_limit, over_limit, std::string("guide:ok")}) {
    ledger.written(key, KeyWritten{false, kNow + kHour});
  }
  // An overlong source refuses the entry although its key is short. That makes three refused:
  // blanks_id, over_limit and this one.
  ledger.begin_source(long_source, kNow);
  ledger.written("guide:long-source", KeyWritten{false, kNow + kHour});
  ASSERT_TRUE(ledger.refused_warning().has_value());
  // One warning covers all refused keys: it names the first, cut to 80 bytes, with its full length
  // in memory.
  EXPECT_EQ(*ledger.refused_warning(), "not holding 3 guides: " + blanks_id.substr(0, 80) +
                                           "... (2806 bytes): field too long");
  std::set<std::string> kept;
  for (const auto& [key, guide] : ledger.guides()) kept.insert(key);
  EXPECT_EQ(kept, (std::set<std::string>{at_limit, "guide:ok"}));

  ledger.write_file(dir.ref());
  HeldGuides read;
  const LedgerRead outcome = read.read_file(dir.ref());
  EXPECT_EQ(outcome.state, LedgerRead::State::kRead);
  EXPECT_EQ(outcome.reason, "");
  // What is left in memory equals what comes back from the file, so no entry is lost on reading
  // that was held before.
  EXPECT_EQ(contents(read), contents(ledger));
  ledger.begin_pass(kNow + kHour);
  // The refusals belong to a pass, and a new one starts without them.
  EXPECT_FALSE(ledger.refused_warning().has_value());
}

TEST(HeldGuidesFileTest, WhatIsNoRegularFileOfOursIsIgnored) {
  const TempDir tmp;
  const Directory dir = Directory::open(tmp.dir());
  const std::string path = tmp / "held-guides.txt";
  const std::string elsewhere = tmp / "elsewhere";
  // A good ledger behind the symlink: if the link were followed, entries would turn up and the
  // test would fail.
  write_file(elsewhere, kGood);
  // make puts something at path, and reason is part of the message expected for it; a null reason
  // skips the row.
  const struct {
    const char* what;
    std::function<void()> make;
    const char* reason;
  } cases[] = {
      {"symlink", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0); },
       "Too many levels of symbolic links"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "it is a FIFO"},
      {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, "it is a directory"},
      // Anyone could have written it: not trusted, whatever it says.
      {"another user's file",
       [&] {
         write_file(path, kGood);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         }
       },
       ::geteuid() == 0 ? "it belongs to another user (uid 65534)" : nullptr},
  };
  // Each round ends by removing what make created: unlink takes the link, the FIFO or the file,
  // rmdir the directory. The call that does not fit fails and is ignored, so path is free for the
  // next round.
  for (const auto& c : cases) {
    if (c.reason == nullptr) continue;  // only root can give a file away
    c.make();
    HeldGuides ledger;
    const LedgerRead outcome = ledger.read_file(dir.ref());
    EXPECT_EQ(outcome.state, LedgerRead::State::kIgnored) << c.what;
    EXPECT_TRUE(contains(outcome.reason, c.reason)) << c.what;
    EXPECT_TRUE(ledger.guides().empty()) << c.what;
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
  }
}

TEST(HeldGuidesFileTest, AnOversizedFileIsNotRead) {
  const TempDir tmp;
  const Directory dir = Directory::open(tmp.dir());
  // A valid start, then a hole up to one byte past the bound: refused by its size alone.
  write_file(tmp / "held-guides.txt", kGood);
  // truncate lengthens the file without writing data, so going past the bound costs almost no disk
  // space.
  ASSERT_EQ(::truncate((tmp / "held-guides.txt").c_str(),
                       static_cast<off_t>(HeldGuides::kMaxFileBytes + 1)),
            0);
  HeldGuides ledger;
  const LedgerRead outcome = ledger.read_file(dir.ref());
  EXPECT_EQ(outcome.state, LedgerRead::State::kIgnored);
  // 33554432 is 32 * 1024 * 1024, the bound itself, which the file exceeds by one byte.
  EXPECT_TRUE(contains(outcome.reason, "larger than the 33554432 bytes it may have"));
  EXPECT_TRUE(ledger.guides().empty());
}

// On a full disk the write fails, the file before it stays whole and no temporary file is left.
// Runs in a child process with its own mount namespace (and user namespace, unless root), on a
// small tmpfs mounted over a temporary directory.
TEST(HeldGuidesFileTest, AFullDiskLeavesTheLastFileWhole) {
  const TempDir tmp;
  // The child reports over this pipe in words and by its exit code: 0 for passed, 1 for failed, 2
  // for no such mount possible here, which skips the test.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // _exit ends the child at once, without running destructors or the rest of the test program. A
    // normal return would run ~TempDir in the child too and go on with the remaining tests a
    // second time.
    const auto say = [&](const std::string& text, int code) {
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(code);
    };
    // Read before unshare: in a new user namespace without a mapping these calls no longer return
    // the ids of the outside.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // Mounting needs privileges. Root has them and needs only its own mount namespace; another
    // user gets them inside a new user namespace.
    if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      say(std::string("unshare: ") + std::strerror(errno), 2);
    }
    if (uid != 0) {
      const auto put = [&](const char* file, const std::string& text) {
        const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
        // The text goes out in a single write, since the kernel takes an id map in one write and
        // not in pieces.
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
          say(std::string("cannot write ") + file + ": " + std::strerror(errno), 2);
        }
        ::close(fd);
      };
      // Has to come before gid_map: an unprivileged process may write its group map only after
      // setgroups is denied.
      put("/proc/self/setgroups", "deny");
      // Maps one id, root inside to the caller outside: "0 1000 1" for uid 1000.
      put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // Marks all mounts private first, so that the tmpfs mounted next does not spread to the
    // namespace of the parent. It goes away with the child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", tmp.path().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      say(std::string("mount: ") + std::strerror(errno), 2);
    }
    try {
      // Opened after the mount, so that it refers to the tmpfs and not to the directory beneath
      // it.
      const Directory dir = Directory::open(tmp.dir());
      const HeldGuides before = sample_ledger();
      // Written while there is room; this is the file that has to survive.
      before.write_file(dir.ref());
      // Fill what is left.
      const int filler = ::open((tmp / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const std::string block(4096, 'x');
      // Writes blocks until one fails, which is when the 64 KiB are used up.
      while (::write(filler, block.data(), block.size()) > 0) {
      }
      ::close(filler);
      HeldGuides bigger = sample_ledger();
      // 2000 lines of about 42 bytes come to some 85000 bytes, more than the whole tmpfs, so the
      // write cannot succeed even if the filler left a little room.
      for (int i = 0; i < 2000; ++i) {
        enter(bigger, "guide:" + std::to_string(i), HeldGuide{kNow, "http://a/", kNow + kHour});
      }
      try {
        bigger.write_file(dir.ref());
        say("the write succeeded on a full disk", 1);
      } catch (const OsError& e) {
        // Another error would mean that something else than the full disk stopped the write, so it
        // counts as a failure.
        if (e.code().value() != ENOSPC) say(std::string("not ENOSPC: ") + e.what(), 1);
      }
      // The exact listing shows that the failed write took its temporary file away again.
      if (list_dir(tmp.path()) != std::vector<std::string>{"filler", "held-guides.txt"}) {
        say("a temporary file was left", 1);
      }
      HeldGuides read;
      const LedgerRead outcome = read.read_file(dir.ref());
      if (outcome.state != LedgerRead::State::kRead) say("unreadable: " + outcome.reason, 1);
      // Compared by content with the ledger written before the disk was full, so a file cut short
      // or replaced in part would show.
      if (contents(read) != contents(before)) say("the file changed", 1);
    } catch (const std::exception& e) {
      say(std::string("threw: ") + e.what(), 1);
    }
    say("", 0);
  }
  ::close(report[1]);
  std::string said;
  char buffer[512];
  // Reads until end of file, which comes once the child has exited. This needs the parent's own
  // writing end closed first; otherwise read would wait for ever.
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so the checks that follow would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  // Code 2 comes from the steps that set up the namespace and the mount, where the system may
  // forbid them. That says nothing about the ledger, so the test is skipped with the reason given.
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private tmpfs here: " << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
}

}  // namespace
}  // namespace epg::guide
