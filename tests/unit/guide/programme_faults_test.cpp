// count_programme_faults and mend_programmes over channels read from real XMLTV files.
#include "epg/guide/programme_faults.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace epg::guide {
namespace {

using test_support::case_name;
using test_support::TempDir;
using test_support::write_file;

// One programme of channel "c": its times as YYYYMMDDhhmm in UTC ("" for a blank stop) and its
// title, which holds a quote and a backslash, so that every JSON value is written escaped.
struct Programme {
  // May be blank too: the OnlyBlankStarts case expects such programmes to be kept exactly as read
  // and counted under no kind.
  std::string start;
  std::string stop;
  // Pasted into the XML as is, so a title here must not contain markup characters such as & or <.
  std::string title;
};

// Adds the seconds and a zero UTC offset, so "202105011000" becomes "20210501100000 +0000". A
// blank time stays blank instead of turning into a bare offset, which gives the attribute stop="".
std::string xmltv_time(const std::string& t) { return t.empty() ? "" : t + "00 +0000"; }

// Keeps the order of the vector, since the out-of-order cases depend on the file order being the
// one given.
std::string guide(const std::vector<Programme>& programmes) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
  for (const Programme& p : programmes) {
    body += "<programme channel=\"c\" start=\"" + xmltv_time(p.start) + "\" stop=\"" +
            xmltv_time(p.stop) + "\"><title>" + p.title +
            " &quot;live\\&quot;</title><desc>Caf\xc3\xa9 \xf0\x9f\x8e\xac</desc>"
            "<category>News</category></programme>\n";
  }
  return body + "</tv>\n";
}

// Goes through a real file and the real reader, so the tests start from the JSON the reader itself
// produces. The checks are EXPECT rather than ASSERT because a fatal assertion can't be used in a
// function that returns a value.
ChannelProgrammes read_channel(const std::vector<Programme>& programmes) {
  // Declared first so that the directory outlives the read below.
  const TempDir tmp;
  const std::string path = tmp / "guide.xml";
  write_file(path, guide(programmes));
  FileProgrammes file = read_programmes(path, {"c"}, [] {});
  EXPECT_FALSE(file.error);
  // The lookup relies on an entry for "c" even when the file has no programme for it, as in the
  // NoProgrammes case. Moving out of the result is fine because file is local and not used again.
  ChannelProgrammes channel = std::move(file.channels.at("c"));
  // The message, and with it the dereference of error, is evaluated only when the check fails,
  // that is, when there is an error to print.
  EXPECT_FALSE(channel.error) << *channel.error;
  return channel;
}

using Counts = std::array<std::size_t, kFixKinds>;  // out_of_order, duplicate, zero_length,
                                                    // stop_before_start, overlap, no_stop

struct FaultCase {
  const char* name;
  std::vector<Programme> programmes;  // in file order
  // Counted on the channel as read, before mending. An empty {} means zero for every kind.
  Counts faults;
  std::vector<Programme> mended;  // what mending stores, in this order
  // Can differ from faults. With an umbrella after its parts, two overlaps are counted, but
  // dropping the one umbrella settles both, so one fix is reported. A filled blank stop is a fix
  // although no fault was counted for it.
  Counts fixes;
  // The first faulty programme, as "kind start stop"; "" for none.
  std::string example;
};

class ProgrammeFaultsTest : public ::testing::TestWithParam<FaultCase> {};

