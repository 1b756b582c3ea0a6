// FillShare: a source whose filled share grows pass after pass is named once per run of growth.
#include "epg/monitoring/fill_share.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace epg::monitoring {
namespace {

// Feeds the share of source "a" (per mille of 1000 s) for each pass; returns the pass numbers
// (from 1) at which it was named.
std::vector<std::size_t> named_at(const std::vector<std::int64_t>& shares) {
  FillShare tracker;
  std::vector<std::size_t> named;
  for (std::size_t pass = 0; pass < shares.size(); ++pass) {
    if (!tracker.update({"a", "b"}, {shares[pass], 0}, 1000).empty()) named.push_back(pass + 1);
  }
  return named;
}

TEST(FillShare, NamedOnceAfterThreePassesOfGrowth) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> shares;
    std::vector<std::size_t> named;
  };
  for (const Case& c : std::vector<Case>{
           {"steady", {100, 100, 100, 100, 100}, {}},
           {"growing", {100, 150, 200, 250, 300, 350}, {4}},
           {"growth broken", {100, 150, 200, 200, 250, 300}, {}},
           {"growing again after a pause", {100, 150, 200, 250, 250, 300, 350, 400}, {4, 8}},
           {"too little growth", {100, 105, 110, 115, 120}, {}},
           {"shrinking", {400, 300, 200, 100}, {}},
       }) {
    EXPECT_EQ(named_at(c.shares), c.named) << c.what;
  }
}

TEST(FillShare, TheWarningNamesTheSourceAndItsShares) {
  FillShare tracker;
  tracker.update({"http://a"}, {0}, 1000);
  tracker.update({"http://a"}, {100}, 1000);
  tracker.update({"http://a"}, {200}, 1000);
  EXPECT_EQ(tracker.update({"http://a"}, {305}, 1000),
            (std::vector<std::string>{"http://a fills a growing share of the merged guides: 0.0% "
                                      "to 30.5% over 3 passes; the sources after it carry less "
                                      "and less"}));
}

}  // namespace
}  // namespace epg::monitoring
