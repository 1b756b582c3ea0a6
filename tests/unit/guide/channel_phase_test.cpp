// run_channel_phase with a recording host and store over guide files in a temporary directory.
#include "epg/guide/channel_phase.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "epg/core/file_descriptor.hpp"
#include "epg/guide/held_guides.hpp"
#include "epg/guide/listed_channels.hpp"
#include "support/test_support.hpp"

namespace epg::guide {
namespace {

using test_support::case_name;
using test_support::TempDir;
using test_support::write_file;
using Events = std::vector<std::string>;

// A ledger in a pass, at a time before every guide of these tests ends.
class PassLedger : public HeldGuides {
 public:
  PassLedger() {
    begin_pass(kNow);
    begin_source("http://guides.example/a.xml", kNow);
  }
  // key holds a guide with programmes stored earlier in the pass.
  void stored_earlier(const std::string& key) { written(key, KeyWritten{false, kNow + 3600}); }

  static constexpr std::int64_t kNow = 1619890000;  // 2021-05-01 17:26:40 UTC
};

// The keys among `keys` that an empty guide may not replace for the rest of the pass.
std::unordered_set<std::string> kept_from_empty(const KeyPolicy& policy,
                                                const std::vector<std::string>& keys) {
  std::unordered_set<std::string> kept;
  for (const std::string& key : keys) {
    if (policy.empty_guides({&key}).front() == EmptyGuide::kKeep) kept.insert(key);
  }
  return kept;
}

// Host and store write into one list, so the order between printing, logging and storing shows.
class RecordingHost : public Host {
 public:
  // Keeps a reference, so the list must outlive the host. The fixture declares its list before the
  // host and the stores for that reason.
  explicit RecordingHost(Events& events) : events_(events) {}
  void print_line(std::string_view line) override {
    events_.push_back("print " + std::string(line));
  }
  void log_info(std::string_view message, std::size_t times) override {
    events_.push_back("log " + std::string(message) + " x" + std::to_string(times));
    // The event is recorded before the throw, so a test still sees the log line that triggered the
    // escape.
    if (!escape_on_log.empty() && message == escape_on_log) throw NotAStdException{};
  }
  void log_warning(std::string_view message) override {
    events_.push_back("warning " + std::string(message));
  }
  void check_interrupt() override {
    // Counted before the abort, so a check that throws is included in the count.
    ++interrupt_checks;
    if (abort_on_check) throw HostAbort{};
  }

  // Thrown by log_info for escape_on_log: something no failure guard of the phase catches.
  struct NotAStdException {};

  int interrupt_checks = 0;
  bool abort_on_check = false;
  // Must equal the whole message, without the count that the event adds. While it is empty,
  // logging never throws.
  std::string escape_on_log;

 private:
  Events& events_;
};

class RecordingStore : public Store {
 public:
  explicit RecordingStore(Events& events) : events_(events) {}
  void set(std::string_view key, std::string_view value,
           std::optional<long long> ex_seconds) override {
    const std::string k(key);
    if (abort_keys.count(k) != 0) throw HostAbort{};
    if (const auto failure = fail_keys.find(k); failure != fail_keys.end()) {
      throw StoreError(failure->second);
    }
    events_.push_back("set " + k + " ex=" + (ex_seconds ? std::to_string(*ex_seconds) : "none"));
    values[k] = std::string(value);
    if (value == "[]") ++empty_writes[k];
  }
  // As the Redis client does when together is set: every key is tried, a failure stops none.
  KeysStored set_each(const std::vector<std::string>& keys, std::string_view value,
                      std::optional<long long> ex_seconds) override {
    if (!together) return Store::set_each(keys, value, ex_seconds);
    std::string sent = "together";
    for (const std::string& key : keys) sent += " " + key;
    events_.push_back(sent);
    KeysStored result;
    for (const std::string& key : keys) {
      try {
        set(key, value, ex_seconds);
        result.stored.push_back(true);
      } catch (const StoreError&) {
        result.stored.push_back(false);
        if (!result.failure) result.failure = std::current_exception();
      }
    }
    return result;
  }

  bool together = false;

  std::map<std::string, std::string> fail_keys;  // key -> StoreError text
  std::set<std::string> abort_keys;
  std::map<std::string, std::string> values;
  std::map<std::string, int> empty_writes;  // how many times each key was set to []

 private:
  Events& events_;
};

// A store whose replies never come on their own: an outcome is handed out only when the phase
// waits for it, so the events show when the phase sends and when it waits.
class PipelinedStore : public Store {
 public:
  explicit PipelinedStore(Events& events) : events_(events) {}
  void set(std::string_view, std::string_view, std::optional<long long>) override {
    ADD_FAILURE() << "set() while pipelining";
  }
  void send_each(const std::vector<std::string>& keys, std::string_view value,
                 std::optional<long long> /*ex_seconds*/) override {
    std::string sent = "send";
    KeysStored outcome;
    for (const std::string& key : keys) {
      sent += " " + key;
      const bool refused = refused_keys.count(key) != 0;
      outcome.stored.push_back(!refused);
      if (refused && !outcome.failure) {
        outcome.failure = std::make_exception_ptr(StoreError("NOPERM " + key));
      }
    }
    events_.push_back(sent);
    in_flight_.push_back(std::move(outcome));
    most_in_flight = std::max(most_in_flight, in_flight_.size());
    depths.push_back(in_flight_.size());
    (void)value;
  }
  std::optional<KeysStored> next_stored(bool wait) override {
    if (in_flight_.empty() || !wait) return std::nullopt;
    if (abort_on_wait) throw HostAbort{};
    events_.push_back("reply");
    KeysStored outcome = std::move(in_flight_.front());
    in_flight_.pop_front();
    return outcome;
  }
  void discard_unread() noexcept override {
    discarded += in_flight_.size();
    in_flight_.clear();
  }

  std::set<std::string> refused_keys;
  bool abort_on_wait = false;
  std::size_t most_in_flight = 0;
  std::vector<std::size_t> depths;  // at each send, the writes in flight with it
  std::size_t discarded = 0;

