// Save and load of a full decoy registry (1000 folders x 12 paths) next to
// zlib alone on the same plain bytes. Each measured benchmark prints
// `vs_zlib`, its mean time per iteration divided by the baseline's in this
// run (the baselines are registered, and so run, first).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "korvane/buffer.h"
#include "korvane/stream.h"
#include "korvane/string.h"
#include "korvane/zlib.h"
#include "memory_stream.h"
#include "qmt/platform.h"
#include "store/record_store.h"

namespace {

using Korvane::Collections::Buffer;
using Korvane::Collections::DB::RecordStore;
using Korvane::Collections::DB::StringList;
using Korvane::Types::UInt128;
using StoreTesting::MemoryStream;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFolders = 1000;
constexpr uint32_t kPathsPerFolder = 12;
constexpr uint32_t kRegistryFlags = 0x1A01;

class BenchStore : public RecordStore {
 public:
  using RecordStore::ReadStore;
  using RecordStore::WriteStore;
};

// The registry, its plain bytes (what the store compresses: every record
// with its length, then every key) and the store file in a sandbox folder.
struct Registry {
  Registry() {
    char pattern[] = "/tmp/decoy-persist-bench-XXXXXX";
    folder = mkdtemp(pattern);
    std::filesystem::create_directories(folder + "/c");
    Korvane::Platform::SetDriveRoot('C', (folder + "/c").c_str());
    store.Open("C:\\decoy.db", 10, kFolders, 100, kRegistryFlags | 0x20000, 3, 0, nullptr, 1,
               0xFFFFFFFFu, nullptr);
    Buffer record;
    std::vector<uint8_t> keys;
    for (uint32_t folderIndex = 0; folderIndex < kFolders; ++folderIndex) {
      StringList paths;
      for (uint32_t p = 0; p < kPathsPerFolder; ++p) {
        const std::string path = "c:\\users\\user" + std::to_string(folderIndex % 7) +
                                 "\\documents\\projects " + std::to_string(folderIndex) +
                                 "\\~$quarterly report " + std::to_string(p * 7919 % 1000) + " zq" +
                                 std::to_string(folderIndex * 31 + p) + ".docx";
        paths.Add(Korvane::Utils::String(path.c_str()));
      }
      const UInt128 key(folderIndex * 0x9E3779B97F4A7C15ull, ~static_cast<uint64_t>(folderIndex));
      store.Set(key, paths, true);
      record.Reset();
      paths.Serialize(record);
      const uint32_t length = record.GetLength();
      plain.insert(plain.end(), reinterpret_cast<const uint8_t*>(&length),
                   reinterpret_cast<const uint8_t*>(&length) + 4);
      plain.insert(plain.end(), record.GetUnsafePointer(0, 0),
                   record.GetUnsafePointer(0, 0) + length);
      keys.insert(keys.end(), reinterpret_cast<const uint8_t*>(key.words),
                  reinterpret_cast<const uint8_t*>(key.words) + 16);
    }
    plain.insert(plain.end(), keys.begin(), keys.end());
    store.WriteStore(file);
    store.Save();
  }
  ~Registry() {
    store.Release();
    Korvane::Platform::SetDriveRoot('C', nullptr);
    std::filesystem::remove_all(folder);
  }

  std::string folder;
  BenchStore store;
  std::vector<uint8_t> plain;
  MemoryStream file;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

double zlibCompressNs = 0;
double zlibUncompressNs = 0;

// Runs `body` once per iteration, reports MB/s of plain bytes and, when a
// baseline is given, the ratio to it; answers the mean time in ns.
template <typename Body>
double Measure(benchmark::State& state, Body body, double baselineNs) {
  double totalNs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    body();
    totalNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  }
  const double meanNs = totalNs / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(TheRegistry().plain.size()));
  if (baselineNs > 0) state.counters["vs_zlib"] = meanNs / baselineNs;
  return meanNs;
}

void ZlibCompress(benchmark::State& state) {
  const std::vector<uint8_t>& plain = TheRegistry().plain;
  std::vector<uint8_t> out(Korvane::ZLib::ZcompressBound(static_cast<uint32_t>(plain.size())));
  zlibCompressNs = Measure(
      state,
      [&] {
        uint32_t length = static_cast<uint32_t>(out.size());
        if (!Korvane::ZLib::Zcompress(out.data(), &length, plain.data(),
                                      static_cast<uint32_t>(plain.size()), -1)) {
          state.SkipWithError("compression failed");
        }
        benchmark::DoNotOptimize(length);
      },
      0);
}

void ZlibUncompress(benchmark::State& state) {
  const std::vector<uint8_t>& plain = TheRegistry().plain;
  std::vector<uint8_t> compressed(
      Korvane::ZLib::ZcompressBound(static_cast<uint32_t>(plain.size())));
  uint32_t compressedLength = static_cast<uint32_t>(compressed.size());
  Korvane::ZLib::Zcompress(compressed.data(), &compressedLength, plain.data(),
                           static_cast<uint32_t>(plain.size()), -1);
  std::vector<uint8_t> out(plain.size());
  zlibUncompressNs = Measure(
      state,
      [&] {
        uint32_t length = static_cast<uint32_t>(out.size());
        if (!Korvane::ZLib::ZlibUncompress(out.data(), &length, compressed.data(),
                                           compressedLength)) {
          state.SkipWithError("inflation failed");
        }
        benchmark::DoNotOptimize(length);
      },
      0);
}

void WriteStoreToMemory(benchmark::State& state) {
  Registry& registry = TheRegistry();
  MemoryStream stream;
  Measure(
      state,
      [&] {
        stream.position = 0;
        if (!registry.store.WriteStore(stream)) state.SkipWithError("save failed");
      },
      zlibCompressNs);
}

void SaveToFile(benchmark::State& state) {
  Registry& registry = TheRegistry();
  Measure(
      state,
      [&] {
        if (!registry.store.Save()) state.SkipWithError("save failed");
      },
      zlibCompressNs);
}

void ReadStoreFromMemory(benchmark::State& state) {
  Registry& registry = TheRegistry();
  BenchStore loaded;
  loaded.Open(nullptr, kFolders, kFolders, 100, kRegistryFlags, 3, 0, nullptr, 1, 0xFFFFFFFFu,
              nullptr);
  Measure(
      state,
      [&] {
        loaded.Clear();
        registry.file.position = 0;
        if (!loaded.ReadStore(registry.file, registry.file.bytes.size()) ||
            loaded.Count() != kFolders) {
          state.SkipWithError("load failed");
        }
      },
      zlibUncompressNs);
}

void LoadFromFile(benchmark::State& state) {
  BenchStore loaded;
  loaded.Open("C:\\decoy.db", kFolders, kFolders, 100, kRegistryFlags | 0x20000, 3, 0, nullptr, 1,
              0xFFFFFFFFu, nullptr);
  Measure(
      state,
      [&] {
        loaded.Clear();
        if (!loaded.LoadFromFile() || loaded.Count() != kFolders) {
          state.SkipWithError("load failed");
        }
      },
      zlibUncompressNs);
  loaded.Release();
}

// Baselines first: the measured benchmarks divide by their results.
BENCHMARK(ZlibCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteStoreToMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveToFile)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibUncompress)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadStoreFromMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadFromFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
