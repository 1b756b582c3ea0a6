// A channel list's records prepared for the channel phases of a pass: what a phase looks up in
// them instead of walking the list.
#include "epg/guide/listed_channels.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "epg/guide/channel_phase.hpp"

namespace epg::guide {
namespace {

using Channels = std::vector<std::uint32_t>;

LookedUp ok(const std::string& value) { return LookedUp{value, nullptr}; }
LookedUp missing() { return LookedUp{std::nullopt, std::make_exception_ptr(Error("KeyError"))}; }

Channels as_vector(ListedChannels::Channels channels) { return {channels.begin(), channels.end()}; }

TEST(ListedChannelsTest, FindsChannelsByTvgidKeyAndOwnFile) {
  const ListedChannels listed({
      ChannelRecord{ok("a.b"), ok("u1"), ok("i1"), "i1"},
      ChannelRecord{ok("ab"), ok("u1"), ok("u1"), "u1"},  // shares guide:u1, names it twice
      ChannelRecord{missing(), ok("u3"), ok("i3"), "i3"},
      ChannelRecord{ok(""), ok("u4"), ok("i4"), "i4"},
      ChannelRecord{ok("x/y"), ok("u5"), ok("i5"), "i5"},
      ChannelRecord{ok("a.b"), ok("u6"), missing(), "u6"},
  });
  EXPECT_EQ(listed.kind(2), ListedChannels::Kind::kFail);
  EXPECT_EQ(listed.kind(3), ListedChannels::Kind::kSkip);
  EXPECT_EQ(as_vector(listed.failing()), (Channels{2}));
  // A slash in the file name or a key missing: not plain.
  EXPECT_EQ(as_vector(listed.irregular()), (Channels{4, 5}));
  EXPECT_TRUE(listed.plain(0));

  EXPECT_EQ(as_vector(listed.with_tvgid("a.b")), (Channels{0, 5}));
  EXPECT_TRUE(listed.wants("ab"));
  EXPECT_FALSE(listed.wants(""));
  EXPECT_EQ(as_vector(listed.with_own_file("ab.xml")), (Channels{0, 1, 5}));
  EXPECT_TRUE(listed.with_own_file("x/y.xml").empty());

  const std::uint32_t* u1 = listed.slot_of("guide:u1");
  ASSERT_NE(u1, nullptr);
  EXPECT_EQ(listed.key(*u1), "guide:u1");
  EXPECT_EQ(as_vector(listed.key_slots(1)), (Channels{*u1, *u1}));
  EXPECT_EQ(listed.key_slots(5).size(), 1u);
  EXPECT_EQ(listed.key_count(), 9u);  // every distinct key, those of channels without a guide too
  const Channels with_u1 = as_vector(listed.with_key(*u1));
  EXPECT_EQ(with_u1.front(), 0u);
  EXPECT_EQ(with_u1.back(), 1u);
  EXPECT_EQ(listed.slot_of("guide:none"), nullptr);
}

}  // namespace
}  // namespace epg::guide