 private:
  Events& events_;
  std::deque<KeysStored> in_flight_;
};

LookedUp ok(const std::string& value) { return LookedUp{value, nullptr}; }
// The lookup's error is carried along instead of being thrown here, so the phase meets it when it
// needs that field. This lets a test place the failure before or after other steps.
LookedUp missing(const std::string& error) {
  return LookedUp{std::nullopt, std::make_exception_ptr(Error(error))};
}

// The id is passed twice, once as the looked-up field that forms a key and once as the label
// printed in "fail getting EPG for". Tests that need these to differ build the record by hand.
ChannelRecord channel(const std::string& tvgid, const std::string& uid, const std::string& id) {
  return ChannelRecord{ok(tvgid), ok(uid), ok(id), id};
}

std::string programme(const std::string& channel, const std::string& title) {
  return "<programme channel=\"" + channel + "\" start=\"20210501200000\"><title>" + title +
         "</title></programme>\n";
}

std::string guide(const std::string& programmes) {
  return "<?xml version=\"1.0\"?>\n<tv>\n" + programmes + "</tv>\n";
}

// The stored JSON of a guide whose programmes have only these titles.
std::string guide_json(const std::vector<std::string>& titles) {
  // The start time matches the fixed one in programme(): 20210501200000 becomes 2021-05-01
  // 20:00:00. Titles are inserted unescaped, so they must not hold quotes or backslashes. No
  // titles at all give "[]".
  std::string json = "[";
  for (const std::string& title : titles) {
    // A length above 1 means an object already follows the opening bracket, so a separator is due.
    if (json.size() > 1) json += ", ";
    json += R"({"title": ")" + title +
            R"(", "subtitle": "", "start": "2021-05-01 20:00:00", "stop": "", "desc": "", )"
            R"("category": "", "rating": ""})";
  }
  return json + "]";
}

class ChannelPhaseTest : public ::testing::Test {
 protected:
  // The directory is opened from the temporary directory, so that member has to be declared first.
  // The options only refer to the opened directory, which must stay alive while the phase runs.
  ChannelPhaseTest() : dir_(Directory::open(tmp_.dir())) { options_.work_dir = dir_.ref(); }

  void write(const std::string& name, const std::string& content) {
    write_file(tmp_ / name, content);
  }
  void run(const std::vector<ChannelRecord>& channels) {
    run_channel_phase(channels, store_, host_, options_);
  }

  TempDir tmp_;
  Directory dir_;
  Events events_;
  RecordingHost host_{events_};
  RecordingStore store_{events_};
  ChannelPhaseOptions options_;
};

// Five channels cover the main paths: a match, a failed lookup, an empty tvgid, a dotted tvgid and
// one without programmes. The empty one leaves no event at all. The one without programmes logs no
// "found" line but still stores "[]" under both keys. The expiry of 123 shows that the option
// reaches the store, as other tests expect 4000.
TEST_F(ChannelPhaseTest, HandlesEachChannelInListOrder) {
  write("guide.xml", guide(programme("a", "A1") + programme("b", "B1") + programme("a", "A2")));
  write("xy.xml", guide(programme("x.y", "XY")));
  options_.expiry_seconds = 123;
  run({channel("a", "u1", "i1"),
       ChannelRecord{missing("KeyError: 'tvgid'"), ok("u2"), ok("i2"), "i2"},
       channel("", "u3", "i3"), channel("x.y", "u4", "i4"), channel("none", "u5", "i5")});
  EXPECT_EQ(events_,
            (Events{"log programme found: a x2", "set guide:u1 ex=123", "set guide:i1 ex=123",
                    "print KeyError: 'tvgid'", "print fail getting EPG for: i2",
                    "log programme found: x.y x1", "set guide:u4 ex=123", "set guide:i4 ex=123",
                    "set guide:u5 ex=123", "set guide:i5 ex=123"}));
  EXPECT_EQ(store_.values.at("guide:u1"), guide_json({"A1", "A2"}));
  EXPECT_EQ(store_.values.at("guide:i1"), guide_json({"A1", "A2"}));
  EXPECT_EQ(store_.values.at("guide:i4"), guide_json({"XY"}));
  EXPECT_EQ(store_.values.at("guide:u5"), "[]");
}

// Each stored channel's faults are counted, twice for a tvgid two records list; with
// mend_programmes its guide is mended once and every record stores the mended one.
TEST_F(ChannelPhaseTest, CountsEachStoredChannelsFaultsAndMendsWhenAsked) {
  write("guide.xml", guide(programme("a", "A") + programme("a", "A") + programme("b", "B")));
  for (const bool mend : {false, true}) {
    SCOPED_TRACE(mend ? "mending" : "counting");
    ChannelPhaseCounts counts;
    options_.counts = &counts;
    options_.mend_programmes = mend;
    run({channel("b", "u2", "i2"), channel("a", "u1", "i1"), channel("a", "u3", "i3")});
    const std::string a = mend ? guide_json({"A"}) : guide_json({"A", "A"});
    EXPECT_EQ(store_.values.at("guide:u1"), a);
    EXPECT_EQ(store_.values.at("guide:i3"), a);
    EXPECT_EQ(store_.values.at("guide:u2"), guide_json({"B"}));
    EXPECT_EQ(counts.programme_faults[ProgrammeFault::kDuplicate], 2U);
    EXPECT_EQ(counts.programme_faults.total(), 2U);
    EXPECT_EQ(counts.programme_fixes[ProgrammeFault::kDuplicate], mend ? 2U : 0U);
    EXPECT_EQ(counts.programme_fixes.total(), mend ? 2U : 0U);
    EXPECT_EQ(counts.programmes, mend ? 3U : 5U);
    ASSERT_TRUE(counts.fault_example);
    EXPECT_EQ(counts.fault_example->tvgid, "a");
    EXPECT_EQ(counts.fault_example->start, "2021-05-01 20:00:00");
  }
}

TEST_F(ChannelPhaseTest, DottedTvgidReadsItsOwnFileElseGuideXml) {
  // "a.b" and "ab" share the file ab.xml but remain different channels.
  write("ab.xml", guide(programme("a.b", "own") + programme("ab", "plain")));
  // This "a.b" entry must not be used or merged in, because ab.xml exists. No cd.xml exists, so
  // "c.d" falls back to this file.
  write("guide.xml", guide(programme("a.b", "shared") + programme("c.d", "cd")));
  run({channel("a.b", "u1", "i1"), channel("ab", "u2", "i2"), channel("c.d", "u3", "i3")});
  EXPECT_EQ(store_.values.at("guide:u1"), guide_json({"own"}));
  EXPECT_EQ(store_.values.at("guide:u2"), guide_json({"plain"}));
  EXPECT_EQ(store_.values.at("guide:u3"), guide_json({"cd"}));
}

TEST_F(ChannelPhaseTest, SkippedChannelReadsNothing) {
  run({channel("", "u1", "i1")});  // guide.xml does not even exist
  // An attempt to open the missing file would have printed an error and a failure line, so an
  // empty list proves that the channel was passed over before any reading.
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(host_.interrupt_checks, 0);
}

