// http_get and http_get_body against the loopback server of http_test_server.py.
#include "epg/retrieval/http.hpp"

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "retrieval/http_test_server.hpp"
#include "support/test_support.hpp"

namespace epg::retrieval {
namespace {

using test_support::case_name;
using test_support::contains;
using test_support::RecordingHost;
using test_support::server_base;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

class HttpTest : public ::testing::Test {
 protected:
  // A sink that records what it was handed.
  std::function<void(std::string_view)> recorder() {
    return [this](std::string_view bytes) {
      body_ += bytes;
      ++writes_;
    };
  }

  RecordingHost host_;
  std::string body_;
  int writes_ = 0;
};

TEST_F(HttpTest, SendsTheGivenHeadersAndNoDefaultUserAgent) {
  const std::string with =
      http_get_body(server_base() + "/echo",
                    {{"User-Agent", "kel/2.3"}, {"X-Token", "a b:c"}, {"X-Empty", ""}}, {}, host_);
  EXPECT_TRUE(contains(with, "User-Agent: kel/2.3\n"));
  EXPECT_TRUE(contains(with, "X-Token: a b:c\n"));
  EXPECT_TRUE(contains(with, "X-Empty: \n"));

  const std::string without = http_get_body(server_base() + "/echo", {}, {}, host_);
  EXPECT_TRUE(contains(without, "Host: 127.0.0.1:"));
  EXPECT_FALSE(contains(without, "User-Agent"));
}

// A GET that must fail with a DownloadError before any byte reaches the sink. In url and message,
// {base} is the loopback server, {port} its port, {file} a file:// URL of an existing file and
// {closed} a URL on a loopback port nobody listens on.
struct FailureCase {
  const char* name;
  std::string url;
  std::string message;
  enum Match { kExactly, kStartsWith, kContains } match = kExactly;
  AcceptStatus accept = AcceptStatus::kSuccess;
  HeaderList headers = {};
  std::string also_contains = {};
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.url << " -> " << c.message; }

class HttpFailureTest : public HttpTest, public ::testing::WithParamInterface<FailureCase> {
 protected:
  std::string expand(std::string text) {
    const std::string base = server_base();
    const std::pair<std::string, std::string> names[] = {
        {"{base}", base},
        {"{port}", base.substr(std::string("http://127.0.0.1:").size())},
        {"{file}", "file://" + tmp_ / "local.xml"},
        {"{closed}", "http://127.0.0.1:" + std::to_string(test_support::free_port()) + "/g.xml"}};
    for (const auto& [name, value] : names) {
      for (std::size_t at = text.find(name); at != std::string::npos;
           at = text.find(name, at + value.size())) {
        text.replace(at, name.size(), value);
      }
    }
    return text;
  }

