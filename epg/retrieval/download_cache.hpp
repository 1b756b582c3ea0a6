// Conditional downloads: the last complete response of each URL, kept to answer 304 Not Modified.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "epg/core/directory.hpp"
#include "epg/core/host.hpp"
#include "epg/retrieval/http.hpp"
#include "epg/retrieval/work_dir.hpp"

namespace epg::retrieval {

struct CachedDownload {
  long status = 0;               // the final status of the request whose body was used
  bool from_cache = false;       // the body is the cached one, after a 304
  std::uint64_t body_bytes = 0;  // body bytes that came over the network for this call
};

// A name in an open directory: where a body is written.
struct FileAt {
  DirectoryRef dir;
  std::string name;
};

// Leaves the body of url at target, written atomically, exactly as an unconditional GET with
// headers would (a 2xx or DownloadError), but asks the server first whether the body kept from the
// last complete 2xx response is still current.
//
// The work directory's "cache" folder holds one entry per URL (named by the SHA-256 of the URL,
// so no credentials land on disk): the response's ETag and Last-Modified and its body, with the
// body's size and CRC-32. It is created with mode 0700 when a response first brings a
// validator, and only used while it is a directory of this user that nobody else can write.
// With an entry, the request carries If-None-Match / If-Modified-Since; a 304 then copies the
// cached body to target. An entry that is missing, not a regular file of this user with one
// link, malformed, truncated or whose body does not match its checksum is never used: the
// request goes out unconditionally, and a 304 whose entry turns out unusable is asked again
// without the conditions. A 2xx with a validator replaces the entry; one without removes it.
// Failures of the cache itself (a full disk, a planted symlink) never fail the download.
// headers that already carry If-None-Match or If-Modified-Since are sent as they are and the
// cache is not used at all.
//
// Throws what http_get throws (DownloadError, HostAbort), DownloadError "empty guide from <url>"
// for a 2xx without a body (nothing is written then), and OsError when target cannot be written.
CachedDownload download_with_cache(const std::string& url, const HeaderList& headers,
                                   const FileAt& target, const WorkDir& work_dir,
                                   const HttpLimits& limits, Host& host);

// The path of url's entry in a cache folder (the work directory's "cache").
std::filesystem::path cache_entry_path(const std::filesystem::path& cache_dir,
                                       const std::string& url);

}  // namespace epg::retrieval
