// HTTP GETs through libcurl.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "epg/core/host.hpp"

namespace epg::retrieval {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// libcurl counts these in whole seconds.
struct HttpLimits {
  std::chrono::seconds connect_timeout{30};
  // A transfer slower than low_speed_bytes per second for low_speed_time is aborted.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{120};
  // Overall limit; 0 means none (a large guide may take as long as it takes while it arrives).
  std::chrono::seconds total_timeout{0};
  // Most body bytes (after any content coding is undone) accepted; 0 means no limit. A response
  // announcing more is refused before its body, one sending more is cut off as it passes.
  std::size_t max_body_bytes = 0;
  // A transfer still running at this instant is stopped, however fast it goes; none when unset.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Not a limit: when set, counts the body bytes as they arrive, for a thread watching the
  // transfer from outside.
  std::atomic<std::uint64_t>* arrived = nullptr;
};

// Which final statuses a GET hands on to its sink.
enum class AcceptStatus {
  kAny,                   // every status; the caller reads HttpResponse::status
  kSuccess,               // 2xx only
  kSuccessOrNotModified,  // 2xx, or 304 for a conditional request (a 304 has no body)
};

struct HttpResponse {
  long status = 0;
  // The final response's header fields in the order received (names as the server wrote them).
  HeaderList headers;
};

// The value of the first header field called name (ASCII case-insensitive), or nullptr.
const std::string* find_header(const HeaderList& headers, std::string_view name);

// GETs url (http and https only, also across redirects, at most 30 of them; certificates
// verified; every content coding libcurl knows accepted and undone), sending headers (a
// User-Agent among them replaces libcurl's). Body bytes are handed to sink as they arrive.
// A final status that accept does not take throws DownloadError naming the status and the URL
// before sink has seen a byte. Throws DownloadError for transfer failures and for a body over
// limits.max_body_bytes ("response from <url> exceeds 64 MiB") or still running at
// limits.deadline ("download of <url> stopped after 1200 s: 12.3 MB of 131.0 MB at 10.2 KB/s",
// body bytes as they came over the network), and HostAbort when
// host.check_interrupt() does (it is called while the transfer runs). URLs in messages are
// redacted.
HttpResponse http_get(const std::string& url, const HeaderList& headers, const HttpLimits& limits,
                      AcceptStatus accept, const std::function<void(std::string_view)>& sink,
                      Host& host);

// GETs url into memory, whatever its status.
std::string http_get_body(const std::string& url, const HeaderList& headers,
                          const HttpLimits& limits, Host& host);

}  // namespace epg::retrieval
