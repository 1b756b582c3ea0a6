/*
 * Reads and replaces small state files in a directory, and encodes and parses the text lines in
 * them. Reading goes from read_state through read_state_file, which opens, checks and loads the
 * file, to the caller's `take`; trouble with the file becomes a reason in the result instead of an
 * exception. Writing goes the other way through a temporary file that is renamed over the target,
 * and its failures are thrown. The helpers in state_text share one escaping rule, so a written
 * field holds no blank or newline and lines can be split on those bytes alone.
 */
#include "epg/core/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "epg/core/errors.hpp"
#include "epg/core/file_descriptor.hpp"

namespace epg {
namespace {

std::string ignored_because(const std::string& path, std::string_view why) {
  return "ignoring " + path + ": " + std::string(why);
}

// Why the open file is not one to read, if it is not: fstat'ed, a regular file of this user, not
// larger than max_bytes.
std::optional<std::string> distrusted(const FileDescriptor& file, std::size_t max_bytes,
                                      std::string_view too_large, off_t& size) {
  // Inspects the open descriptor rather than the name, so the answers hold for the very file that
  // is read afterwards even if the name is replaced meanwhile. `size` is set only when nothing is
  // returned.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    const int err = errno;
    return std::string("cannot inspect it: ") + std::strerror(err);
  }
  if (!S_ISREG(st.st_mode)) return "it is a " + std::string(file_kind(st.st_mode));
  if (st.st_uid != ::geteuid()) {
    return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::string(too_large);
  size = st.st_size;
  return std::nullopt;
}

// Reads file to its end, or to one byte past max_bytes, starting with room for hint + 1 bytes.
// Throws OsError.
std::string read_bounded(const FileDescriptor& file, std::size_t hint, std::size_t max_bytes,
                         const std::string& path) {
  // The spare byte lets a file of exactly `hint` bytes be read without growing: with hint 100, one
  // read can fill 100 of 101 bytes and the next returns 0. It also keeps the buffer from being
  // empty, since a read of 0 bytes would look like end of file.
  std::string text(hint + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == text.size()) {
      if (size > max_bytes) break;
      // Doubles the room but stops at max_bytes + 1. That one extra byte is enough to show the
      // caller that the file is too large, without loading the rest of it.
      text.resize(std::min(text.size() * 2, max_bytes + 1));
    }
    const std::size_t got = file.read(text.data() + size, text.size() - size, path);
    if (got == 0) break;
    size += got;
  }
  text.resize(size);
  return text;
}

// Starts the closing line, which carries the number of entry lines, as in "end 2". An entry line
// must not begin with these four bytes, or read_lines takes it for the end.
constexpr std::string_view kEndLine = "end ";

// Covers the control characters, the blank, DEL and the escape sign itself. Bytes from 0x80 up
// pass unescaped, so UTF-8 text stays as it is.
bool needs_escape(unsigned char c) { return c <= 0x20 || c == 0x7f || c == '%'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

StateFileRead read_state_file(const DirectoryRef& dir, std::string_view name,
                              std::size_t max_bytes) {
  const std::string path = dir.shown(name);
  StateFileRead outcome;
  // Set in advance so that the early returns below need only add their reason; a missing file and
  // a complete read override it.
  outcome.state = StateFileRead::State::kIgnored;
  FileDescriptor file;
  try {
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before its type can be
    // checked. O_NOFOLLOW makes a symbolic link as the last component fail, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    file =
        dir.open_at(std::string(name), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } catch (const OsError& e) {
    if (e.code().value() == ENOENT) {
      outcome.state = StateFileRead::State::kMissing;
    } else {
      outcome.reason = ignored_because(path, e.what());
    }
    return outcome;
  }
  const std::string too_large =
      "larger than the " + std::to_string(max_bytes) + " bytes it may have";
  off_t size = 0;
  if (const std::optional<std::string> why = distrusted(file, max_bytes, too_large, size)) {
    outcome.reason = ignored_because(path, *why);
    return outcome;
  }
  try {
    outcome.text = read_bounded(file, static_cast<std::size_t>(size), max_bytes, path);
  } catch (const OsError& e) {
    outcome.reason = ignored_because(path, e.what());
    return outcome;
  }
  // The size passed the check in distrusted, so reaching this means the file grew before or during
  // the read. The text is dropped so that no partial content leaves with the reason.
  if (outcome.text.size() > max_bytes) {
    outcome.text.clear();
    outcome.reason = ignored_because(path, too_large);
    return outcome;
  }
  outcome.state = StateFileRead::State::kRead;
  return outcome;
}

StateRead read_state(const DirectoryRef& dir, std::string_view name, std::size_t max_bytes,
                     const std::function<StateRead(std::string_view text)>& take) {
  const StateFileRead file = read_state_file(dir, name, max_bytes);
  StateRead outcome;
  switch (file.state) {
    case StateFileRead::State::kMissing:
      return outcome;
    case StateFileRead::State::kIgnored:
      outcome.state = StateRead::State::kIgnored;
      // This reason already names the path, unlike those from `take`, which get their prefix
      // below.
      outcome.reason = file.reason;
      return outcome;
    case StateFileRead::State::kRead:
      break;
  }
  outcome = take(file.text);
  const std::string path = dir.shown(name);
  if (outcome.state == StateRead::State::kIgnored) {
    outcome.reason = "ignoring " + path + ": " + outcome.reason;
  } else if (!outcome.reason.empty()) {
    // A reason without kIgnored means that `take` kept what it could use, so the message speaks of
    // a part only.
    outcome.reason = "ignoring part of " + path + ": " + outcome.reason;
  }
  return outcome;
}

void write_state_file(const DirectoryRef& dir, std::string_view name, std::string_view text) {
  const std::string target(name);
  FileDescriptor file;
  const std::string prefix = "." + target + ".";
  // The temporary file is made in the target's own directory, so the rename stays within one
  // directory and can replace the target in one step. O_EXCL ensures that the file opened is a new
  // one; a name already taken yields false, and other failures are thrown at once.
  const std::optional<std::string> temp = dir.make_unique(prefix, [&](const std::string& made) {
    try {
      file = dir.open_at(made, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      return true;
    } catch (const OsError& e) {
      if (e.code().value() == EEXIST) return false;
      throw;
    }
  });
  if (!temp) {
    throw_os_error(EEXIST, "cannot create a temporary file for " + dir.shown(target),
                   dir.shown(prefix));
  }
  const std::string shown = dir.shown(*temp);
  try {
    file.write_all(text, shown);
    // The data reach the disk before the name does: a crash never leaves the name on an empty
    // or partial file.
    if (::fsync(file.get()) != 0) {
      const int err = errno;
      throw_os_error(err, "cannot write " + shown, shown);
    }
    // Closed explicitly before the rename, so an error that only close reports still leaves the
    // old target in place.
    file.close(shown);
    if (!dir.rename_to(*temp, dir, target)) {
      const int err = errno;
      throw_os_error(err, "cannot rename " + shown + " to " + dir.shown(target), dir.shown(target));
    }
  } catch (...) {
    // Does nothing if close has already given up the descriptor. The temporary name is then
    // removed, and the target keeps its former content.
    file.reset();
    dir.unlink(*temp);
    throw;
  }
  // The rename itself reaches the disk with the directory; a failure here loses nothing that a
  // crash right now would not.
  ::fsync(dir.fd());
}

namespace state_text {

void append_field(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // The unsigned value matters: where char is signed, a byte such as 0xC3 would be negative,
    // count as below 0x20 and give a negative index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (needs_escape(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
}

std::size_t field_length(std::string_view text) {
  std::size_t length = 0;
  // Uses the same test as append_field, so the result is exactly what that would append: "a b"
  // gives 5, for "a%20b".
  for (const char ch : text) length += needs_escape(static_cast<unsigned char>(ch)) ? 3 : 1;
  return length;
}

std::optional<std::string> read_field(std::string_view field) {
  std::string text;
  text.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c != '%') {
      // A raw byte that append_field would have escaped cannot come from it, so the whole field is
      // refused.
      if (needs_escape(c)) return std::nullopt;
      text.push_back(field[i]);
      continue;
    }
    if (i + 2 >= field.size()) return std::nullopt;
    const int high = hex_value(field[i + 1]);
    const int low = hex_value(field[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const auto decoded = static_cast<unsigned char>(high * 16 + low);
    // "%20" decodes to a blank, but "%41" is refused because 'A' is written plainly. Lowercase
    // digits, as in "%0a", already failed in hex_value.
    if (!needs_escape(decoded)) return std::nullopt;  // one text, one encoding
    text.push_back(static_cast<char>(decoded));
    i += 2;
  }
  return text;
}

std::optional<std::int64_t> read_number(std::string_view field, std::int64_t highest) {
  // Nineteen characters hold the largest int64_t. A 19-digit value beyond it, such as
  // 9999999999999999999, is reported by from_chars as out of range.
  if (field.empty() || field.size() > 19) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  // from_chars stops at the first character that does not fit, so "12x" parses as 12 and is caught
  // by the end check. It also accepts a minus sign, hence the test for negative values after this.
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  if (value < 0 || value > highest) return std::nullopt;
  return value;
}

// Requires exactly `count` non-empty fields with single blanks between them; count must be at
// least 1. The fields are views into `line`, and some may already be set when this returns false.
bool split_fields(std::string_view line, std::string_view* fields, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t blank = i + 1 < count ? line.find(' ') : std::string_view::npos;
    if (i + 1 < count && blank == std::string_view::npos) return false;
    fields[i] = line.substr(0, blank);
    if (fields[i].empty()) return false;
    line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  }
  // The last field takes the rest of the line, so a surplus one shows up as a blank in it: "a b c"
  // with count 2 leaves "b c" and fails.
  return fields[count - 1].find(' ') == std::string_view::npos;
}

void Damage::note(std::size_t line_number, std::string_view why) {
  if (first_.empty()) {
    first_ = "line " + std::to_string(line_number) + ": " + std::string(why);
  } else {
    ++more_;
  }
}

std::string Damage::text() const {
  if (more_ == 0) return first_;
  return first_ + " (and " + std::to_string(more_) + (more_ == 1 ? " more line)" : " more lines)");
}

// Returns a reason only when the text is empty or its header is wrong, which rules out the whole
// text. Later problems go to `damage` while the remaining lines are still offered to `entry`, so
// one bad line does not cost the others.
std::optional<std::string> read_lines(
    std::string_view text, std::string_view header, std::string_view what, Damage& damage,
    const std::function<std::optional<std::string>(std::string_view line)>& entry) {
  if (text.empty()) return std::string("empty");
  const std::size_t first_newline = text.find('\n');
  if (text.substr(0, first_newline) != header) return "line 1: not " + std::string(what);
  text.remove_prefix(first_newline == std::string_view::npos ? text.size() : first_newline + 1);
  std::size_t line_number = 1;
  std::size_t entry_lines = 0;  // valid or not: the end line counts them all
  bool ended = false;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    ++line_number;
    // A last line without its newline is not parsed, even if it looks complete: "12" may be the
    // start of "1234".
    if (newline == std::string_view::npos) {
      damage.note(line_number, "cut short");
    } else if (ended) {
      damage.note(line_number, "text after the end");
    } else if (line.starts_with(kEndLine)) {
      ended = true;
      if (line.substr(kEndLine.size()) != std::to_string(entry_lines)) {
        damage.note(line_number, "the count does not match");
      }
    } else {
      // Counted before `entry` judges the line, so a refused entry does not also make the end
      // count mismatch.
      ++entry_lines;
      if (const std::optional<std::string> why = entry(line)) damage.note(line_number, *why);
    }
  }
  // Catches a text cut exactly between two lines, where each line looks whole and only the end
  // line is absent. Noted one past the last line read, and only if no other damage is known.
  if (!ended && !damage.any()) damage.note(line_number + 1, "cut short");
  return std::nullopt;
}

}  // namespace state_text
}  // namespace epg
