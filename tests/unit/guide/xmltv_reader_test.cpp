// read_programmes: how programmes become records and which channel gets which programme.
#include "epg/guide/xmltv_reader.hpp"

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "support/test_support.hpp"

namespace epg::guide {
namespace {

using test_support::case_name;
using test_support::TempDir;
using test_support::with_path;
using test_support::write_file;

// The programme markup starts on line 3.
std::string guide(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n" + body + "\n</tv>\n";
}

// A guide written to a temporary directory of its own. tmp_ must stay declared before path_,
// because members are initialised in order of declaration and path_ is built from tmp_.
class GuideFile {
 public:
  explicit GuideFile(const std::string& content) : path_(tmp_ / "guide.xml") {
    write_file(path_, content);
  }
  FileProgrammes read(const std::vector<std::string>& tvgids) const {
    return read_programmes(path_, tvgids, [] {});
  }
  const std::string& path() const { return path_; }

 private:
  TempDir tmp_;
  std::string path_;
};

// --- One matching programme: its record, or the error it gives its channel. ---

struct RecordCase {
  const char* name;
  std::string programme;  // markup of one programme of channel "c"
  std::string json;       // the record, when it converts
  std::string error;      // otherwise the channel's error ("{path}" stands for the file)
};

class ProgrammeRecordTest : public ::testing::TestWithParam<RecordCase> {};

// A case with an empty error expects a record; otherwise it expects the channel to fail. Either
// way the file itself reads without an error and the programme is counted as found, so a failed
// conversion shows in the channel alone.
TEST_P(ProgrammeRecordTest, ConvertsOrFailsTheChannel) {
  const RecordCase& c = GetParam();
  const GuideFile file(guide(c.programme));
  const FileProgrammes result = file.read({"c"});
  ASSERT_FALSE(result.error) << what_of(result.error);
  const ChannelProgrammes& channel = result.channels.at("c");
  EXPECT_EQ(channel.found, 1u);
  if (c.error.empty()) {
    EXPECT_FALSE(channel.error) << *channel.error;
    EXPECT_EQ(channel.json, "[" + c.json + "]");
  } else {
    ASSERT_TRUE(channel.error);
    EXPECT_EQ(*channel.error, with_path(c.error, file.path()));
  }
}

// A programme of channel "c" starting 2021-05-01 19:00:00 UTC, with the given children.
std::string programme(const std::string& children) {
  // The offset is subtracted to reach UTC, so 20:00 at +0100 becomes the 19:00 that Expect has as
  // its default start.
  return R"(<programme channel="c" start="20210501200000 +0100">)" + children + "</programme>";
}

// The record of such a programme with only the given fields differing from the defaults.
struct Expect {
  // The fields hold JSON source, quotes included, and json() pastes them in unchanged. That lets a
  // case tell a null from an empty string: "null" is written without quotes, while R"("")" is an
  // empty JSON string. The defaults are what an absent element or stop attribute gives.
  std::string title = R"("T")";
  std::string subtitle = R"("")";
  std::string start = R"("2021-05-01 19:00:00")";
  std::string stop = R"("")";
  std::string desc = R"("")";
  std::string category = R"("")";
  std::string rating = R"("")";
  std::string json() const {
    return R"({"title": )" + title + R"(, "subtitle": )" + subtitle + R"(, "start": )" + start +
           R"(, "stop": )" + stop + R"(, "desc": )" + desc + R"(, "category": )" + category +
           R"(, "rating": )" + rating + "}";
  }
};

// The argument is JSON text as in Expect: null, or a string with its own quotes and escapes.
Expect title(const std::string& json) {
  Expect e;
  e.title = json;
  return e;
}
Expect subtitle(const std::string& json) {
  Expect e;
  e.subtitle = json;
  return e;
}
Expect rating(const std::string& json) {
  Expect e;
  e.rating = json;
  return e;
}

INSTANTIATE_TEST_SUITE_P(
    Records, ProgrammeRecordTest,
    ::testing::Values(
        RecordCase{"EveryField",
                   R"(<programme start="20210501200000 -0300" stop="20210501210000 -0300" )"
                   R"(channel="c"><title lang="en">News</title><sub-title>Late</sub-title>)"
                   "\n  <desc>About &amp; more</desc><category>Info</category>"
                   R"(<rating system="VCHIP"><value>TV-PG</value></rating></programme>)",
                   R"({"title": "News", "subtitle": "Late", "start": "2021-05-01 23:00:00", )"
                   R"("stop": "2021-05-02 00:00:00", "desc": "About & more", )"
                   R"("category": "Info", "rating": "TV-PG"})",
                   ""},
        RecordCase{"OnlyTitle", programme("<title>T</title>"), Expect{}.json(), ""},
        // Text is the character data before the first child element; without any, null.
        RecordCase{"EmptyTitleHasNoText", programme("<title></title>"), title("null").json(), ""},
        RecordCase{"SelfClosingTitle", programme("<title/>"), title("null").json(), ""},
        RecordCase{"TextBeforeFirstChildOnly", programme("<title>A<i>x</i>B</title>"),
                   title(R"("A")").json(), ""},
        RecordCase{"ChildBeforeAnyText", programme("<title><i>x</i>B</title>"),
                   title("null").json(), ""},
        RecordCase{"WhiteSpaceIsText", programme("<title>\n  </title>"), title(R"("\n  ")").json(),
                   ""},
        RecordCase{"LineEndsNormalised", programme("<title>a\r\nb\rc</title>"),
                   title(R"("a\nb\nc")").json(), ""},
        RecordCase{"CdataJoinsText", programme("<title>a<![CDATA[ <b> & ]]>z</title>"),
                   title(R"("a <b> & z")").json(), ""},
        RecordCase{"EmptyCdataIsNoText", programme("<title><![CDATA[]]></title>"),
                   title("null").json(), ""},
        RecordCase{"CharacterReferences",
                   programme("<title>&#233;&#x20AC;&lt;&amp;&gt;&quot;&apos;&#x1F600;</title>"),
                   title(R"("\u00e9\u20ac<&>\"'\ud83d\ude00")").json(), ""},
        // The first child of each name counts, and only direct children.
        RecordCase{"FirstTitleCounts", programme("<title>One</title><title>Two</title>"),
                   title(R"("One")").json(), ""},
        RecordCase{"FirstTitleCountsWithoutText", programme("<title/><title>Two</title>"),
                   title("null").json(), ""},
        RecordCase{"DeeperTitleIgnored", programme("<x><title>Deep</title></x><title>Top</title>"),
                   title(R"("Top")").json(), ""},
        RecordCase{"NamespacedTitleIgnored",
                   programme(R"(<n:title xmlns:n="urn:x">N</n:title><title>T</title>)"),
                   Expect{}.json(), ""},
        RecordCase{"SubTitlePreferredOverSubtitle",
                   programme("<title>T</title><subtitle>Other</subtitle><sub-title>S</sub-title>"),
                   subtitle(R"("S")").json(), ""},
        RecordCase{"SubtitleWhenNoSubTitle", programme("<title>T</title><subtitle>O</subtitle>"),
                   subtitle(R"("O")").json(), ""},
        RecordCase{"SubTitleWithoutTextStillPreferred",
                   programme("<title>T</title><sub-title/><subtitle>Other</subtitle>"),
                   subtitle("null").json(), ""},
        RecordCase{"DescAndCategoryWithoutText",
                   programme("<title>T</title><desc/><category></category>"),
                   [] {
                     // Both elements are there but hold no text, hence null; had they been absent,
                     // both fields would be empty strings.
                     Expect e;
                     e.desc = "null";
                     e.category = "null";
                     return e.json();
                   }(),
                   ""},
        RecordCase{"TailTextDoesNotCount",
                   programme("<title>T</title><desc><b>bold</b> tail</desc>"),
                   [] {
                     // "bold" belongs to the child element and " tail" comes after it, so nothing
                     // precedes the first child and desc counts as having no text.
                     Expect e;
                     e.desc = "null";
                     return e.json();
                   }(),
                   ""},
        RecordCase{"FirstRatingAndValueCount",
                   programme("<title>T</title><rating><value>A</value><value>B</value></rating>"
                             "<rating><value>C</value></rating>"),
                   rating(R"("A")").json(), ""},
        RecordCase{"RatingValueWithoutText",
                   programme("<title>T</title><rating><icon/><value/></rating>"),
                   rating("null").json(), ""},
        // A rating without a value child is its own text, without surrounding white space.
        RecordCase{
            "RatingTextWithoutValue",
            programme(R"(<title>T</title><rating system="USA Parental Rating">TVG</rating>)"),
            rating(R"("TVG")").json(), ""},
        RecordCase{"RatingTextTrimmed", programme("<title>T</title><rating>\n  TV 14 \t</rating>"),
                   rating(R"("TV 14")").json(), ""},
        RecordCase{"RatingTextOnlyBlank", programme("<title>T</title><rating> \r\n </rating>"),
                   rating(R"("")").json(), ""},
        RecordCase{"RatingWithoutTextOrValue",
                   programme("<title>T</title>\n<rating system=\"x\"/>"), rating(R"("")").json(),
                   ""},
        // Only XML's own white space is removed, not a no-break space.
        RecordCase{"RatingTextKeepsNoBreakSpace",
                   programme("<title>T</title><rating>&#160;PG&#160;</rating>"),
                   rating(R"("\u00a0PG\u00a0")").json(), ""},
        RecordCase{"RatingTextBeforeItsFirstChild",
                   programme("<title>T</title><rating> PG <icon src=\"pg.png\"/>tail</rating>"),
                   rating(R"("PG")").json(), ""},
        RecordCase{"RatingValueWinsOverText",
                   programme("<title>T</title><rating>own<value>V</value></rating>"),
                   rating(R"("V")").json(), ""},
        RecordCase{"RatingValueWithoutTextWinsOverText",
                   programme("<title>T</title><rating>own<value/></rating>"), rating("null").json(),
                   ""},
        RecordCase{"RatingValueTooDeepLeavesTheText",
                   programme("<title>T</title><rating>R<x><value>PG</value></x></rating>"),
                   rating(R"("R")").json(), ""},
        RecordCase{"OnlyFirstRatingCounts",
                   programme("<title>T</title><rating/><rating><value>PG</value></rating>"),
                   rating(R"("")").json(), ""},
        // A programme without a title is kept with a null title.
        RecordCase{"NoTitle", programme("\n<desc>D</desc>\n"),
                   [] {
                     // The title is the one field that is null when its element is absent; the
                     // others that are missing here keep their empty strings.
                     Expect e;
                     e.title = "null";
                     e.desc = R"("D")";
                     return e.json();
                   }(),
                   ""},
        RecordCase{"OnlyDeeperTitle", programme("<x><title>Deep</title></x>"), title("null").json(),
                   ""},
        RecordCase{"NoTitleAndRatingText", programme("<rating>18</rating>"),
                   [] {
                     // The two rules meet here: the missing title gives null, and the rating
                     // without a value child still gives its own text.
                     Expect e;
                     e.title = "null";
                     e.rating = R"("18")";
                     return e.json();
                   }(),
                   ""},
        // Times: blank ones are kept as they are, a missing stop is "".
        RecordCase{"ColonAndZuluTimes",
                   R"(<programme channel="c" start="20210501200000 +01:00" )"
                   R"(stop="20210501210000Z"><title>T</title></programme>)",
                   [] {
                     // An offset with a colon reads like one without: 20:00 at +01:00 is the
                     // default 19:00 start. Z is UTC, so the stop keeps its 21:00.
                     Expect e;
                     e.stop = R"("2021-05-01 21:00:00")";
                     return e.json();
                   }(),
                   ""},
        RecordCase{"ShortFormsAndZoneNames",
                   R"(<programme channel="c" start="202105012000 BST" )"
                   R"(stop="2021050121"><title>T</title></programme>)",
                   [] {
                     // BST is one hour ahead of UTC, so 20:00 becomes the default 19:00. The stop
                     // has ten digits, down to the hour: its minutes and seconds become zero, and
                     // without a zone it is taken as UTC.
                     Expect e;
                     e.stop = R"("2021-05-01 21:00:00")";
                     return e.json();
                   }(),
                   ""},
        RecordCase{"UnknownZoneFailsTheChannel",
                   R"(<programme channel="c" start="20210501200000 CEST"><title>T</title>)"
                   "</programme>",
                   "", "invalid XMLTV time '20210501200000 CEST': unknown time zone 'CEST'"},
        RecordCase{"BlankStopKept",
                   R"(<programme channel="c" start="20210501200000 +0100" stop="  ">)"
                   "<title>T</title></programme>",
                   [] {
                     // White space is not parsed as a time, so it neither fails the channel nor is
                     // trimmed: both spaces reach the record.
                     Expect e;
                     e.stop = R"("  ")";
                     return e.json();
                   }(),
                   ""},
        RecordCase{"EmptyStopKept",
                   R"(<programme channel="c" start="20210501200000 +0100" stop="">)"
                   "<title>T</title></programme>",
                   Expect{}.json(), ""},
        RecordCase{"BlankStartKept",
                   R"(<programme channel="c" start=" "><title>T</title></programme>)",
                   [] {
                     // A blank start counts as given. Only a start attribute that is missing
                     // altogether fails the channel, as in the NoStart case.
                     Expect e;
                     e.start = R"(" ")";
                     return e.json();
                   }(),
                   ""},
        // Failures, each reported at the line of the programme's start tag.
        RecordCase{"NoStart",
                   R"(<programme channel="c" stop="20210501200000"><title/></programme>)", "",
                   "programme at line 3 of {path} has no start time"},
        RecordCase{"InvalidStart",
                   R"(<programme channel="c" start="20210"><title>T</title></programme>)", "",
                   "invalid XMLTV time '20210': expected 4, 6, 8, 10, 12 or 14 digits of "
                   "YYYYMMDDhhmmss"},
        RecordCase{"InvalidStop",
                   R"(<programme channel="c" start="20210501200000" stop="20210501250000">)"
                   "<title>T</title></programme>",
                   "", "invalid XMLTV time '20210501250000': hour out of range"},
        RecordCase{"StartFailsBeforeStop",
                   R"(<programme channel="c" start="20210" stop="20210501250000"><x/></programme>)",
                   "",
                   "invalid XMLTV time '20210': expected 4, 6, 8, 10, 12 or 14 digits of "
                   "YYYYMMDDhhmmss"},
        RecordCase{"StopFailsBeforeTitle",
                   R"(<programme channel="c" start="20210501200000" stop="x"><x/></programme>)", "",
                   "invalid XMLTV time 'x': expected 4, 6, 8, 10, 12 or 14 digits of "
                   "YYYYMMDDhhmmss"}),
    case_name);

// --- Which programmes each channel collects. ---

TEST(ChannelSelectionTest, CollectsDirectChildrenOfTheRootByExactChannel) {
  // The root is named "guide", so the name of the root is not what decides. The decoys each miss
  // by one thing: the case of the channel, a leading space in it, a parent other than the root, or
  // a namespace. The last programme of "a" holds another inside itself, which must neither be
  // counted nor disturb the record of A2 around it.
  const GuideFile file(R"(<?xml version="1.0"?>
<guide xmlns:n="urn:n">
<channel id="a"><display-name>A</display-name></channel>
<programme channel="a" start="20210501200000"><title>A1</title></programme>
<programme channel="b" start="20210501200000"><title>B1</title></programme>
<programme channel="A" start="20210501200000"><title>case</title></programme>
<programme channel=" a" start="20210501200000"><title>space</title></programme>
<x><programme channel="a" start="20210501200000"><title>nested</title></programme></x>
<n:programme channel="a" start="20210501200000"><title>namespaced</title></n:programme>
<programme channel="a" start="20210501210000"><title>A2</title>
  <programme channel="a" start="20210501200000"><title>inner</title></programme></programme>
</guide>
)");
  // "a" is asked for twice, yet it has one entry and its programmes are not doubled, so four
  // requests make three channels.
  const FileProgrammes result = file.read({"a", "b", "zero", "a"});
  ASSERT_FALSE(result.error) << what_of(result.error);
  ASSERT_EQ(result.channels.size(), 3u);

  const ChannelProgrammes& a = result.channels.at("a");
  EXPECT_FALSE(a.error);
  EXPECT_EQ(a.found, 2u);
  EXPECT_EQ(a.json,
            R"([{"title": "A1", "subtitle": "", "start": "2021-05-01 20:00:00", "stop": "", )"
            R"("desc": "", "category": "", "rating": ""}, )"
            R"({"title": "A2", "subtitle": "", "start": "2021-05-01 21:00:00", "stop": "", )"
            R"("desc": "", "category": "", "rating": ""}])");
  EXPECT_EQ(result.channels.at("b").found, 1u);
  EXPECT_NE(result.channels.at("b").json.find("\"B1\""), std::string::npos);

  // A requested channel that no programme names is no error: it gets an entry with an empty JSON
  // array.
  const ChannelProgrammes& zero = result.channels.at("zero");
  EXPECT_FALSE(zero.error);
  EXPECT_EQ(zero.found, 0u);
  EXPECT_EQ(zero.json, "[]");
}

// A default namespace on the root applies to its children too, so these programmes are no longer
// plain "programme" elements. The file still reads without an error, and the channel looks the
// same as one that has no programmes.
TEST(ChannelSelectionTest, DefaultNamespaceHidesEveryProgramme) {
  const GuideFile file(R"(<tv xmlns="urn:tv">
<programme channel="a" start="20210501200000"><title>A</title></programme></tv>)");
  const FileProgrammes result = file.read({"a"});
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.channels.at("a").found, 0u);
  EXPECT_EQ(result.channels.at("a").json, "[]");
}

// The error of a programme whose start or stop is "x"; it quotes the time but no line or path, so
// several tests can share it.
const std::string kBadTimeX =
    "invalid XMLTV time 'x': expected 4, 6, 8, 10, 12 or 14 digits of YYYYMMDDhhmmss";

// A conversion error ends the collecting for its own channel only. Here "a" fails at its second
// programme, while "b" has a programme before that point and one after it, and must get both.
TEST(ChannelSelectionTest, FailedChannelStopsCountingWhileOthersGoOn) {
  const GuideFile file(
      guide(R"(<programme channel="a" start="20210501200000"><title>1</title></programme>
<programme channel="b" start="20210501200000"><title>1</title></programme>
<programme channel="a" start="x"><title>2</title></programme>
<programme channel="a" start="20210501200000"><title>3</title></programme>
<programme channel="b" start="20210501200000"><title>2</title></programme>)"));
  const FileProgrammes result = file.read({"a", "b"});
  ASSERT_FALSE(result.error);
  const ChannelProgrammes& a = result.channels.at("a");
  ASSERT_TRUE(a.error);
  EXPECT_EQ(*a.error, kBadTimeX);
  EXPECT_EQ(a.found, 2u);  // the failing one counts, the later one is not reached
  const ChannelProgrammes& b = result.channels.at("b");
  EXPECT_FALSE(b.error);
  EXPECT_EQ(b.found, 2u);
  EXPECT_NE(b.json.find(R"("title": "2")"), std::string::npos);
}

// A programme without a channel could belong to any of them, so it fails every requested channel
// that has no error yet, including "none", which has no programmes at all. The file's own error
// stays unset.
TEST(ChannelSelectionTest, ProgrammeWithoutChannelFailsEveryChannelNotFailedYet) {
  const GuideFile file(
      guide(R"(<programme channel="a" start="20210501200000"><title>1</title></programme>
<programme channel="b" start="20210501200000" stop="x"><title>1</title></programme>
<programme start="20210501200000"><title>orphan</title></programme>
<programme channel="a" start="20210501200000"><title>2</title></programme>
<programme channel="b" start="20210501200000"><title>2</title></programme>)"));
  const FileProgrammes result = file.read({"a", "b", "none"});
  ASSERT_FALSE(result.error);
  const std::string orphan = "programme without a channel attribute at line 5 of " + file.path();

  const ChannelProgrammes& a = result.channels.at("a");
  ASSERT_TRUE(a.error);
  EXPECT_EQ(*a.error, orphan);
  // The orphan adds to nobody's count, and the programme of "a" after it is not reached, so the
  // first one remains.
  EXPECT_EQ(a.found, 1u);

  const ChannelProgrammes& b = result.channels.at("b");  // keeps its own, earlier error
  ASSERT_TRUE(b.error);
  EXPECT_EQ(*b.error, kBadTimeX);
  // The programme with the bad stop is counted, the one after the orphan is not.
  EXPECT_EQ(b.found, 1u);

  const ChannelProgrammes& none = result.channels.at("none");
  ASSERT_TRUE(none.error);
  EXPECT_EQ(*none.error, orphan);
  EXPECT_EQ(none.found, 0u);
}

// Once the orphan has failed every channel there is nothing left to collect, but the parse must
// still go on to the end: the mismatched tag on the next line makes the whole file an error, which
// matters more than the channels' errors.
TEST(ChannelSelectionTest, LaterMalformationStillFailsTheFile) {
  const GuideFile file(guide(R"(<programme start="20210501200000"><title>orphan</title></programme>
<programme channel="a" start="20210501200000"><title>1</title></programmes>)"));
  const FileProgrammes result = file.read({"a"});
  ASSERT_TRUE(result.error);
  // The column is counted from zero and points at the name in the closing tag: 46 characters of
  // start tag, 16 of title and the two of "</" come before it, which gives 64.
  EXPECT_EQ(what_of(result.error), "mismatched tag: line 4, column 64 in " + file.path());
}

// Thousands of channels whose tvgids share prefixes and hashes' low bits: each gets exactly its
// own programmes, whatever else sits in the lookup table next to it.
TEST(ChannelSelectionTest, ManyChannelsEachGetOnlyTheirOwn) {
  std::vector<std::string> tvgids;
  std::string body;
  for (int i = 0; i < 3000; ++i) {
    tvgids.push_back("c" + std::to_string(i));
    // Channel i has i % 3 programmes; its title names the channel.
    for (int n = 0; n < i % 3; ++n) {
      body += "<programme channel=\"c" + std::to_string(i) +
              "\" start=\"20210501200000\"><title>c" + std::to_string(i) + "</title></programme>\n";
    }
  }
  tvgids.emplace_back("");                       // matched by an empty attribute
  // The length is passed because the constructor would otherwise stop at the NUL and make this a
  // second "c1". With it, the id is the four bytes c, 1, NUL and x, and must not be taken for "c1"
  // by a comparison that ends at the NUL.
  tvgids.emplace_back(std::string("c1\0x", 4));  // no attribute holds a NUL
  // Near misses of requested ids: the number after the last, another case, a trailing space, an
  // extra zero and an extra non-ASCII letter. None was asked for, so their title "other" must not
  // turn up in any channel.
  for (const char* other : {"c3000", "C1", "c1 ", "c01", "c1\xc3\xa9"}) {
    body += std::string("<programme channel=\"") + other +
            "\" start=\"20210501200000\"><title>other</title></programme>\n";
  }
  body += R"(<programme channel="" start="20210501200000"><title>empty</title></programme>)";
  const GuideFile file(guide(body));
  const FileProgrammes result = file.read(tvgids);
  ASSERT_FALSE(result.error) << what_of(result.error);
  for (int i = 0; i < 3000; ++i) {
    const ChannelProgrammes& channel = result.channels.at("c" + std::to_string(i));
    // ASSERT ends the test at the first channel that differs, where EXPECT could report thousands
    // of them.
    ASSERT_EQ(channel.found, static_cast<std::size_t>(i % 3)) << i;
    std::string expected = "[";
    for (int n = 0; n < i % 3; ++n) {
      if (n > 0) expected += ", ";
      expected += R"({"title": "c)" + std::to_string(i) +
                  R"(", "subtitle": "", "start": "2021-05-01 20:00:00", "stop": "", )"
                  R"("desc": "", "category": "", "rating": ""})";
    }
    ASSERT_EQ(channel.json, expected + "]") << i;
  }
  EXPECT_EQ(result.channels.at("").found, 1u);
  EXPECT_NE(result.channels.at("").json.find("\"empty\""), std::string::npos);
  EXPECT_EQ(result.channels.at(std::string("c1\0x", 4)).found, 0u);
}

// A guide far larger than one batch of records (they are written on a thread of their own
// while the parse goes on): every channel's array is whole and in document order, one record
// larger than a batch included, and a channel that fails half-way ends with nothing.
TEST(ChannelSelectionTest, LargeGuideKeepsEveryChannelWholeAndInOrder) {
  constexpr int kChannels = 4;
  constexpr int kSlots = 3000;
  const std::string huge(300000, 'h');
  std::string body;
  std::vector<std::string> expected(kChannels, "[");
  for (int slot = 0; slot < kSlots; ++slot) {
    for (int c = 0; c < kChannels; ++c) {
      std::string title = "c";
      title.append(std::to_string(c)).append(" #").append(std::to_string(slot));
      // Channel c2 fails in the middle, at slot 1500, when many of its records have already been
      // handed over for writing.
      const bool bad = c == 2 && slot == kSlots / 2;
      const std::string& desc = c == 1 && slot == 7 ? huge : title;
      body += "<programme channel=\"c" + std::to_string(c) + "\" start=\"" +
              (bad ? "x" : "20210501200000") + "\"><title>" + title + "</title><desc>" + desc +
              "</desc></programme>\n";
      // The array for c2 is built here like the rest, but it is not compared, since that channel
      // must end without JSON.
      if (expected[c].size() > 1) expected[c] += ", ";
      expected[c] += R"({"title": ")" + title +
                     R"(", "subtitle": "", "start": "2021-05-01 20:00:00", "stop": "", "desc": ")" +
                     desc + R"(", "category": "", "rating": ""})";
    }
  }
  const GuideFile file(guide(body));
  const FileProgrammes result = file.read({"c0", "c1", "c2", "c3"});
  ASSERT_FALSE(result.error) << what_of(result.error);
  for (int c = 0; c < kChannels; ++c) {
    const ChannelProgrammes& channel = result.channels.at("c" + std::to_string(c));
    if (c == 2) {
      ASSERT_TRUE(channel.error);
      EXPECT_EQ(*channel.error, kBadTimeX);
      // Slots 0 to 1499 converted, and the failing one at 1500 counts too: 1501.
      EXPECT_EQ(channel.found, static_cast<std::size_t>(kSlots / 2 + 1));
      // The records written before the failure are discarded as well: the JSON is empty text, not
      // even the opening bracket or an empty array.
      EXPECT_EQ(channel.json, "");
    } else {
      EXPECT_FALSE(channel.error) << c;
      EXPECT_EQ(channel.found, static_cast<std::size_t>(kSlots));
      EXPECT_TRUE(channel.json == expected[c] + "]") << c;  // megabytes: no diff printed
    }
  }
}

