/*
 * Words the verdicts of the checks and makes the probes behind some of them: a fetch of the
 * channel list, a GET of a source cut short at its first body byte, and a trial file made beside
 * the metrics file. Failures come back in two ways: the two HTTP probes throw, while the
 * configuration and metrics checks return false with the text to show.
 */
#include "epg/service/checks.hpp"

#include <fcntl.h>

#include <chrono>
#include <optional>

#include "epg/core/directory.hpp"
#include "epg/core/errors.hpp"
#include "epg/core/file_descriptor.hpp"
#include "epg/core/settings.hpp"
#include "epg/retrieval/source_url.hpp"

namespace epg {
namespace {

retrieval::HttpLimits channel_service_limits() {
  retrieval::HttpLimits limits;
  limits.connect_timeout = std::chrono::seconds(settings::kChannelServiceConnectSeconds);
  limits.total_timeout = std::chrono::seconds(settings::kChannelServiceTotalSeconds);
  limits.max_body_bytes = settings::kChannelListMaxBytes;
  return limits;
}

// Thrown by check_source's body callback to leave http_get early. It derives from no exception
// type, so a handler for std::exception does not take it for a failure.
struct HeadersSeen {};

}  // namespace

ChannelListBody fetch_channel_list(Host& host) {
  ChannelListBody fetched;
  fetched.status =
      retrieval::http_get(
          settings::kChannelServiceUrl, {}, channel_service_limits(), retrieval::AcceptStatus::kAny,
          [&fetched](std::string_view bytes) { fetched.body += bytes; }, host)
          .status;
  return fetched;
}

std::string shown_url(const std::string& url) { return retrieval::redact_url(url); }

std::string source_refusal(std::string_view type_name) {
  return "source must be a URL string, not " + std::string(type_name);
}

std::string check_line(bool ok, std::string_view what) {
  return std::string(ok ? "ok    " : "FAIL  ") + std::string(what);
}

std::pair<bool, std::string> configuration_check(std::size_t sources) {
  const std::string files = std::string("configuration: ") + settings::kBrokerConfigPath + " and " +
                            settings::kGuideConfigPath;
  // Valid, and the service runs with it, but a pass would fetch and store nothing.
  if (sources == 0) return {false, files + ", no sources: a pass would store no guide"};
  return {true, files + ", " + std::to_string(sources) + (sources == 1 ? " source" : " sources")};
}

std::string redis_part() {
  return std::string("Redis at ") + settings::kStoreHost + ":" +
         std::to_string(settings::kStorePort);
}

std::string channel_service_part() { return settings::kChannelServiceUrl; }

std::string status_note(long status) {
  if (status >= 200 && status < 300) return {};
  return " (answered with HTTP status " + std::to_string(status) + ")";
}

std::string not_an_array(std::string_view type_name, long status) {
  return "the channel list is not a JSON array but " + std::string(type_name) + status_note(status);
}

std::string channel_list_verdict(std::size_t channels, std::size_t with_tvgid, long status) {
  return std::to_string(channels) + " channels, " + std::to_string(with_tvgid) + " with a tvgid" +
         status_note(status);
}

std::string check_source(const std::string& url, const RequestHeaders& headers, Host& host) {
  // A GET abandoned at the first body byte: the same request a pass makes, without the transfer
  // (some servers refuse HEAD).
  bool body_seen = false;
  try {
    retrieval::http_get(
        url, headers, {}, retrieval::AcceptStatus::kSuccess,
        [](std::string_view bytes) {
          // An empty piece does not prove that there is a body, so only a non-empty one ends the
          // transfer.
          if (!bytes.empty()) throw HeadersSeen{};
        },
        host);
  } catch (const HeadersSeen&) {
    // Reached only through the throw above. When http_get returns normally no body byte came, the
    // flag stays false, and the answer is refused as an empty guide.
    body_seen = true;
  }
  // The text of the pass's own refusal.
  if (!body_seen) throw DownloadError("empty guide from " + retrieval::redact_url(url));
  return "answered with a 2xx status, headers only";
}

std::pair<bool, std::string> check_metrics_file(const std::string& path) {
  const std::string what = "metrics file " + path + ": ";
  const std::size_t slash = path.rfind('/');
  // The slash stays with the directory: "/m.prom" splits into "/" and "m.prom", "out/m.prom" into
  // "out/" and "m.prom", and a bare "m.prom" is looked for in "./".
  const std::string dir = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  try {
    const Directory directory = Directory::open(dir);
    const DirectoryRef ref = directory.ref();
    FileDescriptor file;
    const std::optional<std::string> made =
        ref.make_unique("." + name + ".", [&](const std::string& candidate) {
          try {
            // O_EXCL makes the open fail on a name that already exists, so the file unlinked below
            // is one this check created.
            file =
                ref.open_at(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            return true;
          } catch (const OsError& e) {
            // A taken name only rules out this candidate. Any other error, such as a missing
            // permission, goes on to the outer handler and becomes the failed verdict.
            if (e.code().value() == EEXIST) return false;
            throw;
          }
        });
    if (!made) return {false, what + "no temporary name is free beside it"};
    file.reset();
    ref.unlink(*made);
  } catch (const OsError& e) {
    return {false, what + e.what()};
  }
  return {true, what + "writable"};
}

}  // namespace epg
