// Throughput of read_programmes against a bare expat parse of the same XMLTV file, and of the
// whole channel phase over it with and without its per-channel outcomes and channel ids.
//
// The guide is generated once per run into a temporary directory (1000 channels x 7 days x 24
// programmes, interleaved by time as real guides are; --channels=N and --days=N change the
// size), or taken from --guide_file=PATH. --write_guide=PATH only writes the guide there, for
// several builds to be timed on one file.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>
#include <expat.h>

#include "epg/core/directory.hpp"
#include "epg/core/errors.hpp"
#include "epg/core/host.hpp"
#include "epg/core/store.hpp"
#include "epg/guide/channel_phase.hpp"
#include "epg/guide/held_guides.hpp"
#include "epg/guide/timestamp.hpp"
#include "epg/guide/xmltv_reader.hpp"

namespace {

int g_channels = 1000;  // from --channels
int g_days = 7;         // from --days
constexpr int kProgrammesPerDay = 24;
constexpr int kChunkSize = 1 << 20;  // as read_programmes reads

std::string g_guide_file;  // from --guide_file, else generated
// From --once=reader|bare|bare_ns: one parse of that kind and no timings, so that an instruction
// counter (perf stat, callgrind) sees one parse against a run with --once=none.
std::string g_once;

// "20210501200000 +0100" for the given hour counted from 2021-05-01 00:00 local time.
std::string xmltv_time(int hour_index) {
  static constexpr int kMonthDays[] = {31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 31, 28};
  int day = hour_index / 24;
  const int hour = hour_index % 24;
  int month = 5;
  for (int m = 0; day >= kMonthDays[m]; ++m) {
    day -= kMonthDays[m];
    ++month;
  }
  char text[32];
  std::snprintf(text, sizeof text, "2021%02d%02d%02d0000 +0100", month, day + 1, hour);
  return text;
}

void write_guide(const std::string& path) {
  static const char* const kWords[] = {"caf\xc3\xa9",
                                       "m\xc3\xbcnchen",
                                       "pr\xc3\xa9sentateur",
                                       "\xe2\x82\xac"
                                       "5",
                                       "documentary",
                                       "the",
                                       "of",
                                       "and",
                                       "&amp;",
                                       "season",
                                       "\xc3\xbc"
                                       "ber",
                                       "night",
                                       "journey",
                                       "\xc3\xa9t\xc3\xa9",
                                       "river",
                                       "city"};
  static const char* const kCategories[] = {"News", "Sport", "Film", "Documentary", "Kids"};
  static const char* const kRatings[] = {"U", "PG", "12", "15", "18"};
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string buffer;
  buffer.reserve(1 << 22);
  buffer += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n";
  buffer += "<tv source-info-name=\"bench\" generator-info-name=\"guide_bench\">\n";
  for (int c = 0; c < g_channels; ++c) {
    const std::string id = "channel" + std::to_string(c) + ".example.tv";
    buffer += "  <channel id=\"" + id + "\">\n    <display-name lang=\"en\">Channel " +
              std::to_string(c) + "</display-name>\n  </channel>\n";
  }
  unsigned seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int slot = 0; slot < g_days * kProgrammesPerDay; ++slot) {
    const std::string start = xmltv_time(slot);
    const std::string stop = xmltv_time(slot + 1);
    for (int c = 0; c < g_channels; ++c) {
      const std::string id = "channel" + std::to_string(c) + ".example.tv";
      std::string desc;
      const std::size_t target = 150 + next() % 101;
      while (desc.size() < target) {
        if (!desc.empty()) desc += ' ';
        desc += kWords[next() % (sizeof kWords / sizeof kWords[0])];
      }
      desc += '.';
      buffer += "  <programme start=\"" + start + "\" stop=\"" + stop + "\" channel=\"" + id +
                "\">\n    <title lang=\"en\">Show " + std::to_string(next() % 5000) +
                "</title>\n    <sub-title lang=\"en\">Episode " + std::to_string(slot) +
                "</sub-title>\n    <desc lang=\"en\">" + desc +
                "</desc>\n    <category lang=\"en\">" + kCategories[next() % 5] +
                "</category>\n    <rating system=\"BBFC\">\n      <value>" + kRatings[next() % 5] +
                "</value>\n    </rating>\n  </programme>\n";
      if (buffer.size() > (1u << 22) - 4096) {
        out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        buffer.clear();
      }
    }
  }
  buffer += "</tv>\n";
  out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  // Flush now, so that write-back does not compete with the first timings.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Parses the file with the same chunked read(2) loop as read_programmes. setup may install
// handlers; with none, this is the cost of expat alone.
template <typename Setup>
bool parse_file(const std::string& path, XML_Parser parser, Setup&& setup) {
  setup(parser);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (;;) {
    void* buffer = XML_GetBuffer(parser, kChunkSize);
    const ssize_t got = ::read(fd, buffer, kChunkSize);
    if (got < 0) {
      ok = false;
      break;
    }
    if (XML_ParseBuffer(parser, static_cast<int>(got), got == 0) != XML_STATUS_OK) {
      ok = false;
      break;
    }
    if (got == 0) break;
  }
  ::close(fd);
  return ok;
}

struct ChannelScan {
  std::vector<std::string> tvgids;
  std::unordered_set<std::string> seen;
};

void XMLCALL scan_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  if (std::strcmp(name, "programme") != 0) return;
  auto* scan = static_cast<ChannelScan*>(data);
  for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
    if (std::strcmp(a[0], "channel") == 0 && scan->seen.insert(a[1]).second) {
      scan->tvgids.emplace_back(a[1]);
    }
  }
}

