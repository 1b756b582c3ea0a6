/*
 * Turns the metrics of one pass into exposition text, and replaces a file on disk with a given
 * text. prometheus_text appends to a single string, one family at a time: the helpers loop over
 * the sources and hand their samples to a Family, which writes the heading lines itself. Source
 * names reach the text through escape_label_value. write_file_atomically knows nothing of metrics:
 * it goes through a temporary file and a rename, and reports failure by throwing.
 */
#include "epg/monitoring/prometheus.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <functional>

#include "epg/core/directory.hpp"
#include "epg/core/errors.hpp"
#include "epg/core/file_descriptor.hpp"
#include "epg/core/utf8.hpp"
#include "epg/monitoring/coverage.hpp"
#include "epg/monitoring/source_health.hpp"

namespace epg::monitoring {
namespace {

// std::to_chars without a precision gives the shortest digits that read back as the same double,
// whatever the locale. A double needs at most 24 characters that way, so 32 suffice. NaN and the
// infinities return early because to_chars would spell them in its own way, not in the format's.
std::string number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// The samples of one family, written under its HELP and TYPE lines once it has any.
class Family {
 public:
  // Holds the string by reference and the name and help as views, so all three must outlive the
  // object.
  Family(std::string& out, std::string_view name, std::string_view help)
      : out_(out), name_(name), help_(help) {}

  void sample(const std::string& labels, const std::string& value) {
    if (!started_) {
      out_.append("# HELP ").append(name_).append(" ").append(help_).append("\n");
      out_.append("# TYPE ").append(name_).append(" gauge\n");
      started_ = true;
    }
    out_.append(name_);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(value).append("\n");
  }

