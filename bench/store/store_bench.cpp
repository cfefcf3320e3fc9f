// The record store's Get and Set next to the same operations on a
// std::map<UInt128, std::vector<std::string>> in the same run, for 10, 100
// and 1000 records whose values are 12 paths of 60 characters. Where the
// store reuses its nodes and value slots (refilling a cleared store,
// evicting), the map reuses its nodes too (extract and insert), so both
// sides do the same work. Each pair is
// printed with the ratio store / std::map at the end. Store runs also report
// `allocs/op`, the global allocations per operation (counted by the test
// heap), to show that eviction in a full store reuses its value slots.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "store/record_store.h"
#include "tests/support/test_heap.h"

namespace {

using Korvane::Collections::DB::RecordStore;
using Korvane::Collections::DB::StringList;
using Korvane::Types::UInt128;
using Korvane::Utils::String;
using MapValue = std::vector<std::string>;
using Baseline = std::map<UInt128, MapValue>;

constexpr uint32_t kEngineFlags = 0x1A01;  // binary search, with mutex
constexpr int kPathsPerValue = 12;
constexpr int kPathLength = 60;

std::vector<UInt128> Keys(size_t n, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<UInt128> keys(n);
  for (UInt128& key : keys) key = UInt128(random(), random());
  return keys;
}

MapValue Paths(uint64_t variant) {
  MapValue paths;
  for (int i = 0; i < kPathsPerValue; ++i) {
    std::string path =
        "c:\\users\\someone\\documents\\" + std::to_string(variant) + "-" + std::to_string(i) + "-";
    path.resize(kPathLength, 'x');
    paths.push_back(path);
  }
  return paths;
}

StringList ListOf(const MapValue& paths) {
  StringList list;
  for (const std::string& path : paths) list.Add(String(path.c_str()));
  return list;
}

// A store and a map holding the same `n` records.
struct Fixture {
  explicit Fixture(size_t n) : present(Keys(n, 1)), absent(Keys(n, 2)), value(Paths(7)) {
    store.Open(nullptr, static_cast<uint32_t>(n), static_cast<uint32_t>(n), 100, kEngineFlags, 3, 0,
               nullptr, 1, 1, nullptr);
    const StringList list = ListOf(value);
    for (const UInt128& key : present) {
      store.Set(key, list, false);
      map[key] = value;
      order.push_back(key);
    }
  }

  std::vector<UInt128> present, absent;
  MapValue value;
  RecordStore store;
  Baseline map;
  std::deque<UInt128> order;  // the map's write order, oldest first
};

// Reports the allocations per operation made inside the timed loop.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& measured) : state(measured) {}
  ~AllocationCounter() {
    const double made = static_cast<double>(counted.Count());
    state.counters["allocs/op"] = made / static_cast<double>(state.iterations());
  }

 private:
  benchmark::State& state;
  TestSupport::Heap::AllocationCounter counted;
};

// Gets the fixture's `keys` in turn: the present ones hit, the absent ones
// miss.
void StoreGets(benchmark::State& state, const std::vector<UInt128> Fixture::*keys) {
  Fixture f(state.range(0));
  const std::vector<UInt128>& wanted = f.*keys;
  StringList out;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.store.Get(wanted[i++ % wanted.size()], out));
  }
}

void MapGets(benchmark::State& state, const std::vector<UInt128> Fixture::*keys) {
  Fixture f(state.range(0));
  const std::vector<UInt128>& wanted = f.*keys;
  MapValue out;
  size_t i = 0;
  for (auto _ : state) {
    auto found = f.map.find(wanted[i++ % wanted.size()]);
    if (found != f.map.end()) out = found->second;
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(out.data());
  }
}

void Store_GetHit(benchmark::State& state) {
  StoreGets(state, &Fixture::present);
}
void Map_GetHit(benchmark::State& state) {
  MapGets(state, &Fixture::present);
}
void Store_GetMiss(benchmark::State& state) {
  StoreGets(state, &Fixture::absent);
}
void Map_GetMiss(benchmark::State& state) {
  MapGets(state, &Fixture::absent);
}

