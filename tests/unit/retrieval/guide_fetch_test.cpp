// fetch_guide end to end: the loopback server serves files made with the real tar and gzip.
#include "epg/retrieval/guide_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "epg/retrieval/command.hpp"
#include "retrieval/http_test_server.hpp"
#include "support/test_support.hpp"

namespace epg::retrieval {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test_support::case_name;
using test_support::list_dir;
using test_support::open_descriptors;
using test_support::read_file;
using test_support::RecordingHost;
using test_support::server_base;
using test_support::TempDir;
using test_support::write_file;
using ::testing::AllOf;
using ::testing::ResultOf;
using ::testing::StrEq;
using ::testing::Throws;
using ::testing::ThrowsMessage;

// Bytes no text conversion would leave alone: a BOM, CRLF, Latin-1 and a NUL.
const std::string kGuide = "\xef\xbb\xbf<tv>\r\n<channel id=\"a\">\xe9</channel>\0</tv>\n"s;

class FetchGuideTest : public ::testing::Test {
 public:
  // The guide to serve in each packaging; each returns the file the server is to send.
  std::string plain_guide() {
    write_file(tmp_ / "src/guide.xml", kGuide);
    return tmp_ / "src/guide.xml";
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

 protected:
  void SetUp() override {
    fs::create_directory(tmp_.path() / "src");
    fs::create_directory(tmp_.path() / "channels");
  }

  // A URL whose path ends with name and whose query names the file the server sends.
  std::string served(const std::string& name, const std::string& file) const {
    return server_base() + "/file/" + name + "?path=" + file;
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
  fetch(served("guide.xml", plain_guide()));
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
  const std::vector<std::string> argv = {"tar",
                                         "-xf",
                                         "multiple.tar.gz",
                                         "-C",
                                         "members",
                                         "--no-same-owner",
                                         "--no-same-permissions",
                                         "--no-overwrite-dir"};
  EXPECT_THAT(
      [&] { fetch(served("not.tar.gz", tmp_ / "src/not.tar.gz")); },
      Throws<CommandError>(AllOf(ResultOf(
                                     "argv", [](const CommandError& e) { return e.argv(); }, argv),
                                 ResultOf(
                                     "status", [](const CommandError& e) { return e.status(); }, 2),
                                 ResultOf(
                                     "reason", [](const CommandError& e) { return e.reason(); },
                                     "tar: This does not look like a tar archive"))));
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
  EXPECT_THAT([&] { fetch(url); },
              ThrowsMessage<DownloadError>(StrEq("HTTP status 500 for " + url)));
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
    case_name);

struct PlantedSymlinkCase {
  const char* name;
  const char* planted;   // name in the work dir that is made a symlink to a file outside it
  const char* url_name;  // the end of the URL path, which picks the packaging
  std::string (FetchGuideTest::*source)();  // makes the file served in that packaging
  std::string holds;  // what the planted name holds afterwards; empty: the served file's bytes
};

void PrintTo(const PlantedSymlinkCase& c, std::ostream* os) {
  *os << c.planted << " while fetching " << c.url_name;
}

class FetchGuideSymlinkTest : public FetchGuideTest,
                              public ::testing::WithParamInterface<PlantedSymlinkCase> {};

TEST_P(FetchGuideSymlinkTest, PlantedSymlinkIsReplacedNotFollowed) {
  fs::create_directories(work_);
  write_file(tmp_ / "outside", "not to be touched");
  fs::create_symlink(tmp_.path() / "outside", work_ + GetParam().planted);

  const std::string file = (this->*GetParam().source)();
  fetch(served(GetParam().url_name, file));

  EXPECT_EQ(read_file(tmp_ / "outside"), "not to be touched");
  struct stat st {};
  ASSERT_EQ(::lstat((work_ + GetParam().planted).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(work_ + GetParam().planted),
            GetParam().holds.empty() ? read_file(file) : GetParam().holds);
}

INSTANTIATE_TEST_SUITE_P(
    Packagings, FetchGuideSymlinkTest,
    ::testing::Values(PlantedSymlinkCase{"PlainTarget", "guide.xml", "guide.xml",
                                         &FetchGuideTest::plain_guide, kGuide},
                      PlantedSymlinkCase{"GzipDownload", "guide.xml.gz", "guide.xml.gz",
                                         &FetchGuideTest::gzip_guide, ""},
                      PlantedSymlinkCase{"GzipOutput", "guide.xml", "guide.xml.gz",
                                         &FetchGuideTest::gzip_guide, kGuide},
                      PlantedSymlinkCase{"ArchiveDownload", "multiple.tar.gz", "all.tar.gz",
                                         &FetchGuideTest::tar_channels, ""},
                      PlantedSymlinkCase{"ArchiveMember", "a.xml", "all.tar.gz",
                                         &FetchGuideTest::tar_channels, "<tv>a</tv>\n"}),
    case_name);

// What the first bytes decide at their edges, under either name.
struct SniffCase {
  const char* name;
  const char* url_name;
  std::string body;
  std::vector<std::string> files;  // the work directory afterwards
  std::string failure;             // the error's text; empty: none
};

void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.name; }

class FetchGuideSniffTest : public FetchGuideTest,
                            public ::testing::WithParamInterface<SniffCase> {};

TEST_P(FetchGuideSniffTest, TheFirstBytesDecideOnlyWhenTheyAreSure) {
  write_file(tmp_ / "src/body", GetParam().body);
  const std::string url = served(GetParam().url_name, tmp_ / "src/body");
  if (GetParam().failure.empty()) {
    fetch(url);
    EXPECT_EQ(read_file(work_ + "guide.xml"), GetParam().body);
  } else {
    EXPECT_THAT([&] { fetch(url); }, ThrowsMessage<Error>(StrEq(GetParam().failure)));
  }
  EXPECT_EQ(fs::exists(work_) ? list_dir(work_) : std::vector<std::string>{}, GetParam().files);
}

const std::string kXml = "<?xml version=\"1.0\"?>\n<tv></tv>\n";

INSTANTIATE_TEST_SUITE_P(
    Edges, FetchGuideSniffTest,
    ::testing::Values(
        // A byte order mark before the declaration is still XML: not handed to gzip.
        SniffCase{
            "BomThenXmlUnderAGzipName", "guide.xml.gz", "\xef\xbb\xbf" + kXml, {"guide.xml"}, ""},
        SniffCase{"BomThenXmlUnderAnXzName", "guide.xz", "\xef\xbb\xbf" + kXml, {"guide.xml"}, ""},
        // 1f without 8b is no gzip (1f 9d would be compress, which gzip reads too): a plain name
        // keeps it as it came, a .gz name fails in gzip.
        SniffCase{"HalfAGzipMagicUnderAPlainName", "guide.xml", "\x1f<tv/>", {"guide.xml"}, ""},
        SniffCase{"HalfAGzipMagicUnderAGzipName",
                  "guide.xml.gz",
                  "\x1f<tv/>",
                  {},
                  "gzip -fdk guide.xml.gz exited with status 1: gzip: guide.xml.gz: not in gzip "
                  "format"},
        SniffCase{"OneByteUnderAPlainName", "guide.xml", "\x1f", {"guide.xml"}, ""}),
    case_name);

// Refusals that come after the download: the previous guide stays, nothing is left behind.
class FetchGuideRefusalTest : public FetchGuideTest {
 protected:
  void SetUp() override {
    FetchGuideTest::SetUp();
    fs::create_directories(work_);
    write_file(work_ + "guide.xml", "previous guide");
    write_file(work_ + "c1.xml", "previous channel");
  }

  void expect_refused(const std::string& url, const std::string& message) {
    const std::vector<std::string> open_before = open_descriptors();
    EXPECT_THAT([&] { fetch(url); }, ThrowsMessage<Error>(StrEq(message)));
    EXPECT_EQ(open_descriptors(), open_before);
    EXPECT_EQ(list_dir(work_), (std::vector<std::string>{"c1.xml", "guide.xml"}));
    EXPECT_EQ(read_file(work_ + "guide.xml"), "previous guide");
    EXPECT_EQ(read_file(work_ + "c1.xml"), "previous channel");
  }
};

TEST_F(FetchGuideRefusalTest, AGuideCompressedThreeTimes) {
  std::string body = kGuide;
  for (int i = 0; i < 3; ++i) {
    write_file(tmp_ / "src/guide.xml.gz.gz.gz", body);
    body = run_command({"gzip", "-n", "-c", tmp_ / "src/guide.xml.gz.gz.gz"}, host_);
  }
  write_file(tmp_ / "src/guide.xml.gz.gz.gz", body);
  // The URL as shown elsewhere: its password masked.
  const std::string url = served("guide.xml.gz", tmp_ / "src/guide.xml.gz.gz.gz");
  const std::string with_password = "http://user:secret@" + url.substr(7);
  expect_refused(with_password,
                 "guide from http://user:***@" + url.substr(7) + " is compressed more than twice");
  EXPECT_EQ(host_.lines, (std::vector<std::string>{"", ""}));  // the two gzip runs
}

TEST_F(FetchGuideRefusalTest, AnEncryptedZipMember) {
  write_file(tmp_ / "channels/c1.xml", "<tv/>");
  write_file(tmp_ / "channels/c2.xml", "<tv/>");
  const Directory dir = Directory::open(tmp_ / "channels");
  run_command({"zip", "-q", tmp_ / "src/all.zip", "c1.xml"}, host_, {dir.ref(), {}});
  run_command({"zip", "-q", "-P", "secret", tmp_ / "src/all.zip", "c2.xml"}, host_,
              {dir.ref(), {}});
  expect_refused(served("all.zip", tmp_ / "src/all.zip"),
                 "encrypted zip member c2.xml: not supported");
  EXPECT_TRUE(host_.lines.empty());
}

}  // namespace
}  // namespace epg::retrieval
