#include "epg/retrieval/guide_fetch.hpp"

#include "epg/retrieval/bytes_literal.hpp"
#include "epg/retrieval/command.hpp"
#include "epg/retrieval/download_cache.hpp"
#include "epg/retrieval/source_url.hpp"
#include "epg/retrieval/work_dir.hpp"

namespace epg::retrieval {

namespace {

// Streams the body into target through a temporary file, so a failed download leaves the
// previous file in place. An unchanged guide comes from the cache beside it instead. Returns the
// body bytes that came over the network.
std::uint64_t download_to(const std::string& url, const HeaderList& headers,
                          const std::string& target, Host& host, const HttpLimits& limits) {
  const std::filesystem::path path(target);
  return download_with_cache(url, headers, path, path.parent_path() / "cache", limits, host)
      .body_bytes;
}

}  // namespace

std::uint64_t fetch_guide(const std::string& url, const HeaderList& headers,
                          const std::string& work_dir, Host& host, const HttpLimits& limits) {
  prepare_work_dir(work_dir);
  switch (packaging_of(url)) {
    case Packaging::kArchive: {
      const std::string archive = work_dir + "multiple.tar.gz";
      const std::uint64_t size = download_to(url, headers, archive, host, limits);
      host.print_line(bytes_literal(run_command({"tar", "-xf", archive, "-C", work_dir}, host)));
      return size;
    }
    case Packaging::kGzip: {
      const std::string compressed = work_dir + "guide.xml.gz";
      const std::uint64_t size = download_to(url, headers, compressed, host, limits);
      host.print_line(bytes_literal(run_command({"gzip", "-fdk", compressed}, host)));
      return size;
    }
    case Packaging::kPlain:
      return download_to(url, headers, work_dir + "guide.xml", host, limits);
  }
  return 0;
}

}  // namespace epg::retrieval