// Times repeat from programme to programme; each must still be converted (or refused) on its
// own: one that differs from the last only in its offset or in a trailing character, and the
// same invalid time on a second channel.
TEST(ChannelSelectionTest, RepeatedTimesConvertEachOnItsOwn) {
  // Programmes 1 and 2 have the same times; 3 swaps the digits and changes one offset; 4 repeats
  // the digits of the first start with another offset. The starts of "b" and "c" add one character
  // to a valid time, and those two are equal, so the second must be refused just like the first.
  const std::string programmes = R"(
<programme channel="a" start="20210501200000 +0100" stop="20210501210000 +0100"><title>1</title></programme>
<programme channel="a" start="20210501200000 +0100" stop="20210501210000 +0100"><title>2</title></programme>
<programme channel="b" start="20210501200000 +0100x"><title>5</title></programme>
<programme channel="c" start="20210501200000 +0100x"><title>6</title></programme>
<programme channel="a" start="20210501210000 +0100" stop="20210501200000 +0200"><title>3</title></programme>
<programme channel="a" start="20210501200000 +0200" stop="  "><title>4</title></programme>
<programme channel="d" start="20210501200000 +0100" stop="20210501200000 -0130"><title>7</title></programme>)";
  const GuideFile file(guide(programmes));
  const FileProgrammes result = file.read({"a", "b", "c", "d"});
  ASSERT_FALSE(result.error) << what_of(result.error);
  const auto record = [](const char* title, const char* start, const char* stop) {
    return std::string(R"({"title": ")") + title + R"(", "subtitle": "", "start": ")" + start +
           R"(", "stop": ")" + stop + R"(", "desc": "", "category": "", "rating": ""})";
  };
  // Programme 3 stops at 20:00 +0200, which is 18:00 UTC, two hours before its own start at 20:00
  // UTC. The reader does not compare the two, so the record keeps both. Programme 4 starts with
  // those same digits and offset and also gives 18:00, while its blank stop stays blank.
  EXPECT_EQ(result.channels.at("a").json,
            "[" + record("1", "2021-05-01 19:00:00", "2021-05-01 20:00:00") + ", " +
                record("2", "2021-05-01 19:00:00", "2021-05-01 20:00:00") + ", " +
                record("3", "2021-05-01 20:00:00", "2021-05-01 18:00:00") + ", " +
                record("4", "2021-05-01 18:00:00", "  ") + "]");
  // The start and stop have the same digits and differ in the offset alone: 20:00 at +0100 is
  // 19:00 UTC, and at -0130 it is 21:30 UTC.
  EXPECT_EQ(result.channels.at("d").json,
            "[" + record("7", "2021-05-01 19:00:00", "2021-05-01 21:30:00") + "]");

  // The invalid time fails both channels as it fails one in a file of its own.
  const GuideFile alone(guide(
      R"(<programme channel="b" start="20210501200000 +0100x"><title>5</title></programme>)"));
  // The expected message comes from reading the bad time where no other time precedes it, so the
  // comparison shows that earlier programmes do not change the error.
  const FileProgrammes expected = alone.read({"b"});
  ASSERT_TRUE(expected.channels.at("b").error);
  for (const char* tvgid : {"b", "c"}) {
    const ChannelProgrammes& channel = result.channels.at(tvgid);
    ASSERT_TRUE(channel.error) << tvgid;
    EXPECT_EQ(*channel.error, *expected.channels.at("b").error) << tvgid;
    EXPECT_EQ(channel.found, 1u);
  }
}

