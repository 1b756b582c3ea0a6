// The first phase of a guide pass: download one guide source and unpack it into the work directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "epg/core/host.hpp"
#include "epg/retrieval/http.hpp"

namespace epg::retrieval {

// Downloads url with headers and leaves its XMLTV content in work_dir:
//   archive: multiple.tar.gz, extracted with `tar -xf <dir>multiple.tar.gz -C <dir>`;
//   gzip:    guide.xml.gz, decompressed with `gzip -fdk <dir>guide.xml.gz` into guide.xml;
//   plain:   guide.xml, the response bytes exactly as received.
// The captured output of tar or gzip is printed as a bytes literal. work_dir ends with '/'.
// A guide that did not change since the last pass comes from <work_dir>cache/ after a 304
// (see download_with_cache) and is unpacked exactly as if it had just arrived.
// Throws on any failure (see http_get, prepare_work_dir and run_command); a failed download
// leaves the files already in work_dir untouched. Returns the number of body bytes downloaded.
std::uint64_t fetch_guide(const std::string& url, const HeaderList& headers, const std::string& work_dir,
                 Host& host, const HttpLimits& limits = {});

}  // namespace epg::retrieval
