#include "epg/retrieval/zip_archive.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "epg/core/errors.hpp"
#include "epg/core/file_descriptor.hpp"

namespace epg::retrieval {

namespace {

constexpr std::string_view kLocalHeader("PK\x03\x04", 4);
constexpr std::string_view kCentralEntry("PK\x01\x02", 4);
constexpr std::string_view kEndOfDirectory("PK\x05\x06", 4);
constexpr std::string_view kZip64Locator("PK\x06\x07", 4);
constexpr std::string_view kZip64End("PK\x06\x06", 4);
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralEntrySize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxComment = 0xffff;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
// A central directory larger than this (millions of members) is left to bsdtar.
constexpr std::uint64_t kMaxDirectory = std::uint64_t{256} << 20;
// Traditional or AES encryption (bit 0), strong encryption (bit 6).
constexpr unsigned kEncryptedFlags = 0x0001 | 0x0040;
constexpr unsigned kSizesFollowData = 0x0008;

std::uint64_t little(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = size; i > 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i - 1]);
  }
  return value;
}

// size bytes of the file at offset, or fewer when the file ends first.
std::string read_at(const FileDescriptor& file, std::uint64_t offset, std::size_t size,
                    const std::string& shown) {
  std::string bytes(size, '\0');
  bytes.resize(file.read_at(bytes.data(), size, offset, shown));
  return bytes;
}

struct CentralDirectory {
  std::uint64_t offset = 0;  // where the central directory starts in the file
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
  std::uint64_t shift = 0;  // added to every stored offset (data prepended to the archive)
};

// The central directory that the end-of-directory record nearest the file's end describes.
std::optional<CentralDirectory> find_directory(const FileDescriptor& file, std::uint64_t file_size,
                                               const std::string& shown) {
  if (file_size < kEndSize) return std::nullopt;
  const std::uint64_t tail_start =
      file_size - std::min<std::uint64_t>(file_size, kEndSize + kMaxComment);
  const std::string tail = read_at(file, tail_start, file_size - tail_start, shown);
  for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    if (tail.compare(at, 4, kEndOfDirectory) != 0) continue;
    const std::string_view end(tail.data() + at, kEndSize);
    const std::uint64_t end_offset = tail_start + at;
    CentralDirectory dir{little(end, 16, 4), little(end, 12, 4), little(end, 10, 2), 0};
    if (little(end, 4, 2) != 0 || little(end, 6, 2) != 0 || little(end, 8, 2) != dir.entries) {
      continue;  // a multi-disk archive, or bytes that only look like the record
    }
    std::uint64_t record_offset = end_offset;
    if (dir.entries == 0xffff || dir.size == 0xffffffff || dir.offset == 0xffffffff) {
      if (end_offset < kZip64LocatorSize) continue;
      const std::string locator =
          read_at(file, end_offset - kZip64LocatorSize, kZip64LocatorSize, shown);
      if (locator.size() != kZip64LocatorSize || locator.compare(0, 4, kZip64Locator) != 0)
        continue;
      const std::uint64_t zip64_offset = little(locator, 8, 8);
      const std::string zip64 = read_at(file, zip64_offset, kZip64EndSize, shown);
      if (zip64.size() != kZip64EndSize || zip64.compare(0, 4, kZip64End) != 0) continue;
      dir = CentralDirectory{little(zip64, 48, 8), little(zip64, 40, 8), little(zip64, 32, 8), 0};
      record_offset = zip64_offset;
    }
    if (dir.size > record_offset || dir.offset > record_offset - dir.size) continue;
    // Offsets count from the archive's own start: a self-extracting stub before it moves them.
    dir.shift = record_offset - dir.size - dir.offset;
    dir.offset += dir.shift;
    return dir;
  }
  return std::nullopt;
}