  test_support::TempDir tmp_;
};

TEST_P(HttpFailureTest, ThrowsDownloadErrorBeforeTheSink) {
  const FailureCase& c = GetParam();
  // If the refused scheme were fetched after all, this file would be the body.
  test_support::write_file(tmp_ / "local.xml", "<tv/>");
  // One expansion for both, so that {closed} names the same port in url and message.
  const std::string expanded = expand(c.url + "\n" + c.message);
  const std::string url = expanded.substr(0, expanded.find('\n'));
  const std::string message = expanded.substr(expanded.find('\n') + 1);
  Matcher<std::string> text = StrEq(message);
  if (c.match == FailureCase::kStartsWith) text = StartsWith(message);
  if (c.match == FailureCase::kContains) text = HasSubstr(message);
  EXPECT_THAT([&] { http_get(url, c.headers, HttpLimits{}, c.accept, recorder(), host_); },
              ThrowsMessage<DownloadError>(AllOf(text, HasSubstr(c.also_contains))));
  EXPECT_EQ(writes_, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, HttpFailureTest,
    ::testing::Values(
        FailureCase{"Status404", "{base}/status/404", "HTTP status 404 for {base}/status/404"},
        FailureCase{"Status500WithoutBody", "{base}/status/500?empty=1",
                    "HTTP status 500 for {base}/status/500?empty=1"},
        FailureCase{"StatusMessageHidesThePassword",
                    "http://user:secret@127.0.0.1:{port}/status/403",
                    "HTTP status 403 for http://user:***@127.0.0.1:{port}/status/403"},
        // After redirects the final status decides, not the first.
        FailureCase{"RedirectToAnErrorStatus", "{base}/redirect?to=/status/410",
                    "HTTP status 410 for {base}/redirect?to=/status/410"},
        FailureCase{"EndlessRedirects", "{base}/loop",
                    "cannot download {base}/loop: ", FailureCase::kStartsWith},
        // libcurl's "Failed to connect ..." after the URL.
        FailureCase{"ClosedPort",
                    "{closed}",
                    "cannot download {closed}: ",
                    FailureCase::kStartsWith,
                    AcceptStatus::kSuccess,
                    {},
                    "onnect"},
        FailureCase{"FileScheme", "{file}",
                    "unsupported URL scheme in {file}: ", FailureCase::kContains},
        FailureCase{"FtpScheme", "ftp://127.0.0.1/guide.xml", "unsupported URL scheme",
                    FailureCase::kContains},
        FailureCase{"RedirectToAnotherScheme", "{base}/redirect?to={file}",
                    "unsupported URL scheme in {base}/redirect?to=", FailureCase::kContains,
                    AcceptStatus::kAny},
        FailureCase{"LineBreakInAHeaderValue",
                    "{base}/echo",
                    "contains a line break",
                    FailureCase::kContains,
                    AcceptStatus::kSuccess,
                    {{"X-A", "one\r\nX-Injected: yes"}}},
        FailureCase{"LineBreakInAHeaderName",
                    "{base}/echo",
                    "contains a line break",
                    FailureCase::kContains,
                    AcceptStatus::kSuccess,
                    {{"X-A\nX-B", "v"}}},
        FailureCase{"CarriageReturnInALaterHeader",
                    "{base}/echo",
                    "contains a line break",
                    FailureCase::kContains,
                    AcceptStatus::kSuccess,
                    {{"X-A", "ok"}, {"X-C", "tail\r"}}}),
    case_name);

TEST_F(HttpTest, StreamsTheBodyAndReportsTheStatus) {
  const HttpResponse response =
      http_get(server_base() + "/echo", {}, {}, AcceptStatus::kSuccess, recorder(), host_);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(contains(body_, "Host: "));
  EXPECT_GT(host_.interrupt_checks, 0);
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
}

TEST_F(HttpTest, GzipContentCodingIsUndone) {
  // The server answers 400 unless the request offered gzip.
  EXPECT_EQ(http_get_body(server_base() + "/gzip", {}, {}, host_), "<tv>decoded from gzip</tv>\n");
}

TEST_F(HttpTest, InterruptAbortsARunningTransfer) {
  host_.abort_after = 3;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(http_get(server_base() + "/slow", {}, {}, AcceptStatus::kSuccess, recorder(), host_),
               HostAbort);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(HttpTest, SinkExceptionReachesTheCaller) {
  const auto failing_sink = [](std::string_view) { throw std::length_error("disk full"); };
  EXPECT_THAT(
      [&] {
        http_get(server_base() + "/echo", {}, {}, AcceptStatus::kSuccess, failing_sink, host_);
      },
      ThrowsMessage<std::length_error>(StrEq("disk full")));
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
  const auto get = [&] { http_get(url, {}, limits, AcceptStatus::kSuccess, recorder(), host_); };
  if (c.fails) {
    EXPECT_THAT(get,
                ThrowsMessage<DownloadError>(StrEq("response from " + url + " exceeds 1 MiB")));
  } else {
    EXPECT_NO_THROW(get());
  }
  EXPECT_LE(body_.size(), kLimit);
  EXPECT_EQ(!body_.empty(), c.any_byte_reaches_the_sink);
  if (!c.fails) {
    EXPECT_EQ(body_, std::string(kLimit, 'x'));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, HttpBodyLimitTest,
    ::testing::Values(BodyLimitCase{"ExactlyTheLimit", "bytes=1048576", false, true},
                      BodyLimitCase{"ExactlyTheLimitWithoutLength", "bytes=1048576&length=0", false,
                                    true},
                      BodyLimitCase{"AnnouncedOverTheLimit", "bytes=1048577", true, false},
                      BodyLimitCase{"StreamedOverTheLimit", "bytes=67108864&length=0", true, true},
                      BodyLimitCase{"DecodedOverTheLimit", "bytes=16777216&gzip=1", true, true}),
    case_name);

TEST_F(HttpTest, NoBodyLimitByDefault) {
  EXPECT_EQ(http_get_body(server_base() + "/stream?bytes=3000000&length=0", {}, {}, host_).size(),
            3000000u);
}

}  // namespace
}  // namespace epg::retrieval