// --- Where each channel's guide ends, and the channel ids of the file. ---

// Seconds since the epoch of a UTC time "YYYY-MM-DD HH:MM:SS", by the C library.
std::int64_t utc_seconds(const char* text) {
  // Zeroed because strptime sets only the fields its format names.
  struct tm fields {};
  // strptime returns the place where it stopped reading, or null if the text does not fit.
  // Requiring that place to be the end of the string also refuses text with something left over.
  const char* end = ::strptime(text, "%Y-%m-%d %H:%M:%S", &fields);
  EXPECT_TRUE(end != nullptr && *end == '\0') << text;
  // timegm takes the fields as UTC; mktime would take them as local time and make the tests depend
  // on the machine's time zone.
  return static_cast<std::int64_t>(::timegm(&fields));
}

struct GuideEndCase {
  const char* name;
  std::string programmes;  // of channel "c", and maybe others
  const char* end;         // UTC, or nullptr for none
};

class GuideEndTest : public ::testing::TestWithParam<GuideEndCase> {};

// Each programme contributes one instant, its stop if it has one and otherwise its start, and the
// guide ends at the latest of these. The expected time is converted by the C library,
// independently of the reader's own conversion.
TEST_P(GuideEndTest, IsTheLatestStopElseStart) {
  const GuideEndCase& c = GetParam();
  const GuideFile file(guide(c.programmes));
  const FileProgrammes result = file.read({"c"});
  ASSERT_FALSE(result.error) << what_of(result.error);
  const ChannelProgrammes& channel = result.channels.at("c");
  ASSERT_FALSE(channel.error) << *channel.error;
  if (c.end == nullptr) {
    // Without any usable time the end is unset, which differs from an end at second zero, the
    // epoch.
    EXPECT_EQ(channel.guide_end, std::nullopt);
  } else {
    EXPECT_EQ(channel.guide_end, std::optional<std::int64_t>(utc_seconds(c.end)));
  }
}

