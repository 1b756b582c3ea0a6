#include "epg/retrieval/guide_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "epg/core/errors.hpp"
#include "epg/retrieval/bytes_literal.hpp"
#include "epg/retrieval/command.hpp"
#include "epg/retrieval/source_url.hpp"
#include "epg/retrieval/staging.hpp"

namespace epg::retrieval {

namespace {

// Streams the body into name (in dir_fd) through a temporary file, so that a failed or empty
// download leaves the previous file in place.
void download_to(const std::string& url, const HeaderList& headers, int dir_fd,
                 const std::string& shown_dir, const std::string& name, Host& host,
                 const HttpLimits& limits) {
  AtomicFile file(dir_fd, shown_dir, name);
  std::size_t received = 0;
  http_get(
      url, headers, limits, true,
      [&](std::string_view bytes) {
        received += bytes.size();
        file.write(bytes);
      },
      host);
  if (received == 0) throw HttpError("empty guide from " + redact_url(url));
  file.commit();
}

}  // namespace

void fetch_guide(const std::string& url, const HeaderList& headers, const WorkDir& work_dir,
                 Host& host, const HttpLimits& limits) {
  switch (packaging_of(url)) {
    case Packaging::kArchive: {
      Staging staging(work_dir);
      download_to(url, headers, staging.fd(), staging.path(), "multiple.tar.gz", host, limits);
      if (::mkdirat(staging.fd(), "members", 0700) != 0) {
        throw_os_error("cannot create " + staging.path() + "members", staging.path() + "members");
      }
      // Relative names in the staging directory, which the program starts in: nothing it is
      // told names a place outside it. GNU tar already refuses members that would land outside
      // the directory and creates symlinks that point outside only after every other member.
      const std::string output = run_command(
          {"tar", "-xf", "multiple.tar.gz", "-C", "members", "--no-same-owner",
           "--no-same-permissions", "--no-overwrite-dir"},
          host, {staging.fd()});
      const FileDescriptor members(
          ::openat(staging.fd(), "members", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (members.get() < 0) {
        throw_os_error("cannot open " + staging.path() + "members", staging.path() + "members");
      }
      publish_tree(members.get(), work_dir.fd(), host);
      publish_file(staging.fd(), "multiple.tar.gz", work_dir.fd(), host);
      host.print_line(bytes_literal(output));
      break;
    }
    case Packaging::kGzip: {
      Staging staging(work_dir);
      download_to(url, headers, staging.fd(), staging.path(), "guide.xml.gz", host, limits);
      const std::string output =
          run_command({"gzip", "-fdk", "guide.xml.gz"}, host, {staging.fd()});
      publish_file(staging.fd(), "guide.xml", work_dir.fd(), host);
      publish_file(staging.fd(), "guide.xml.gz", work_dir.fd(), host);
      host.print_line(bytes_literal(output));
      break;
    }
    case Packaging::kPlain:
      download_to(url, headers, work_dir.fd(), work_dir.path(), "guide.xml", host, limits);
      break;
  }
}

}  // namespace epg::retrieval