// The local header at offset says the member is encrypted.
bool local_header_encrypted(const FileDescriptor& file, std::uint64_t offset,
                            const std::string& shown) {
  const std::string header = read_at(file, offset, kLocalHeaderSize, shown);
  return header.size() == kLocalHeaderSize && header.compare(0, 4, kLocalHeader) == 0 &&
         (little(header, 6, 2) & kEncryptedFlags) != 0;
}

// The local header's offset of a central directory entry, from its zip64 extra field when the
// entry holds 0xffffffff.
std::uint64_t local_offset(std::string_view entry, std::string_view extra) {
  std::uint64_t offset = little(entry, 42, 4);
  if (offset != 0xffffffff) return offset;
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const std::uint64_t id = little(extra, at, 2);
    const std::size_t size = little(extra, at + 2, 2);
    if (at + 4 + size > extra.size()) break;
    if (id == 0x0001) {
      // Present in this order, each only when the entry's own field is saturated.
      std::size_t field = at + 4;
      if (little(entry, 24, 4) == 0xffffffff) field += 8;
      if (little(entry, 20, 4) == 0xffffffff) field += 8;
      if (field + 8 <= at + 4 + size) offset = little(extra, field, 8);
      break;
    }
    at += 4 + size;
  }
  return offset;
}

std::optional<std::string> scan_directory(const FileDescriptor& file, const CentralDirectory& dir,
                                          const std::string& shown) {
  const std::string bytes = read_at(file, dir.offset, dir.size, shown);
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < dir.entries && at + kCentralEntrySize <= bytes.size(); ++i) {
    const std::string_view entry(bytes.data() + at, kCentralEntrySize);
    if (entry.substr(0, 4) != kCentralEntry) break;
    const std::size_t name_size = little(entry, 28, 2);
    const std::size_t extra_size = little(entry, 30, 2);
    const std::size_t comment_size = little(entry, 32, 2);
    if (at + kCentralEntrySize + name_size + extra_size > bytes.size()) break;
    const std::string name = bytes.substr(at + kCentralEntrySize, name_size);
    const std::string_view extra(bytes.data() + at + kCentralEntrySize + name_size, extra_size);
    if ((little(entry, 8, 2) & kEncryptedFlags) != 0 ||
        local_header_encrypted(file, local_offset(entry, extra) + dir.shift, shown)) {
      return name;
    }
    at += kCentralEntrySize + name_size + extra_size + comment_size;
  }
  return std::nullopt;
}

// Without a central directory: the local headers one after the other, while their sizes are
// stored in them.
std::optional<std::string> scan_local_headers(const FileDescriptor& file, std::uint64_t file_size,
                                              const std::string& shown) {
  std::uint64_t offset = 0;
  while (offset + kLocalHeaderSize <= file_size) {
    const std::string header = read_at(file, offset, kLocalHeaderSize, shown);
    if (header.size() != kLocalHeaderSize || header.compare(0, 4, kLocalHeader) != 0) break;
    const unsigned flags = static_cast<unsigned>(little(header, 6, 2));
    const std::size_t name_size = little(header, 26, 2);
    const std::size_t extra_size = little(header, 28, 2);
    if ((flags & kEncryptedFlags) != 0) {
      return read_at(file, offset + kLocalHeaderSize, name_size, shown);
    }
    const std::uint64_t data_size = little(header, 18, 4);
    if ((flags & kSizesFollowData) != 0 || data_size == 0xffffffff) break;
    offset += kLocalHeaderSize + name_size + extra_size + data_size;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> first_encrypted_member(const FileDescriptor& file,
                                                  const std::string& shown) {
  const auto file_size = static_cast<std::uint64_t>(file.stat(shown).st_size);
  if (const std::optional<CentralDirectory> dir = find_directory(file, file_size, shown)) {
    if (dir->size <= kMaxDirectory) return scan_directory(file, *dir, shown);
    return std::nullopt;
  }
  return scan_local_headers(file, file_size, shown);
}

}  // namespace epg::retrieval
