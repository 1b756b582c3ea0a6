// The metrics in Prometheus's text format, and the file rewritten so that a reader never sees a
// part of it.
#include "epg/monitoring/prometheus.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "support/test_support.hpp"

namespace epg::monitoring {
namespace {

using test_support::case_name;
using test_support::IsOsError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct EscapeCase {
  const char* name;
  std::string value;
  std::string escaped;
};

class EscapeLabelValueTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeLabelValueTest, EscapesWhatTheFormatSays) {
  EXPECT_EQ(escape_label_value(GetParam().value), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Values, EscapeLabelValueTest,
    testing::Values(EscapeCase{"Plain", "http://u:***@guides.example/a.xml",
                               "http://u:***@guides.example/a.xml"},
                    EscapeCase{"Backslash", "a\\b", "a\\\\b"},
                    EscapeCase{"Quote", "say \"hi\"", "say \\\"hi\\\""},
                    EscapeCase{"Newline", "one\ntwo", "one\\ntwo"},
                    // Only these three: a tab or a carriage return stays as it is.
                    EscapeCase{"OtherControlsStay", "a\tb\rc", "a\tb\rc"},
                    EscapeCase{"Utf8Stays", "caf\xc3\xa9", "caf\xc3\xa9"},
                    // A byte that is not UTF-8 becomes \xNN, and that backslash is escaped in turn.
                    EscapeCase{"NotUtf8", "a\xff", "a\\\\xff"}, EscapeCase{"Empty", "", ""}),
    case_name);

SourceMetrics full_source() {
  SourceMetrics s;
  s.source = "http://user:***@guides.example/all.xml.gz";
  s.up = true;
  s.last_success = 1767225600.25;
  s.bytes = 12345678;
  s.programmes = 168000;
  s.channels_stored = 990;
  s.channels_empty = 8;
  s.channels_failed = 2;
  s.channels_held = 0;
  s.horizon_seconds = 604800;
  s.shortest_horizon_seconds = -3600;
  s.median_horizon_seconds = 535680;
  s.stale = false;
  s.shrunk = true;
  return s;
}

TEST(PrometheusTextTest, WritesEveryFamilyWithHelpAndType) {
  PassMetrics metrics;
  metrics.duration_seconds = 41.5;
  metrics.end_timestamp = 1767225641.75;
  metrics.channels_listed = 1000;
  metrics.channels_with_guide = 998;
  metrics.sources = {full_source()};
  const std::string l = "{source=\"http://user:***@guides.example/all.xml.gz\"";
  EXPECT_EQ(
      prometheus_text(metrics),
      "# HELP epg_source_up Whether the source's latest attempt succeeded (1) or failed (0).\n"
      "# TYPE epg_source_up gauge\n"
      "epg_source_up" +
          l +
          "} 1\n"
          "# HELP epg_source_last_success_timestamp_seconds When the source's latest successful "
          "attempt ended, in seconds since the epoch.\n"
          "# TYPE epg_source_last_success_timestamp_seconds gauge\n"
          "epg_source_last_success_timestamp_seconds" +
          l +
          "} 1767225600.25\n"
          "# HELP epg_source_bytes Guide bytes downloaded from the source in its latest attempt.\n"
          "# TYPE epg_source_bytes gauge\n"
          "epg_source_bytes" +
          l +
          "} 12345678\n"
          "# HELP epg_source_programmes Programmes stored from the source in its latest attempt.\n"
          "# TYPE epg_source_programmes gauge\n"
          "epg_source_programmes" +
          l +
          "} 168000\n"
          "# HELP epg_source_channels Listed channels by what the source's latest attempt did with "
          "them: stored (a guide with programmes), empty (no programmes), failed, held (the guide "
          "stored before kept).\n"
          "# TYPE epg_source_channels gauge\n"
          "epg_source_channels" +
          l +
          ",state=\"stored\"} 990\n"
          "epg_source_channels" +
          l +
          ",state=\"empty\"} 8\n"
          "epg_source_channels" +
          l +
          ",state=\"failed\"} 2\n"
          "epg_source_channels" +
          l +
          ",state=\"held\"} 0\n"
          "# HELP epg_source_horizon_seconds How far ahead of the end of the pass the latest "
          "programme stored from the source ends; negative once it has.\n"
          "# TYPE epg_source_horizon_seconds gauge\n"
          "epg_source_horizon_seconds" +
          l +
          "} 604800\n"
          "# HELP epg_source_shortest_horizon_seconds The shortest horizon of the channels stored "
          "from the source.\n"
          "# TYPE epg_source_shortest_horizon_seconds gauge\n"
          "epg_source_shortest_horizon_seconds" +
          l +
          "} -3600\n"
          "# HELP epg_source_median_horizon_seconds The median horizon of the channels stored from "
          "the source.\n"
          "# TYPE epg_source_median_horizon_seconds gauge\n"
          "epg_source_median_horizon_seconds" +
          l +
          "} 535680\n"
          "# HELP epg_source_stale Whether the source is stale (1): its latest programme ends "
          "less than 12 h ahead, or that end has not moved for 1.0 days of successful passes.\n"
          "# TYPE epg_source_stale gauge\n"
          "epg_source_stale" +
          l +
          "} 0\n"
          "# HELP epg_source_shrunk Whether the source has shrunk (1): 30% fewer channels with "
          "programmes, or programmes, than before.\n"
          "# TYPE epg_source_shrunk gauge\n"
          "epg_source_shrunk" +
          l +
          "} 1\n"
          "# HELP epg_pass_duration_seconds How long the latest pass took.\n"
          "# TYPE epg_pass_duration_seconds gauge\n"
          "epg_pass_duration_seconds 41.5\n"
          "# HELP epg_pass_end_timestamp_seconds When the latest pass ended, in seconds since the "
          "epoch.\n"
          "# TYPE epg_pass_end_timestamp_seconds gauge\n"
          "epg_pass_end_timestamp_seconds 1767225641.75\n"
          "# HELP epg_pass_channels_listed Channels with a tvgid in the channel list.\n"
          "# TYPE epg_pass_channels_listed gauge\n"
          "epg_pass_channels_listed 1000\n"
          "# HELP epg_pass_channels_with_guide Listed channels with a guide at the end of the "
          "latest "
          "pass, stored or held.\n"
          "# TYPE epg_pass_channels_with_guide gauge\n"
          "epg_pass_channels_with_guide 998\n");
}

TEST(PrometheusTextTest, SamplesWithoutAValueAreLeftOut) {
  PassMetrics metrics;
  SourceMetrics down;
  down.source = "http://down.example/g.xml";
  SourceMetrics up = full_source();
  metrics.sources = {down, up};
  const std::string text = prometheus_text(metrics);
  const std::string d = "{source=\"http://down.example/g.xml\"}";
  EXPECT_THAT(text, HasSubstr("epg_source_up" + d + " 0\n"));
  EXPECT_THAT(text, HasSubstr("epg_source_bytes" + d + " 0\n"));
  EXPECT_THAT(text, HasSubstr("epg_source_stale" + d + " 0\n"));
  EXPECT_THAT(text, Not(HasSubstr("epg_source_last_success_timestamp_seconds" + d)));
  EXPECT_THAT(text, Not(HasSubstr("epg_source_horizon_seconds" + d)));
  EXPECT_THAT(text, Not(HasSubstr("epg_source_median_horizon_seconds" + d)));
  // The other source's samples are there, under the one HELP line of each family.
  EXPECT_THAT(text, HasSubstr("epg_source_horizon_seconds{source=\"http://user:***@guides."
                              "example/all.xml.gz\"} 604800\n"));
  EXPECT_EQ(text.find("# HELP epg_source_horizon_seconds"),
            text.rfind("# HELP epg_source_horizon_seconds"));
  // Without any source at all, the source families are left out entirely.
  metrics.sources.clear();
  EXPECT_THAT(prometheus_text(metrics), Not(HasSubstr("epg_source")));
  EXPECT_THAT(prometheus_text(metrics), HasSubstr("\nepg_pass_channels_with_guide 0\n"));
}

TEST(PrometheusTextTest, TheFillsFamiliesOnlyWithTheirFigures) {
  PassMetrics metrics;
  metrics.sources = {full_source()};
  const std::string without = prometheus_text(metrics);
  EXPECT_THAT(without, Not(HasSubstr("filled")));
  metrics.sources[0].filled_hours = 143.5;
  metrics.channels_filled = 12;
  const std::string with = prometheus_text(metrics);
  EXPECT_THAT(with, HasSubstr("# TYPE epg_source_filled_hours gauge\nepg_source_filled_hours{"
                              "source=\"http://user:***@guides.example/all.xml.gz\"} 143.5\n"));
  EXPECT_THAT(with, HasSubstr("# TYPE epg_pass_channels_filled gauge\nepg_pass_channels_filled "
                              "12\n"));
}

TEST(PrometheusTextTest, FaultyProgrammesHaveASamplePerSourceAndKind) {
  PassMetrics metrics;
  SourceMetrics counted;
  counted.source = "http://a.example/g.xml";
  counted.programme_faults = {{"duplicate", 3}, {"overlap", 0}};
  SourceMetrics mended = counted;
  mended.source = "http://b.example/g.xml";
  mended.programme_fixes = {{"duplicate", 3}, {"no_stop", 1}};
  metrics.sources = {counted, mended};
  const std::string text = prometheus_text(metrics);
  for (const char* source : {"a", "b"}) {
    const std::string l = std::string("{source=\"http://") + source + ".example/g.xml\",kind=";
    EXPECT_THAT(text, HasSubstr("\nepg_source_programme_faults" + l + "\"duplicate\"} 3\n"));
    EXPECT_THAT(text, HasSubstr("\nepg_source_programme_faults" + l + "\"overlap\"} 0\n"));
  }
  EXPECT_THAT(text, HasSubstr("\nepg_source_programme_fixes{source=\"http://b.example/g.xml\","
                              "kind=\"no_stop\"} 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("epg_source_programme_fixes{source=\"http://a.")));
  EXPECT_EQ(text.find("# TYPE epg_source_programme_faults gauge\n"),
            text.rfind("# TYPE epg_source_programme_faults gauge\n"));
  // Without mending anywhere, the family of fixes is left out.
  metrics.sources = {counted};
  EXPECT_THAT(prometheus_text(metrics), Not(HasSubstr("epg_source_programme_fixes")));
}

TEST(PrometheusTextTest, LabelsAreEscaped) {
  PassMetrics metrics;
  SourceMetrics s;
  s.source = "http://x.example/\"a\\b\"\nc";
  metrics.sources = {s};
  EXPECT_THAT(prometheus_text(metrics),
              HasSubstr("epg_source_up{source=\"http://x.example/\\\"a\\\\b\\\"\\nc\"} 0\n"));
}

class AtomicWriteTest : public testing::Test {
 protected:
  test_support::TempDir dir_;
};

TEST_F(AtomicWriteTest, ReplacesTheFileReadableByAllAndLeavesNothingElse) {
  const std::string path = dir_ / "epg.prom";
  const mode_t old_umask = ::umask(077);
  write_file_atomically(path, "first\n");
  write_file_atomically(path, "second\n");
  ::umask(old_umask);
  EXPECT_EQ(test_support::read_file(path), "second\n");
  EXPECT_EQ(test_support::mode_of(path) & 07777, 0644);
  EXPECT_THAT(test_support::list_dir(dir_.path()), ElementsAre("epg.prom"));
}

TEST_F(AtomicWriteTest, AReaderSeesTheOldFileOrTheNewOneNeverAPart) {
  const std::string path = dir_ / "epg.prom";
  // Large enough to take several writes, different in every byte.
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  write_file_atomically(path, a);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string text = test_support::read_file(path);
      if (text != a && text != b) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 200; ++i) write_file_atomically(path, i % 2 == 0 ? b : a);
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 0);
  EXPECT_THAT(test_support::list_dir(dir_.path()), ElementsAre("epg.prom"));
}

