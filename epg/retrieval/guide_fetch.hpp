// The first phase of a guide pass: download one guide source and unpack it into the work directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "epg/core/host.hpp"
#include "epg/retrieval/http.hpp"
#include "epg/retrieval/staging.hpp"
#include "epg/retrieval/work_dir.hpp"

namespace epg::retrieval {

// Downloads url with headers and leaves its XMLTV content in the work directory, the packaging
// chosen by the URL's ending (see source_kind) and then by the bytes that arrived:
//   archive: multiple.tar.<gz|xz|bz2|zst> and the regular files it holds, extracted by GNU tar;
//   zip:     multiple.zip and the regular files it holds, extracted by bsdtar;
//   gzip:    guide.xml.gz and guide.xml, decompressed from it by gzip (a gzip inside the gzip
//            once more; still gzip after that is Error "guide from <url> is compressed more
//            than twice"); also a plain name whose body starts with the gzip magic;
//   xz:      guide.xml.xz and guide.xml, decompressed by xz; also any name over an xz body;
//   plain:   guide.xml, the response bytes exactly as received; also a .gz or .xz name over a
//            body that is already XML.
// Everything is downloaded into a fresh staging directory inside the work directory and
// unpacked there (tar with --no-same-owner --no-same-permissions --no-overwrite-dir); only when
// every program has succeeded are the regular files moved in (see move_in_tree: anything else is
// skipped with a WARNING record), the download last. What each program printed on standard
// output is printed as a bytes literal.
// A zip with an encrypted member is Error "encrypted zip member <name>: not supported" before
// bsdtar runs. When the work directory's file system is full, the failure says so first: an
// ENOSPC of our own writes is Error "no space left on the work directory's filesystem: <what
// failed>", and a program's failure message carries the same words before its own line.
// Throws on any failure (see http_get and run_command; an empty 2xx body is DownloadError "empty
// guide from <url>"); every failure, Ctrl-C included, leaves the files already in the work
// directory exactly as they were and removes the staging directory. A guide that did not change
// since the last complete download comes from the work directory's cache after a 304 (see
// download_with_cache) and is unpacked exactly as if it had just arrived. Returns the body bytes
// that came over the network.
std::uint64_t fetch_guide(const std::string& url, const HeaderList& headers,
                          const WorkDir& work_dir, Host& host, const HttpLimits& limits = {});

// A guide's body, downloaded into a staging directory of its own and not yet unpacked.
struct StagedGuide {
  std::unique_ptr<Staging> staging;  // removed with the body when the StagedGuide goes
  std::string name;                  // of the body in the staging directory
  std::uint64_t body_bytes = 0;      // that came over the network
};

// fetch_guide's download alone, with its failures; the body stays in its staging directory.
StagedGuide download_guide(const std::string& url, const HeaderList& headers,
                           const WorkDir& work_dir, Host& host, const HttpLimits& limits = {});

// fetch_guide's unpacking of what download_guide left, with its failures; the staging directory
// goes with `staged`. Returns the body bytes that came over the network.
std::uint64_t unpack_downloaded(const std::string& url, StagedGuide staged, const WorkDir& work_dir,
                                Host& host);

}  // namespace epg::retrieval
