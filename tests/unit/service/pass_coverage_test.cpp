// Which listed channels have a guide at the end of a pass, from guides by key: the ledger of held
// guides as well as the guides of one pass.
#include "epg/service/pass_coverage.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace epg {
namespace {

using Result = guide::ChannelOutcome::Result;
using ::testing::ElementsAre;

constexpr std::int64_t kNow = 1767268800;
constexpr std::int64_t kHour = 3600;

guide::ChannelOutcome outcome(std::string tvgid, std::vector<std::string> keys,
                              Result result = Result::kNoGuide,
                              std::optional<std::int64_t> end = std::nullopt) {
  guide::ChannelOutcome o;
  o.result = result;
  o.tvgid = std::move(tvgid);
  o.keys = keys;
  if (result == Result::kStored || result == Result::kEmpty) o.written = std::move(keys);
  o.guide_end = end;
  return o;
}

struct Case {
  std::string name;
  GuidesByKey guides;
  bool has_guide;
  std::optional<std::int64_t> guide_end;
};

class ListedCoverage : public ::testing::TestWithParam<Case> {};

// One channel with the keys guide:u1 and guide:1 against what the guides by key hold.
TEST_P(ListedCoverage, AChannelHasAGuideWhenAKeyOfItHoldsACurrentOne) {
  const Case& c = GetParam();
  const std::vector<monitoring::ListedChannel> listed =
      listed_coverage({outcome("bbc1.uk", {"guide:u1", "guide:1"})}, c.guides, kNow);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].tvgid, "bbc1.uk");
  EXPECT_EQ(listed[0].has_guide, c.has_guide);
  EXPECT_EQ(listed[0].guide_end, c.guide_end);
}

INSTANTIATE_TEST_SUITE_P(
    Guides, ListedCoverage,
    ::testing::Values(
        Case{"NoGuideUnderItsKeys", {{"guide:u2", {kNow, "s", kNow + kHour}}}, false, {}},
        Case{"StoredNow", {{"guide:1", {kNow, "s", kNow + kHour}}}, true, kNow + kHour},
        // Held from a pass before: stored 23 hours ago, current still.
        Case{"HeldFromEarlier",
             {{"guide:u1", {kNow - 23 * kHour, "s", kNow + kHour}}},
             true,
             kNow + kHour},
        Case{"HeldTooLong", {{"guide:u1", {kNow - 24 * kHour, "s", kNow + kHour}}}, false, {}},
        Case{"RunOut", {{"guide:u1", {kNow, "s", kNow}}}, false, {}},
        Case{"WithoutAnEnd", {{"guide:u1", {kNow, "s", std::nullopt}}}, false, {}},
        // Two keys of two sources: the guide reaches as far as the later end.
        Case{"TheLaterOfTwoKeys",
             {{"guide:u1", {kNow, "a", kNow + kHour}}, {"guide:1", {kNow, "b", kNow + 5 * kHour}}},
             true,
             kNow + 5 * kHour},
        Case{"OneKeyRunOut",
             {{"guide:u1", {kNow, "a", kNow - kHour}}, {"guide:1", {kNow, "b", kNow + kHour}}},
             true,
             kNow + kHour}),
    test_support::case_name);

TEST(ListedCoverage, LeavesOutRecordsWithoutATvgidAndKeepsTheListsOrder) {
  guide::ChannelOutcome failed;  // its tvgid lookup failed
  failed.keys = {"guide:9"};
  const std::vector<monitoring::ListedChannel> listed = listed_coverage(
      {outcome("b", {"guide:2"}), failed, outcome("", {"guide:3"}), outcome("a", {"guide:1"})},
      {{"guide:9", {kNow, "s", kNow + kHour}}}, kNow);
  std::vector<std::string> ids;
  for (const monitoring::ListedChannel& c : listed) ids.push_back(c.tvgid);
  // An empty tvgid stays for pass_coverage, which does not count it.
  EXPECT_THAT(ids, ElementsAre("b", "", "a"));
}

TEST(StoredChannels, AreTheStoredOnesWithAnEnd) {
  const std::vector<monitoring::StoredChannel> stored = stored_channels(
      {outcome("a", {"guide:1"}, Result::kStored, kNow + kHour),
       outcome("b", {"guide:2"}, Result::kStored), outcome("c", {"guide:3"}, Result::kEmpty),
       outcome("d", {"guide:4"}, Result::kStored, kNow - kHour)});
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].tvgid, "a");
  EXPECT_EQ(stored[1].guide_end, kNow - kHour);
}

}  // namespace
}  // namespace epg