// Counts first, then mends with those counts, and compares the result with a fresh read of the
// expected programmes. The second round on the same channel checks that mending is idempotent.
TEST_P(ProgrammeFaultsTest, CountsEachKindAndMendsIt) {
  const FaultCase& c = GetParam();
  ChannelProgrammes channel = read_channel(c.programmes);
  // A copy, because the channel's own text is rewritten by the mending further down.
  const std::string as_read = channel.json;
  const ProgrammeCheck check = count_programme_faults(channel);
  EXPECT_EQ(check.faults.counts, c.faults);
  EXPECT_EQ(channel.json, as_read);  // counting changes nothing
  if (c.example.empty()) {
    EXPECT_FALSE(check.example);
  } else {
    // Fatal, so that the dereferences below never touch an empty optional.
    ASSERT_TRUE(check.example);
    // The times are compared in the stored form, "2021-05-01 10:00:00", and as they were before
    // mending: a stop before its start shows up here with its original day.
    EXPECT_EQ(std::string(fault_name(check.example->kind)) + " " + check.example->start + " " +
                  check.example->stop,
              c.example);
  }

  EXPECT_EQ(mend_programmes(channel, check.faults).counts, c.fixes);
  // The mended guide is, byte for byte, what the mended programmes read as written.
  const ChannelProgrammes expected = read_channel(c.mended);
  EXPECT_EQ(channel.json, expected.json);
  // Dropped programmes must leave the count as well: the Duplicate case reads four and ends with
  // three.
  EXPECT_EQ(channel.found, c.mended.size());
  // Must follow the mended times, for example when the last programme's stop moves a day later.
  EXPECT_EQ(channel.guide_end, expected.guide_end);
  // Mended once, nothing is left to mend or count.
  const ProgrammeCheck again = count_programme_faults(channel);
  EXPECT_EQ(again.faults.total(), 0U);
  const std::string mended = channel.json;
  // The zero total above can't show this, since blank stops aren't counted as faults. In
  // BlankStops the last programme keeps its blank stop, having no successor to take a time from,
  // and a second pass must not report it as filled.
  EXPECT_EQ(mend_programmes(channel, again.faults)[ProgrammeFault::kNoStop], 0U);
  EXPECT_EQ(channel.json, mended);
}

// These three run back to back: A stops at 11:00, just when B starts, and the Clean case shows
// that touching times are no overlap.
const Programme kA{"202105011000", "202105011100", "A"};
const Programme kB{"202105011100", "202105011200", "B"};
const Programme kC{"202105011200", "202105011300", "C"};

