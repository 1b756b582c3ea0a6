// auto_map across passes: which channels it maps, when a mapping ends, and the lines it words.
#include "epg/monitoring/auto_map.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace epg::monitoring {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One pass: the listed tvgids the operator did not map, against these guides.
std::vector<std::string> pass(AutoMapState& state, const std::vector<std::string>& listed,
                              const std::vector<GuideIds>& guides) {
  return state.update(listed, near_misses(listed, guides));
}

std::vector<std::string> mapped(const AutoMapState& state) {
  std::vector<std::string> entries;
  for (const auto& [tvgid, mapping] : state.mappings()) {
    entries.push_back(tvgid + " -> " + mapping.guide);
  }
  return entries;
}

TEST(AutoMapTest, MapsTheUniqueNearMissUntilItIsNoLongerUnique) {
  AutoMapState state;
  const std::vector<std::string> listed{"C1.uk", "C2.uk", "C3.uk", "own.uk"};
  EXPECT_THAT(pass(state, listed, {{"s1", {"c1.uk", "c2.uk", "own.uk"}}, {"s2", {"C2HD.uk"}}}),
              ElementsAre("auto_map: reading C1.uk from c1.uk, the one id like it, in s1"));
  // C2.uk has two candidates, C3.uk none, own.uk is carried: none of them is mapped.
  EXPECT_THAT(mapped(state), ElementsAre("C1.uk -> c1.uk"));

  // Unchanged: no line. Then a second source carries c1.uk too: the mapping stays, no line.
  EXPECT_THAT(pass(state, listed, {{"s1", {"c1.uk"}}}), IsEmpty());
  EXPECT_THAT(pass(state, listed, {{"s1", {"c1.uk"}}, {"s2", {"c1.uk"}}}), IsEmpty());
  EXPECT_THAT(state.mappings().at("C1.uk").sources, ElementsAre("s1", "s2"));

  // The candidate leaves: the mapping ends, once.
  EXPECT_THAT(pass(state, listed, {{"s1", {"other"}}}),
              ElementsAre("auto_map: no longer reading C1.uk from c1.uk (s1, s2): no source "
                          "carries c1.uk or an id like it"));
  EXPECT_THAT(mapped(state), IsEmpty());
  EXPECT_THAT(pass(state, listed, {{"s1", {"other"}}}), IsEmpty());
}

TEST(AutoMapTest, SaysWhyAMappingEnds) {
  const std::vector<GuideIds> unique{{"s1", {"c1.uk"}}};
  struct Ending {
    std::vector<std::string> listed;
    std::vector<GuideIds> guides;
    std::string line;
  };
  const std::string ended = "auto_map: no longer reading C1.uk from c1.uk (s1): ";
  for (const Ending& ending : {
           Ending{{"C1.uk"}, {{"s1", {"c1.uk", "C1.uk"}}}, ended + "a source carries C1.uk itself"},
           Ending{{"C1.uk"},
                  {{"s1", {"c1.uk"}}, {"s2", {"C1-HD.uk"}}},
                  ended + "more than one id is like it: c1.uk, C1-HD.uk"},
           Ending{{}, unique, ended + "C1.uk is no longer listed or is mapped in channel_map"},
       }) {
    AutoMapState state;
    pass(state, {"C1.uk"}, unique);
    EXPECT_THAT(pass(state, ending.listed, ending.guides), ElementsAre(ending.line));
    EXPECT_THAT(mapped(state), IsEmpty());
  }
  // Another id becomes the unique one: the old mapping ends, the new one begins.
  AutoMapState state;
  pass(state, {"C1.uk"}, unique);
  EXPECT_THAT(pass(state, {"C1.uk"}, {{"s2", {"C1HD.uk"}}}),
              ElementsAre(ended + "the one id like it is now C1HD.uk",
                          "auto_map: reading C1.uk from C1HD.uk, the one id like it, in s2"));
  EXPECT_THAT(mapped(state), ElementsAre("C1.uk -> C1HD.uk"));
}

}  // namespace
}  // namespace epg::monitoring
