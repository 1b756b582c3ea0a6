// Downloads ahead of their turn: which sources the loop starts early, when, with what deadline,
// and that every one of them is taken, dropped or ended with the pass.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/service.hpp"

namespace epg {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A host whose channel list costs 10 s and whose guides cost 100 s (none for one fetched
// ahead), recording the calls about downloads. Sources in `list_fails` fail their first
// channel list (mendable), those in `download_fails` their first load_guide.
class PrefetchHost : public ServiceHost {
 public:
  std::size_t sources = 5;
  std::size_t transfers = 3;
  std::set<std::size_t> list_fails;
  std::set<std::size_t> download_fails;
  std::string interrupt_at;  // an entry of `calls` that throws HostAbort

  double now = 0;
  std::vector<std::string> calls;
  std::map<std::size_t, double> prefetch_deadlines;
  // Started ahead and not yet taken, dropped or ended: a body that is fetched or held.
  std::set<std::size_t> running;
  std::size_t most_running = 0;

  std::size_t configure() override { return sources; }
  double clock() override { return now; }
  void sleep(double s) override { now += s; }
  void check_interrupt() override {}
  void print_line(std::string_view line) override {
    if (line.find(": start") != std::string_view::npos) {
      current_ = std::stoul(std::string(line.substr(1)));
      call(std::string(line));
    }
  }
  std::vector<std::string> begin_pass() override {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < sources; ++i) names.push_back("s" + std::to_string(i));
    attempts_.assign(sources, 0);
    return names;
  }
  void fetch_channel_list() override {
    now += 10;
    if (list_fails.count(current_) != 0 && attempts_[current_]++ == 0) {
      throw AttemptFailure("channel list down", true);
    }
  }
  std::size_t transfers_at_once() override { return transfers; }
  void prefetch(std::size_t index, double deadline) override {
    call("prefetch s" + std::to_string(index));
    prefetch_deadlines[index] = deadline;
    running.insert(index);
    most_running = std::max(most_running, running.size());
  }
  void load_guide(std::size_t index, double, SourceReport&) override {
    const bool ahead = running.erase(index) != 0;
    call("load_guide s" + std::to_string(index) + (ahead ? " ahead" : ""));
    if (!ahead) now += 100;
    if (download_fails.count(index) != 0 && attempts_[index]++ == 0) {
      throw AttemptFailure("HTTP status 503", true);
    }
  }
  void drop_prefetch(std::size_t index) noexcept override {
    if (running.erase(index) != 0) calls.push_back("drop s" + std::to_string(index));
  }
  void end_pass() noexcept override {
    calls.push_back("end_pass" + std::string(running.empty() ? "" : " with downloads"));
    running.clear();
  }
  void report_pass(const PassReport&) override {}
  void notify(std::string_view) noexcept override {}

 private:
  void call(const std::string& name) {
    calls.push_back(name);
    if (name == interrupt_at) throw HostAbort{};
  }
  std::size_t current_ = 0;
  std::vector<std::size_t> attempts_;
};

TEST(ServicePrefetch, StartsTheNextSourcesOnceTheChannelListIsInAndNeverMoreThanTheBound) {
  PrefetchHost host;
  Service(host).run_pass(1, PassMode::kOnce);
  EXPECT_THAT(host.calls,
              ElementsAre("s0: start", "prefetch s1", "prefetch s2", "load_guide s0", "s1: start",
                          "prefetch s3", "load_guide s1 ahead", "s2: start", "prefetch s4",
                          "load_guide s2 ahead", "s3: start", "load_guide s3 ahead", "s4: start",
                          "load_guide s4 ahead", "end_pass"));
  // From s1's turn on: its own download (started ahead) and the next two's.
  EXPECT_EQ(host.most_running, 3U);
}

TEST(ServicePrefetch, OneTransferAtOnceDownloadsEverySourceAtItsTurn) {
  PrefetchHost host;
  host.sources = 3;
  host.transfers = 1;
  Service(host).run_pass(1, PassMode::kOnce);
  EXPECT_THAT(host.calls, ElementsAre("s0: start", "load_guide s0", "s1: start", "load_guide s1",
                                      "s2: start", "load_guide s2", "end_pass"));
}

// A source whose channel list fails starts nothing and drops its own download; its retry, like
// every retry, downloads at its turn.
TEST(ServicePrefetch, AFailedChannelListDropsItsDownloadAndRetriesDownloadAtTheirTurn) {
  PrefetchHost host;
  host.sources = 4;
  host.list_fails = {1};
  host.download_fails = {2};
  Service(host).run_pass(1, PassMode::kService);
  EXPECT_THAT(host.calls,
              ElementsAre("s0: start", "prefetch s1", "prefetch s2", "load_guide s0", "s1: start",
                          "drop s1", "s2: start", "prefetch s3", "load_guide s2 ahead", "s3: start",
                          "load_guide s3 ahead", "s1: start", "load_guide s1", "s2: start",
                          "load_guide s2", "end_pass"));
}

// Read when the download starts: the next pass less a minute, less what the sources after it
// take (an equal share of the hour each, none measured yet), never less than a minute away.
TEST(ServicePrefetch, ADeadlineIsReckonedWhenItsDownloadStartsFromTheSourcesAfterIt) {
  PrefetchHost host;
  host.sources = 4;
  Service(host).run_pass(1, PassMode::kOnce);
  const double share = (3600 - 60) / 4.0;
  EXPECT_THAT(host.prefetch_deadlines,
              ElementsAre(std::pair<const std::size_t, double>(1, 3540 - 2 * share),
                          std::pair<const std::size_t, double>(2, 3540 - share),
                          std::pair<const std::size_t, double>(3, 3540)));
}

TEST(ServicePrefetch, CtrlCAtAnyStepEndsThePassWithItsDownloads) {
  for (const std::string step :
       {"prefetch s2", "load_guide s0", "s1: start", "prefetch s3", "load_guide s2 ahead"}) {
    SCOPED_TRACE(step);
    PrefetchHost host;
    host.interrupt_at = step;
    EXPECT_THROW(Service(host).run_pass(1, PassMode::kService), HostAbort);
    EXPECT_EQ(host.calls.back(), "end_pass with downloads");
    EXPECT_TRUE(host.running.empty());
  }
}

}  // namespace
}  // namespace epg
