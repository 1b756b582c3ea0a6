#include "epg/retrieval/guide_fetch.hpp"

#include <fcntl.h>
#include <locale.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "epg/core/errors.hpp"
#include "epg/retrieval/command.hpp"
#include "epg/retrieval/download_cache.hpp"
#include "epg/retrieval/source_url.hpp"
#include "epg/retrieval/staging.hpp"
#include "epg/retrieval/zip_archive.hpp"

namespace epg::retrieval {

namespace {

constexpr const char* kNoSpace = "no space left on the work directory's filesystem";
// Less room than one write of tar or gzip: whatever failed, the disk is full.
constexpr unsigned long long kNearlyFull = 64ULL * 1024;

// The file system holding dir_fd has no room (or no inode) left for us. root may use the blocks
// reserved for it.
bool out_of_space(int dir_fd) {
  struct statvfs fs {};
  if (::fstatvfs(dir_fd, &fs) != 0) return false;
  const bool root = ::geteuid() == 0;
  const unsigned long long blocks = root ? fs.f_bfree : fs.f_bavail;
  const unsigned long long inodes = root ? fs.f_ffree : fs.f_favail;
  return blocks * fs.f_frsize < kNearlyFull || (fs.f_files != 0 && inodes == 0);
}

// ENOSPC in the words a program uses: the C locale's, and the one it was started with (gzip and
// xz remove their incomplete output, so the disk may have room again once they have failed).
bool mentions_no_space(std::string_view errors) {
  if (errors.find("No space left on device") != std::string_view::npos) return true;
  const locale_t messages = ::newlocale(LC_MESSAGES_MASK, "", nullptr);
  if (messages == nullptr) return false;
  const std::string translated = ::strerror_l(ENOSPC, messages);
  ::freelocale(messages);
  return errors.find(translated) != std::string_view::npos;
}

// What a program's failure message gets before its own line: a full disk, which the program
// may report in words of its own ("Wrote only 8704 of 10240 bytes").
CommandOptions in_dir(const DirectoryRef& dir, const WorkDir& work_dir) {
  return {dir, [&work_dir](std::string_view errors) {
            return out_of_space(work_dir.fd()) || mentions_no_space(errors) ? kNoSpace
                                                                            : std::string();
          }};
}

// Streams the body into staging under name through a temporary file, so that a failed or empty
// download leaves nothing under that name. An unchanged guide comes from the work directory's
// cache instead. Returns the body bytes that came over the network.
std::uint64_t download_to(const std::string& url, const HeaderList& headers, const Staging& staging,
                          const std::string& name, const WorkDir& work_dir, Host& host,
                          const HttpLimits& limits) {
  return download_with_cache(url, headers, FileAt{staging.dir(), name}, work_dir, limits, host)
      .body_bytes;
}

enum class Content { kGzip, kXz, kXml, kOther };

// What the first bytes of a staged file say it is.
Content content_of(const DirectoryRef& dir, const std::string& name) {
  const FileDescriptor file = dir.open_at(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  char head[256];
  const std::string_view bytes(head, file.read(head, sizeof head, dir.shown(name)));
  if (bytes.substr(0, 2) == "\x1f\x8b") return Content::kGzip;
  if (bytes.substr(0, 6) == std::string_view("\xfd"
                                             "7zXZ\0",
                                             6))
    return Content::kXz;
  // XML: '<' after an optional UTF-8 byte order mark and white space, or UTF-16 either way.
  if (bytes.substr(0, 2) == "\xff\xfe" || bytes.substr(0, 2) == "\xfe\xff" ||
      bytes.substr(0, 2) == std::string_view("<\0", 2) ||
      bytes.substr(0, 2) == std::string_view("\0<", 2)) {
    return Content::kXml;
  }
  std::string_view rest = bytes;
  if (rest.substr(0, 3) == "\xef\xbb\xbf") rest.remove_prefix(3);
  const std::size_t first = rest.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && rest[first] == '<') return Content::kXml;
  return Content::kOther;
}

// Renames from in `from_dir` to `to` in `to_dir`.
void rename_staged(const DirectoryRef& from_dir, const std::string& from,
                   const DirectoryRef& to_dir, const std::string& to) {
  if (!from_dir.rename_to(from, to_dir, to)) {
    const int err = errno;
    throw_os_error(err, "cannot rename " + from_dir.shown(from), from_dir.shown(from));
  }
}

void rename_staged(const Staging& staging, const std::string& from, const std::string& to) {
  if (from != to) rename_staged(staging.dir(), from, staging.dir(), to);
}

Directory make_staged_dir(const Staging& staging, const std::string& name) {
  const DirectoryRef dir = staging.dir();
  if (!dir.make_dir(name)) {
    const int err = errno;
    throw_os_error(err, "cannot create " + dir.shown(name), dir.shown(name));
  }
  return dir.open_dir(name);
}

// Runs a program in dir and prints what it wrote to standard output.
void run_and_print(const std::vector<std::string>& argv, const DirectoryRef& dir,
                   const WorkDir& work_dir, Host& host) {
  host.print_output(run_command(argv, host, in_dir(dir, work_dir)));
}

// bsdtar would ask for a passphrase; no attempt can bring one.
void refuse_encrypted_zip(const Staging& staging, const std::string& download) {
  const FileDescriptor file = staging.dir().open_at(download, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (const std::optional<std::string> member =
          first_encrypted_member(file, staging.dir().shown(download))) {
    throw Error("encrypted zip member " + *member + ": not supported");
  }
}

// Unpacks an archive into staging's "members" and moves its regular files in, then the download.
void unpack_archive(const Staging& staging, const std::string& download, bool zip,
                    const WorkDir& work_dir, Host& host) {
  if (zip) refuse_encrypted_zip(staging, download);
  const Directory members = make_staged_dir(staging, "members");
  // Relative names in the staging directory, which the program starts in: nothing it is told
  // names a place outside it. GNU tar (which tells the compression by the content) and bsdtar
  // refuse members that would land outside the directory and never extract through a symlink;
  // what they create besides regular files stays behind in move_in_tree.
  const std::string output =
      zip ? run_command({"bsdtar", "-xf", download, "-C", "members", "--no-same-owner",
                         "--no-same-permissions"},
                        host, in_dir(staging.dir(), work_dir))
          : run_command({"tar", "-xf", download, "-C", "members", "--no-same-owner",
                         "--no-same-permissions", "--no-overwrite-dir"},
                        host, in_dir(staging.dir(), work_dir));
  move_in_tree(members.ref(), work_dir.dir(), host);
  move_in_file(staging.dir(), download, work_dir.dir(), host);
  host.print_output(output);
}

// Decompresses staging's guide.xml.gz or guide.xml.xz into guide.xml (a gzip inside the gzip
// once more, and refused if still gzip then) and moves both in.
void unpack_guide(const std::string& url, const Staging& staging, Content compression,
                  const WorkDir& work_dir, Host& host) {
  if (compression == Content::kXz) {
    run_and_print({"xz", "-dk", "guide.xml.xz"}, staging.dir(), work_dir, host);
  } else {
    run_and_print({"gzip", "-fdk", "guide.xml.gz"}, staging.dir(), work_dir, host);
  }
  DirectoryRef guide_dir = staging.dir();
  Directory inner;
  // Compressed twice (servers that compress once more when they negotiate): once more, never
  // again.
  if (compression == Content::kGzip && content_of(staging.dir(), "guide.xml") == Content::kGzip) {
    inner = make_staged_dir(staging, "inner");
    rename_staged(staging.dir(), "guide.xml", inner.ref(), "guide.xml.gz");
    run_and_print({"gzip", "-fdk", "guide.xml.gz"}, inner.ref(), work_dir, host);
    guide_dir = inner.ref();
    if (content_of(inner.ref(), "guide.xml") == Content::kGzip) {
      throw Error("guide from " + redact_url(url) + " is compressed more than twice");
    }
  }
  move_in_file(guide_dir, "guide.xml", work_dir.dir(), host);
  move_in_file(staging.dir(), compression == Content::kXz ? "guide.xml.xz" : "guide.xml.gz",
               work_dir.dir(), host);
}

// Our own write (the download, a directory, a move) that found the disk full says so first.
template <class F>
decltype(auto) saying_no_space(F&& fn) {
  try {
    return fn();
  } catch (const OsError& e) {
    if (e.code().value() == ENOSPC) throw Error(std::string(kNoSpace) + ": " + e.what());
    throw;
  }
}

// The unpacking, as fetch_guide documents it, of a body in its staging directory.
std::uint64_t unpack_staged(const std::string& url, const StagedGuide& staged,
                            const WorkDir& work_dir, Host& host) {
  const SourceKind kind = source_kind(url);
  const Staging& staging = *staged.staging;
  const std::string& download = staged.name;

  if (kind.packaging == Packaging::kArchive || kind.packaging == Packaging::kZip) {
    unpack_archive(staging, download, kind.packaging == Packaging::kZip, work_dir, host);
    return staged.body_bytes;
  }

  // The name decides first; the bytes have the last word where the name's reading cannot work:
  // a compressed body under a plain name, an already decompressed one under a compressed name.
  // A body that is none of these is handled as its name says (and fails there).
  Content treat = content_of(staging.dir(), download);
  if (treat == Content::kOther) {
    treat = kind.packaging == Packaging::kGzip ? Content::kGzip
            : kind.packaging == Packaging::kXz ? Content::kXz
                                               : Content::kXml;
  }
  switch (treat) {
    case Content::kGzip:
      rename_staged(staging, download, "guide.xml.gz");
      unpack_guide(url, staging, Content::kGzip, work_dir, host);
      break;
    case Content::kXz:
      rename_staged(staging, download, "guide.xml.xz");
      unpack_guide(url, staging, Content::kXz, work_dir, host);
      break;
    case Content::kXml:  // also a .gz or .xz name over a body that is already plain
    case Content::kOther:
      rename_staged(staging, download, "guide.xml");
      move_in_file(staging.dir(), "guide.xml", work_dir.dir(), host);
      break;
  }
  return staged.body_bytes;
}

}  // namespace

StagedGuide download_guide(const std::string& url, const HeaderList& headers,
                           const WorkDir& work_dir, Host& host, const HttpLimits& limits) {
  return saying_no_space([&] {
    StagedGuide staged;
    staged.staging = std::make_unique<Staging>(work_dir);
    staged.name = source_kind(url).file;
    staged.body_bytes =
        download_to(url, headers, *staged.staging, staged.name, work_dir, host, limits);
    return staged;
  });
}

std::uint64_t unpack_downloaded(const std::string& url, StagedGuide staged, const WorkDir& work_dir,
                                Host& host) {
  // No unpacking takes hours; a staging directory that old was left by a killed process.
  remove_stale_staging(work_dir, std::chrono::hours(3));
  return saying_no_space([&] { return unpack_staged(url, staged, work_dir, host); });
}

std::uint64_t fetch_guide(const std::string& url, const HeaderList& headers,
                          const WorkDir& work_dir, Host& host, const HttpLimits& limits) {
  // No unpacking takes hours; a staging directory that old was left by a killed process.
  remove_stale_staging(work_dir, std::chrono::hours(3));
  return saying_no_space([&] {
    StagedGuide staged = download_guide(url, headers, work_dir, host, limits);
    return unpack_staged(url, staged, work_dir, host);
  });
}

}  // namespace epg::retrieval
