// What `epg --check` asks of each part the service needs, and how it words each answer: one line
// per check, "ok    " or "FAIL  " and what was checked. The channel service is asked as a pass
// asks it (fetch_channel_list, whose limits are the pass's), a source as a pass's download asks
// it without the transfer, and the metrics file is written where a pass writes it. The host
// converts and decodes; the rules and their wording are here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "epg/core/host.hpp"
#include "epg/retrieval/http.hpp"

namespace epg {

using RequestHeaders = retrieval::HeaderList;

// The channel list's body and status as the channel service answered them: the body is used
// whatever the status, by a pass and by --check alike.
struct ChannelListBody {
  long status = 0;
  std::string body;
};

// Fetches the channel list from settings::kChannelServiceUrl, within the channel service's
// limits (10 s to connect, 60 s in all, the list's byte bound). Throws DownloadError or
// HostAbort.
ChannelListBody fetch_channel_list(Host& host);

// A URL as it may be shown: any password in it masked.
std::string shown_url(const std::string& url);

// Why a source that is not a URL string (of host type `type_name`) is refused, by a pass and by
// --check alike.
std::string source_refusal(std::string_view type_name);

// The line of one check.
std::string check_line(bool ok, std::string_view what);

// The configuration's check, for `sources` configured: (passed, what).
std::pair<bool, std::string> configuration_check(std::size_t sources);
// The parts as the check lines name them.
std::string redis_part();
std::string channel_service_part();

// The channel list's verdicts: " (answered with HTTP status N)" for a status other than 2xx
// (empty for one), the failure of a body that is no JSON array (of `type_name`), and the
// verdict of a list of `channels`, `with_tvgid` of them with a tvgid.
std::string status_note(long status);
std::string not_an_array(std::string_view type_name, long status);
std::string channel_list_verdict(std::size_t channels, std::size_t with_tvgid, long status);

// Asks `url` what a pass asks it, abandoned at the first body byte: refused as a pass refuses it
// before unpacking (a status other than 2xx: DownloadError; no body: DownloadError "empty guide
// from <url>"). Returns the verdict.
std::string check_source(const std::string& url, const RequestHeaders& headers, Host& host);

// Whether the metrics file can be written where `path` names it: a file is made beside it and
// removed, as a pass's write makes its temporary file. Returns the line's text, passed or not.
std::pair<bool, std::string> check_metrics_file(const std::string& path);

}  // namespace epg
