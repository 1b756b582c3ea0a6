// HTTP GETs through libcurl.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "epg/core/host.hpp"

namespace epg::retrieval {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpLimits {
  long connect_timeout_s = 30;
  // A transfer slower than low_speed_bytes per second for low_speed_time_s seconds is aborted.
  long low_speed_bytes = 1024;
  long low_speed_time_s = 120;
  // Overall limit; 0 means none (a large guide may take as long as it takes while it arrives).
  long total_timeout_s = 0;
  // Most body bytes (after any content coding is undone) accepted; 0 means no limit. A response
  // announcing more is refused before its body, one sending more is cut off as it passes.
  std::size_t max_body_bytes = 0;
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
// With require_success, a final status outside 2xx throws DownloadError naming the status and the
// URL before sink has seen a byte; accept_not_modified lets 304 through as well (it has no
// body). Throws DownloadError for transfer failures and for a body over limits.max_body_bytes
// ("response from <url> exceeds 64 MiB"), and HostAbort when host.check_interrupt() does (it is
// called while the transfer runs). URLs in messages are redacted.
HttpResponse http_get(const std::string& url, const HeaderList& headers, const HttpLimits& limits,
                      bool require_success, const std::function<void(std::string_view)>& sink,
                      Host& host, bool accept_not_modified = false);

// GETs url into memory, whatever its status.
std::string http_get_body(const std::string& url, const HeaderList& headers,
                          const HttpLimits& limits, Host& host);

}  // namespace epg::retrieval
