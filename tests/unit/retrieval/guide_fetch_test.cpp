// fetch_guide end to end: the loopback server serves files made with the real tar and gzip.
#include "epg/retrieval/guide_fetch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "epg/core/errors.hpp"
#include "epg/retrieval/command.hpp"
#include "test_support.hpp"

namespace epg::retrieval {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::list_dir;
using testing::read_file;
using testing::RecordingHost;
using testing::server_base;
using testing::TempDir;
using testing::write_file;

// Bytes no text conversion would leave alone: a BOM, CRLF, Latin-1 and a NUL.
const std::string kGuide = "\xef\xbb\xbf<tv>\r\n<channel id=\"a\">\xe9</channel>\0</tv>\n"s;

class FetchGuideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(tmp_.path() / "src");
    fs::create_directory(tmp_.path() / "channels");
  }

  // A URL whose path ends with name and whose query names the file the server sends.
  std::string served(const std::string& name, const std::string& file) const {
    return server_base() + "/file/" + name + "?path=" + file;
  }

  std::string gzip_guide() {
    write_file(tmp_ / "src/guide.xml", kGuide);
    run_command({"gzip", "-n", tmp_ / "src/guide.xml"}, host_);
    return tmp_ / "src/guide.xml.gz";
  }

  std::string tar_channels() {
    write_file(tmp_ / "channels/a.xml", "<tv>a</tv>\n");
    write_file(tmp_ / "channels/b.xml", kGuide);
    run_command({"tar", "-czf", tmp_ / "src/all.tar.gz", "-C", tmp_ / "channels", "a.xml", "b.xml"},
                host_);
    return tmp_ / "src/all.tar.gz";
  }

  void fetch(const std::string& url) {
    const WorkDir work(work_, host_);
    fetch_guide(url, {{"User-Agent", "kel/2.3"}}, work, host_);
  }

  TempDir tmp_;
  std::string work_ = tmp_ / "kel/epg/";  // missing until fetch_guide makes it
  RecordingHost host_;
};

TEST_F(FetchGuideTest, PlainGuideIsStoredByteForByte) {
  write_file(tmp_ / "src/guide.xml", kGuide);
  fetch(served("guide.xml", tmp_ / "src/guide.xml"));
  EXPECT_EQ(list_dir(work_), std::vector<std::string>{"guide.xml"});
  EXPECT_EQ(read_file(work_ + "guide.xml"), kGuide);
  EXPECT_TRUE(host_.lines.empty());
}

TEST_F(FetchGuideTest, GzipGuideIsDecompressedAndKept) {
  fetch(served("guide.xml.gz", gzip_guide()));
  EXPECT_EQ(list_dir(work_), (std::vector<std::string>{"guide.xml", "guide.xml.gz"}));
  EXPECT_EQ(read_file(work_ + "guide.xml"), kGuide);
  EXPECT_EQ(host_.lines, std::vector<std::string>{""});  // the tool's empty output
}

TEST_F(FetchGuideTest, ArchiveIsExtractedIntoTheWorkDir) {
  fetch(served("guides.tgz", tar_channels()));
  EXPECT_EQ(list_dir(work_), (std::vector<std::string>{"a.xml", "b.xml", "multiple.tar.gz"}));
  EXPECT_EQ(read_file(work_ + "a.xml"), "<tv>a</tv>\n");
  EXPECT_EQ(read_file(work_ + "b.xml"), kGuide);
  EXPECT_EQ(host_.lines, std::vector<std::string>{""});  // the tool's empty output
}

TEST_F(FetchGuideTest, BrokenArchiveIsACommandError) {
  write_file(tmp_ / "src/not.tar.gz", "this is no archive");
  try {
    fetch(served("not.tar.gz", tmp_ / "src/not.tar.gz"));
    FAIL() << "no CommandError";
  } catch (const CommandError& e) {
    const std::string command =
        "tar -xf multiple.tar.gz -C members --no-same-owner --no-same-permissions "
        "--no-overwrite-dir";
    EXPECT_EQ(e.command(), command);
    EXPECT_EQ(e.status(), 2);
    // tar's own reason follows the status.
    EXPECT_EQ(e.what(), "Command '" + command +
                            "' returned non-zero exit status 2: tar: This does not look like a "
                            "tar archive");
  }
}