 private:
  std::string& out_;
  std::string_view name_;
  std::string_view help_;
  bool started_ = false;
};

std::string source_label(const SourceMetrics& s) {
  return "source=\"" + escape_label_value(s.source) + "\"";
}

// value returns nullopt to leave a source out; if it does so for all of them, the family writes
// nothing, not even its heading. Lambdas that return a plain string fit too, since it converts to
// the optional.
void per_source(std::string& out, const PassMetrics& metrics, std::string_view name,
                std::string_view help,
                const std::function<std::optional<std::string>(const SourceMetrics&)>& value) {
  Family family(out, name, help);
  for (const SourceMetrics& s : metrics.sources) {
    if (const std::optional<std::string> v = value(s)) family.sample(source_label(s), *v);
  }
}

// Throws the OsError "<verb><path>: <strerror>" of the errno the failed call left, taken before
// anything else can change it.
[[noreturn]] void fail(const char* verb, const std::string& path) {
  const int err = errno;
  throw_os_error(err, verb + path, path);
}

std::string count(std::uint64_t n) { return std::to_string(n); }
std::string flag(bool b) { return b ? "1" : "0"; }
std::optional<std::string> seconds(std::optional<std::int64_t> s) {
  if (!s) return std::nullopt;
  return std::to_string(*s);
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  // Invalid bytes become \xNN text before the loop runs, so that the backslash this adds is
  // doubled like the others. The other way round, a single backslash would stand before the x,
  // which is no escape of the format.
  const std::string text = escape_invalid_utf8(value);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// The listed channels of each source by what its latest attempt did with them.
void channel_states(std::string& out, const PassMetrics& metrics) {
  Family family(out, "epg_source_channels",
                "Listed channels by what the source's latest attempt did with them: stored "
                "(a guide with programmes), empty (no programmes), failed, held (the guide "
                "stored before kept).");
  for (const SourceMetrics& s : metrics.sources) {
    const std::string label = source_label(s);
    // The four states are written even when their count is 0, so a state's series does not vanish
    // when its last channel leaves it.
    family.sample(label + ",state=\"stored\"", count(s.channels_stored));
    family.sample(label + ",state=\"empty\"", count(s.channels_empty));
    family.sample(label + ",state=\"failed\"", count(s.channels_failed));
    family.sample(label + ",state=\"held\"", count(s.channels_held));
  }
}

// The families of the pass as a whole.
void pass_families(std::string& out, const PassMetrics& metrics) {
  // An empty label string makes sample() leave out the braces. The unnamed Family lives to the end
  // of the statement, long enough for its one sample.
  Family(out, "epg_pass_duration_seconds", "How long the latest pass took.")
      .sample("", number(metrics.duration_seconds));
  Family(out, "epg_pass_end_timestamp_seconds",
         "When the latest pass ended, in seconds since the epoch.")
      .sample("", number(metrics.end_timestamp));
  Family(out, "epg_pass_channels_listed", "Channels with a tvgid in the channel list.")
      .sample("", count(metrics.channels_listed));
  Family(out, "epg_pass_channels_with_guide",
         "Listed channels with a guide at the end of the latest pass, stored or held.")
      .sample("", count(metrics.channels_with_guide));
}

}  // namespace

std::string prometheus_text(const PassMetrics& metrics) {
  std::string out;
  out.reserve(512 + metrics.sources.size() * 2048);
  // The format wants the samples of a metric in one group, so the sources are walked once per
  // family rather than once with all their values.
  per_source(out, metrics, "epg_source_up",
             "Whether the source's latest attempt succeeded (1) or failed (0).",
             [](const SourceMetrics& s) { return flag(s.up); });
  per_source(out, metrics, "epg_source_last_success_timestamp_seconds",
             "When the source's latest successful attempt ended, in seconds since the epoch.",
             [](const SourceMetrics& s) -> std::optional<std::string> {
               if (!s.last_success) return std::nullopt;
               return number(*s.last_success);
             });
  per_source(out, metrics, "epg_source_bytes",
             "Guide bytes downloaded from the source in its latest attempt.",
             [](const SourceMetrics& s) { return count(s.bytes); });
  per_source(out, metrics, "epg_source_programmes",
             "Programmes stored from the source in its latest attempt.",
             [](const SourceMetrics& s) { return count(s.programmes); });
  channel_states(out, metrics);
  per_source(out, metrics, "epg_source_horizon_seconds",
             "How far ahead of the end of the pass the latest programme stored from the source "
             "ends; negative once it has.",
             [](const SourceMetrics& s) { return seconds(s.horizon_seconds); });
  per_source(out, metrics, "epg_source_shortest_horizon_seconds",
             "The shortest horizon of the channels stored from the source.",
             [](const SourceMetrics& s) { return seconds(s.shortest_horizon_seconds); });
  per_source(out, metrics, "epg_source_median_horizon_seconds",
             "The median horizon of the channels stored from the source.",
             [](const SourceMetrics& s) { return seconds(s.median_horizon_seconds); });
  // Worded from the thresholds themselves, so that the help cannot drift from them.
  per_source(out, metrics, "epg_source_stale",
             "Whether the source is stale (1): its latest programme ends less than " +
                 format_horizon(kStaleHorizonSeconds) + " ahead, or that end has not moved for " +
                 format_horizon(kStuckEndSeconds) + " of successful passes.",
             [](const SourceMetrics& s) { return flag(s.stale); });
  // This help is a temporary string that Family sees through a view. It lives until the per_source
  // call is over, and so does the Family.
  per_source(out, metrics, "epg_source_shrunk",
             "Whether the source has shrunk (1): " + std::to_string(kShrinkPercent) +
                 "% fewer channels with programmes, or programmes, than before.",
             [](const SourceMetrics& s) { return flag(s.shrunk); });
  pass_families(out, metrics);
  return out;
}

void write_file_atomically(const std::string& path, std::string_view text) {
  // The slash stays with the directory, so "/a/b.prom" gives "/a/" and "b.prom", and a file
  // directly under the root gives "/" rather than an empty name. A path without a slash means the
  // current directory.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const Directory directory = Directory::open(dir);
  const DirectoryRef ref = directory.ref();

  FileDescriptor file;
  const std::optional<std::string> temporary =
      ref.make_unique("." + name + ".", [&](const std::string& candidate) {
        // O_EXCL makes the open fail if the candidate name exists, so a file of someone else is
        // not overwritten. That case returns false, to mean the name is taken; other errors are
        // thrown again with the target path in place of the temporary name.
        try {
          file = ref.open_at(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
          return true;
        } catch (const OsError& e) {
          if (e.code().value() == EEXIST) return false;
          throw os_error(e.code().value(), "cannot write " + path, path);
        }
      });
  if (!temporary) throw_os_error(EEXIST, "cannot write " + path, path);
  try {
    file.write_all(text, path);
    // The umask can take bits from the mode given to open but not from fchmod. The fsync has to
    // come before the rename: otherwise a crash could leave the new name pointing at data that
    // never reached the disk.
    if (::fchmod(file.get(), 0644) != 0 || ::fsync(file.get()) != 0) fail("cannot write ", path);
    file.close(path);
    // Both names are in the same directory, hence on one file system, where rename swaps the file
    // in a single step.
    if (!ref.rename_to(*temporary, ref, name)) fail("cannot replace ", path);
  } catch (...) {
    // Covers a failure of the write, the sync, the close or the rename: the temporary is closed
    // and removed, path is left as it was, and the first error goes on to the caller.
    file.reset();
    ref.unlink(*temporary);
    throw;
  }
  // The directory is not fsync'd: were the rename lost in a crash, the file before it would be
  // there, whole, until the next pass rewrites it. That is no loss for metrics, and saves a second
  // wait for the disk on every pass.
}

}  // namespace epg::monitoring
