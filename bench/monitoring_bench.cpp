// What the monitoring costs at the end of a pass: the metrics file (text and atomic rewrite, fsync
// included) per number of sources, the near-miss search at 10,000 listed channels against 10,000
// guide ids, and the pass coverage of 10,000 channels.
//
// The file is written into a fresh directory under --metrics_dir=DIR (default: the system's
// temporary directory), so that the figure is that file system's; per_source is the time of one
// rewrite divided by the sources it holds.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "epg/monitoring/coverage.hpp"
#include "epg/monitoring/near_miss.hpp"
#include "epg/monitoring/prometheus.hpp"

namespace {

using epg::monitoring::PassMetrics;
using epg::monitoring::SourceMetrics;

std::string g_metrics_dir;  // from --metrics_dir, else the temporary directory

PassMetrics pass_of(int sources) {
  PassMetrics metrics;
  metrics.duration_seconds = 41.2;
  metrics.end_timestamp = 1767225641.75;
  metrics.channels_listed = 1000;
  metrics.channels_with_guide = 998;
  for (int i = 0; i < sources; ++i) {
    SourceMetrics s;
    s.source = "http://user:***@guides" + std::to_string(i) + ".example/epg/all.xml.gz";
    s.up = true;
    s.last_success = 1767225600.5 + i;
    s.bytes = 48'000'000;
    s.programmes = 168'000;
    s.channels_stored = 990;
    s.channels_empty = 8;
    s.channels_failed = 2;
    s.horizon_seconds = 7 * 86400;
    s.shortest_horizon_seconds = 3 * 3600;
    s.median_horizon_seconds = 6 * 86400;
    metrics.sources.push_back(s);
  }
  return metrics;
}

class ScratchDir {
 public:
  ScratchDir() {
    const std::string base =
        g_metrics_dir.empty() ? std::filesystem::temp_directory_path().string() : g_metrics_dir;
    std::string pattern = base + "/epg-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_MetricsText(benchmark::State& state) {
  const PassMetrics metrics = pass_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(epg::monitoring::prometheus_text(metrics));
  state.counters["per_source"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MetricsText)->Arg(1)->Arg(3)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// The whole rewrite a pass does: the text, the temporary, fsync, rename, the directory's fsync.
void BM_WriteMetricsFile(benchmark::State& state) {
  const PassMetrics metrics = pass_of(static_cast<int>(state.range(0)));
  const ScratchDir dir;
  const std::string path = dir.path() + "/epg.prom";
  for (auto _ : state) {
    epg::monitoring::write_file_atomically(path, epg::monitoring::prometheus_text(metrics));
  }
  state.counters["per_source"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["bytes"] = static_cast<double>(epg::monitoring::prometheus_text(metrics).size());
}
BENCHMARK(BM_WriteMetricsFile)
    ->Arg(1)
    ->Arg(3)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Every listed id missing, each with a near miss of another case and one with a suffix.
void BM_NearMisses(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::vector<std::string> listed;
  epg::monitoring::GuideIds guide{"http://guides.example/all.xml.gz", {}};
  for (int i = 0; i < n; ++i) {
    listed.push_back("Channel" + std::to_string(i) + ".uk");
    guide.ids.push_back(i % 2 == 0 ? "channel" + std::to_string(i) + ".uk"
                                   : "Channel" + std::to_string(i) + "HD.uk");
  }
  for (auto _ : state) benchmark::DoNotOptimize(epg::monitoring::near_misses(listed, {guide}));
}
BENCHMARK(BM_NearMisses)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_PassCoverage(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::vector<epg::monitoring::ListedChannel> channels;
  for (int i = 0; i < n; ++i) {
    channels.push_back(
        {"Channel" + std::to_string(i) + ".uk", i % 100 != 0, 1767225600 + 3600 * (i % 168)});
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(epg::monitoring::pass_coverage(channels, 1767225600));
  }
}
BENCHMARK(BM_PassCoverage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--metrics_dir=")) g_metrics_dir = arg.substr(14);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
