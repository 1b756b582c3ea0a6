#include "epg/retrieval/download_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <zlib.h>

#include "epg/core/errors.hpp"
#include "epg/core/file_descriptor.hpp"
#include "epg/core/watchdog.hpp"
#include "epg/retrieval/source_url.hpp"

namespace epg::retrieval {

namespace {

namespace fs = std::filesystem;

// An entry is one file: the body, then the metadata lines, then a fixed-size footer giving the
// metadata's length. Everything is known only once the body is complete, so it all goes last.
//   <body>
//   epg-download-cache 1\n
//   etag <value>\n
//   last-modified <value>\n
//   size <decimal>\n
//   crc32 <8 hex digits>\n
//   \nEPG-CACHE-ENTRY <6 decimal digits: the metadata's length>\n
constexpr std::string_view kMagic = "epg-download-cache 1\n";
constexpr std::string_view kFooterTag = "\nEPG-CACHE-ENTRY ";
constexpr std::size_t kFooterSize = kFooterTag.size() + 6 + 1;
constexpr std::size_t kMaxValueSize = 8192;  // a validator longer than this is not kept
constexpr std::size_t kMaxMetadataSize = 3 * kMaxValueSize;
constexpr std::size_t kChunkSize = 1 << 20;
constexpr long kNotModified = 304;

// The body's checksum: CRC-32 through zlib. It guards against damage (a short write, a flipped
// byte), not against someone who can write the cache (they could recompute any digest); a
// cryptographic digest would cost several times the copy itself on machines without SHA
// instructions.
class Crc32 {
 public:
  void update(std::string_view bytes) {
    value_ = crc32_z(value_, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  }
  std::uint32_t value() const { return static_cast<std::uint32_t>(value_); }

 private:
  uLong value_ = crc32_z(0L, Z_NULL, 0);
};

// A validator as it may go back into a request header: visible characters, spaces and tabs
// (and obs-text), nothing that could end the header line.
bool is_sendable(std::string_view value) {
  if (value.size() > kMaxValueSize) return false;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

struct Validators {
  std::string etag;
  std::string last_modified;
  bool any() const { return !etag.empty() || !last_modified.empty(); }
};

// An entry that passed every check but the body's checksum (which copying verifies).
struct Entry {
  FileDescriptor file;  // the entry file
  Validators validators;
  std::uint64_t body_size = 0;
  std::uint32_t crc = 0;
};

// Exactly size bytes of file at offset; false when the file ends first or cannot be read (an
// entry that cannot be read is no entry).
bool read_exactly(const FileDescriptor& file, char* data, std::size_t size, std::uint64_t offset) {
  try {
    return file.read_at(data, size, offset, "the cache entry") == size;
  } catch (const OsError&) {
    return false;
  }
}

// Takes "<key> <value>\n" off the front of text; the value may be empty.
std::optional<std::string_view> take_line(std::string_view& text, std::string_view key) {
  if (text.size() < key.size() + 1 || text.substr(0, key.size()) != key ||
      text[key.size()] != ' ') {
    return std::nullopt;
  }
  const std::size_t end = text.find('\n', key.size() + 1);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view value = text.substr(key.size() + 1, end - key.size() - 1);
  text.remove_prefix(end + 1);
  return value;
}

bool parse_decimal(std::string_view text, std::uint64_t& number) {
  if (text.empty() || text.size() > 19) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size();
}

bool parse_crc(std::string_view text, std::uint32_t& crc) {
  if (text.size() != 8) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), crc, 16);
  return error == std::errc() && end == text.data() + text.size();
}

std::string crc_hex(std::uint32_t crc) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc));
  return text;
}

// A directory or file in the cache is ours to trust only when it is this user's and nobody
// else can write to it.
bool is_private(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

constexpr const char* kCacheDirName = "cache";

// The cache directory of the work directory, opened without following a symlink, when it is a
// directory of ours that only we can write; nothing otherwise.
std::optional<Directory> open_cache_dir(const WorkDir& work_dir) {
  Directory dir;
  try {
    dir = work_dir.dir().open_dir(kCacheDirName);
  } catch (const OsError&) {
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0 || !S_ISDIR(st.st_mode) || !is_private(st)) return std::nullopt;
  return dir;
}

// The SHA-256 of url in hexadecimal: a name that keeps credentials in the URL off the disk.
std::string entry_name(const std::string& url) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(url.data(), url.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw Error("cannot compute SHA-256");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned int i = 0; i < size; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0xf];
  }
  return name;
}

