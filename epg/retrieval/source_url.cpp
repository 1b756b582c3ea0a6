/*
 * Classifies a source URL by the end of its path and masks the password in a URL meant for
 * display. Both functions work on the text alone and use authority_start to find where the host
 * part begins; text without a scheme is treated as a bare path and is never masked.
 */
#include "epg/retrieval/source_url.hpp"

namespace epg::retrieval {

namespace {

// The size test must come first: with a longer suffix the subtraction would wrap and substr would
// throw.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Where "scheme://" ends, or npos when the text does not start like a URL.
std::size_t authority_start(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string_view::npos;
  // A "://" after a '/', '?' or '#' is part of a path or query, not a scheme separator.
  if (url.substr(0, sep).find_first_of("/?#") != std::string_view::npos) {
    return std::string_view::npos;
  }
  return sep + 3;
}

}  // namespace

SourceKind source_kind(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (const std::size_t start = authority_start(path); start != std::string_view::npos) {
    const std::size_t slash = path.find('/', start);
    // A URL with no path yields an empty one, so a host called "host.zip" is not taken for a zip.
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  }
  struct Ending {
    std::string_view ending;
    SourceKind kind;
  };
  // Order matters: "guide.tar.gz" also ends in ".gz", so the archive endings must precede it.
  // Matching is case-sensitive, so "A.ZIP" is plain.
  static constexpr Ending kEndings[] = {
      {"tar.gz", {Packaging::kArchive, "multiple.tar.gz"}},
      {"tgz", {Packaging::kArchive, "multiple.tar.gz"}},
      {"tar.xz", {Packaging::kArchive, "multiple.tar.xz"}},
      {"txz", {Packaging::kArchive, "multiple.tar.xz"}},
      {"tar.bz2", {Packaging::kArchive, "multiple.tar.bz2"}},
      {"tbz2", {Packaging::kArchive, "multiple.tar.bz2"}},
      {"tar.zst", {Packaging::kArchive, "multiple.tar.zst"}},
      {"tzst", {Packaging::kArchive, "multiple.tar.zst"}},
      {".zip", {Packaging::kZip, "multiple.zip"}},
      {".gz", {Packaging::kGzip, "guide.xml.gz"}},
      {".xz", {Packaging::kXz, "guide.xml.xz"}},
  };
  for (const Ending& e : kEndings) {
    if (ends_with(path, e.ending)) return e.kind;
  }
  return {Packaging::kPlain, "guide.xml"};
}

std::string redact_url(std::string_view url) {
  const std::size_t start = authority_start(url);
  if (start == std::string_view::npos) return std::string(url);
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // The last '@' ends the user-info; stopping at an earlier one would show the rest of a password
  // containing '@'.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);

  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

}  // namespace epg::retrieval