TEST_F(ChannelPhaseTest, ParsesEachDistinctFileOnce) {
  // read_programmes checks for an interrupt before every chunk: the count tells the parses.
  write("guide.xml", guide(programme("a", "A") + programme("b", "B")));
  write("own.xml", guide(programme("own", "O")));
  run({channel("a", "u1", "i1")});
  // The cost of one parse is measured and not assumed, so the test doesn't depend on how many
  // chunks the reader takes.
  const int one_parse = host_.interrupt_checks;
  // With a cost of zero the comparisons below would hold however often the files were read.
  ASSERT_GT(one_parse, 0);

  host_.interrupt_checks = 0;
  // All four channels resolve to guide.xml, including "zzz", which has neither a file of its own
  // nor a programme there. The count must stay that of one parse.
  run({channel("a", "u1", "i1"), channel("b", "u2", "i2"), channel("a", "u3", "i3"),
       channel("zzz", "u4", "i4")});
  EXPECT_EQ(host_.interrupt_checks, one_parse);

  host_.interrupt_checks = 0;
  // A channel with its own file sits between two that use guide.xml. Parsing again on each change
  // of file would cost three parses instead of two. Both files are tiny, so they cost the same.
  run({channel("a", "u1", "i1"), channel("own", "u2", "i2"), channel("b", "u3", "i3")});
  EXPECT_EQ(host_.interrupt_checks, 2 * one_parse);
}

// --- A guide, the channels and the store's failures -> what is printed, logged and stored. ---

struct EventCase {
  const char* name;
  std::map<std::string, std::string> files;  // name in the work directory -> content
  std::vector<ChannelRecord> channels;
  std::map<std::string, std::string> store_failures;  // key -> StoreError text
  Events events;  // "{path}" stands for the work directory, with its trailing '/'
  std::map<std::string, std::string> stored = {};  // some keys and the JSON they must hold
};

// GoogleTest finds this function by its name and uses it to show a parameter. Without it a failure
// would print the case in a far less readable form.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

// Takes the fixture by inheritance and adds the parameter interface, because TestWithParam would
// bring in a second Test base.
class ChannelPhaseEventTest : public ChannelPhaseTest,
                              public ::testing::WithParamInterface<EventCase> {};

TEST_P(ChannelPhaseEventTest, PrintsLogsAndStoresInListOrder) {
  // Writing the files, setting the failures and running must keep this order, since the phase
  // reads both as it goes.
  for (const auto& [name, content] : GetParam().files) write(name, content);
  store_.fail_keys = GetParam().store_failures;
  run(GetParam().channels);
  Events expected;
  for (const std::string& event : GetParam().events) {
    // The temporary directory's path is known only at run time, so the table holds a placeholder
    // that is filled in here.
    expected.push_back(test_support::with_path(event, tmp_.dir()));
  }
  EXPECT_EQ(events_, expected);
  // at() throws for a key that was never stored, so a missing key fails the test instead of
  // comparing as empty text.
  for (const auto& [key, json] : GetParam().stored) EXPECT_EQ(store_.values.at(key), json);
}

// Five digits end in the middle of the month, which is no accepted length. The programme still
// matches channel "a", so it counts as found before its time is rejected.
const std::string kBadTime =
    "<programme channel=\"a\" start=\"20210\"><title>bad</title></programme>\n";
// Optional parts left out or written another way: neither costs the channel.
const std::string kUntitledRatedByText =
    "<programme channel=\"a\" start=\"20210501200000\"><desc>D</desc>"
    "<rating system=\"USA Parental Rating\"> TVG </rating></programme>\n";
// A missing title becomes null, while other missing parts become empty strings. The rating comes
// from the element's own text with the blanks around it removed.
const std::string kUntitledJson =
    R"({"title": null, "subtitle": "", "start": "2021-05-01 20:00:00", "stop": "", "desc": "D", )"
    R"("category": "", "rating": "TVG"})";

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelPhaseEventTest,
    ::testing::Values(
        EventCase{"SameTvgidTwiceSharesTheResult",
                  {{"guide.xml", guide(programme("a", "A"))}},
                  {channel("a", "u1", "i1"), channel("a", "u2", "i2")},
                  {},
                  {"log programme found: a x1", "set guide:u1 ex=4000", "set guide:i1 ex=4000",
                   "log programme found: a x1", "set guide:u2 ex=4000", "set guide:i2 ex=4000"},
                  {{"guide:i2", guide_json({"A"})}}},
        // The core's text of the OsError; the Python host prints str() of the OSError instead.
        EventCase{"MissingFileFailsItsChannelsWithoutFoundRecords",
                  {},
                  {channel("a", "u1", "i1"), channel("b", "u2", "i2")},
                  {},
                  {"print cannot open {path}guide.xml: No such file or directory",
                   "print fail getting EPG for: i1",
                   "print cannot open {path}guide.xml: No such file or directory",
                   "print fail getting EPG for: i2"}},
        EventCase{"MalformedFileFailsEvenChannelsMatchedBeforeTheError",
                  {{"guide.xml", "<tv>\n" + programme("a", "A") + "<oops></tv>"}},
                  {channel("a", "u1", "i1")},
                  {},
                  {"print mismatched tag: line 3, column 8 in {path}guide.xml",
                   "print fail getting EPG for: i1"}},
        EventCase{"ProgrammeWithoutTitleOrRatingValueKeepsItsChannel",
                  {{"guide.xml",
                    guide(programme("a", "A1") + kUntitledRatedByText + programme("a", "A2"))}},
                  {channel("a", "u1", "i1")},
                  {},
                  {"log programme found: a x3", "set guide:u1 ex=4000", "set guide:i1 ex=4000"},
                  {{"guide:i1", guide_json({"A1"}).substr(0, guide_json({"A1"}).size() - 1) + ", " +
                                    kUntitledJson + ", " + guide_json({"A2"}).substr(1)}}},
        EventCase{"ProgrammeErrorIsPrintedAfterTheFoundRecords",
                  {{"guide.xml", guide(programme("a", "A") + kBadTime + programme("b", "B"))}},
                  {channel("a", "u1", "i1"), channel("b", "u2", "i2")},
                  {},
                  {"log programme found: a x2",
                   "print invalid XMLTV time '20210': expected 4, 6, 8, 10, 12 or 14 digits of "
                   "YYYYMMDDhhmmss",
                   "print fail getting EPG for: i1", "log programme found: b x1",
                   "set guide:u2 ex=4000", "set guide:i2 ex=4000"}},
        EventCase{
            "MissingUidStoresNothingAndMissingIdFailsAfterTheFirstKey",
            {{"guide.xml", guide(programme("a", "A"))}},
            {ChannelRecord{ok("a"), missing("KeyError: 'uid'"), ok("i1"), "i1"},
             ChannelRecord{ok("a"), ok("u2"), missing("KeyError: 'id'"), "u2"},
             ChannelRecord{ok("a"), missing("no uid"), missing("no id"), "None"}},
            {},
            {"log programme found: a x1", "print KeyError: 'uid'", "print fail getting EPG for: i1",
             "log programme found: a x1", "set guide:u2 ex=4000", "print KeyError: 'id'",
             "print fail getting EPG for: u2", "log programme found: a x1", "print no uid",
             "print fail getting EPG for: None"}},
        // The refusal is what went wrong first: the missing id is only why no second key was
        // sent.
        EventCase{"MissingIdAfterARefusedUidPrintsTheRefusal",
                  {{"guide.xml", guide(programme("a", "A"))}},
                  {ChannelRecord{ok("a"), ok("u1"), missing("KeyError: 'id'"), "u1"}},
                  {{"guide:u1", "Redis refused SET: NOPERM"}},
                  {"log programme found: a x1", "print Redis refused SET: NOPERM",
                   "print fail getting EPG for: u1"}},
        EventCase{"StoreFailureCostsOnlyThatChannel",
                  {{"guide.xml", guide(programme("a", "A"))}},
                  {channel("a", "u1", "i1"), channel("a", "u2", "i2")},
                  {{"guide:i1", "Redis refused SET: OOM"}},
                  {"log programme found: a x1", "set guide:u1 ex=4000",
                   "print Redis refused SET: OOM", "print fail getting EPG for: i1",
                   "log programme found: a x1", "set guide:u2 ex=4000", "set guide:i2 ex=4000"}}),
    case_name);

