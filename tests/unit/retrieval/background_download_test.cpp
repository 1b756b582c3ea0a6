// A download on a thread of its own against the loopback server: its body or failure comes out of
// take(), the waiting caller hears of progress only while bytes arrive, and cancelling (Ctrl-C, or
// the pass ending) ends the thread promptly and leaves no staging directory or descriptor behind.
#include "epg/retrieval/background_download.hpp"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "retrieval/http_test_server.hpp"
#include "support/test_support.hpp"

namespace epg::retrieval {
namespace {

using test_support::list_dir;
using test_support::open_descriptors;
using test_support::server_base;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;

class BackgroundDownloadTest : public ::testing::Test {
 protected:
  std::unique_ptr<BackgroundDownload> start(const std::string& url, HttpLimits limits = {}) {
    return std::make_unique<BackgroundDownload>(
        url, HeaderList{}, std::make_unique<WorkDir>(dir_.dir(), host_), limits);
  }
  // The work directory's entries but the cache folder: staging directories, temporary files.
  std::vector<std::string> left_behind() const {
    std::vector<std::string> names = list_dir(dir_.path());
    std::erase(names, "cache");
    return names;
  }

  TempDir dir_;
  NullHost host_;
  int progress_ = 0;
  int idle_ = 0;
  std::function<void()> on_progress_ = [this] { ++progress_; };
  std::function<void()> on_idle_ = [this] { ++idle_; };
};

TEST_F(BackgroundDownloadTest, TheBodyWaitsInItsOwnStagingDirectoryUntilItIsDropped) {
  auto download = start(server_base() + "/stream?bytes=300000");
  {
    const StagedGuide staged = download->take(on_progress_, on_idle_);
    EXPECT_EQ(staged.body_bytes, 300000U);
    EXPECT_EQ(test_support::read_file(staged.staging->path() + staged.name).size(), 300000U);
    EXPECT_THAT(left_behind(), ::testing::ElementsAre(staged.staging->name()));
  }
  EXPECT_THAT(left_behind(), ::testing::IsEmpty());
}

// One byte every 50 ms: every tick has news, until the deadline (counted on the thread) stops
// it; the failure is the one a download at its turn has.
TEST_F(BackgroundDownloadTest, ProgressWhileBytesArriveThenTheDeadlineFailureComesOutOfTake) {
  HttpLimits limits;
  limits.deadline = Clock::now() + std::chrono::seconds(1);
  auto download = start(server_base() + "/slow", limits);
  EXPECT_THAT([&] { download->take(on_progress_, on_idle_); },
              ::testing::ThrowsMessage<DownloadError>(
                  ::testing::HasSubstr("/slow stopped after 1 s: 0.0 MB of an unknown size")));
  EXPECT_GE(progress_, 5);
  EXPECT_LE(idle_, 2);
  EXPECT_THAT(left_behind(), ::testing::IsEmpty());
}

// A server that accepts and never answers: no progress, and Ctrl-C seen in an idle tick ends
// the wait and the transfer at once.
TEST_F(BackgroundDownloadTest, CtrlCWhileNothingArrivesStopsTheTransferAndItsThread) {
  int port = 0;
  const int listener = test_support::loopback_listener(4, port);
  ASSERT_GE(listener, 0);
  const std::vector<std::string> before = open_descriptors();
  auto download = start("http://127.0.0.1:" + std::to_string(port) + "/guide.xml");
  const auto interrupt = [this] {
    if (++idle_ == 3) throw HostAbort{};
  };
  const Clock::time_point started = Clock::now();
  EXPECT_THROW(download->take(on_progress_, interrupt), HostAbort);
  download.reset();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(progress_, 0);
  EXPECT_EQ(idle_, 3);
  EXPECT_THAT(left_behind(), ::testing::IsEmpty());
  EXPECT_EQ(open_descriptors(), before);
  ::close(listener);
}

// A download nobody takes (its source failed first, or the pass ended) is cancelled by its
// owner going.
TEST_F(BackgroundDownloadTest, DroppingItUntakenEndsItPromptly) {
  const std::vector<std::string> before = open_descriptors();
  auto download = start(server_base() + "/slow");  // would take 10 s
  ::usleep(200'000);
  const Clock::time_point dropped = Clock::now();
  download.reset();
  EXPECT_LT(Clock::now() - dropped, std::chrono::milliseconds(1500));
  EXPECT_THAT(left_behind(), ::testing::IsEmpty());
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace epg::retrieval