TEST_F(AtomicWriteTest, AMissingDirectoryIsAnOsError) {
  const std::string path = dir_ / "missing/epg.prom";
  EXPECT_THAT([&] { write_file_atomically(path, "x"); },
              testing::Throws<OsError>(
                  IsOsError(ENOENT, dir_ / "missing/",
                            "cannot open " + dir_ / "missing/" + ": No such file or directory")));
}

TEST_F(AtomicWriteTest, ADirectoryInTheWayIsAnOsErrorAndNoTemporaryStays) {
  const std::string path = dir_ / "epg.prom";
  std::filesystem::create_directory(path);
  test_support::write_file(dir_ / "epg.prom/inside", "keep");
  EXPECT_THAT([&] { write_file_atomically(path, "x"); },
              testing::Throws<OsError>(
                  IsOsError(EISDIR, path, "cannot replace " + path + ": Is a directory")));
  EXPECT_THAT(test_support::list_dir(dir_.path()), ElementsAre("epg.prom"));
  EXPECT_EQ(test_support::read_file(dir_ / "epg.prom/inside"), "keep");
}

// A write that fails half-way (here the file size limit, which holds for root too) leaves the
// old file whole and no temporary behind.
TEST_F(AtomicWriteTest, AFailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
  const std::string path = dir_ / "epg.prom";
  write_file_atomically(path, "old\n");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);  // EFBIG rather than the signal
  rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool threw = false;
  try {
    write_file_atomically(path, std::string(4096, 'x'));
  } catch (const OsError& e) {
    threw = true;
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_THAT(e, IsOsError(EFBIG, path, "cannot write " + path + ": File too large"));
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(threw);
  EXPECT_EQ(test_support::read_file(path), "old\n");
  EXPECT_THAT(test_support::list_dir(dir_.path()), ElementsAre("epg.prom"));
}

}  // namespace
}  // namespace epg::monitoring