struct RefusedFileCase {
  const char* name;
  // True where planting the file needs a change of owner. Such a case is skipped, not failed, for
  // an ordinary user.
  bool needs_root;
  // Puts something that is not a plain guide file of ours at dir + "ch.xml".
  std::function<void(const std::string& dir)> plant;
  const char* what;  // the end of the channel's error line, after the file's path
};

class ChannelPhaseRefusedFileTest : public ChannelPhaseTest,
                                    public ::testing::WithParamInterface<RefusedFileCase> {};

TEST_P(ChannelPhaseRefusedFileTest, FailsTheChannelSayingWhatTheFileIs) {
  if (GetParam().needs_root && ::geteuid() != 0) GTEST_SKIP() << "chown needs root";
  // A valid programme for the same channel waits in the shared file, so a silent fallback would
  // show up as a "found" line and stored keys.
  write("guide.xml", guide(programme("ch", "from guide.xml")));
  GetParam().plant(tmp_.dir());
  run({channel("ch", "u1", "i1")});
  // Neither the planted file nor guide.xml: the channel's own file decides, and is refused.
  EXPECT_EQ(events_, (Events{"print " + tmp_.dir() + "ch.xml" + GetParam().what,
                             "print fail getting EPG for: i1"}));
}

// Each case plants a different kind of entry under the name ch.xml. The expected text names that
// kind, so a refusal for some other reason doesn't pass.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ChannelPhaseRefusedFileTest,
    ::testing::Values(
        RefusedFileCase{"Symlink", false,
                        [](const std::string& dir) {
                          std::filesystem::create_directory(dir + "elsewhere");
                          // The link's target is a well-formed guide for this very channel, so
                          // only the link itself can be the reason for the refusal.
                          write_file(dir + "elsewhere/ch.xml", guide(programme("ch", "linked")));
                          std::filesystem::create_symlink(dir + "elsewhere/ch.xml", dir + "ch.xml");
                        },
                        " is a symlink; refusing to read it"},
        // Without O_NONBLOCK the open would wait for a writer for ever.
        RefusedFileCase{
            "Fifo", false,
            [](const std::string& dir) { ASSERT_EQ(::mkfifo((dir + "ch.xml").c_str(), 0600), 0); },
            " is a FIFO, not a regular file; refusing to read it"},
        RefusedFileCase{
            "Directory", false,
            [](const std::string& dir) { std::filesystem::create_directory(dir + "ch.xml"); },
            " is a directory, not a regular file; refusing to read it"},
        RefusedFileCase{"OtherUsersFile", true,
                        [](const std::string& dir) {
                          write_file(dir + "ch.xml", guide(programme("ch", "planted")));
                          // The content is valid and written first, then the owner changes. The
                          // uid given here is the one the expected message repeats.
                          ASSERT_EQ(::chown((dir + "ch.xml").c_str(), 65534, 65534), 0);
                        },
                        " belongs to another user (uid 65534); refusing to read it"}),
    case_name);

TEST_F(ChannelPhaseTest, HostAbortFromTheStorePassesThrough) {
  write("guide.xml", guide(programme("a", "A")));
  // The abort hits the first key of the first channel, after its "found" line. Unlike a StoreError
  // it prints no failure line, and the second channel is never started.
  store_.abort_keys.insert("guide:u1");
  EXPECT_THROW(run({channel("a", "u1", "i1"), channel("a", "u2", "i2")}), HostAbort);
  EXPECT_EQ(events_, (Events{"log programme found: a x1"}));
}

TEST_F(ChannelPhaseTest, InterruptDuringTheParseStopsThePhase) {
  write("guide.xml", guide(programme("a", "A")));
  host_.abort_on_check = true;
  EXPECT_THROW(run({channel("a", "u1", "i1")}), HostAbort);
  // No failure line for i1: an interrupt must not be taken for a file that could not be read.
  EXPECT_TRUE(events_.empty());
}

TEST_F(ChannelPhaseTest, EmptyGuideLeavesKeysStoredEarlierInThePass) {
  write("guide.xml", guide(programme("full", "F")));
  PassLedger ledger;
  ledger.stored_earlier("guide:u1");
  options_.key_policy = &ledger;
  run({channel("empty", "u1", "i1"),   // guide:u1 kept, guide:i1 written as "[]"
       channel("full", "u2", "i2"),    // non-empty: written and remembered
       channel("empty", "u2", "i3"),   // guide:u2 kept as well
       channel("full", "u1", "i4")});  // a non-empty guide always replaces
  EXPECT_EQ(events_,
            (Events{"set guide:i1 ex=4000", "log programme found: full x1", "set guide:u2 ex=4000",
                    "set guide:i2 ex=4000", "set guide:i3 ex=4000", "log programme found: full x1",
                    "set guide:u1 ex=4000", "set guide:i4 ex=4000"}));
  EXPECT_EQ(store_.values.at("guide:i1"), "[]");
  EXPECT_EQ(kept_from_empty(
                ledger, {"guide:u1", "guide:u2", "guide:i1", "guide:i2", "guide:i3", "guide:i4"}),
            (std::unordered_set<std::string>{"guide:u1", "guide:u2", "guide:i2", "guide:i4"}));
}

