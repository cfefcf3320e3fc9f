// Save and load of a full decoy registry (1000 folders x 12 paths) next to
// zlib alone on the same bytes. Each measured benchmark prints `vs_zlib`,
// its mean time per iteration divided by the baseline's in this run (the
// baselines are registered, and so run, first).
//
// The load has two baselines. `ZlibUncompress` is zlib's own `uncompress`
// of the sections of the same store file, each into a buffer ready for it.
// `ZlibUncompressAndIndex` adds the least a program must do to have the
// records after that: walk the plain bytes once and note every record's
// key and every path as a view into the inflated buffer (a vector reserved
// for all of them, no copy of any text, no lookup structure). The loads
// print `vs_baseline` against the latter (the goal is 1.5 at most) with both
// times, and `vs_zlib` against `uncompress` alone; `LoadInTurnsWithBaseline`
// times the load (from memory, and from the file against a plain read of
// it) and that baseline in alternation within one run, for a ratio that
// the machine's changing load does not skew; the load from memory
// also prints its time per byte of the file and its peak allocation
// (through the test heap) against the decompressed size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/buffer.h"
#include "korvane/stream.h"
#include "korvane/string.h"
#include "korvane/zlib.h"
#include "qmt/platform.h"
#include "store/record_store.h"
#include "tests/store/memory_stream.h"
#include "tests/store/record_store_test_peer.h"
#include "tests/support/test_heap.h"

namespace {

using Korvane::Collections::Buffer;
using Korvane::Collections::DB::RecordStore;
using Peer = Korvane::Collections::DB::RecordStoreTestPeer;
using Korvane::Collections::DB::StringList;
using Korvane::Types::UInt128;
using StoreTesting::MemoryStream;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFolders = 1000;
constexpr uint32_t kPathsPerFolder = 12;
constexpr uint32_t kRegistryFlags = 0x1A01;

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
    Peer::WriteStore(store, file);
    store.Save();
  }
  ~Registry() {
    store.Release();
    Korvane::Platform::SetDriveRoot('C', nullptr);
    std::filesystem::remove_all(folder);
  }

  std::string folder;
  RecordStore store;
  std::vector<uint8_t> plain;
  MemoryStream file;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

double zlibCompressNs = 0;
double zlibUncompressNs = 0;
double baselineLoadNs = 0;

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

// Inflated bytes in storage that is not zeroed first, as a reader that
// inflates into fresh memory would have it.
template <typename T>
struct LeftUninitialised : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = LeftUninitialised<U>;
  };
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
using Plain = std::vector<uint8_t, LeftUninitialised<uint8_t>>;

