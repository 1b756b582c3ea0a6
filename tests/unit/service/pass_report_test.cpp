// The status line systemd shows for a pass.
#include "epg/service/pass_report.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "epg/core/utf8.hpp"

namespace epg {
namespace {

SourceReport ok_source(std::string url, std::size_t channels, std::size_t programmes) {
  SourceReport s;
  s.source = std::move(url);
  s.attempts = 1;
  s.channels_stored = channels;
  s.programmes = programmes;
  return s;
}

TEST(StatusLine, SaysHowManyChannelsHaveAGuideAndHowFarAhead) {
  PassReport report;
  report.number = 12;
  report.seconds = 40.6;
  report.sources = {ok_source("http://a/x.xml", 600, 100000),
                    ok_source("http://b/y.gz", 400, 68000), ok_source("http://c/z.tgz", 0, 0)};
  report.channels_listed = 1000;
  report.channels_with_guide = 998;
  EXPECT_EQ(status_line(report), "pass 12: 3/3 sources ok, 998/1000 channels with a guide");
  report.median_horizon = 6 * 86400 + 5 * 3600;
  report.shortest = monitoring::ChannelHorizon{"bbc1.uk", 3 * 3600 + 59 * 60};
  EXPECT_EQ(status_line(report),
            "pass 12: 3/3 sources ok, 998/1000 channels with a guide, 6.2 days ahead (shortest "
            "3 h: bbc1.uk)");
}

// Stale and shrunk sources are named after the coverage, each kind once, before the failures.
TEST(StatusLine, NamesStaleAndShrunkSources) {
  PassReport report;
  report.number = 3;
  report.channels_listed = 2;
  report.channels_with_guide = 2;
  SourceReport a = ok_source("http://a/x.xml", 1, 5);
  a.stale = true;
  a.shrunk = true;
  SourceReport b = ok_source("http://b/y.xml", 1, 5);
  b.stale = true;
  SourceReport c;
  c.source = "http://c/z.xml";
  c.error = "HTTP status 503 for http://c/z.xml";
  c.shrunk = true;
  report.sources = {a, b, c};
  EXPECT_EQ(status_line(report),
            "pass 3: 2/3 sources ok, 2/2 channels with a guide; stale: http://a/x.xml, "
            "http://b/y.xml; shrunk: http://a/x.xml, http://c/z.xml; http://c/z.xml failed: "
            "HTTP status 503 for http://c/z.xml");
}

TEST(StatusLine, NamesEveryFailedSourceAndWhyOnOneLine) {
  PassReport report;
  report.number = 1;
  report.seconds = 3;
  SourceReport failed;
  failed.source = "http://user:***@b/y.xml";
  failed.error = "HTTP status 404 for http://user:***@b/y.xml";
  SourceReport broken;
  broken.source = "http://c/z.xml";
  broken.error = "first line\nsecond line " + std::string(400, 'x');
  SourceReport channels = ok_source("http://a/x.xml", 5, 50);
  channels.channels_failed = 1;
  report.sources = {channels, failed, broken};
  const std::string line = status_line(report);
  EXPECT_EQ(line.substr(0, line.find("http://c/")),
            "pass 1: 1/3 sources ok, 0/0 channels with a guide, 1 channel failed; "
            "http://user:***@b/y.xml failed: HTTP status 404 for http://user:***@b/y.xml; ");
  EXPECT_NE(line.find("http://c/z.xml failed: first line second line xxx"), std::string::npos);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_LT(line.size(), 500u);
  EXPECT_EQ(line.substr(line.size() - 3), "...");
}

// systemd ignores a STATUS that is not UTF-8: a long error in another script is cut between two
// characters, and bytes that are not UTF-8 (a program's message in Latin-1) are escaped.
TEST(StatusLine, IsValidUtf8WhereverTheErrorIsCut) {
  std::string greek;
  for (int i = 0; i < 200; ++i) greek += "\xce\xb1";  // alpha, two bytes each
  const std::string errors[] = {greek, "x" + greek, "xy\xe2\x82\xac" + greek,
                                "Command 'tar' returned non-zero exit status 2: caf\xe9 " + greek};
  for (const std::string& error : errors) {
    PassReport report;
    report.number = 2;
    SourceReport s;
    s.source = "http://a/\xff.xml";
    s.error = error;
    report.sources = {s};
    const std::string line = status_line(report);
    SCOPED_TRACE(line);
    EXPECT_EQ(first_invalid_utf8(line), std::string::npos);
    EXPECT_EQ(line.substr(line.size() - 5), "\xce\xb1...");
    EXPECT_NE(line.find("http://a/\\xff.xml failed: "), std::string::npos);
    EXPECT_LT(line.size(), 400u);
  }
  // However many sources fail, the line stays bounded.
  PassReport many;
  for (int i = 0; i < 100; ++i) {
    SourceReport s;
    s.source = "http://a/" + std::to_string(i) + ".xml";
    s.error = greek;
    many.sources.push_back(s);
  }
  const std::string line = status_line(many);
  EXPECT_LE(line.size(), kStatusLineBytes);
  EXPECT_EQ(first_invalid_utf8(line), std::string::npos);
  PassReport report;
  SourceReport s;
  s.source = "http://a/";
  s.error = "caf\xe9";
  report.sources = {s};
  EXPECT_EQ(status_line(report),
            "pass 0: 0/1 sources ok, 0/0 channels with a guide; "
            "http://a/ failed: caf\\xe9");
}

// Whatever the host's time.time() says, a whole second in range: no cast of a NaN or of a value
// beyond int64 (undefined), no time before the epoch.
TEST(WholeSeconds, AreTheWallClocksSecondsInRange) {
  const std::vector<std::pair<double, std::int64_t>> cases = {
      {1619899800.75, 1619899800},
      {0.5, 0},
      {-5, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e300, 253402300799},
      {std::numeric_limits<double>::infinity(), 253402300799},
  };
  for (const auto& [wall, seconds] : cases) EXPECT_EQ(whole_seconds(wall), seconds) << wall;
}

}  // namespace
}  // namespace epg
