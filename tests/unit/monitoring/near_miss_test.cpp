// Listed tvgids that no guide carries, against the guide ids they may have meant.
#include "epg/monitoring/near_miss.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace epg::monitoring {
namespace {

using test_support::case_name;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct MissCase {
  const char* name;
  std::string tvgid;
  std::vector<std::string> guide_ids;
  std::vector<std::string> candidates;  // the guide ids reported for tvgid, in guide order
};

void PrintTo(const MissCase& c, std::ostream* os) { *os << c.name; }

class NearMissTest : public testing::TestWithParam<MissCase> {};

TEST_P(NearMissTest, ReportsTheIdsItMayHaveMeant) {
  const MissCase& c = GetParam();
  const std::vector<NearMiss> misses = near_misses({c.tvgid}, {{"src", c.guide_ids}});
  ASSERT_EQ(misses.size(), 1u);
  EXPECT_EQ(misses[0].tvgid, c.tvgid);
  std::vector<std::string> found;
  for (const NearMissCandidate& candidate : misses[0].candidates) {
    EXPECT_THAT(candidate.sources, ElementsAre("src"));
    found.push_back(candidate.id);
  }
  EXPECT_THAT(found, ElementsAreArray(c.candidates));
}

INSTANTIATE_TEST_SUITE_P(
    Ids, NearMissTest,
    testing::Values(
        MissCase{"Case", "BBC1.uk", {"bbc1.uk", "BBC2.uk"}, {"bbc1.uk"}},
        MissCase{"UpperCaseCountry", "bbc1.uk", {"BBC1.UK"}, {"BBC1.UK"}},
        MissCase{"Dots", "BBC1.uk", {"BBC1uk", "B.B.C.1.uk"}, {"BBC1uk", "B.B.C.1.uk"}},
        MissCase{"DashesSpacesUnderscores",
                 "Das Erste.de",
                 {"Das-Erste.de", "das_erste.de"},
                 {"Das-Erste.de", "das_erste.de"}},
        MissCase{"HdBeforeCountry",
                 "BBC1.uk",
                 {"BBC1HD.uk", "BBC1 HD.uk", "BBC1-hd.uk"},
                 {"BBC1HD.uk", "BBC1 HD.uk", "BBC1-hd.uk"}},
        MissCase{
            "SuffixAtTheEnd", "ZDF", {"ZDF HD", "ZDFhd", "zdf.sd"}, {"ZDF HD", "ZDFhd", "zdf.sd"}},
        MissCase{"FeedSuffix",
                 "BBCOne.uk",
                 {"BBCOne.uk@HD", "BBCOne.uk@SD"},
                 {"BBCOne.uk@HD", "BBCOne.uk@SD"}},
        MissCase{"OtherQualities",
                 "Arte.fr",
                 {"ArteUHD.fr", "Arte FHD.fr", "Arte4K.fr"},
                 {"ArteUHD.fr", "Arte FHD.fr", "Arte4K.fr"}},
        // The listed id is the one with the suffix; the guide has the plain one.
        MissCase{"ListedWithSuffix", "SkySports1HD.uk", {"SkySports1.uk"}, {"SkySports1.uk"}},
        MissCase{"BothWithDifferentSuffixes", "RTL HD.de", {"RTL SD.de"}, {"RTL SD.de"}},
        // What must not match: another channel, another country, a longer name, a number.
        MissCase{"OtherDigit", "BBC1.uk", {"BBC2.uk", "BBC11.uk"}, {}},
        MissCase{"OtherCountry", "BBC1.uk", {"BBC1.de", "BBC1.ie"}, {}},
        MissCase{"LongerName", "ZDF.de", {"ZDFneo.de", "ZDFinfo.de", "3sat.de"}, {}},
        MissCase{"NumberIsNoSuffix", "RTL.nl", {"RTL4.nl", "RTL5.nl"}, {}},
        MissCase{"SuffixInsideTheName", "Sky.uk", {"SkyHDNews.uk"}, {}},
        // Only two or three letters after the last dot are a country ending that a quality
        // suffix may stand before.
        MissCase{"FourLettersAreNoCountry", "ArteHD.info", {"Arte.info"}, {}},
        MissCase{"OneLetterIsNoCountry", "ArteHD.x", {"Arte.x"}, {}},
        MissCase{"ADigitIsNoCountry", "ArteHD.t1", {"Arte.t1"}, {}},
        // A name that is a suffix word is not stripped to nothing.
        MissCase{"NameThatIsASuffix", "HD", {"hd", "sd"}, {"hd"}},
        MissCase{"NothingAlike", "Discovery.us", {}, {}}),
    case_name);

TEST(NearMissesTest, CarriedEmptyAndRepeatedTvgidsAreNotMisses) {
  const std::vector<NearMiss> misses = near_misses({"carried", "", "missing", "Carried", "missing"},
                                                   {{"a", {"carried"}}, {"b", {"other"}}});
  ASSERT_EQ(misses.size(), 2u);
  EXPECT_EQ(misses[0].tvgid, "missing");
  EXPECT_THAT(misses[0].candidates, IsEmpty());
  // Carried exactly under another case is no excuse: matching stays exact, this one has no guide.
  EXPECT_EQ(misses[1].tvgid, "Carried");
  ASSERT_EQ(misses[1].candidates.size(), 1u);
  EXPECT_EQ(misses[1].candidates[0].id, "carried");
}

TEST(NearMissesTest, NamesEverySourceOfACandidateOnce) {
  const std::vector<NearMiss> misses =
      near_misses({"BBC1.uk"}, {{"http://a.example/g.xml", {"bbc1.uk", "bbc1.uk", "BBC1HD.uk"}},
                                {"http://b.example/g.xml", {"BBC1HD.uk"}},
                                {"http://c.example/g.xml", {"bbc1.uk", "ITV.uk"}}});
  ASSERT_EQ(misses.size(), 1u);
  EXPECT_EQ(near_miss_message(misses[0]),
            "no guide for BBC1.uk; bbc1.uk is in http://a.example/g.xml, http://c.example/g.xml; "
            "BBC1HD.uk is in http://a.example/g.xml, http://b.example/g.xml; "
            "channel_map:  BBC1.uk: bbc1.uk or channel_map:  BBC1.uk: BBC1HD.uk");
}

TEST(NearMissesTest, MessageWithoutCandidates) {
  EXPECT_EQ(near_miss_message({"X.uk", {}}), "no guide for X.uk");
}

TEST(NearMissesTest, TenThousandListedAgainstTenThousandIdsFindsEachOne) {
  // Every listed id is missing, and each has exactly its upper-case twin in the guides.
  std::vector<std::string> listed;
  std::vector<std::string> ids;
  for (int i = 0; i < 10000; ++i) {
    listed.push_back("channel" + std::to_string(i) + ".uk");
    ids.push_back("Channel" + std::to_string(i) + ".UK");
  }
  const std::vector<NearMiss> misses = near_misses(listed, {{"src", ids}});
  ASSERT_EQ(misses.size(), listed.size());
  for (std::size_t i = 0; i < misses.size(); ++i) {
    ASSERT_EQ(misses[i].tvgid, listed[i]);
    ASSERT_EQ(misses[i].candidates.size(), 1u) << listed[i];
    ASSERT_EQ(misses[i].candidates[0].id, ids[i]);
  }
}

struct SuggestionCase {
  const char* name;
  ListedId listed;
  std::vector<std::string> guide_ids;
  std::vector<std::string> lines;  // near_miss_suggestions, in order
};

void PrintTo(const SuggestionCase& c, std::ostream* os) { *os << c.name; }

class NearMissSuggestionTest : public testing::TestWithParam<SuggestionCase> {};

TEST_P(NearMissSuggestionTest, GivesTheLinesThatWouldTakeIt) {
  const SuggestionCase& c = GetParam();
  const std::vector<NearMiss> misses = near_misses({c.listed}, {{"src", c.guide_ids}});
  ASSERT_EQ(misses.size(), 1u);
  EXPECT_THAT(near_miss_suggestions(misses[0]), ElementsAreArray(c.lines));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, NearMissSuggestionTest,
    testing::Values(
        SuggestionCase{"One", {"C1.uk"}, {"c1.uk"}, {"channel_map:  C1.uk: c1.uk"}},
        SuggestionCase{"Two",
                       {"C1.uk"},
                       {"c1.uk", "C1HD.uk"},
                       {"channel_map:  C1.uk: c1.uk", "channel_map:  C1.uk: C1HD.uk"}},
        SuggestionCase{"None", {"C1.uk"}, {"C2.uk"}, {}},
        SuggestionCase{"PlusOne",
                       {"BBC1+1.uk"},
                       {"bbc1.uk"},
                       {"channel_map:  BBC1+1.uk: {guide: bbc1.uk, shift: 60}"}},
        SuggestionCase{"PlusOneSpelledOut",
                       {"BBC1plus1.uk"},
                       {"BBC1.uk", "BBC1HD.uk"},
                       {"channel_map:  BBC1plus1.uk: {guide: BBC1.uk, shift: 60}",
                        "channel_map:  BBC1plus1.uk: {guide: BBC1HD.uk, shift: 60}"}},
        SuggestionCase{"PlusTwoWithoutCountry",
                       {"Film4 +2"},
                       {"film4"},
                       {"channel_map:  \"Film4 +2\": {guide: film4, shift: 120}"}},
        SuggestionCase{"PlusOneWhoseBaseNoSourceCarries", {"ITV+1.uk"}, {"BBC1.uk"}, {}},
        // The entry of a mapped channel keeps its own shift.
        SuggestionCase{"Mapped",
                       {"C1plus.uk", "c1.uk", 30},
                       {"C1.uk"},
                       {"channel_map:  C1plus.uk: {guide: C1.uk, shift: 30}"}},
        // Ids YAML would read otherwise are quoted.
        SuggestionCase{"Quoted", {"yes"}, {"YES", "1:2#x"}, {"channel_map:  \"yes\": \"YES\""}},
        SuggestionCase{"QuotedSymbols",
                       {"1 2#x\"y"},
                       {"1-2#x\"y"},
                       {"channel_map:  \"1 2#x\\\"y\": \"1-2#x\\\"y\""}}),
    case_name);

TEST(NearMissesTest, AMappedChannelIsMissedByTheIdItIsMappedTo) {
  const std::vector<NearMiss> misses =
      near_misses(std::vector<ListedId>{{"BBC1.uk", "bbcone.uk", 0}, {"ITV.uk", "itv1.uk", 0}},
                  {{"src", {"BBC1.uk", "BBCOne.uk", "itv1.uk"}}});
  // BBC1.uk itself is carried, but not what it is mapped to; ITV.uk's mapped id is carried.
  ASSERT_EQ(misses.size(), 1u);
  EXPECT_EQ(near_miss_message(misses[0]),
            "no guide for BBC1.uk (mapped to bbcone.uk); BBCOne.uk is in src; "
            "channel_map:  BBC1.uk: BBCOne.uk");
}

}  // namespace
}  // namespace epg::monitoring
