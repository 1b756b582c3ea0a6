// What a guide source URL says about itself: its packaging, and how to show it safely.
#pragma once

#include <string>
#include <string_view>

namespace epg::retrieval {

enum class Packaging {
  kArchive,  // gzip-compressed tar of per-channel XMLTV files
  kGzip,     // one gzip-compressed XMLTV file
  kPlain,    // one XMLTV file
};

// Chosen by the end of the URL's path (query string and fragment ignored): "tar.gz" or "tgz"
// is an archive, ".gz" a gzip file, anything else plain.
Packaging packaging_of(std::string_view url);

// The URL with the password of its user-info, if any, replaced by "***".
std::string redact_url(std::string_view url);

}  // namespace epg::retrieval
