// http_get and http_get_body against the loopback server of http_test_server.py.
#include "epg/retrieval/http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "epg/core/errors.hpp"
#include "test_support.hpp"

namespace epg::retrieval {
namespace {

using testing::contains;
using testing::RecordingHost;
using testing::server_base;

class HttpTest : public ::testing::Test {
 protected:
  // A sink that records what it was handed.
  std::function<void(std::string_view)> recorder() {
    return [this](std::string_view bytes) {
      body_ += bytes;
      ++writes_;
    };
  }

  // The DownloadError message of a GET that must fail.
  std::string failure(const std::string& url, AcceptStatus accept = AcceptStatus::kSuccess,
                      const HeaderList& headers = {}) {
    try {
      http_get(url, headers, HttpLimits{}, accept, recorder(), host_);
    } catch (const DownloadError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no DownloadError for " << url;
    return {};
  }

  RecordingHost host_;
  std::string body_;
  int writes_ = 0;
};

TEST_F(HttpTest, SendsTheGivenHeadersAndNoDefaultUserAgent) {
  const std::string with = http_get_body(
      server_base() + "/echo", {{"User-Agent", "kel/2.3"}, {"X-Token", "a b:c"}, {"X-Empty", ""}},
      {}, host_);
  EXPECT_TRUE(contains(with, "User-Agent: kel/2.3\n"));
  EXPECT_TRUE(contains(with, "X-Token: a b:c\n"));
  EXPECT_TRUE(contains(with, "X-Empty: \n"));

  const std::string without = http_get_body(server_base() + "/echo", {}, {}, host_);
  EXPECT_TRUE(contains(without, "Host: 127.0.0.1:"));
  EXPECT_FALSE(contains(without, "User-Agent"));
}

TEST_F(HttpTest, HeaderWithALineBreakIsNeverSent) {
  for (const HeaderList& headers :
       {HeaderList{{"X-A", "one\r\nX-Injected: yes"}}, HeaderList{{"X-A\nX-B", "v"}},
        HeaderList{{"X-A", "ok"}, {"X-C", "tail\r"}}}) {
    EXPECT_TRUE(contains(failure(server_base() + "/echo", AcceptStatus::kSuccess, headers),
                         "contains a line break"));
  }
  EXPECT_EQ(writes_, 0);
}

TEST_F(HttpTest, StreamsTheBodyAndReportsTheStatus) {
  const HttpResponse response =
      http_get(server_base() + "/echo", {}, {}, AcceptStatus::kSuccess, recorder(), host_);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(contains(body_, "Host: "));
  EXPECT_GT(host_.interrupt_checks, 0);
}

TEST_F(HttpTest, ErrorStatusWithRequireSuccessThrowsBeforeTheSink) {
  EXPECT_EQ(failure(server_base() + "/status/404"), "HTTP status 404 for " + server_base() +
                                                        "/status/404");
  EXPECT_EQ(failure(server_base() + "/status/500?empty=1"),
            "HTTP status 500 for " + server_base() + "/status/500?empty=1");
  EXPECT_EQ(writes_, 0);
}

TEST_F(HttpTest, ErrorStatusMessageHidesThePassword) {
  const std::string port = server_base().substr(std::string("http://127.0.0.1:").size());
  const std::string message =
      failure("http://user:secret@127.0.0.1:" + port + "/status/403");
  EXPECT_EQ(message, "HTTP status 403 for http://user:***@127.0.0.1:" + port + "/status/403");
}

TEST_F(HttpTest, WithoutRequireSuccessAnyStatusIsReturned) {
  EXPECT_EQ(
      http_get(server_base() + "/status/404", {}, {}, AcceptStatus::kAny, recorder(), host_).status,
      404);
  EXPECT_EQ(body_, "status 404\n");
  EXPECT_EQ(http_get_body(server_base() + "/status/503", {}, {}, host_), "status 503\n");
}

TEST_F(HttpTest, EmptySuccessfulBodyNeverCallsTheSink) {
  EXPECT_EQ(
      http_get(server_base() + "/status/204", {}, {}, AcceptStatus::kSuccess, recorder(), host_)
          .status,
      204);
  EXPECT_EQ(writes_, 0);
}

TEST_F(HttpTest, FollowsRedirectsAbsoluteAndRelative) {
  const std::string absolute = server_base() + "/redirect?to=" + server_base() + "/status/201";
  EXPECT_EQ(http_get(absolute, {}, {}, AcceptStatus::kSuccess, recorder(), host_).status, 201);
  EXPECT_EQ(body_, "status 201\n");  // the 302's own body is not part of it
  const std::string echoed =
      http_get_body(server_base() + "/redirect?to=/echo", {{"X-Hop", "kept"}}, {}, host_);
  EXPECT_TRUE(contains(echoed, "X-Hop: kept\n"));  // headers go along on every hop
  // The final status decides, not the first.
  EXPECT_EQ(failure(server_base() + "/redirect?to=/status/410"),
            "HTTP status 410 for " + server_base() + "/redirect?to=/status/410");
}

TEST_F(HttpTest, EndlessRedirectsFail) {
  EXPECT_TRUE(
      contains(failure(server_base() + "/loop"), "cannot download " + server_base() + "/loop: "));
}

TEST_F(HttpTest, OtherSchemesAreRefusedDirectlyAndAfterARedirect) {
  testing::TempDir tmp;
  testing::write_file(tmp / "local.xml", "<tv/>");
  const std::string file_url = "file://" + tmp / "local.xml";
  EXPECT_TRUE(contains(failure(file_url), "unsupported URL scheme in " + file_url + ": "));
  EXPECT_TRUE(contains(failure("ftp://127.0.0.1/guide.xml"), "unsupported URL scheme"));
  EXPECT_TRUE(contains(failure(server_base() + "/redirect?to=" + file_url, AcceptStatus::kAny),
                       "unsupported URL scheme in " + server_base() + "/redirect?to="));
  EXPECT_EQ(writes_, 0);
}

TEST_F(HttpTest, GzipContentCodingIsUndone) {
  // The server answers 400 unless the request offered gzip.
  EXPECT_EQ(http_get_body(server_base() + "/gzip", {}, {}, host_), "<tv>decoded from gzip</tv>\n");
}

TEST_F(HttpTest, ClosedPortGivesAClearError) {
  // Bind a free port, then release it: nothing listens there any more.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(sock);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/g.xml";
  EXPECT_EQ(failure(url).rfind("cannot download " + url + ": ", 0), 0u);
  EXPECT_TRUE(contains(failure(url), "onnect"));  // libcurl's "Failed to connect ..."
}

TEST_F(HttpTest, InterruptAbortsARunningTransfer) {
  host_.abort_after = 3;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(
      http_get(server_base() + "/slow", {}, {}, AcceptStatus::kSuccess, recorder(), host_),
      HostAbort);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(HttpTest, SinkExceptionReachesTheCaller) {
  const auto failing_sink = [](std::string_view) { throw std::length_error("disk full"); };
  try {
    http_get(server_base() + "/echo", {}, {}, AcceptStatus::kSuccess, failing_sink, host_);
    FAIL() << "the sink's exception was lost";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
}

struct BodyLimitCase {
  const char* name;
  std::string query;  // for /stream
  bool fails;
  bool any_byte_reaches_the_sink;
};

class HttpBodyLimitTest : public HttpTest, public ::testing::WithParamInterface<BodyLimitCase> {};

// The limit is 1 MiB here; the service uses it for the channel list only.
TEST_P(HttpBodyLimitTest, BoundsTheBody) {
  const BodyLimitCase& c = GetParam();
  constexpr std::size_t kLimit = 1 << 20;
  HttpLimits limits;
  limits.max_body_bytes = kLimit;
  const std::string url = server_base() + "/stream?" + c.query;
  try {
    http_get(url, {}, limits, AcceptStatus::kSuccess, recorder(), host_);
    EXPECT_FALSE(c.fails);
  } catch (const DownloadError& e) {
    EXPECT_TRUE(c.fails) << e.what();
    EXPECT_EQ(std::string(e.what()), "response from " + url + " exceeds 1 MiB");
  }
  EXPECT_LE(body_.size(), kLimit);
  EXPECT_EQ(!body_.empty(), c.any_byte_reaches_the_sink);
  if (!c.fails) {
    EXPECT_EQ(body_, std::string(kLimit, 'x'));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, HttpBodyLimitTest,
    ::testing::Values(
        BodyLimitCase{"ExactlyTheLimit", "bytes=1048576", false, true},
        BodyLimitCase{"ExactlyTheLimitWithoutLength", "bytes=1048576&length=0", false, true},
        BodyLimitCase{"AnnouncedOverTheLimit", "bytes=1048577", true, false},
        BodyLimitCase{"StreamedOverTheLimit", "bytes=67108864&length=0", true, true},
        BodyLimitCase{"DecodedOverTheLimit", "bytes=16777216&gzip=1", true, true}),
    [](const ::testing::TestParamInfo<BodyLimitCase>& info) { return info.param.name; });

TEST_F(HttpTest, NoBodyLimitByDefault) {
  EXPECT_EQ(http_get_body(server_base() + "/stream?bytes=3000000&length=0", {}, {}, host_).size(),
            3000000u);
}

}  // namespace
}  // namespace epg::retrieval
