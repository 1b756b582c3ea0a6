// download_with_cache against the loopback server's /cached path, which answers 304 to
// matching validators and logs what each request carried.
#include "epg/retrieval/download_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "epg/retrieval/work_dir.hpp"
#include "retrieval/http_test_server.hpp"
#include "support/test_support.hpp"

namespace epg::retrieval {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using namespace std::string_literals;
using test_support::case_name;
using test_support::contains;
using test_support::list_dir;
using test_support::read_file;
using test_support::RecordingHost;
using test_support::server_base;
using test_support::TempDir;
using test_support::write_file;

const std::string kGuide = "<tv>\r\n<programme channel=\"a\">\xe9</programme>\0</tv>\n"s;
const std::string kNewGuide = "<tv>a newer guide</tv>\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DownloadCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordingHost quiet;
    const WorkDir created(work_, quiet);
    write_file(source_, kGuide);
  }

  // The served file's URL; query adds to the server's options.
  std::string url(const std::string& query = "") const {
    return server_base() + "/cached/guide.xml?path=" + source_ + "&log=" + log_ + query;
  }

  CachedDownload download(const std::string& query = "", HeaderList headers = {}) {
    if (headers.empty()) headers = {{"User-Agent", "kel/2.3"}};
    // Checked afresh for every download, as a pass does; a test may have changed the directory.
    RecordingHost quiet;
    const WorkDir work(work_, quiet);
    return download_with_cache(url(query), headers, FileAt{work.dir(), "guide.xml"}, work, {},
                               host_);
  }

  // What the server saw, one line per request: "<status> inm=<v> ims=<v>".
  std::vector<std::string> requests() const {
    return fs::exists(log_) ? lines_of(read_file(log_)) : std::vector<std::string>{};
  }
  std::string entry(const std::string& query = "") const {
    return cache_entry_path(cache_, url(query)).string();
  }

  TempDir tmp_;
  std::string work_ = tmp_ / "work";
  std::string source_ = tmp_ / "served.xml";
  std::string log_ = tmp_ / "requests.log";
  std::string target_ = work_ + "/guide.xml";
  std::string cache_ = work_ + "/cache";
  RecordingHost host_;
};

TEST_F(DownloadCacheTest, UnchangedGuideComesFromTheCacheAfterA304) {
  const CachedDownload first = download();
  EXPECT_EQ(first.status, 200);
  EXPECT_FALSE(first.from_cache);
  EXPECT_EQ(first.body_bytes, kGuide.size());
  EXPECT_EQ(read_file(target_), kGuide);
  EXPECT_EQ(list_dir(work_), (std::vector<std::string>{"cache", "guide.xml"}));
  EXPECT_EQ(fs::status(cache_).permissions(), fs::perms::owner_all);
  EXPECT_EQ(list_dir(cache_).size(), 1u);  // one entry, no temporary file left

  write_file(target_, "overwritten since");
  const CachedDownload second = download();
  EXPECT_EQ(second.status, 304);
  EXPECT_TRUE(second.from_cache);
  EXPECT_EQ(second.body_bytes, 0u);
  EXPECT_EQ(read_file(target_), kGuide);
  const std::vector<std::string> seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "200 inm=- ims=-");
  EXPECT_TRUE(contains(seen[1], "304 inm=\""));
  EXPECT_TRUE(contains(seen[1], " GMT"));  // If-Modified-Since went along with If-None-Match
  EXPECT_EQ(list_dir(work_), (std::vector<std::string>{"cache", "guide.xml"}));
}

TEST_F(DownloadCacheTest, ChangedGuideIsDownloadedAgainAndReplacesTheEntry) {
  download();
  write_file(source_, kNewGuide);
  const CachedDownload changed = download();
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body_bytes, kNewGuide.size());
  EXPECT_EQ(read_file(target_), kNewGuide);
  const CachedDownload unchanged = download();
  EXPECT_TRUE(unchanged.from_cache);
  EXPECT_EQ(read_file(target_), kNewGuide);
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_EQ(requests()[1].substr(0, 4), "200 ");
}

