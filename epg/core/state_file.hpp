// The files the service keeps across restarts in its state directory (the ledger of held guides,
// the health of its sources): text of one entry a line, each field free of blanks, every file
// read and written the same way. A reader trusts only a regular file of this user that is not
// a symlink and not larger than its bound; a writer replaces the file so that no reader, nor a
// crash, ever leaves half of it: a temporary file beside it, its data flushed to the disk, then
// renamed over the name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "epg/core/directory.hpp"

namespace epg {

// What reading one state file gave.
struct StateFileRead {
  enum class State {
    kRead,     // text holds the file
    kMissing,  // there is no file
    kIgnored,  // the file is not one to trust; reason says why ("ignoring <file>: <why>")
  };
  State state = State::kMissing;
  std::string text;
  std::string reason;
};

// Reads name in dir: opened without following a symlink, taken only when it is a regular file of
// this user of at most max_bytes (whatever its size claims, at most one byte more is read). Only
// an allocation failure throws.
StateFileRead read_state_file(const DirectoryRef& dir, std::string_view name,
                              std::size_t max_bytes);

// What reading a state file into what it keeps (the ledger, the sources' health) did.
struct StateRead {
  enum class State {
    kRead,     // the file was read: its valid entries are taken
    kMissing,  // there is no file: nothing is taken
    kIgnored,  // the file was unusable; reason says why, and nothing of it was taken
  };
  State state = State::kMissing;
  // Of kIgnored, why; of kRead, what of the file was not taken, when something was not (one
  // WARNING): "ignoring part of <file>: line 3: field too long (and 1 more line)".
  std::string reason;

  // Whether what is kept now is what the file holds: there is none, or it was read whole.
  bool whole() const noexcept {
    return state == State::kMissing || (state == State::kRead && reason.empty());
  }
};

// Reads name in dir as read_state_file does, then gives its text to `take` (a from_text, which
// takes nothing of a text it answers kIgnored for); the reasons name the file: "ignoring
// <file>: <why>", "ignoring part of <file>: <why>". Only an allocation failure throws.
StateRead read_state(const DirectoryRef& dir, std::string_view name, std::size_t max_bytes,
                     const std::function<StateRead(std::string_view text)>& take);

// Writes text as name in dir, mode 0600: a temporary file beside it, fsync'ed, renamed over it,
// then the directory fsync'ed. Throws OsError (a failed rename included); the file before then
// stays as it was and no temporary file is left.
void write_state_file(const DirectoryRef& dir, std::string_view name, std::string_view text);

namespace state_text {

// Times are taken between the epoch and the end of the year 9999.
inline constexpr std::int64_t kLatestTime = 253402300799;

// text as one field: every byte up to the blank, DEL and '%' written "%XX" (upper-case hex).
void append_field(std::string& out, std::string_view text);
// The length append_field would give text.
std::size_t field_length(std::string_view text);
// The text of a field, or nothing when the field is not what append_field writes (one text, one
// encoding).
std::optional<std::string> read_field(std::string_view field);
// A count or time of a file: decimal digits, no sign, at most `highest`.
std::optional<std::int64_t> read_number(std::string_view field, std::int64_t highest = kLatestTime);
// Splits line at single blanks into exactly `count` non-empty fields.
bool split_fields(std::string_view line, std::string_view* fields, std::size_t count);

// What of a file was not taken: the first damaged line, and how many more.
class Damage {
 public:
  void note(std::size_t line_number, std::string_view why);
  bool any() const noexcept { return !first_.empty(); }
  // "line 3: field too long (and 2 more lines)"; empty without damage.
  std::string text() const;

 private:
  std::string first_;
  std::size_t more_ = 0;
};

// The lines of a state file: the first must be `header`, then one entry a line, then "end <number
// of entry lines>". Returns why text is no such file at all ("empty", "line 1: not <what>");
// otherwise gives each entry line to `entry`, which answers why it is not taken, if it is not,
// and notes in damage every line so refused, a line cut short, text after the end line, an end
// line whose count differs and a missing end line.
std::optional<std::string> read_lines(
    std::string_view text, std::string_view header, std::string_view what, Damage& damage,
    const std::function<std::optional<std::string>(std::string_view line)>& entry);

}  // namespace state_text
}  // namespace epg
