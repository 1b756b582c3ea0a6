// The first phase of a guide pass: download one guide source and unpack it into the work directory.
#pragma once

#include <string>

#include "epg/core/host.hpp"
#include "epg/retrieval/http.hpp"
#include "epg/retrieval/work_dir.hpp"

namespace epg::retrieval {

// Downloads url with headers and leaves its XMLTV content in the work directory:
//   archive: multiple.tar.gz and the regular files it holds, extracted by tar;
//   gzip:    guide.xml.gz and guide.xml, decompressed from it by gzip;
//   plain:   guide.xml, the response bytes exactly as received.
// Archives and gzip files are downloaded into a fresh staging directory inside the work
// directory and unpacked there (tar with --no-same-owner --no-same-permissions
// --no-overwrite-dir); only when the program succeeds are its regular files moved in (see
// publish_tree: anything else is skipped with a WARNING record), the download last. The captured
// output of tar or gzip is then printed as a bytes literal.
// Throws on any failure (see http_get and run_command; an empty 2xx body is HttpError "empty
// guide from <url>"); every failure, Ctrl-C included, leaves the files already in the work
// directory exactly as they were and removes the staging directory.
void fetch_guide(const std::string& url, const HeaderList& headers, const WorkDir& work_dir,
                 Host& host, const HttpLimits& limits = {});

}  // namespace epg::retrieval