// A store that sends both keys at once may store the second after refusing the first: the pass
// remembers exactly the keys that hold the guide, and the channel still fails.
TEST_F(ChannelPhaseTest, KeysSentTogetherAreRememberedAsTheStoreStoredThem) {
  write("guide.xml", guide(programme("a", "A")));
  store_.together = true;
  store_.fail_keys = {{"guide:u1", "OOM"}};
  PassLedger ledger;
  ledger.stored_earlier("guide:u2");
  options_.key_policy = &ledger;
  run({channel("a", "u1", "i1"), ChannelRecord{ok("a"), ok("u3"), missing("KeyError: 'id'"), "u3"},
       channel("empty", "u2", "i2")});  // guide:u2 is kept: only guide:i2 goes
  // The empty channel shares no key with the others: its [] goes first.
  EXPECT_EQ(
      events_,
      (Events{"together guide:i2", "set guide:i2 ex=4000", "log programme found: a x1",
              "together guide:u1 guide:i1", "set guide:i1 ex=4000", "print OOM",
              "print fail getting EPG for: i1", "log programme found: a x1", "together guide:u3",
              "set guide:u3 ex=4000", "print KeyError: 'id'", "print fail getting EPG for: u3"}));
  EXPECT_EQ(kept_from_empty(ledger, {"guide:u1", "guide:u2", "guide:u3", "guide:i1", "guide:i2"}),
            (std::unordered_set<std::string>{"guide:u2", "guide:i1", "guide:u3"}));
}

// --- Writes whose replies are read while the next channels are worked on. ---

class ChannelPhaseWindowTest : public ChannelPhaseTest {
 protected:
  ChannelPhaseWindowTest() {
    write("guide.xml", guide(programme("a", "A") + kBadTime + programme("b", "B")));
    // Small enough for the third write to have to wait for a reply, which brings the window's
    // limit into the events.
    options_.store_window_channels = 2;
  }
  // Hides the base fixture's run() so that the tests here use the pipelined store. It isn't
  // virtual, so a call made through the base class would still use the recording store.
  void run(const std::vector<ChannelRecord>& channels) {
    run_channel_phase(channels, pipelined_, host_, options_);
  }
  PipelinedStore pipelined_{events_};
};

// Failures of every kind come out in channel order, each once its channel's outcome is known,
// and every one before the phase returns; no more than the window's channels are in flight.
TEST_F(ChannelPhaseWindowTest, FailuresArePrintedInChannelOrderOnceKnown) {
  pipelined_.refused_keys = {"guide:u2"};
  ChannelPhaseCounts counts;
  options_.counts = &counts;
  // Channel i3 sends nothing because its time is invalid, but its failure must wait behind i2,
  // whose reply is still out. Before u4 is sent the window holds u1 and u2, so the reply of u1 is
  // read first. The reply of u2 is read before u5 is sent, and only after that can i2 and then i3
  // be printed.
  run({channel("b", "u1", "i1"), channel("b", "u2", "i2"), channel("a", "u3", "i3"),
       channel("b", "u4", "i4"), ChannelRecord{ok("b"), ok("u5"), missing("KeyError: 'id'"), "u5"},
       channel("b", "u6", "i6")});
  const std::string bad_time =
      "print invalid XMLTV time '20210': expected 4, 6, 8, 10, 12 or 14 digits of "
      "YYYYMMDDhhmmss";
  EXPECT_EQ(events_, (Events{"log programme found: b x1",
                             "send guide:u1 guide:i1",
                             "log programme found: b x1",
                             "send guide:u2 guide:i2",
                             "log programme found: a x2",
                             "log programme found: b x1",
                             "reply",
                             "send guide:u4 guide:i4",
                             "log programme found: b x1",
                             "reply",
                             "print NOPERM guide:u2",
                             "print fail getting EPG for: i2",
                             "send guide:u5",
                             bad_time,
                             "print fail getting EPG for: i3",
                             "log programme found: b x1",
                             "reply",
                             "send guide:u6 guide:i6",
                             "reply",
                             "print KeyError: 'id'",
                             "print fail getting EPG for: u5",
                             "reply"}));
  EXPECT_EQ(pipelined_.most_in_flight, 2u);
  EXPECT_EQ(counts.failed_labels, (std::vector<std::string>{"i2", "i3", "u5"}));
  // Channels 1, 4 and 6. The fifth wrote its uid key but lacks an id, so it counts as failed and
  // not as stored.
  EXPECT_EQ(counts.stored, 3u);
}

// The pass learns a key from its reply only; an empty guide waits for the reply of an earlier
// non-empty write of the same key before it decides whether to write it. An empty channel that
// shares no key with the others (u9) is sent ahead of them.
TEST_F(ChannelPhaseWindowTest, TheLedgerFollowsTheReplies) {
  options_.store_window_channels = 8;
  pipelined_.refused_keys = {"guide:u2"};
  PassLedger ledger;
  options_.key_policy = &ledger;
  run({channel("b", "u1", "i1"), channel("b", "u2", "i2"), channel("empty", "u9", "i9"),
       channel("empty", "u1", "i3"), channel("empty", "u2", "i4")});
  EXPECT_EQ(events_,
            (Events{"send guide:u9 guide:i9", "reply", "log programme found: b x1",
                    "send guide:u1 guide:i1", "log programme found: b x1", "send guide:u2 guide:i2",
                    "reply", "send guide:i3", "reply", "print NOPERM guide:u2",
                    "print fail getting EPG for: i2", "send guide:u2 guide:i4", "reply", "reply",
                    "print NOPERM guide:u2", "print fail getting EPG for: i4"}));
  EXPECT_EQ(kept_from_empty(ledger, {"guide:u1", "guide:u2", "guide:u9", "guide:i1", "guide:i2",
                                     "guide:i3", "guide:i4", "guide:i9"}),
            (std::unordered_set<std::string>{"guide:u1", "guide:i1", "guide:i2"}));
}

// Ctrl-C while the phase waits for replies: it stops at once, the writes in flight are given up
// (so that their replies cannot answer a later command) and nothing more is printed.
TEST_F(ChannelPhaseWindowTest, HostAbortWhileWaitingGivesUpTheWritesInFlight) {
  pipelined_.abort_on_wait = true;
  pipelined_.refused_keys = {"guide:u1"};
  // The third channel finds the window of two full and has to wait, which is where the abort
  // strikes. Its "found" line is therefore the last event.
  EXPECT_THROW(run({channel("b", "u1", "i1"), channel("b", "u2", "i2"), channel("b", "u3", "i3")}),
               HostAbort);
  EXPECT_EQ(events_, (Events{"log programme found: b x1", "send guide:u1 guide:i1",
                             "log programme found: b x1", "send guide:u2 guide:i2",
                             "log programme found: b x1"}));
  // Both writes were still unread. The refusal of guide:u1 is among them and so never gets
  // printed.
  EXPECT_EQ(pipelined_.discarded, 2u);
}

