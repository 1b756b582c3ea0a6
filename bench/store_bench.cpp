// Renewing the expiry of 10,000 stored keys on a real Redis: one pipelined Store::expire_each of
// them all against one EXPIRE per round trip (an expire_each of one key at a time).
//
// Run by bench/store_expire.py (scripts/bench --expire), which starts the server; the flags
// --redis_port=N and --redis_password=P say where it is.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "epg/core/errors.hpp"
#include "epg/core/host.hpp"
#include "epg/store/store_client.hpp"

namespace {

constexpr int kKeys = 10000;

int g_port = 6390;
std::optional<std::string> g_password;

std::vector<std::string> stored_keys(epg::store::StoreClient& client, epg::Host& host) {
  std::vector<std::string> keys;
  keys.reserve(kKeys);
  for (int i = 0; i < kKeys; ++i) keys.push_back("guide:bench-expire-" + std::to_string(i));
  const epg::KeysStored stored = client.set_each(keys, "[]", 60, host);
  if (stored.failure) std::rethrow_exception(stored.failure);
  return keys;
}

// Counts the keys renewed; a failure ends the benchmark with its text.
bool renewed_all(const epg::KeysRenewed& result, benchmark::State& state) {
  if (result.failure) {
    state.SkipWithError(epg::what_of(result.failure).c_str());
    return false;
  }
  for (const bool renewed : result.renewed) {
    if (!renewed) {
      state.SkipWithError("a stored key was not renewed");
      return false;
    }
  }
  return true;
}

void BM_ExpirePipelined(benchmark::State& state) {
  epg::NullHost host;
  epg::store::StoreClient client("127.0.0.1", g_port, g_password);
  const std::vector<std::string> keys = stored_keys(client, host);
  for (auto _ : state) {
    if (!renewed_all(client.expire_each(keys, 4000, host), state)) break;
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_ExpirePipelined)->MinTime(2.0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExpireOneAtATime(benchmark::State& state) {
  epg::NullHost host;
  epg::store::StoreClient client("127.0.0.1", g_port, g_password);
  const std::vector<std::string> keys = stored_keys(client, host);
  for (auto _ : state) {
    for (const std::string& key : keys) {
      if (!renewed_all(client.expire_each({key}, 4000, host), state)) return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_ExpireOneAtATime)->MinTime(2.0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.rfind("--redis_port=", 0) == 0) {
      g_port = std::atoi(argv[i] + 13);
    } else if (arg.rfind("--redis_password=", 0) == 0) {
      g_password = std::string(arg.substr(17));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