// A programme of channel, with the start and stop attributes given (nullptr: none).
std::string timed(const char* channel, const char* start, const char* stop) {
  std::string markup = std::string("<programme channel=\"") + channel + "\"";
  // An empty string still writes the attribute, with an empty value. The cases need both forms,
  // since a missing start would fail the channel, while an empty one merely gives no time.
  if (start != nullptr) markup += std::string(" start=\"") + start + "\"";
  if (stop != nullptr) markup += std::string(" stop=\"") + stop + "\"";
  return markup + "><title>T</title></programme>\n";
}

// In StartWhereTheStopIsEmpty, an empty and a blank stop both count as no stop, so the starts
// 20:00 and 19:00 are compared and the first wins. In MixedStartLater, the start at 22:00 beats
// the stop at 21:00, although it says nothing of when that programme ends. NoTimes has an empty
// start and a blank stop, which is no error but leaves nothing to compare.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuideEndTest,
    ::testing::Values(
        // The latest, not the last in the file.
        GuideEndCase{"LatestStop",
                     timed("c", "20210501200000 +0000", "20210501230000 +0000") +
                         timed("c", "20210501180000 +0000", "20210501190000 +0000"),
                     "2021-05-01 23:00:00"},
        GuideEndCase{"StartOnly",
                     timed("c", "20210501200000 +0000", nullptr) +
                         timed("c", "20210501210000 +0000", nullptr),
                     "2021-05-01 21:00:00"},
        GuideEndCase{
            "StartWhereTheStopIsEmpty",
            timed("c", "20210501200000 +0000", "") + timed("c", "20210501190000 +0000", "  "),
            "2021-05-01 20:00:00"},
        // A start without a stop beats an earlier stop, and the reverse.
        GuideEndCase{"MixedStartLater",
                     timed("c", "20210501200000 +0000", "20210501210000 +0000") +
                         timed("c", "20210501220000 +0000", nullptr),
                     "2021-05-01 22:00:00"},
        GuideEndCase{"MixedStopLater",
                     timed("c", "20210501220000 +0000", nullptr) +
                         timed("c", "20210501200000 +0000", "20210501230000 +0000"),
                     "2021-05-01 23:00:00"},
        // No window in time: a guide that ended long ago still says where.
        GuideEndCase{"TimesInThePast", timed("c", "19991231200000 +0000", "19991231210000 +0000"),
                     "1999-12-31 21:00:00"},
        // Compared as instants: 01:00 at +0300 is 22:00 UTC, before 23:30 UTC written as
        // 20:30 at -0300; the other channel's later programme is not this channel's.
        GuideEndCase{"OffsetsComparedInUtc",
                     timed("c", "20210501230000 +0300", "20210502010000 +0300") +
                         timed("c", "20210501190000 -0300", "20210501203000 -0300") +
                         timed("other", "20210601000000 +0000", "20210601010000 +0000"),
                     "2021-05-01 23:30:00"},
        GuideEndCase{"NoProgrammes", timed("other", "20210501200000 +0000", nullptr), nullptr},
        GuideEndCase{"NoTimes", timed("c", "", " "), nullptr}),
    case_name);