template <typename Bytes>
uint32_t ReadU32(const Bytes& bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// One compressed section of the store file: where its zlib stream lies and
// how long its plain data are.
struct FileSection {
  size_t payload;
  uint32_t compressedLength;
  uint32_t plainLength;
};

// The sections of the registry's store file (compressed, not encoded): the
// record sections from offset 40 up to the key section, then the key
// section.
std::vector<FileSection> SectionsOf(const std::vector<uint8_t>& file) {
  std::vector<FileSection> sections;
  const size_t keySection = ReadU32(file, 24);
  for (size_t at = 40;;) {
    const FileSection section{at + 12, ReadU32(file, at + 4), ReadU32(file, at + 8)};
    sections.push_back(section);
    if (at == keySection) break;
    at = section.payload + section.compressedLength;
    if (at > keySection) at = keySection;
  }
  return sections;
}

uint64_t PlainBytesOf(const std::vector<FileSection>& sections) {
  uint64_t total = 0;
  for (const FileSection& section : sections) total += section.plainLength;
  return total;
}

void ZlibUncompress(benchmark::State& state) {
  const std::vector<uint8_t>& file = TheRegistry().file.bytes;
  const std::vector<FileSection> sections = SectionsOf(file);
  std::vector<std::vector<uint8_t>> out;
  for (const FileSection& section : sections) out.emplace_back(section.plainLength);
  zlibUncompressNs = Measure(
      state,
      [&] {
        for (size_t i = 0; i < sections.size(); ++i) {
          uLongf length = out[i].size();
          if (uncompress(out[i].data(), &length, file.data() + sections[i].payload,
                         sections[i].compressedLength) != Z_OK) {
            state.SkipWithError("inflation failed");
          }
          benchmark::DoNotOptimize(out[i].data());
        }
      },
      0);
  state.counters["ns_per_file_byte"] = zlibUncompressNs / static_cast<double>(file.size());
}

// A record as the baseline has it: its key and its paths' views.
struct IndexedRecord {
  const uint8_t* key;
  uint32_t firstPath;
  uint32_t pathCount;
};

// Inflates every section, then notes each record's key and each path's
// view; false for bytes that are not a list of records.
bool UncompressAndIndex(const std::vector<uint8_t>& file, const std::vector<FileSection>& sections,
                        std::vector<Plain>& out, std::vector<IndexedRecord>& records,
                        std::vector<std::string_view>& paths) {
  for (size_t i = 0; i < sections.size(); ++i) {
    uLongf length = out[i].size();
    if (uncompress(out[i].data(), &length, file.data() + sections[i].payload,
                   sections[i].compressedLength) != Z_OK) {
      return false;
    }
  }
  records.clear();
  paths.clear();
  const Plain& keys = out.back();
  for (size_t s = 0; s + 1 < out.size(); ++s) {
    const Plain& plain = out[s];
    for (size_t at = 0; at + 4 <= plain.size();) {
      const uint32_t length = ReadU32(plain, at);
      size_t item = at + 4 + 2;  // the list format
      const uint32_t count = ReadU32(plain, item);
      item += 4;
      const size_t key = records.size() * 16;
      if (key + 16 > keys.size()) return false;
      records.push_back({keys.data() + key, static_cast<uint32_t>(paths.size()), count});
      for (uint32_t p = 0; p < count; ++p) {
        const uint32_t text = ReadU32(plain, item);
        paths.emplace_back(reinterpret_cast<const char*>(plain.data() + item + 4), text);
        item += 4 + text;
      }
      at += 4 + static_cast<size_t>(length);
    }
  }
  return true;
}

void ZlibUncompressAndIndex(benchmark::State& state) {
  const std::vector<uint8_t>& file = TheRegistry().file.bytes;
  const std::vector<FileSection> sections = SectionsOf(file);
  std::vector<Plain> out;
  for (const FileSection& section : sections) out.emplace_back(section.plainLength);
  std::vector<IndexedRecord> records;
  records.reserve(kFolders);
  std::vector<std::string_view> paths;
  paths.reserve(kFolders * kPathsPerFolder);
  baselineLoadNs = Measure(
      state,
      [&] {
        if (!UncompressAndIndex(file, sections, out, records, paths) ||
            records.size() != kFolders || paths.size() != kFolders * kPathsPerFolder) {
          state.SkipWithError("records not found");
        }
        benchmark::DoNotOptimize(paths.data());
      },
      0);
}

// The load's ratios and both times.
void ReportLoad(benchmark::State& state, double meanNs) {
  if (zlibUncompressNs > 0) state.counters["vs_zlib"] = meanNs / zlibUncompressNs;
  if (baselineLoadNs > 0) {
    state.counters["vs_baseline"] = meanNs / baselineLoadNs;
    state.counters["baseline_ms"] = baselineLoadNs / 1e6;
  }
  state.counters["load_ms"] = meanNs / 1e6;
}

void WriteStoreToMemory(benchmark::State& state) {
  Registry& registry = TheRegistry();
  MemoryStream stream;
  Measure(
      state,
      [&] {
        stream.position = 0;
        if (!Peer::WriteStore(registry.store, stream)) state.SkipWithError("save failed");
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

// Loads `file` once per iteration into a freshly opened store of
// `maxRecords` records with `flags`, as a store's load at Open does; opening
// and releasing the store are not timed. Answers the mean time of a load in
// ns; a load that does not bring every record ends the benchmark.
double MeanFreshLoadNs(benchmark::State& state, MemoryStream& file, uint32_t maxRecords,
                       uint32_t flags) {
  double totalNs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RecordStore loaded;
    loaded.Open(nullptr, 10, maxRecords, 100, flags, 3, 0, nullptr, 1, 0xFFFFFFFFu, nullptr);
    file.position = 0;
    state.ResumeTiming();
    const auto start = Clock::now();
    if (!Peer::ReadStore(loaded, file, file.bytes.size()) || loaded.Count() != maxRecords) {
      state.SkipWithError("load failed");
    }
    totalNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    state.PauseTiming();
    loaded.Release();
    state.ResumeTiming();
  }
  return totalNs / static_cast<double>(state.iterations());
}

// A load and its baseline in turns, each iteration timing one of each
// (which goes first alternates), so that a change of the machine's load
// during the run weighs on both alike. From memory: `ReadStore` of the
// file's bytes against `UncompressAndIndex` of them. From the file: the
// registry's own load of its file (`LoadFromFile`: opening it as the
// framework opens files, reading, checking, inflating, building the
// records) against reading the file whole with open and read, then
// `UncompressAndIndex`. Like the store, whose load takes fresh memory,
// the baseline takes its buffers for each load (left unzeroed).
void LoadInTurnsWithBaseline(benchmark::State& state, bool fromFile) {
  Registry& registry = TheRegistry();
  const std::vector<uint8_t>& bytes = registry.file.bytes;
  const std::string filePath = registry.folder + "/c/decoy.db";
  const std::vector<FileSection> sections = SectionsOf(bytes);
  std::vector<uint8_t> read(bytes.size() + 1);
  // The plain reader's whole file; false when it is not the store's file.
  const auto readFile = [&]() {
    const int fd = open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t filled = 0;
    for (ssize_t got = 1; got > 0 && filled < read.size(); filled += static_cast<size_t>(got)) {
      got = ::read(fd, read.data() + filled, read.size() - filled);
      if (got <= 0) break;
    }
    close(fd);
    return filled == bytes.size();
  };
  double loadNs = 0;
  double baselineNs = 0;
  bool loadFirst = false;
  for (auto _ : state) {
    state.PauseTiming();
    RecordStore loaded;
    if (fromFile) {
      loaded.Open("C:\\decoy.db", kFolders, kFolders, 100, kRegistryFlags | 0x20000, 3, 0, nullptr,
                  1, 0xFFFFFFFFu, nullptr);
    } else {
      loaded.Open(nullptr, 10, kFolders, 100, kRegistryFlags, 3, 0, nullptr, 1, 0xFFFFFFFFu,
                  nullptr);
    }
    registry.file.position = 0;
    loadFirst = !loadFirst;
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = Clock::now();
      if ((turn == 0) == loadFirst) {
        const bool done =
            fromFile ? loaded.LoadFromFile() : Peer::ReadStore(loaded, registry.file, bytes.size());
        if (!done || loaded.Count() != kFolders) state.SkipWithError("load failed");
        loadNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      } else {
        // A reader that loads once takes its memory for that load, as the
        // store does.
        std::vector<Plain> out;
        out.reserve(sections.size());
        for (const FileSection& section : sections) out.emplace_back(section.plainLength);
        std::vector<IndexedRecord> records;
        records.reserve(kFolders);
        std::vector<std::string_view> paths;
        paths.reserve(kFolders * kPathsPerFolder);
        const bool indexed =
            fromFile ? readFile() && UncompressAndIndex(read, sections, out, records, paths)
                     : UncompressAndIndex(bytes, sections, out, records, paths);
        if (!indexed) state.SkipWithError("records not found");
        benchmark::DoNotOptimize(paths.data());
        baselineNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      }
    }
    loaded.Release();
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["load_ms"] = loadNs / iterations / 1e6;
  state.counters["baseline_ms"] = baselineNs / iterations / 1e6;
  state.counters["vs_baseline"] = loadNs / baselineNs;
}

// The most bytes a load of the registry file into a freshly opened store
// holds at once, as the test heap counts them.
uint64_t PeakOfOneLoad(Registry& registry) {
  RecordStore loaded;
  loaded.Open(nullptr, 10, kFolders, 100, kRegistryFlags, 3, 0, nullptr, 1, 0xFFFFFFFFu, nullptr);
  registry.file.position = 0;
  TestSupport::Heap::PeakMeter meter;
  if (!Peer::ReadStore(loaded, registry.file, registry.file.bytes.size())) return 0;
  return meter.Peak();
}

void ReadStoreFromMemory(benchmark::State& state) {
  Registry& registry = TheRegistry();
  const double fileBytes = static_cast<double>(registry.file.bytes.size());
  const double plainBytes = static_cast<double>(PlainBytesOf(SectionsOf(registry.file.bytes)));
  const double peak = static_cast<double>(PeakOfOneLoad(registry));
  state.counters["file_bytes"] = fileBytes;
  state.counters["plain_bytes"] = plainBytes;
  state.counters["peak_bytes"] = peak;
  state.counters["peak_vs_plain"] = peak / plainBytes;
  const double meanNs = MeanFreshLoadNs(state, registry.file, kFolders, kRegistryFlags);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(registry.plain.size()));
  ReportLoad(state, meanNs);
  state.counters["ns_per_file_byte"] = meanNs / fileBytes;
}

// Loads the registry's store file into a freshly opened store, as the
// registry's load at Start does; opening and releasing the store (and so
// freeing the records of the previous iteration) are not timed, as for the
// load from memory.
void LoadFromFile(benchmark::State& state) {
  TheRegistry();  // writes the file and sets the drive up
  double totalNs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RecordStore loaded;
    loaded.Open("C:\\decoy.db", kFolders, kFolders, 100, kRegistryFlags | 0x20000, 3, 0, nullptr, 1,
                0xFFFFFFFFu, nullptr);
    state.ResumeTiming();
    const auto start = Clock::now();
    if (!loaded.LoadFromFile() || loaded.Count() != kFolders) state.SkipWithError("load failed");
    totalNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    state.PauseTiming();
    loaded.Release();
    state.ResumeTiming();
  }
  const double meanNs = totalNs / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(TheRegistry().plain.size()));
  ReportLoad(state, meanNs);
}

