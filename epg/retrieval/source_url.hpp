// What a guide source URL says about itself: its packaging, and how to show it safely.
#pragma once

#include <string>
#include <string_view>

namespace epg::retrieval {

enum class Packaging {
  kArchive,  // tar of per-channel XMLTV files, compressed with gzip, xz, bzip2 or zstd
  kZip,      // zip of per-channel XMLTV files
  kGzip,     // one gzip-compressed XMLTV file
  kXz,       // one xz-compressed XMLTV file
  kPlain,    // one XMLTV file
};

struct SourceKind {
  Packaging packaging;
  // The name the download is kept under in the work directory.
  const char* file;
};

// Chosen by the end of the URL's path (query string and fragment ignored), the first that fits:
// "tar.gz" or "tgz" (multiple.tar.gz), "tar.xz" or "txz" (multiple.tar.xz), "tar.bz2" or "tbz2"
// (multiple.tar.bz2), "tar.zst" or "tzst" (multiple.tar.zst) are archives, ".zip" a zip
// (multiple.zip), ".gz" a gzip file (guide.xml.gz), ".xz" an xz file (guide.xml.xz), anything
// else plain (guide.xml).
SourceKind source_kind(std::string_view url);

// The URL with the password of its user-info, if any, replaced by "***".
std::string redact_url(std::string_view url);

}  // namespace epg::retrieval