// Anything else that ends the phase early still lets the channels before it print their outcome.
TEST_F(ChannelPhaseWindowTest, AnEscapingExceptionWaitsForTheWindowFirst) {
  pipelined_.refused_keys = {"guide:u1"};
  // The third channel throws while logging, after two writes have gone out and before it sends its
  // own.
  host_.escape_on_log = "programme found: a";
  EXPECT_THROW(run({channel("b", "u1", "i1"), channel("b", "u2", "i2"), channel("a", "u3", "i3")}),
               RecordingHost::NotAStdException);
  EXPECT_EQ(events_, (Events{"log programme found: b x1", "send guide:u1 guide:i1",
                             "log programme found: b x1", "send guide:u2 guide:i2",
                             "log programme found: a x2", "reply", "print NOPERM guide:u1",
                             "print fail getting EPG for: i1", "reply"}));
  // Nothing was dropped: both replies were read, one printing its failure, before the exception
  // went on to the caller.
  EXPECT_EQ(pipelined_.discarded, 0u);
}

// --- What the phase tells of each channel, the ids it saw and the key policy it asks. ---

// 2021-05-01 20:00:00 and 22:00:00 UTC, in seconds since the epoch.
constexpr std::int64_t kEightPm = 1619899200;
constexpr std::int64_t kTenPm = kEightPm + 2 * 3600;

using Result = ChannelOutcome::Result;

// The parts of an outcome a test names, comparable at once.
struct Described {
  Result result;
  std::optional<std::string> tvgid;
  std::vector<std::string> keys;
  std::vector<std::string> written;
  std::size_t programmes;
  std::optional<std::int64_t> guide_end;
  bool operator==(const Described&) const = default;
};

void PrintTo(const Described& d, std::ostream* os) {
  *os << "{result " << static_cast<int>(d.result) << ", tvgid " << d.tvgid.value_or("(none)")
      << ", keys";
  for (const std::string& key : d.keys) *os << " " << key;
  *os << ", written";
  for (const std::string& key : d.written) *os << " " << key;
  *os << ", programmes " << d.programmes << ", ends "
      << (d.guide_end ? std::to_string(*d.guide_end) : "(none)") << "}";
}

std::vector<Described> described(const std::vector<ChannelOutcome>& outcomes) {
  std::vector<Described> result;
  for (const ChannelOutcome& o : outcomes) {
    result.push_back({o.result, o.tvgid, o.keys, o.written, o.programmes, o.guide_end});
  }
  return result;
}

TEST_F(ChannelPhaseTest, TellsEachChannelsOutcomeInListOrder) {
  write("guide.xml",
        guide(programme("a", "A1") +
              "<programme channel=\"a\" start=\"20210501200000\" stop=\"20210501220000\">"
              "<title>A2</title></programme>\n" +
              "<programme channel=\"bad\" start=\"2021x\"><title>B</title></programme>\n"));
  PassLedger ledger;
  ledger.stored_earlier("guide:u3");
  options_.key_policy = &ledger;
  store_.fail_keys = {{"guide:i8", "OOM"}};
  std::vector<ChannelOutcome> outcomes{ChannelOutcome{}};  // replaced, not added to
  options_.outcomes = &outcomes;
  run({channel("a", "u1", "i1"), channel("empty", "u2", "i2"), channel("empty", "u3", "i3"),
       channel("bad", "u4", "i4"), channel("", "u5", "i5"),
       ChannelRecord{missing("KeyError: 'tvgid'"), ok("u6"), ok("i6"), "i6"},
       ChannelRecord{ok("a"), ok("u7"), missing("KeyError: 'id'"), "u7"},
       channel("a", "u8", "i8")});
  const std::vector<std::string> none;
  EXPECT_EQ(
      described(outcomes),
      (std::vector<Described>{
          {Result::kStored, "a", {"guide:u1", "guide:i1"}, {"guide:u1", "guide:i1"}, 2, kTenPm},
          {Result::kEmpty,
           "empty",
           {"guide:u2", "guide:i2"},
           {"guide:u2", "guide:i2"},
           0,
           std::nullopt},
          {Result::kKept, "empty", {"guide:u3", "guide:i3"}, {"guide:i3"}, 0, std::nullopt},
          {Result::kFailed, "bad", {"guide:u4", "guide:i4"}, none, 0, std::nullopt},
          {Result::kNoGuide, "", {"guide:u5", "guide:i5"}, none, 0, std::nullopt},
          {Result::kFailed, std::nullopt, {"guide:u6", "guide:i6"}, none, 0, std::nullopt},
          {Result::kFailed, "a", {"guide:u7"}, {"guide:u7"}, 0, std::nullopt},
          {Result::kFailed, "a", {"guide:u8", "guide:i8"}, {"guide:u8"}, 0, std::nullopt},
      }));
}

TEST_F(ChannelPhaseTest, CollectsTheChannelIdsOfEveryFileItReads) {
  write("a.xml", guide(programme("a", "A") + programme("x", "X")));
  write("guide.xml", guide(programme("b", "B") + programme("y", "Y")));
  // c fails on its time, but the ids of its file still count; nobody reads unread.xml.
  write("c.xml", guide("<programme channel=\"c\" start=\"2021x\"><title>C</title></programme>\n" +
                       programme("z", "Z")));
  write("unread.xml", guide(programme("w", "W")));
  std::unordered_set<std::string> ids;
  options_.channel_ids = &ids;
  std::vector<ChannelOutcome> outcomes;
  options_.outcomes = &outcomes;
  run({channel("a", "u1", "i1"), channel("b", "u2", "i2"), channel("c", "u3", "i3")});
  EXPECT_EQ(ids, (std::unordered_set<std::string>{"a", "x", "b", "y", "c", "z"}));
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[2].result, Result::kFailed);
}

// Records what the phase asks and tells, in the events; keeps [] from the keys in `keep`.
class RecordingPolicy : public KeyPolicy {
 public:
  explicit RecordingPolicy(Events& events) : events_(events) {}
  bool may_write_empty(const std::string& key) const override {
    events_.push_back("ask " + key);
    return keep.count(key) == 0;
  }
  void written(const std::string& key, const KeyWritten& what) override {
    events_.push_back("written " + key +
                      (what.empty_guide
                           ? std::string(" []")
                           : " ends " + (what.guide_end ? std::to_string(*what.guide_end)
                                                        : std::string("none"))));
  }
  std::set<std::string> keep;

 private:
  Events& events_;
};

