// Writes a metrics file with the monitoring library, for the end-to-end test that reads it with
// Prometheus's own parser and through node_exporter's textfile collector.
//
//   metrics_file_writer PATH [SOURCE]...
//
// Source i (from 0) gets figures the test can compute: up when i is even (last success
// 1767225600.5 + i), bytes 1000 (i + 1), programmes 100 (i + 1), channels stored 10 + i, empty i,
// failed 1, held 2, horizon 3600 (i + 1) and, when up, shortest -60 (i + 1) and median 60 (i + 1);
// stale when i is 1, shrunk when i is 2. The pass: 12.5 s, ended 1767225700.25, 1000 channels
// listed, 998 with a guide. Exits 1 with the error on standard error when the write fails.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "epg/monitoring/prometheus.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: metrics_file_writer PATH [SOURCE]...\n", stderr);
    return 2;
  }
  epg::monitoring::PassMetrics metrics;
  metrics.duration_seconds = 12.5;
  metrics.end_timestamp = 1767225700.25;
  metrics.channels_listed = 1000;
  metrics.channels_with_guide = 998;
  for (int arg = 2; arg < argc; ++arg) {
    const auto i = static_cast<std::size_t>(arg - 2);
    const auto n = static_cast<std::int64_t>(i + 1);
    epg::monitoring::SourceMetrics s;
    s.source = argv[arg];
    s.up = i % 2 == 0;
    if (s.up) s.last_success = 1767225600.5 + static_cast<double>(i);
    s.bytes = 1000 * (i + 1);
    s.programmes = 100 * (i + 1);
    s.channels_stored = 10 + i;
    s.channels_empty = i;
    s.channels_failed = 1;
    s.channels_held = 2;
    s.horizon_seconds = 3600 * n;
    if (s.up) {
      s.shortest_horizon_seconds = -60 * n;
      s.median_horizon_seconds = 60 * n;
    }
    s.stale = i == 1;
    s.shrunk = i == 2;
    metrics.sources.push_back(s);
  }
  try {
    epg::monitoring::write_file_atomically(argv[1], epg::monitoring::prometheus_text(metrics));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "metrics_file_writer: %s\n", e.what());
    return 1;
  }
  return 0;
}