TEST_F(FetchGuideTest, RefusedWorkDirDownloadsNothing) {
  fs::create_directory_symlink(tmp_.path() / "channels", tmp_.path() / "kel");
  write_file(tmp_ / "src/guide.xml", kGuide);
  EXPECT_THROW(fetch(served("guide.xml", tmp_ / "src/guide.xml")), Error);
  EXPECT_EQ(list_dir(tmp_.path() / "channels"), std::vector<std::string>{});
}

struct FailedDownloadCase {
  const char* name;
  const char* url_path;         // served with status 500
  const char* previous_target;  // the file the download would have replaced
};

class FetchGuideFailureTest : public FetchGuideTest,
                              public ::testing::WithParamInterface<FailedDownloadCase> {};

TEST_P(FetchGuideFailureTest, PreviousFileSurvivesAnErrorStatus) {
  fs::create_directories(work_);
  write_file(work_ + GetParam().previous_target, "previous");
  const std::string url = server_base() + GetParam().url_path;
  try {
    fetch(url);
    FAIL() << "no DownloadError";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.what(), "HTTP status 500 for " + url);
  }
  // Untouched, and no temporary file left beside it.
  EXPECT_EQ(list_dir(work_), std::vector<std::string>{GetParam().previous_target});
  EXPECT_EQ(read_file(work_ + GetParam().previous_target), "previous");
  EXPECT_TRUE(host_.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Packagings, FetchGuideFailureTest,
    ::testing::Values(FailedDownloadCase{"Plain", "/status/500/guide.xml", "guide.xml"},
                      FailedDownloadCase{"Gzip", "/status/500/guide.xml.gz", "guide.xml.gz"},
                      FailedDownloadCase{"Archive", "/status/500/all.tar.gz", "multiple.tar.gz"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PlantedSymlinkCase {
  const char* name;
  const char* planted;   // name in the work dir that is made a symlink to a file outside it
  const char* url_name;  // the end of the URL path, which picks the packaging
  const char* expected;  // what the planted name holds afterwards: "served", "guide" or bytes
};

class FetchGuideSymlinkTest : public FetchGuideTest,
                              public ::testing::WithParamInterface<PlantedSymlinkCase> {};

TEST_P(FetchGuideSymlinkTest, PlantedSymlinkIsReplacedNotFollowed) {
  fs::create_directories(work_);
  write_file(tmp_ / "outside", "not to be touched");
  fs::create_symlink(tmp_.path() / "outside", work_ + GetParam().planted);

  const std::string url_name = GetParam().url_name;
  std::string file;
  if (url_name == "guide.xml") {
    file = tmp_ / "src/guide.xml";
    write_file(file, kGuide);
  } else if (url_name == "guide.xml.gz") {
    file = gzip_guide();
  } else {
    file = tar_channels();
  }
  fetch(served(url_name, file));

  EXPECT_EQ(read_file(tmp_ / "outside"), "not to be touched");
  struct stat st {};
  ASSERT_EQ(::lstat((work_ + GetParam().planted).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  const std::string expected = GetParam().expected;
  const std::string holds = expected == "guide"    ? kGuide
                            : expected == "served" ? read_file(file)
                                                   : expected;
  EXPECT_EQ(read_file(work_ + GetParam().planted), holds);
}

INSTANTIATE_TEST_SUITE_P(
    Packagings, FetchGuideSymlinkTest,
    ::testing::Values(
        PlantedSymlinkCase{"PlainTarget", "guide.xml", "guide.xml", "guide"},
        PlantedSymlinkCase{"GzipDownload", "guide.xml.gz", "guide.xml.gz", "served"},
        PlantedSymlinkCase{"GzipOutput", "guide.xml", "guide.xml.gz", "guide"},
        PlantedSymlinkCase{"ArchiveDownload", "multiple.tar.gz", "all.tar.gz", "served"},
        PlantedSymlinkCase{"ArchiveMember", "a.xml", "all.tar.gz", "<tv>a</tv>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace epg::retrieval