// The policy is asked only before [] goes out, after the reply of an earlier guide of that key,
// and told of exactly the keys the store confirmed.
TEST_F(ChannelPhaseWindowTest, KeyPolicyIsAskedForEmptyGuidesAndToldWhatWasStored) {
  options_.store_window_channels = 8;
  pipelined_.refused_keys = {"guide:u3"};
  RecordingPolicy policy(events_);
  policy.keep = {"guide:i2"};
  options_.key_policy = &policy;
  std::vector<ChannelOutcome> outcomes;
  options_.outcomes = &outcomes;
  run({channel("b", "u1", "i1"), channel("empty", "u1", "i2"), channel("b", "u3", "i3")});
  const std::string ends = " ends " + std::to_string(kEightPm);
  EXPECT_EQ(events_, (Events{"log programme found: b x1", "send guide:u1 guide:i1", "reply",
                             "written guide:u1" + ends, "written guide:i1" + ends, "ask guide:u1",
                             "ask guide:i2", "send guide:u1", "log programme found: b x1",
                             "send guide:u3 guide:i3", "reply", "written guide:u1 []", "reply",
                             "written guide:i3" + ends, "print NOPERM guide:u3",
                             "print fail getting EPG for: i3"}));
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[1].result, Result::kKept);
  EXPECT_EQ(outcomes[1].written, (std::vector<std::string>{"guide:u1"}));
  EXPECT_EQ(outcomes[2].written, (std::vector<std::string>{"guide:i3"}));
}

// The window holds as many channels as its count and its bytes allow, whatever came before: a
// channel whose reply came gives back its place and its bytes.
struct WindowDepthCase {
  const char* name;
  std::size_t channels;  // store_window_channels
  std::size_t values;    // store_window_bytes, in values of the guide's size
  double extra;          // and this part of one value more
  std::vector<std::size_t> depths;
};

class ChannelPhaseWindowDepthTest : public ChannelPhaseWindowTest,
                                    public ::testing::WithParamInterface<WindowDepthCase> {};

TEST_P(ChannelPhaseWindowDepthTest, HoldsWhatTheWindowAllowsAllAlong) {
  const std::size_t value = guide_json({"B"}).size();
  options_.store_window_channels = GetParam().channels;
  options_.store_window_bytes =
      GetParam().values * value + static_cast<std::size_t>(GetParam().extra * value);
  std::vector<ChannelRecord> channels;
  for (int c = 0; c < 8; ++c) {
    channels.push_back(channel("b", "u" + std::to_string(c), "i" + std::to_string(c)));
  }
  run(channels);
  EXPECT_EQ(pipelined_.depths, GetParam().depths);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ChannelPhaseWindowDepthTest,
    ::testing::Values(WindowDepthCase{"ByCount", 3, 100, 0, {1, 2, 3, 3, 3, 3, 3, 3}},
                      WindowDepthCase{"ByBytes", 32, 2, 0.5, {1, 2, 2, 2, 2, 2, 2, 2}},
                      WindowDepthCase{"BytesOfOneValueOnly", 32, 1, 0, {1, 1, 1, 1, 1, 1, 1, 1}},
                      WindowDepthCase{
                          "ValueLargerThanTheWindow", 32, 0, 0.5, {1, 1, 1, 1, 1, 1, 1, 1}}),
    case_name);

// --- The sources of one pass: one phase each, with the ledger as the key policy. ---

// With the parameter set, a list's records are prepared once for the phases of all the sources
// that read it unchanged, as a service pass prepares them; otherwise every phase prepares its own.
class ChannelPhasePassTest : public ChannelPhaseTest, public ::testing::WithParamInterface<bool> {
 protected:
  ChannelPhasePassTest() {
    options_.key_policy = &ledger_;
    options_.counts = &counts_;
  }
  // The next source's phase over a guide.xml of these programmes, at `now`.
  void source(const std::string& programmes, const std::vector<ChannelRecord>& channels,
              std::int64_t now = PassLedger::kNow) {
    write("guide.xml", guide(programmes));
    ledger_.begin_source("http://guides.example/" + std::to_string(++sources_) + ".xml", now);
    events_.clear();
    counts_ = ChannelPhaseCounts{};
    if (GetParam()) {
      const std::string records = records_text(channels);
      if (records != prepared_records_) {
        options_.listed = std::make_shared<const ListedChannels>(channels);
        prepared_records_ = records;
      }
    }
    run(channels);
  }
  void next_pass(std::int64_t now = PassLedger::kNow + 600) {
    ledger_.begin_pass(now);
    store_.empty_writes.clear();
  }

  static std::string records_text(const std::vector<ChannelRecord>& channels) {
    std::string text;
    for (const ChannelRecord& c : channels) {
      for (const LookedUp* field : {&c.tvgid, &c.uid, &c.id}) {
        text += field->value ? *field->value + "\n" : std::string("-\n");
      }
    }
    return text;
  }

  PassLedger ledger_;
  ChannelPhaseCounts counts_;
  int sources_ = 0;
  std::string prepared_records_;
};

INSTANTIATE_TEST_SUITE_P(Lists, ChannelPhasePassTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "PreparedOncePerList"
                                                         : "PreparedPerPhase");
                         });

// However many sources have no programmes for a channel, its keys get [] once in a pass; a
// guide with programmes still replaces it, and nothing replaces that guide in the pass.
TEST_P(ChannelPhasePassTest, EmptyGuideGoesOncePerKeyPerPass) {
  const std::vector<ChannelRecord> listed{channel("a", "u1", "i1"), channel("b", "u2", "i2"),
                                          channel("c", "u3", "i3"), channel("d", "u4", "u4")};
  source(programme("a", "A"), listed);
  EXPECT_EQ(
      store_.empty_writes,
      (std::map<std::string, int>{
          {"guide:u2", 1}, {"guide:i2", 1}, {"guide:u3", 1}, {"guide:i3", 1}, {"guide:u4", 1}}));
  source(programme("b", "B"), listed);
  EXPECT_EQ(events_,
            (Events{"log programme found: b x1", "set guide:u2 ex=4000", "set guide:i2 ex=4000"}));
  source(programme("x", "X"), listed);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(counts_.empty, 4u);
  EXPECT_EQ(store_.empty_writes.at("guide:u3"), 1);
  EXPECT_EQ(store_.values.at("guide:u1"), guide_json({"A"}));
  EXPECT_EQ(store_.values.at("guide:i2"), guide_json({"B"}));

  // The next pass: the guides of a and b are current and held, c and d get [] once more.
  next_pass();
  source("", listed);
  source("", listed);
  EXPECT_EQ(store_.empty_writes,
            (std::map<std::string, int>{{"guide:u3", 1}, {"guide:i3", 1}, {"guide:u4", 1}}));
}