// The ids are gathered whether or not the channel was requested and whether or not its programme
// converts: "b.uk" was not asked for and "bad" has an invalid start, yet both are there. "late" is
// missing because it follows the programme without a channel.
TEST(ChannelIdsTest, AreEveryProgrammesChannelUntilOneHasNone) {
  // Ids of channels nobody asked for, of a channel whose programme fails, dotted ones in full;
  // nothing after the programme without a channel attribute.
  const GuideFile file(
      guide(timed("a", "20210501200000", nullptr) + timed("b.uk", "20210501200000", nullptr) +
            timed("a", "20210501210000", nullptr) + timed("bad", "2021x", nullptr) +
            timed("BBC1.uk", "", nullptr) + "<programme start=\"20210501200000\"/>\n" +
            timed("late", "20210501200000", nullptr)));
  // The set is not empty beforehand, which shows that the reader adds to it and does not clear it.
  std::unordered_set<std::string> ids{"kept from before"};
  const FileProgrammes result = read_programmes(
      file.path(), {"a", "bad"}, [] {}, &ids);
  ASSERT_FALSE(result.error) << what_of(result.error);
  EXPECT_TRUE(result.channels.at("bad").error);
  EXPECT_EQ(ids,
            (std::unordered_set<std::string>{"kept from before", "a", "b.uk", "bad", "BBC1.uk"}));
}

