/*
 * Runs one blocking GET through libcurl and streams the body to a caller's sink, turning failures
 * into exceptions. http_get builds the header list, configures a fresh easy handle and gives
 * libcurl a Transfer that both callbacks share. While curl_easy_perform runs, the write callback
 * checks the status before the sink sees a byte, and the progress callback looks for interrupts
 * and the deadline. What either throws waits in the Transfer and is rethrown once libcurl returns,
 * ahead of libcurl's own error code.
 */
#include "epg/retrieval/http.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>

#include "epg/core/errors.hpp"
#include "epg/core/watchdog.hpp"
#include "epg/retrieval/source_url.hpp"

namespace epg::retrieval {

namespace {

struct EasyDeleter {
  void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderSlist = std::unique_ptr<curl_slist, SlistDeleter>;

// Must run before the first curl_easy_init. The result is kept, so after a failed initialisation
// each later call throws the same error instead of trying again.
void global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    throw DownloadError(std::string("cannot initialise libcurl: ") + curl_easy_strerror(result));
  }
}

// A CR or LF inside a name or value would end the header line early and send the rest as a header
// of its own.
bool has_line_break(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// Returns a null list when there are no headers; http_get then leaves CURLOPT_HTTPHEADER unset.
HeaderSlist build_headers(const HeaderList& headers) {
  HeaderSlist list;
  for (const auto& [name, value] : headers) {
    if (has_line_break(name) || has_line_break(value)) {
      throw DownloadError("header " + name + " contains a line break");
    }
    // "Name:" alone would tell libcurl to drop the header; "Name;" sends it with no value.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    // libcurl copies the line. On failure it returns null and leaves the old list alone, which
    // `list` still owns and frees.
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (extended == nullptr) throw DownloadError("cannot build the request headers");
    static_cast<void>(list.release());  // the old head is the start of extended
    list.reset(extended);
  }
  return list;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// A byte count as a person reads it: "64 MiB", "1 KiB", or "1000 bytes".
std::string byte_size(std::size_t bytes) {
  // Only exact multiples get a unit: 2048 gives "2 KiB", 1536 stays "1536 bytes". Zero is excluded
  // because it divides evenly and would read "0 MiB".
  if (bytes != 0 && bytes % (std::size_t{1024} * 1024) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

DownloadError too_large(const std::string& url, std::size_t limit) {
  return DownloadError("response from " + redact_url(url) + " exceeds " + byte_size(limit));
}

constexpr long kNotModified = 304;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The header fields of the last response libcurl received (after redirects, the final one).
HeaderList final_response_headers(CURL* curl) {
  HeaderList headers;
  // The header structs belong to the handle, so the fields are taken out before http_get destroys
  // it. -1 selects the last request of a redirect chain.
  curl_header* previous = nullptr;
  while (curl_header* header = curl_easy_nextheader(curl, CURLH_HEADER, -1, previous)) {
    headers.emplace_back(header->name, header->value);
    previous = header;
  }
  return headers;
}

// Everything the callbacks need. No C++ exception may unwind through libcurl, so the callbacks
// park whatever was thrown here and the caller rethrows it once curl_easy_perform is back.
struct Transfer {
  // http_get fills these fields by position, so their order must match its initializer; `started`
  // is left out there and takes the time of construction.
  CURL* curl;
  const std::string& url;
  AcceptStatus accept;
  const std::function<void(std::string_view)>& sink;
  Host& host;
  std::size_t max_body_bytes;
  // Null when the caller wants no running count; atomic, so another thread can read it during the
  // transfer.
  std::atomic<std::uint64_t>* arrived;
  bool status_checked = false;
  std::size_t received = 0;
  std::exception_ptr error;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // The status of the final response, once it is known; throws for a non-2xx one.
  void check_status() {
    // With kAny no status is ever refused. Otherwise one check is enough: libcurl does not pass on
    // the bodies of redirects it follows, so the first body bytes already belong to the final
    // response.
    if (status_checked || accept == AcceptStatus::kAny) return;
    status_checked = true;
    if (const long code = status();
        !is_success(code) &&
        !(accept == AcceptStatus::kSuccessOrNotModified && code == kNotModified)) {
      throw DownloadError("HTTP status " + std::to_string(code) + " for " + redact_url(url));
    }
  }
};

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  try {
    transfer->check_status();
    // Counts what libcurl hands over, after any content decoding, so it also catches a body whose
    // Content-Length was missing or small. With a limit of 10 and two pieces of 6, the first
    // reaches the sink and the second makes 12 and throws before it does.
    transfer->received += bytes;
    if (transfer->max_body_bytes != 0 && transfer->received > transfer->max_body_bytes) {
      throw too_large(transfer->url, transfer->max_body_bytes);
    }
    transfer->sink(std::string_view(data, bytes));
    service_watchdog::progress();
    if (transfer->arrived != nullptr)
      transfer->arrived->fetch_add(bytes, std::memory_order_relaxed);
  } catch (...) {
    transfer->error = std::current_exception();
    return 0;  // anything short of `bytes` makes libcurl abort with CURLE_WRITE_ERROR
  }
  return bytes;
}

// "12.3 MB": decimal megabytes, one decimal.
std::string megabytes(curl_off_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// For example, 3000000 of 12000000 bytes after 60 s reads "stopped after 60 s: 3.0 MB of 12.0 MB
// at 50.0 KB/s". A total of 0 means libcurl does not know the size.
DownloadError stopped_at_deadline(const Transfer& transfer, curl_off_t total, curl_off_t now) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - transfer.started).count();
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f KB/s",
                seconds > 0 ? static_cast<double>(now) / 1e3 / seconds : 0.0);
  return DownloadError("download of " + redact_url(transfer.url) + " stopped after " +
                       std::to_string(std::llround(seconds)) + " s: " + megabytes(now) + " of " +
                       (total > 0 ? megabytes(total) : std::string("an unknown size")) + " at " +
                       rate);
}

// libcurl calls this even while no data arrives, so a stalled transfer still notices an interrupt
// or the deadline. A nonzero return aborts the transfer.
int progress_callback(void* user, curl_off_t download_total, curl_off_t download_now, curl_off_t,
                      curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    transfer->host.check_interrupt();
    if (transfer->deadline && std::chrono::steady_clock::now() >= *transfer->deadline) {
      throw stopped_at_deadline(*transfer, download_total, download_now);
    }
  } catch (...) {
    transfer->error = std::current_exception();
    return 1;
  }
  return 0;
}

// curl_easy_setopt is variadic and converts nothing, so Value must already be the type the option
// expects: 1L for a long option, not 1.
template <typename Value>
void set_option(CURL* curl, CURLoption option, Value value) {
  if (const CURLcode rc = curl_easy_setopt(curl, option, value); rc != CURLE_OK) {
    throw DownloadError(std::string("cannot configure libcurl: ") + curl_easy_strerror(rc));
  }
}

}  // namespace

