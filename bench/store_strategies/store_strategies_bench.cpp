// The record store's search strategies measured where they differ: finding
// a key's node (a hit and a miss) and an eviction in a full store (a missing
// lookup, the overwrite of the oldest record's entry and the key write), for
// 100, 1000 and 100000 records. Next to them, in the same run, the same
// operations on std::map and std::unordered_map from key to node index. At
// the end each strategy's time is printed as a ratio to both baselines.
//
// IndexSearch takes keys whose low 32 bits are below maxRecords, so its
// store is sized to twice the records and its misses are the absent half;
// it cannot evict (a full store already holds every admissible key), so it
// has no eviction run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/hash_map_search.h"
#include "store/record_store.h"

namespace {

using Korvane::Collections::DB::kNoNode;
using Korvane::Collections::DB::RecordStore;
using Korvane::Collections::DB::StorageNode;
using Korvane::Collections::DB::Base::RecordSearch;
using Korvane::Types::UInt128;
namespace Flags = Korvane::Collections::DB::StoreFlags;

// The hash a user of std::unordered_map would write for a 128-bit key: a
// word at a time, folded by one multiplication each (the keys are MD5
// digests, so nothing more is needed to spread them).
struct KeyHasher {
  size_t operator()(const UInt128& key) const {
    uint64_t h = key.words[0] * 0x9E3779B97F4A7C15ull;
    h = (h ^ key.words[1]) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

struct StrategyKind {
  const char* name;
  uint32_t flag;
};

constexpr StrategyKind kStrategies[] = {{"Binary", Flags::SearchBinary},
                                        {"Index", Flags::SearchIndex},
                                        {"Linear", Flags::SearchLinear},
                                        {"RBT", Flags::SearchRBT},
                                        {"HashMap", Flags::SearchHashMap}};

constexpr int kRecordCounts[] = {100, 1000, 100000};

bool IsIndex(uint32_t flag) {
  return flag == Flags::SearchIndex;
}

// Present keys, absent keys and fresh keys for evictions. Index keys carry
// their node's table index in the low 32 bits.
struct Keys {
  Keys(uint32_t n, bool forIndex) {
    std::mt19937_64 random(n);
    for (uint32_t i = 0; i < n; ++i) {
      present.emplace_back(forIndex ? i : random(), random());
      absent.emplace_back(forIndex ? n + i : random(), random());
    }
    // More fresh keys than records: a fresh key comes round again only after
    // every record it could collide with was evicted.
    for (uint32_t i = 0; i < 2 * n + 7; ++i) fresh.emplace_back(random(), random());
  }
  std::vector<UInt128> present, absent, fresh;
};

// A strategy over a node array holding n records, filled as a store fills.
struct StrategyFixture {
  StrategyFixture(uint32_t flag, uint32_t n)
      : keys(n, IsIndex(flag)),
        maxRecords(IsIndex(flag) ? 2 * n : n),
        nodes(maxRecords),
        search(RecordStore::CreateSearchInterface(flag)) {
    search->Init(maxRecords, maxRecords, 0);
    for (uint32_t i = 0; i < n; ++i) {
      search->GetLocation(&keys.present[i], nodes.data());
      search->InsertNewElement(i);
      nodes[i].key = keys.present[i];
    }
  }
  ~StrategyFixture() { search->Release(); }

  Keys keys;
  uint32_t maxRecords;
  std::vector<StorageNode> nodes;
  std::unique_ptr<RecordSearch> search;
};

template <typename Map>
struct MapFixture {
  explicit MapFixture(uint32_t n) : keys(n, false), ring(keys.present) {
    for (uint32_t i = 0; i < n; ++i) map.emplace(keys.present[i], i);
  }
  Keys keys;
  std::vector<UInt128> ring;  // the key of each node, as the oldest is evicted in turn
  Map map;
};

void StrategyGet(benchmark::State& state, uint32_t flag, bool hit) {
  StrategyFixture f(flag, static_cast<uint32_t>(state.range(0)));
  const std::vector<UInt128>& keys = hit ? f.keys.present : f.keys.absent;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.search->GetLocation(&keys[i], f.nodes.data()));
    if (++i == keys.size()) i = 0;
  }
}

void StrategyEvict(benchmark::State& state, uint32_t flag) {
  const auto n = static_cast<uint32_t>(state.range(0));
  StrategyFixture f(flag, n);
  size_t next = 0;
  uint32_t oldest = 0;
  for (auto _ : state) {
    const UInt128& key = f.keys.fresh[next];
    if (f.search->GetLocation(&key, f.nodes.data()) == kNoNode &&
        f.search->OverwriteOldElement(oldest, f.nodes.data())) {
      f.nodes[oldest].key = key;
      if (++oldest == n) oldest = 0;
    }
    if (++next == f.keys.fresh.size()) next = 0;
  }
}

template <typename Map>
void MapGet(benchmark::State& state, bool hit) {
  MapFixture<Map> f(static_cast<uint32_t>(state.range(0)));
  const std::vector<UInt128>& keys = hit ? f.keys.present : f.keys.absent;
  size_t i = 0;
  for (auto _ : state) {
    auto found = f.map.find(keys[i]);
    benchmark::DoNotOptimize(found == f.map.end() ? kNoNode : found->second);
    if (++i == keys.size()) i = 0;
  }
}

template <typename Map>
void MapEvict(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  MapFixture<Map> f(n);
  size_t next = 0;
  uint32_t oldest = 0;
  for (auto _ : state) {
    const UInt128& key = f.keys.fresh[next];
    if (f.map.find(key) == f.map.end()) {
      // The evicted entry's node takes the new key, as the strategies reuse
      // the evicted record's node.
      auto node = f.map.extract(f.ring[oldest]);
      node.key() = key;
      node.mapped() = oldest;
      f.map.insert(std::move(node));
      f.ring[oldest] = key;
      if (++oldest == n) oldest = 0;
    }
    if (++next == f.keys.fresh.size()) next = 0;
    benchmark::ClobberMemory();
  }
}

using OrderedMap = std::map<UInt128, uint32_t>;
using HashedMap = std::unordered_map<UInt128, uint32_t, KeyHasher>;

const char* const kOperations[] = {"GetHit", "GetMiss", "SetEvict"};

void RegisterAll() {
  for (const char* operation : kOperations) {
    const std::string op = operation;
    for (const int n : kRecordCounts) {
      auto add = [&](const std::string& who, auto function) {
        benchmark::RegisterBenchmark((op + "/" + who).c_str(), function)->Arg(n);
      };
      for (const StrategyKind& kind : kStrategies) {
        const uint32_t flag = kind.flag;
        if (op == "SetEvict") {
          if (!IsIndex(flag))
            add(kind.name, [flag](benchmark::State& s) { StrategyEvict(s, flag); });
        } else {
          const bool hit = op == "GetHit";
          add(kind.name, [flag, hit](benchmark::State& s) { StrategyGet(s, flag, hit); });
        }
      }
      if (op == "SetEvict") {
        add("std::map", [](benchmark::State& s) { MapEvict<OrderedMap>(s); });
        add("std::unordered_map", [](benchmark::State& s) { MapEvict<HashedMap>(s); });
      } else {
        const bool hit = op == "GetHit";
        add("std::map", [hit](benchmark::State& s) { MapGet<OrderedMap>(s, hit); });
        add("std::unordered_map", [hit](benchmark::State& s) { MapGet<HashedMap>(s, hit); });
      }
    }
  }
}

// Prints the usual table, then every strategy's time as a ratio to both
// baselines of the same operation and size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration)
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }

  void PrintRatios() const {
    std::printf("\n%-10s %8s %-8s %12s %10s %10s\n", "operation", "records", "strategy", "ns/op",
                "/std::map", "/unordered");
    for (const char* operation : kOperations) {
      for (const int n : kRecordCounts) {
        const std::string suffix = "/" + std::to_string(n);
        const auto ordered = times.find(std::string(operation) + "/std::map" + suffix);
        const auto hashed = times.find(std::string(operation) + "/std::unordered_map" + suffix);
        if (ordered == times.end() || hashed == times.end()) continue;
        for (const StrategyKind& kind : kStrategies) {
          const auto own = times.find(std::string(operation) + "/" + kind.name + suffix);
          if (own == times.end()) continue;
          std::printf("%-10s %8d %-8s %12.1f %10.2f %10.2f\n", operation, n, kind.name, own->second,
                      own->second / ordered->second, own->second / hashed->second);
        }
      }
    }
  }

 private:
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterAll();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