struct ValidatorCase {
  const char* name;
  const char* query;  // which validators the server sends
  bool sends_inm;     // the second request carries If-None-Match
  bool sends_ims;     // ... and If-Modified-Since
  bool cached;        // a second pass is a 304
};

class ValidatorTest : public DownloadCacheTest,
                      public ::testing::WithParamInterface<ValidatorCase> {};

TEST_P(ValidatorTest, SecondRequestCarriesWhatTheFirstResponseHad) {
  const ValidatorCase& c = GetParam();
  download(c.query);
  const CachedDownload second = download(c.query);
  EXPECT_EQ(second.from_cache, c.cached);
  EXPECT_EQ(read_file(target_), kGuide);
  const std::vector<std::string> seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].find("inm=-") == std::string::npos, c.sends_inm) << seen[1];
  EXPECT_EQ(seen[1].find("ims=-") == std::string::npos, c.sends_ims) << seen[1];
  if (!c.cached) {
    // Nothing to validate with: no cache folder appears at all.
    EXPECT_EQ(list_dir(work_), std::vector<std::string>{"guide.xml"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Validators, ValidatorTest,
    ::testing::Values(ValidatorCase{"Both", "", true, true, true},
                      ValidatorCase{"OnlyETag", "&lm=0", true, false, true},
                      ValidatorCase{"OnlyLastModified", "&etag=0", false, true, true},
                      ValidatorCase{"Neither", "&etag=0&lm=0", false, false, false}),
    case_name);

// A cache entry damaged or planted between passes: never used or followed, the download falls
// back to an unconditional GET, and the pass after that is served from a sound entry again.
struct DamageCase {
  const char* name;
  std::function<void(const std::string& entry, const std::string& cache, const TempDir& tmp)>
      damage;
  bool asks_conditionally;  // the entry still looks sound, so the 304 comes and is then refused
  bool repaired;            // the next pass is a 304 again
};

class DamagedEntryTest : public DownloadCacheTest,
                         public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedEntryTest, FallsBackToAFullDownload) {
  const DamageCase& c = GetParam();
  download();
  const std::string sound = read_file(entry());
  const std::string outside = tmp_ / "outside";
  write_file(outside, sound);  // a valid entry outside the cache, for planted links
  c.damage(entry(), cache_, tmp_);
  write_file(target_, "stale");

  const CachedDownload result = download();
  EXPECT_EQ(result.status, 200);
  EXPECT_FALSE(result.from_cache);
  EXPECT_EQ(result.body_bytes, kGuide.size());
  EXPECT_EQ(read_file(target_), kGuide);
  EXPECT_EQ(read_file(outside), sound);  // nothing written through a link
  std::vector<std::string> seen = requests();
  seen.erase(seen.begin());
  if (c.asks_conditionally) {
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].substr(0, 4), "304 ");
  } else {
    ASSERT_EQ(seen.size(), 1u);
  }
  EXPECT_EQ(seen.back(), "200 inm=- ims=-");
  EXPECT_EQ(download().from_cache, c.repaired);
}

void cut_end(const std::string& path, off_t bytes) {
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(fs::file_size(path)) - bytes), 0);
}