// url's entry file in the cache directory; not valid when there is none or it cannot be opened.
FileDescriptor open_entry_file(const WorkDir& work_dir, const std::string& url) {
  const std::optional<Directory> dir = open_cache_dir(work_dir);
  if (!dir) return FileDescriptor();
  try {
    // O_NONBLOCK: a FIFO planted under the entry's name must not hang the open.
    return dir->ref().open_at(entry_name(url), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } catch (const OsError&) {
    return FileDescriptor();
  }
}

// The entry in file (which it then holds) when every check passes; nothing otherwise.
std::optional<Entry> read_entry(FileDescriptor file) {
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      !is_private(st)) {
    return std::nullopt;
  }
  Entry entry;
  entry.file = std::move(file);
  const FileDescriptor& fd = entry.file;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size < kFooterSize) return std::nullopt;

  std::array<char, kFooterSize> footer{};
  if (!read_exactly(fd, footer.data(), footer.size(), file_size - kFooterSize)) {
    return std::nullopt;
  }
  const std::string_view footer_text(footer.data(), footer.size());
  std::uint64_t metadata_size = 0;
  if (footer_text.substr(0, kFooterTag.size()) != kFooterTag || footer_text.back() != '\n' ||
      !parse_decimal(footer_text.substr(kFooterTag.size(), 6), metadata_size) ||
      metadata_size > kMaxMetadataSize || metadata_size > file_size - kFooterSize) {
    return std::nullopt;
  }
  const std::uint64_t body_size = file_size - kFooterSize - metadata_size;
  std::string metadata(metadata_size, '\0');
  if (!read_exactly(fd, metadata.data(), metadata.size(), body_size)) return std::nullopt;

  std::string_view text = metadata;
  if (text.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  text.remove_prefix(kMagic.size());
  const auto etag = take_line(text, "etag");
  const auto last_modified = etag ? take_line(text, "last-modified") : std::nullopt;
  const auto size = last_modified ? take_line(text, "size") : std::nullopt;
  const auto crc = size ? take_line(text, "crc32") : std::nullopt;
  std::uint64_t declared_size = 0;
  if (!crc || !text.empty() || !parse_decimal(*size, declared_size) || declared_size != body_size ||
      !parse_crc(*crc, entry.crc) || !is_sendable(*etag) || !is_sendable(*last_modified)) {
    return std::nullopt;
  }
  entry.validators = Validators{std::string(*etag), std::string(*last_modified)};
  if (!entry.validators.any()) return std::nullopt;
  entry.body_size = body_size;
  return entry;
}

// Copies size bytes of fd from its start to out, summing them; false when fd ends early or
// cannot be read.
bool copy_summed(const FileDescriptor& fd, std::uint64_t size, AtomicFile& out, Crc32& crc,
                 Host& host) {
  std::vector<char> buffer(kChunkSize);
  std::uint64_t offset = 0;
  while (offset < size) {
    host.check_interrupt();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    if (!read_exactly(fd, buffer.data(), want, offset)) return false;
    const std::string_view chunk(buffer.data(), want);
    crc.update(chunk);
    out.write(chunk);
    offset += want;
    service_watchdog::progress();
  }
  return true;
}

// Writes the cached body to target, committing it only when the body matches its checksum.
bool restore_body(const Entry& entry, const FileAt& target, Host& host) {
  AtomicFile file(target.dir, target.name);
  Crc32 crc;
  if (!copy_summed(entry.file, entry.body_size, file, crc, host)) return false;
  if (crc.value() != entry.crc) return false;
  file.commit();
  return true;
}

void remove_entry(const WorkDir& work_dir, const std::string& url) {
  if (const std::optional<Directory> dir = open_cache_dir(work_dir)) {
    dir->ref().unlink(entry_name(url));
  }
}