void Store_SetOverwrite(benchmark::State& state) {
  Fixture f(state.range(0));
  const StringList list = ListOf(Paths(8));
  size_t i = 0;
  AllocationCounter allocations(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.store.Set(f.present[i++ % f.present.size()], list, true));
  }
}

void Map_SetOverwrite(benchmark::State& state) {
  Fixture f(state.range(0));
  const MapValue value = Paths(8);
  size_t i = 0;
  for (auto _ : state) {
    f.map[f.present[i++ % f.present.size()]] = value;
    benchmark::ClobberMemory();
  }
}

// Fills an emptied store (or map) with n new records per iteration; the
// time is reported per record.
void Store_SetInsert(benchmark::State& state) {
  Fixture f(state.range(0));
  const StringList list = ListOf(f.value);
  for (auto _ : state) {
    f.store.Clear();
    for (const UInt128& key : f.absent) benchmark::DoNotOptimize(f.store.Set(key, list, false));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Like the store, which keeps its nodes and value slots when cleared, the
// map keeps its nodes: emptied by extracting them, refilled by reusing them,
// so that the values' strings are assigned into storage they already have.
void Map_SetInsert(benchmark::State& state) {
  Fixture f(state.range(0));
  std::vector<Baseline::node_type> spare;
  spare.reserve(f.map.size());
  for (auto _ : state) {
    while (!f.map.empty()) spare.push_back(f.map.extract(f.map.begin()));
    for (const UInt128& key : f.absent) {
      Baseline::node_type node = std::move(spare.back());
      spare.pop_back();
      node.key() = key;
      node.mapped() = f.value;
      f.map.insert(std::move(node));
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Every Set writes a new key into a full store, evicting the oldest record.
void Store_SetEvict(benchmark::State& state) {
  Fixture f(state.range(0));
  const std::vector<UInt128> fresh = Keys(1 << 16, 3);
  const StringList list = ListOf(f.value);
  size_t i = 0;
  AllocationCounter allocations(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.store.Set(fresh[i++ % fresh.size()], list, false));
  }
}

void Map_SetEvict(benchmark::State& state) {
  Fixture f(state.range(0));
  const std::vector<UInt128> fresh = Keys(1 << 16, 3);
  size_t i = 0;
  for (auto _ : state) {
    const UInt128& key = fresh[i++ % fresh.size()];
    if (f.map.find(key) == f.map.end()) {
      // The evicted record's node, key and value storage take the new one,
      // as the store reuses the evicted node and its value slot.
      Baseline::node_type node = f.map.extract(f.order.front());
      f.order.pop_front();
      node.key() = key;
      node.mapped() = f.value;
      f.map.insert(std::move(node));
      f.order.push_back(key);
    }
    benchmark::ClobberMemory();
  }
}

// Prints the usual table, then the store / std::map ratio of each pair.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = PerItem(run);
    }
  }

  void PrintRatios() const {
    std::printf("\n%-28s %12s %12s %8s\n", "operation/records", "store (ns)", "map (ns)", "ratio");
    for (const auto& [name, storeTime] : times) {
      if (name.rfind("Store_", 0) != 0) continue;
      const std::string operation = name.substr(6);
      auto baseline = times.find("Map_" + operation);
      if (baseline == times.end()) continue;
      std::printf("%-28s %12.1f %12.1f %8.2f\n", operation.c_str(), storeTime, baseline->second,
                  storeTime / baseline->second);
    }
  }

 private:
  // Nanoseconds per operation (per record for the batch benchmarks).
  static double PerItem(const Run& run) {
    double perIteration = run.GetAdjustedRealTime();
    auto items = run.counters.find("items_per_second");
    if (items != run.counters.end() && items->second.value > 0) {
      perIteration = 1e9 / items->second.value;
    }
    return perIteration;
  }

  std::map<std::string, double> times;
};

}  // namespace

BENCHMARK(Store_GetHit)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(Map_GetHit)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(Store_GetMiss)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(Map_GetMiss)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(Store_SetOverwrite)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(Map_SetOverwrite)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(Store_SetInsert)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(Map_SetInsert)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(Store_SetEvict)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(Map_SetEvict)->Arg(10)->Arg(100)->Arg(1000);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