// The sink may have received part of the body before this throws, so a caller must discard what it
// collected on failure.
HttpResponse http_get(const std::string& url, const HeaderList& headers, const HttpLimits& limits,
                      AcceptStatus accept, const std::function<void(std::string_view)>& sink,
                      Host& host) {
  global_init();
  // libcurl keeps only a pointer to this list. Declared before the handle, it is destroyed after
  // it.
  HeaderSlist header_list = build_headers(headers);

  EasyHandle easy(curl_easy_init());
  if (!easy) throw DownloadError("cannot download " + redact_url(url) + ": curl_easy_init failed");
  CURL* curl = easy.get();

  char error_buffer[CURL_ERROR_SIZE];
  error_buffer[0] = '\0';
  Transfer transfer{curl,           url,   accept, sink,    host,           limits.max_body_bytes,
                    limits.arrived, false, 0,      nullptr, limits.deadline};

  set_option(curl, CURLOPT_ERRORBUFFER, error_buffer);
  set_option(curl, CURLOPT_URL, url.c_str());
  // Both lists are needed: the first covers the URL itself, the second keeps a redirect from
  // leading to another scheme such as file.
  set_option(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  set_option(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set_option(curl, CURLOPT_FOLLOWLOCATION, 1L);
  set_option(curl, CURLOPT_MAXREDIRS, 30L);
  set_option(curl, CURLOPT_ACCEPT_ENCODING, "");
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  set_option(curl, CURLOPT_NOSIGNAL, 1L);
  set_option(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  // A transfer slower than this many bytes per second for the whole low_speed_time is aborted,
  // whatever its total length.
  set_option(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  set_option(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  if (limits.total_timeout.count() > 0) {
    set_option(curl, CURLOPT_TIMEOUT, static_cast<long>(limits.total_timeout.count()));
  }
  if (limits.max_body_bytes != 0) {
    // Refuses a response whose Content-Length is over the limit before its body arrives.
    set_option(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
  }
  if (header_list) set_option(curl, CURLOPT_HTTPHEADER, header_list.get());
  set_option(curl, CURLOPT_WRITEFUNCTION, &write_callback);
  set_option(curl, CURLOPT_WRITEDATA, &transfer);
  set_option(curl, CURLOPT_XFERINFOFUNCTION, &progress_callback);
  set_option(curl, CURLOPT_XFERINFODATA, &transfer);
  // Progress reporting is off by default; without this line progress_callback would never run and
  // neither interrupts nor the deadline would be seen.
  set_option(curl, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(curl);
  // Comes before the look at rc, which after a callback failure says only that a callback stopped
  // the transfer; a host interrupt would otherwise surface as a DownloadError.
  if (transfer.error) std::rethrow_exception(transfer.error);
  if (rc != CURLE_OK) {
    // The buffer holds the more specific text when libcurl wrote one; it was emptied beforehand so
    // that this test works.
    const std::string reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    if (rc == CURLE_FILESIZE_EXCEEDED) throw too_large(url, limits.max_body_bytes);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
      throw DownloadError("unsupported URL scheme in " + redact_url(url) + ": " + reason);
    }
    throw DownloadError("cannot download " + redact_url(url) + ": " + reason);
  }
  transfer.check_status();  // a response with an empty body never reached write_callback
  return HttpResponse{transfer.status(), final_response_headers(curl)};
}

// Returns the first match, or null when the field is absent, which differs from a field with an
// empty value. The pointer refers into `headers` and must not outlive it.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (equal_ignoring_case(field, name)) return &value;
  }
  return nullptr;
}

// Returns the body whatever the status, so a 404 page comes back like a 200; only failures of the
// transfer itself throw. The whole body is held in memory, bounded by limits.max_body_bytes unless
// that is 0.
std::string http_get_body(const std::string& url, const HeaderList& headers,
                          const HttpLimits& limits, Host& host) {
  std::string body;
  http_get(
      url, headers, limits, AcceptStatus::kAny, [&body](std::string_view bytes) { body += bytes; },
      host);
  return body;
}

}  // namespace epg::retrieval