// After a complete 2xx: keeps target's bytes with the response's validators as url's entry,
// or removes the entry when the response has none. Failures leave the cache as it was or
// without the entry; they are not the download's failures.
void refresh_entry(const WorkDir& work_dir, const std::string& url, const FileAt& target,
                   const HeaderList& response_headers, Host& host) {
  Validators validators;
  if (const std::string* etag = find_header(response_headers, "ETag")) validators.etag = *etag;
  if (const std::string* modified = find_header(response_headers, "Last-Modified")) {
    validators.last_modified = *modified;
  }
  try {
    if (!validators.any() || !is_sendable(validators.etag) ||
        !is_sendable(validators.last_modified)) {
      remove_entry(work_dir, url);
      return;
    }
    if (!work_dir.dir().make_dir(kCacheDirName) && errno != EEXIST) return;
    const std::optional<Directory> dir = open_cache_dir(work_dir);
    if (!dir) return;  // not a directory of ours that only we can write: leave it alone
    const FileDescriptor body = target.dir.open_at(target.name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const struct stat st = body.stat(target.dir.shown(target.name));
    if (!S_ISREG(st.st_mode)) return;
    const auto size = static_cast<std::uint64_t>(st.st_size);

    AtomicFile entry(dir->ref(), entry_name(url));
    Crc32 crc;
    if (!copy_summed(body, size, entry, crc, host)) return;
    std::string metadata(kMagic);
    metadata += "etag " + validators.etag + "\n";
    metadata += "last-modified " + validators.last_modified + "\n";
    metadata += "size " + std::to_string(size) + "\n";
    metadata += "crc32 " + crc_hex(crc.value()) + "\n";
    char length[8];
    std::snprintf(length, sizeof length, "%06zu", metadata.size());
    entry.write(metadata);
    entry.write(kFooterTag);
    entry.write(length);
    entry.write("\n");
    entry.commit();
  } catch (const std::exception&) {
    // A cache that cannot be written costs the next pass a full download, nothing more.
  }
}

bool host_sets_conditions(const HeaderList& headers) {
  return find_header(headers, "If-None-Match") != nullptr ||
         find_header(headers, "If-Modified-Since") != nullptr;
}

struct Attempt {
  HttpResponse response;
  std::uint64_t body_bytes = 0;
};

// One GET streaming into target; commits target for a non-empty 2xx (a 304 leaves it untouched).
Attempt get_into(const std::string& url, const HeaderList& headers, const FileAt& target,
                 const HttpLimits& limits, Host& host, AcceptStatus accept) {
  AtomicFile file(target.dir, target.name);
  Attempt attempt;
  attempt.response = http_get(
      url, headers, limits, accept,
      [&](std::string_view bytes) {
        file.write(bytes);
        attempt.body_bytes += bytes.size();
      },
      host);
  if (attempt.response.status == kNotModified) return attempt;
  if (attempt.body_bytes == 0) throw DownloadError("empty guide from " + redact_url(url));
  file.commit();
  return attempt;
}

}  // namespace

fs::path cache_entry_path(const fs::path& cache_dir, const std::string& url) {
  return cache_dir / entry_name(url);
}

CachedDownload download_with_cache(const std::string& url, const HeaderList& headers,
                                   const FileAt& target, const WorkDir& work_dir,
                                   const HttpLimits& limits, Host& host) {
  if (host_sets_conditions(headers)) {
    const Attempt plain = get_into(url, headers, target, limits, host, AcceptStatus::kSuccess);
    return CachedDownload{plain.response.status, false, plain.body_bytes};
  }

  if (std::optional<Entry> entry = read_entry(open_entry_file(work_dir, url))) {
    HeaderList conditional = headers;
    if (!entry->validators.etag.empty()) {
      conditional.emplace_back("If-None-Match", entry->validators.etag);
    }
    if (!entry->validators.last_modified.empty()) {
      conditional.emplace_back("If-Modified-Since", entry->validators.last_modified);
    }
    const Attempt attempt =
        get_into(url, conditional, target, limits, host, AcceptStatus::kSuccessOrNotModified);
    if (attempt.response.status != kNotModified) {
      refresh_entry(work_dir, url, target, attempt.response.headers, host);
      return CachedDownload{attempt.response.status, false, attempt.body_bytes};
    }
    if (restore_body(*entry, target, host)) return CachedDownload{kNotModified, true, 0};
    // The entry looked sound but its body fails its checksum: ask for the whole body.
    remove_entry(work_dir, url);
  }
  const Attempt plain = get_into(url, headers, target, limits, host, AcceptStatus::kSuccess);
  refresh_entry(work_dir, url, target, plain.response.headers, host);
  return CachedDownload{plain.response.status, false, plain.body_bytes};
}

}  // namespace epg::retrieval