// The mismatch between <oops> and </tv> stops the parse after "a" has been reached, so "b" is not
// added. What was gathered up to then stays in the set, although the read ends in an error.
TEST(ChannelIdsTest, OfAFileThatTurnsOutMalformedAreThoseReachedBeforeTheError) {
  const GuideFile file("<tv>\n" + timed("a", "20210501200000", nullptr) + "<oops></tv>" +
                       timed("b", "20210501200000", nullptr));
  std::unordered_set<std::string> ids;
  const FileProgrammes result = read_programmes(
      file.path(), {"a"}, [] {}, &ids);
  EXPECT_TRUE(result.error);
  EXPECT_EQ(ids, (std::unordered_set<std::string>{"a"}));
}

// --- Entries made only for the channels a programme names: the same reading otherwise. ---

struct ReachedCase {
  const char* name;
  std::string body;
};

class EntriesWhenReachedTest : public ::testing::TestWithParam<ReachedCase> {};

// Reads one document three ways: with an entry for every requested channel, with entries made when
// a programme names the channel, and the latter again with the ids taken from a prepared set. The
// first reading is the standard that the other two must match, in the ids gathered, the channels
// and the shifted results.
TEST_P(EntriesWhenReachedTest, ReadsWhatEveryEntryWouldRead) {
  // Declared before the directory opened on it, so that it is destroyed after it.
  const TempDir tmp;
  write_file(tmp.dir() + "guide.xml", guide(GetParam().body));
  const Directory dir = Directory::open(tmp.dir());
  // "a" is listed twice to cover duplicates. None of the documents names "none" or "other"; they
  // differ in that a shifted request follows "other", which must give it an entry all the same.
  const std::vector<std::string> tvgids = {"a", "b", "none", "a", "other"};
  const std::vector<ShiftedRequest> shifted = {{"a", 60}, {"other", -30}};
  // Each reading gets a set of its own: the reader adds to the set it is given, so a shared one
  // would hide ids that a later reading missed.
  std::unordered_set<std::string> every_ids;
  std::unordered_set<std::string> reached_ids;
  const FileProgrammes every = read_programmes_at(
      dir.ref(), "guide.xml", tvgids, [] {}, &every_ids, shifted);
  ASSERT_FALSE(every.error) << what_of(every.error);
  const auto expect_every = [&](const FileProgrammes& reached,
                                const std::unordered_set<std::string>& ids, const char* how) {
    ASSERT_FALSE(reached.error) << what_of(reached.error);
    EXPECT_EQ(ids, every_ids) << how;
    for (const std::string& tvgid : tvgids) {
      // at() throws if the entry is missing, so this also demands that the first reading has one
      // for each requested channel.
      const ChannelProgrammes& want = every.channels.at(tvgid);
      const auto entry = reached.channels.find(tvgid);
      // Only a channel that a programme named, or that a shifted request follows, has an entry.
      const bool followed = tvgid == "a" || tvgid == "other";
      EXPECT_EQ(entry != reached.channels.end(), want.found > 0 || followed) << how << tvgid;
      // A channel without an entry is described by unreached, which stands for all of them at
      // once. In AProgrammeWithoutChannel, "b" is named only after the orphan: its count is 0, it
      // has no entry, and unreached must carry the orphan's error that the first reading stored
      // under "b".
      const ChannelProgrammes& got =
          entry != reached.channels.end() ? entry->second : reached.unreached;
      EXPECT_EQ(got.json, want.json) << how << tvgid;
      EXPECT_EQ(got.found, want.found) << how << tvgid;
      EXPECT_EQ(got.error, want.error) << how << tvgid;
      EXPECT_EQ(got.guide_end, want.guide_end) << how << tvgid;
    }
    // The loop below indexes both lists by request, so equal lengths are required first; ASSERT
    // leaves the lambda here if they differ.
    ASSERT_EQ(reached.shifted.size(), every.shifted.size());
    for (std::size_t i = 0; i < shifted.size(); ++i) {
      EXPECT_EQ(reached.shifted[i].json, every.shifted[i].json) << how << i;
      EXPECT_EQ(reached.shifted[i].error, every.shifted[i].error) << how << i;
    }
  };
  // The ids are still passed as a list; only the flag differs from the first reading.
  expect_every(read_programmes_at(
                   dir.ref(), "guide.xml", tvgids, [] {}, &reached_ids, shifted,
                   /*entries_when_reached=*/true),
               reached_ids, "given: ");
  // The same ids wanted through a set prepared for many parses, none given.
  class Prepared : public WantedIds {
   public:
    // The set drops the repeated "a", so size() is 4 for the five tvgids.
    explicit Prepared(const std::vector<std::string>& ids) : ids_(ids.begin(), ids.end()) {}
    // The set is keyed by std::string and has no lookup by string_view, hence the copy.
    bool wants(std::string_view id) const override { return ids_.count(std::string(id)) != 0; }
    std::size_t size() const override { return ids_.size(); }

   private:
    std::unordered_set<std::string> ids_;
  };
  const Prepared prepared(tvgids);
  std::unordered_set<std::string> prepared_ids;
  // The list of tvgids is empty here, so a channel can be wanted only through the prepared set,
  // and the result must be the same as with the list.
  expect_every(read_programmes_at(
                   dir.ref(), "guide.xml", {}, [] {}, &prepared_ids, shifted,
                   /*entries_when_reached=*/true, &prepared),
               prepared_ids, "prepared: ");
}