// A stop before its start is tried one day later: 23:00 to 00:30 on April 30 becomes a stop at
// 00:30 on May 1, which just meets the next start. A stop at 22:00 for a start at 23:00 on May 1
// would land at 22:00 on May 2, past the next start at midnight, so that programme is dropped. An
// overlap is cut at the next start, 11:30 to 11:00, and a blank stop takes the next start unless
// that equals its own.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ProgrammeFaultsTest,
    ::testing::Values(FaultCase{"Clean", {kA, kB, kC}, {}, {kA, kB, kC}, {}, ""},
                      FaultCase{"OutOfOrder",
                                {kB, kA, kC},
                                {1, 0, 0, 0, 0, 0},
                                {kA, kB, kC},
                                {1, 0, 0, 0, 0, 0},
                                "out_of_order 2021-05-01 10:00:00 2021-05-01 11:00:00"},
                      FaultCase{"Duplicate",
                                {kA, kB, kA, kC},
                                {1, 1, 0, 0, 0, 0},
                                {kA, kB, kC},
                                {1, 1, 0, 0, 0, 0},
                                "out_of_order 2021-05-01 10:00:00 2021-05-01 11:00:00"},
                      FaultCase{"DuplicateInPlace",
                                {kA, kA, kB},
                                {0, 1, 0, 0, 0, 0},
                                {kA, kB},
                                {0, 1, 0, 0, 0, 0},
                                "duplicate 2021-05-01 10:00:00 2021-05-01 11:00:00"},
                      FaultCase{"SameTimesOtherTitleIsAnOverlap",
                                {kA, {"202105011000", "202105011100", "A2"}, kB},
                                {0, 0, 0, 0, 1, 0},
                                {{"202105011000", "202105011100", "A2"}, kB},
                                {0, 0, 0, 0, 1, 0},
                                "overlap 2021-05-01 10:00:00 2021-05-01 11:00:00"},
                      FaultCase{"ZeroLength",
                                {kA, {"202105011100", "202105011100", "Z"}, kB},
                                {0, 0, 1, 0, 0, 0},
                                {kA, kB},
                                {0, 0, 1, 0, 0, 0},
                                "zero_length 2021-05-01 11:00:00 2021-05-01 11:00:00"},
                      // Over midnight at the end of April, written with the day it began.
                      FaultCase{"StopBeforeStartMoved",
                                {{"202104302200", "202104302300", "A"},
                                 {"202104302300", "202104300030", "M"},
                                 {"202105010030", "202105010130", "B"}},
                                {0, 0, 0, 1, 0, 0},
                                {{"202104302200", "202104302300", "A"},
                                 {"202104302300", "202105010030", "M"},
                                 {"202105010030", "202105010130", "B"}},
                                {0, 0, 0, 1, 0, 0},
                                "stop_before_start 2021-04-30 23:00:00 2021-04-30 00:30:00"},
                      FaultCase{"StopBeforeStartMovedLastIntoALeapDay",
                                {{"202402282330", "202402280015", "M"}},
                                {0, 0, 0, 1, 0, 0},
                                {{"202402282330", "202402290015", "M"}},
                                {0, 0, 0, 1, 0, 0},
                                "stop_before_start 2024-02-28 23:30:00 2024-02-28 00:15:00"},
                      // A day later it would run into the next programme.
                      FaultCase{"StopBeforeStartDropped",
                                {{"202105012300", "202105012200", "M"},
                                 {"202105020000", "202105020100", "B"}},
                                {0, 0, 0, 1, 0, 0},
                                {{"202105020000", "202105020100", "B"}},
                                {0, 0, 0, 1, 0, 0},
                                "stop_before_start 2021-05-01 23:00:00 2021-05-01 22:00:00"},
                      FaultCase{"Umbrella",
                                {{"202105011000", "202105011200", "U"}, kA, kB, kC},
                                {0, 0, 0, 0, 1, 0},
                                {kA, kB, kC},
                                {0, 0, 0, 0, 1, 0},
                                "overlap 2021-05-01 10:00:00 2021-05-01 12:00:00"},
                      FaultCase{"UmbrellaAfterItsParts",
                                {kA, kB, {"202105011000", "202105011200", "U"}, kC},
                                {1, 0, 0, 0, 2, 0},  // A runs into U, U into B
                                {kA, kB, kC},
                                {1, 0, 0, 0, 1, 0},
                                "overlap 2021-05-01 10:00:00 2021-05-01 11:00:00"},
                      FaultCase{"OverlapCut",
                                {{"202105011000", "202105011130", "A"}, kB},
                                {0, 0, 0, 0, 1, 0},
                                {{"202105011000", "202105011100", "A"}, kB},
                                {0, 0, 0, 0, 1, 0},
                                "overlap 2021-05-01 10:00:00 2021-05-01 11:30:00"},
                      FaultCase{"BlankStops",
                                {{"202105011000", "", "A"}, kB, {"202105011200", "", "C"}},
                                {},
                                {kA, kB, {"202105011200", "", "C"}},
                                {0, 0, 0, 0, 0, 1},
                                ""},
                      FaultCase{"BlankStopBesideOneStartingWithIt",
                                {{"202105011000", "", "A"}, kA, kB},
                                {},
                                {{"202105011000", "", "A"}, kA, kB},
                                {},
                                ""},
                      // Nothing with a start time: nothing to order or mend.
                      FaultCase{"NoProgrammes", {}, {}, {}, {}, ""},
                      FaultCase{"OnlyBlankStarts",
                                {{"", "", "A"}, {"", "202105011100", "B"}},
                                {},
                                {{"", "", "A"}, {"", "202105011100", "B"}},
                                {},
                                ""}),
    case_name);

}  // namespace
}  // namespace epg::guide