void replace_entry(const std::string& path, const std::string& bytes) {
  fs::remove(path);
  write_file(path, bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedEntryTest,
    ::testing::Values(
        DamageCase{"Missing", [](auto& entry, auto&, auto&) { fs::remove(entry); }, false, true},
        DamageCase{"WholeCacheGone", [](auto&, auto& cache, auto&) { fs::remove_all(cache); },
                   false, true},
        DamageCase{"Empty", [](auto& entry, auto&, auto&) { replace_entry(entry, ""); }, false,
                   true},
        DamageCase{"TruncatedFooter", [](auto& entry, auto&, auto&) { cut_end(entry, 1); }, false,
                   true},
        DamageCase{"TruncatedBody",
                   [](auto& entry, auto&, auto&) {
                     const std::string bytes = read_file(entry);
                     replace_entry(entry, bytes.substr(3));  // metadata intact, body short
                   },
                   false, true},
        DamageCase{"BodyChangedAtSameSize",
                   [](auto& entry, auto&, auto&) {
                     std::string bytes = read_file(entry);
                     bytes[0] ^= 0x20;
                     replace_entry(entry, bytes);
                   },
                   true, true},
        DamageCase{"GarbageMetadata",
                   [](auto& entry, auto&, auto&) {
                     std::string bytes = read_file(entry);
                     const std::size_t at = bytes.find("epg-download-cache 1\n");
                     bytes.replace(at, 3, "xyz");
                     replace_entry(entry, bytes);
                   },
                   false, true},
        DamageCase{"ValidatorWithLineBreak",
                   [](auto& entry, auto&, auto&) {
                     std::string bytes = read_file(entry);
                     bytes[bytes.find("\netag ") + 6] = '\r';  // same size, sound otherwise
                     replace_entry(entry, bytes);
                   },
                   false, true},
        DamageCase{"SymlinkToASoundEntry",
                   [](auto& entry, auto&, auto& tmp) {
                     fs::remove(entry);
                     fs::create_symlink(tmp / "outside", entry);
                   },
                   false, true},
        DamageCase{"HardLinkToASoundEntry",
                   [](auto& entry, auto&, auto& tmp) {
                     fs::remove(entry);
                     fs::create_hard_link(tmp / "outside", entry);
                   },
                   false, true},
        DamageCase{"WritableByOthers",
                   [](auto& entry, auto&, auto&) { ::chmod(entry.c_str(), 0666); }, false, true},
        DamageCase{"Fifo",
                   [](auto& entry, auto&, auto&) {
                     fs::remove(entry);
                     ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
                   },
                   false, true},
        DamageCase{"CacheDirIsASymlink",
                   [](auto& entry, auto& cache, auto& tmp) {
                     const std::string elsewhere = tmp / "elsewhere";
                     fs::rename(cache, elsewhere);
                     fs::create_symlink(elsewhere, cache);
                     (void)entry;
                   },
                   false, false},
        DamageCase{"CacheDirWritableByOthers",
                   [](auto&, auto& cache, auto&) { ::chmod(cache.c_str(), 0777); }, false, false}),
    case_name);

TEST_F(DownloadCacheTest, ConditionalHeadersOfTheHostWin) {
  download();
  // The host's own If-None-Match goes out alone: no validator of ours is added.
  const CachedDownload result =
      download("", {{"User-Agent", "kel/2.3"}, {"if-none-match", "\"the host's\""}});
  EXPECT_EQ(result.status, 200);
  EXPECT_FALSE(result.from_cache);
  EXPECT_EQ(requests().back(), "200 inm=\"the host's\" ims=-");

  // A 304 the host asked for is not answered from our cache: it is a status like any other.
  const std::string entry_bytes = read_file(entry());
  const std::size_t at = entry_bytes.find("\netag ") + 6;
  const std::string etag = entry_bytes.substr(at, entry_bytes.find('\n', at) - at);
  write_file(target_, "kept");
  // A 304 without a cache entry behind it must not be taken as the guide.
  EXPECT_THAT(
      [&] {
        download("", {{"If-None-Match", etag}});
      },
      ThrowsMessage<DownloadError>(HasSubstr("HTTP status 304 for ")));
  EXPECT_EQ(read_file(target_), "kept");
}

TEST_F(DownloadCacheTest, FailedDownloadKeepsTargetAndEntry) {
  download();
  const std::string sound = read_file(entry());
  fs::remove(source_);  // the server now fails the request
  write_file(target_, "previous");
  EXPECT_THROW(download(), DownloadError);
  EXPECT_EQ(read_file(target_), "previous");
  EXPECT_EQ(read_file(entry()), sound);
}

}  // namespace
}  // namespace epg::retrieval