// The guide file and its channels, generated (or scanned) on first use.
class Guide {
 public:
  static Guide& get() {
    static Guide guide;
    return guide;
  }
  const std::string& path() const { return path_; }
  std::int64_t size() const { return size_; }
  // The first `count` channels in order of appearance (all when count is 0).
  std::vector<std::string> tvgids(std::size_t count) const {
    if (count == 0 || count >= tvgids_.size()) return tvgids_;
    return {tvgids_.begin(), tvgids_.begin() + static_cast<std::ptrdiff_t>(count)};
  }

  ~Guide() {
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

 private:
  Guide() {
    if (g_guide_file.empty()) {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "guide-bench-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      dir_ = pattern;
      path_ = dir_ + "/guide.xml";
      write_guide(path_);
    } else {
      path_ = g_guide_file;
    }
    size_ = static_cast<std::int64_t>(std::filesystem::file_size(path_));
    ChannelScan scan;
    const XML_Parser parser = XML_ParserCreateNS(nullptr, '}');
    const bool ok = parse_file(path_, parser, [&scan](XML_Parser p) {
      XML_SetUserData(p, &scan);
      XML_SetStartElementHandler(p, scan_start);
    });
    XML_ParserFree(parser);
    if (!ok) throw std::runtime_error("cannot parse " + path_);
    tvgids_ = std::move(scan.tvgids);
  }

  std::string dir_;
  std::string path_;
  std::int64_t size_ = 0;
  std::vector<std::string> tvgids_;
};

void BM_BareExpatParse(benchmark::State& state) {
  const Guide& guide = Guide::get();
  for (auto _ : state) {
    const XML_Parser parser =
        state.range(0) != 0 ? XML_ParserCreateNS(nullptr, '}') : XML_ParserCreate(nullptr);
    const bool ok = parse_file(guide.path(), parser, [](XML_Parser) {});
    XML_ParserFree(parser);
    if (!ok) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(state.iterations() * guide.size());
  state.SetLabel(state.range(0) != 0 ? "namespaces" : "plain");
}
// A parse takes about a second: a few of them steady the figures.
BENCHMARK(BM_BareExpatParse)->Arg(0)->Arg(1)->MinTime(3.0)->Unit(benchmark::kMillisecond);

// Arguments: how many channels (0: all), and whether the channel ids are collected.
void BM_ReadProgrammes(benchmark::State& state) {
  const Guide& guide = Guide::get();
  const std::vector<std::string> tvgids = guide.tvgids(static_cast<std::size_t>(state.range(0)));
  const bool collect_ids = state.range(1) != 0;
  std::size_t json_bytes = 0;
  std::unordered_set<std::string> ids;
  for (auto _ : state) {
    ids.clear();
    const epg::guide::FileProgrammes result = epg::guide::read_programmes(
        guide.path(), tvgids, [] {}, collect_ids ? &ids : nullptr);
    if (result.error) {
      state.SkipWithError(epg::what_of(result.error).c_str());
      break;
    }
    json_bytes = 0;
    for (const auto& [tvgid, channel] : result.channels) json_bytes += channel.json.size();
    benchmark::DoNotOptimize(json_bytes);
  }
  state.SetBytesProcessed(state.iterations() * guide.size());
  state.counters["channels"] = static_cast<double>(tvgids.size());
  state.counters["json_MB"] = static_cast<double>(json_bytes) / 1e6;
  state.counters["ids"] = static_cast<double>(ids.size());
}
// 0: every channel of the guide.
BENCHMARK(BM_ReadProgrammes)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({100, 0})
    ->Args({100, 1})
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

class QuietHost : public epg::Host {
 public:
  void print_line(std::string_view) override {}
  void log_info(std::string_view, std::size_t) override {}
  void log_warning(std::string_view) override {}
  void check_interrupt() override {}
};

// A store that keeps nothing: what is timed is the work of the phase itself.
class DiscardingStore : public epg::Store {
 public:
  void set(std::string_view key, std::string_view value, std::optional<long long>) override {
    bytes += key.size() + value.size();
  }
  std::size_t bytes = 0;
};

// The whole channel phase for every channel of the guide, with the ledger as a service pass has
// it; the argument says whether the outcomes and the channel ids are collected too (1), or the
// programmes are mended (2).
void BM_ChannelPhase(benchmark::State& state) {
  const Guide& guide = Guide::get();
  const std::filesystem::path path(guide.path());
  if (path.filename() != "guide.xml") {
    state.SkipWithError("the channel phase reads a file named guide.xml");
    return;
  }
  const epg::Directory dir = epg::Directory::open(path.parent_path().string());
  std::vector<epg::guide::ChannelRecord> channels;
  for (const std::string& tvgid : guide.tvgids(0)) {
    channels.push_back({{tvgid, nullptr}, {"u-" + tvgid, nullptr}, {"i-" + tvgid, nullptr}, tvgid});
  }
  const bool collect = state.range(0) == 1;
  const bool mend = state.range(0) == 2;
  QuietHost host;
  DiscardingStore store;
  std::vector<epg::guide::ChannelOutcome> outcomes;
  std::unordered_set<std::string> ids;
  for (auto _ : state) {
    epg::guide::HeldGuides ledger;
    ledger.begin_pass(0);
    ledger.begin_source("bench", 0);
    epg::guide::ChannelPhaseOptions options;
    options.work_dir = dir.ref();
    options.key_policy = &ledger;
    options.mend_programmes = mend;
    if (collect) {
      ids.clear();
      options.outcomes = &outcomes;
      options.channel_ids = &ids;
    }
    epg::guide::run_channel_phase(channels, store, host, options);
    benchmark::DoNotOptimize(store.bytes);
  }
  state.SetBytesProcessed(state.iterations() * guide.size());
  state.counters["channels"] = static_cast<double>(channels.size());
  state.counters["ids"] = static_cast<double>(ids.size());
  state.SetLabel(collect ? "outcomes and ids" : mend ? "mended" : "nothing collected");
}
BENCHMARK(BM_ChannelPhase)->Arg(0)->Arg(1)->Arg(2)->MinTime(3.0)->Unit(benchmark::kMillisecond);

// 0 to 3: the 14-digit forms; 4 and 5: shorter forms with a zone name.
constexpr std::string_view kTimestampValues[] = {"20210501200000 +0100",  "20210501200000",
                                                 "20231231233000 -01:00", "20240301003000 Z",
                                                 "200007281733 BST",      "200209"};

// One conversion into a new string, assigned to one that already has room.
void BM_NormaliseTimestamp(benchmark::State& state) {
  const std::string_view value = kTimestampValues[state.range(0)];
  std::string out(32, ' ');
  for (auto _ : state) {
    benchmark::DoNotOptimize(value.data());
    out = epg::guide::normalise_timestamp(value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::string(value));
}
BENCHMARK(BM_NormaliseTimestamp)->DenseRange(0, 3)->MinTime(1.0);

// The same through the array form the reader uses, copied into the string it keeps.
void BM_UtcTimestamp(benchmark::State& state) {
  const std::string_view value = kTimestampValues[state.range(0)];
  std::string out(32, ' ');
  for (auto _ : state) {
    benchmark::DoNotOptimize(value.data());
    const epg::guide::UtcTimestamp utc = epg::guide::utc_timestamp(value);
    out.assign(utc.data(), utc.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::string(value));
}
BENCHMARK(BM_UtcTimestamp)->DenseRange(0, 5)->MinTime(1.0);

// The guide (and its channel scan) is made in every mode, so that it cancels out.
int run_once(const std::string& kind) {
  const Guide& guide = Guide::get();
  if (kind == "none") return 0;
  if (kind == "reader") {
    const epg::guide::FileProgrammes result =
        epg::guide::read_programmes(guide.path(), guide.tvgids(0), [] {});
    if (result.error) {
      std::fprintf(stderr, "%s\n", epg::what_of(result.error).c_str());
      return 1;
    }
    return 0;
  }
  if (kind == "bare" || kind == "bare_ns") {
    const XML_Parser parser =
        kind == "bare_ns" ? XML_ParserCreateNS(nullptr, '}') : XML_ParserCreate(nullptr);
    const bool ok = parse_file(guide.path(), parser, [](XML_Parser) {});
    XML_ParserFree(parser);
    return ok ? 0 : 1;
  }
  std::fprintf(stderr, "--once takes none, reader, bare or bare_ns\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Our own flag goes before benchmark sees the command line.
  constexpr std::string_view kFlag = "--guide_file=";
  constexpr std::string_view kOnceFlag = "--once=";
  constexpr std::string_view kChannelsFlag = "--channels=";
  constexpr std::string_view kDaysFlag = "--days=";
  constexpr std::string_view kWriteFlag = "--write_guide=";
  std::string write_to;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, kFlag.size()) == kFlag) {
      g_guide_file = std::string(arg.substr(kFlag.size()));
    } else if (arg.substr(0, kOnceFlag.size()) == kOnceFlag) {
      g_once = std::string(arg.substr(kOnceFlag.size()));
    } else if (arg.substr(0, kChannelsFlag.size()) == kChannelsFlag) {
      g_channels = std::stoi(std::string(arg.substr(kChannelsFlag.size())));
    } else if (arg.substr(0, kDaysFlag.size()) == kDaysFlag) {
      g_days = std::stoi(std::string(arg.substr(kDaysFlag.size())));
    } else if (arg.substr(0, kWriteFlag.size()) == kWriteFlag) {
      write_to = std::string(arg.substr(kWriteFlag.size()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  if (!write_to.empty()) {
    write_guide(write_to);
    return 0;
  }
  if (!g_once.empty()) return run_once(g_once);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Guide::get();  // generate the file before anything is timed
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