// The documents cover the ways an entry can come about or be missing: a programme of an
// unrequested channel beside requested ones, no requested channel named at all, a channel whose
// first programme already fails (it was named, so it has an entry with its error), and an orphan
// that fails the channels not yet named as well.
INSTANTIATE_TEST_SUITE_P(
    Documents, EntriesWhenReachedTest,
    ::testing::Values(
        ReachedCase{"SomeChannelsNamed",
                    R"(<programme channel="a" start="20210501200000"><title>A</title></programme>
<programme channel="x" start="20210501200000"><title>X</title></programme>
<programme channel="b" start="20210501200000" stop="20210501210000"><title>B</title></programme>)"},
        ReachedCase{
            "NoneNamed",
            R"(<programme channel="x" start="20210501200000"><title>X</title></programme>)"},
        ReachedCase{"AFailingChannel",
                    R"(<programme channel="b" start="x"><title>B</title></programme>
<programme channel="a" start="20210501200000"><title>A</title></programme>)"},
        ReachedCase{"AProgrammeWithoutChannel",
                    R"(<programme channel="a" start="20210501200000"><title>A</title></programme>
<programme start="20210501200000"><title>orphan</title></programme>
<programme channel="b" start="20210501200000"><title>B</title></programme>)"}),
    case_name);

}  // namespace
}  // namespace epg::guide