// Each source's channel list is its own: a channel new to the pass gets [], one that already
// got it does not, whichever list named it first.
TEST_P(ChannelPhasePassTest, ChannelListChangesBetweenSources) {
  std::vector<ChannelOutcome> outcomes;
  options_.outcomes = &outcomes;
  source(programme("a", "A"), {channel("a", "u1", "i1"), channel("b", "u2", "i2")});
  source(programme("a", "A"), {channel("b", "u2", "i2"), channel("c", "u3", "i3")});
  EXPECT_EQ(events_, (Events{"set guide:u3 ex=4000", "set guide:i3 ex=4000"}));
  EXPECT_EQ(outcomes[0].result, Result::kEmpty);
  EXPECT_TRUE(outcomes[0].written.empty());
  source("", {channel("c", "u3", "i9"), channel("a", "u1", "i1")});
  EXPECT_EQ(events_, (Events{"set guide:i9 ex=4000"}));
  EXPECT_EQ(outcomes[0].written, (std::vector<std::string>{"guide:i9"}));
  EXPECT_EQ(outcomes[1].result, Result::kKept);
  EXPECT_EQ(store_.values.at("guide:u1"), guide_json({"A"}));
}

// The work directory is listed once per phase: a channel's own file that appears, vanishes or
// turns into a symlink between two sources decides for the next one, with the usual checks.
TEST_P(ChannelPhasePassTest, PerChannelFileChangesBetweenSources) {
  const std::vector<ChannelRecord> listed{channel("a.b", "u1", "i1"), channel("c", "u2", "i2")};
  source(programme("a.b", "shared"), listed);
  EXPECT_EQ(store_.values.at("guide:u1"), guide_json({"shared"}));
  write("ab.xml", guide(programme("a.b", "own")));
  source(programme("a.b", "shared"), listed);
  EXPECT_EQ(store_.values.at("guide:u1"), guide_json({"own"}));
  std::filesystem::remove(tmp_ / "ab.xml");
  source(programme("a.b", "shared again"), listed);
  EXPECT_EQ(store_.values.at("guide:i1"), guide_json({"shared again"}));

  write("elsewhere.txt", guide(programme("a.b", "linked")));
  std::filesystem::create_symlink(tmp_ / "elsewhere.txt", tmp_ / "ab.xml");
  source(programme("a.b", "shared"), listed);
  EXPECT_EQ(events_, (Events{"print " + tmp_.dir() + "ab.xml is a symlink; refusing to read it",
                             "print fail getting EPG for: i1"}));
  EXPECT_EQ(store_.values.at("guide:i1"), guide_json({"shared again"}));
  EXPECT_EQ(counts_.failed, 1u);
  EXPECT_EQ(counts_.empty, 1u);
}

// A held guide answers by the clock of each source's phase: once it has ended, the next source
// without programmes for its channel replaces it with [], in the same pass.
TEST_P(ChannelPhasePassTest, HeldGuideGivesWayOnceItEnds) {
  const std::vector<ChannelRecord> listed{channel("a", "u1", "i1"), channel("b", "u2", "i2")};
  source(programme("a", "A"), listed);  // a's guide ends at 20:00
  next_pass();
  std::vector<ChannelOutcome> outcomes;
  options_.outcomes = &outcomes;
  source("", listed);
  EXPECT_EQ(events_, (Events{"set guide:u2 ex=4000", "set guide:i2 ex=4000"}));
  EXPECT_EQ(outcomes[0].result, Result::kKept);
  source("", listed, kEightPm - 1);
  EXPECT_TRUE(events_.empty());
  source("", listed, kEightPm);
  EXPECT_EQ(events_, (Events{"set guide:u1 ex=4000", "set guide:i1 ex=4000"}));
  EXPECT_EQ(outcomes[0].result, Result::kEmpty);
  EXPECT_EQ(store_.values.at("guide:u1"), "[]");
  EXPECT_EQ(counts_.empty, 2u);
}

// Mapped channels are read beside those left to guide.xml: a shifted copy of a listed channel
// gets that channel's programmes moved while the channel gets its own, and a channel mapped to
// an id nobody lists gets that id's. Only the channels stored are among the stored outcomes.
TEST_P(ChannelPhasePassTest, MappedChannelsReadBesideTheListedOnes) {
  const ChannelMap map(MappedGuides{{"a.plus1", MappedGuide{"a", 60}}, {"c", MappedGuide{"b", 0}}});
  options_.channel_map = &map;
  std::vector<ChannelOutcome> stored;
  options_.stored = &stored;
  source(programme("a", "A") + programme("b", "B"),
         {channel("a", "u1", "i1"), channel("d", "u4", "i4"), channel("a.plus1", "u2", "i2"),
          channel("c", "u3", "i3")});
  EXPECT_EQ(store_.values.at("guide:u1"), guide_json({"A"}));
  std::string shifted = guide_json({"A"});
  shifted.replace(shifted.find("20:00:00"), 2, "21");
  EXPECT_EQ(store_.values.at("guide:i2"), shifted);
  EXPECT_EQ(store_.values.at("guide:u3"), guide_json({"B"}));
  EXPECT_EQ(store_.values.at("guide:u4"), "[]");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].tvgid, "a");
  EXPECT_EQ(stored[1].tvgid, "a.plus1");
  EXPECT_EQ(stored[1].written, (std::vector<std::string>{"guide:u2", "guide:i2"}));
  EXPECT_EQ(stored[2].guide_end, kEightPm);
  EXPECT_EQ(stored[2].result, Result::kStored);
}

// An empty guide sent ahead of the other channels whose write fails goes again in list order,
// and its failure prints there; the key that took [] is not sent it again.
TEST_F(ChannelPhaseWindowTest, FailedEmptyWriteGoesAgainInListOrder) {
  PassLedger ledger;
  options_.key_policy = &ledger;
  std::vector<ChannelOutcome> outcomes;
  options_.outcomes = &outcomes;
  pipelined_.refused_keys = {"guide:i2"};
  run({channel("b", "u1", "i1"), channel("empty", "u2", "i2"), channel("b", "u3", "i3")});
  EXPECT_EQ(events_, (Events{"send guide:u2 guide:i2", "reply", "log programme found: b x1",
                             "send guide:u1 guide:i1", "send guide:i2", "log programme found: b x1",
                             "reply", "send guide:u3 guide:i3", "reply", "print NOPERM guide:i2",
                             "print fail getting EPG for: i2", "reply"}));
  EXPECT_EQ(outcomes[1].result, Result::kFailed);
  EXPECT_EQ(outcomes[1].written, (std::vector<std::string>{"guide:u2"}));
  EXPECT_EQ(ledger.empty_guides({&outcomes[1].keys[0]}).front(), EmptyGuide::kHasEmpty);
}

}  // namespace
}  // namespace epg::guide