// A store file of `n` records of one short path each, written by a store
// that finds keys by hashing (quick to fill), keyed in no order.
const MemoryStream& FileOfRecords(uint32_t n) {
  static std::map<uint32_t, MemoryStream> files;
  MemoryStream& file = files[n];
  if (!file.bytes.empty()) return file;
  RecordStore writer;
  writer.Open(nullptr, n, n, 100, 0x10 | 0x200, 3, 0, nullptr, 1, 0xFFFFFFFFu, nullptr);
  StringList value;
  value.Add(Korvane::Utils::String("c:\\users\\someone\\documents\\a.pdf"));
  for (uint32_t i = 0; i < n; ++i) {
    writer.Set(UInt128(i * 0x9E3779B97F4A7C15ull, i * 0xC2B2AE3D27D4EB4Full), value, true);
  }
  Peer::WriteStore(writer, file);
  return file;
}

double hashMapLoadNs[2] = {0, 0};

// Loads the file of `n` records into a store of the given strategy; the
// BinarySearch run is divided by the HashMapSearch run of the same size.
void LoadRecords(benchmark::State& state, uint32_t strategy) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  MemoryStream file = FileOfRecords(n);
  const double meanNs = MeanFreshLoadNs(state, file, n, strategy);
  double& hashMap = hashMapLoadNs[n == 1000000 ? 1 : 0];
  if (strategy == 0x10) {
    hashMap = meanNs;
  } else if (hashMap > 0) {
    state.counters["vs_hash_map"] = meanNs / hashMap;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void LoadRecordsHashMap(benchmark::State& state) {
  LoadRecords(state, 0x10);
}
void LoadRecordsBinary(benchmark::State& state) {
  LoadRecords(state, 0x1);
}

// Baselines first: the measured benchmarks divide by their results.
BENCHMARK(ZlibCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteStoreToMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveToFile)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibUncompress)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibUncompressAndIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadStoreFromMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadFromFile)->Unit(benchmark::kMillisecond);
// Everything of an iteration is timed by hand: a fixed count of turns.
BENCHMARK_CAPTURE(LoadInTurnsWithBaseline, memory, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(500);
BENCHMARK_CAPTURE(LoadInTurnsWithBaseline, file, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(500);
BENCHMARK(LoadRecordsHashMap)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadRecordsBinary)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
