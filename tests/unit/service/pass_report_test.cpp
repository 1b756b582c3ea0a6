// The status line systemd shows for a pass.
#include "epg/service/pass_report.hpp"

#include <string>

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

TEST(StatusLine, SumsTheSourcesOfAGoodPass) {
  PassReport report;
  report.number = 12;
  report.seconds = 40.6;
  report.sources = {ok_source("http://a/x.xml", 600, 100000),
                    ok_source("http://b/y.gz", 400, 68000), ok_source("http://c/z.tgz", 0, 0)};
  EXPECT_EQ(status_line(report), "pass 12: 3/3 sources ok, 1000 channels, 168000 programmes, 41 s");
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
            "pass 1: 1/3 sources ok, 5 channels, 50 programmes, 3 s, 1 channel failed; "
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
  PassReport report;
  SourceReport s;
  s.source = "http://a/";
  s.error = "caf\xe9";
  report.sources = {s};
  EXPECT_EQ(status_line(report),
            "pass 0: 0/1 sources ok, 0 channels, 0 programmes, 0 s; "
            "http://a/ failed: caf\\xe9");
}

}  // namespace
}  // namespace epg
