// Randomised sequences of Set, Get, Enumerate and Clear on a record store,
// checked after every step against a plain reference model (the records by
// key plus the write order, oldest first): the answer of every call, the
// values read, the enumeration order, then the store's invariants, the
// search strategy's structure, the count and the record order.
//
// A sequence is a pure function of its rules, shape and seed, so a failure
// is reproduced by the same three values (see `Describe`).
//
// Thread safety: none; a sequence and its store belong to one test thread.
// Failures are reported with gtest assertions; after a fatal one `Run`
// returns at once and the store is left unreleased.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "store/record_store.h"
#include "tests/store/store_inspection.h"
#include "tests/store/strategy_checks.h"

namespace StoreTesting {

// How the victim of a full store is picked. Each rule is a pure function of
// (key, rank, count), so that the model can apply it too.
enum class ChooserKind { kNone, kAlwaysFalse, kStopAtRank, kTrueAtRank, kByKey };
inline constexpr uint32_t kChooserKinds = 5;

struct ChooserRule {
  ChooserKind kind = ChooserKind::kNone;
  uint32_t rank = 1;

  // The answer for one candidate; sets `stop` like a chooser would.
  bool Decide(const UInt128& key, uint32_t candidateRank, bool& stop) const {
    switch (kind) {
      case ChooserKind::kAlwaysFalse:
        return false;
      case ChooserKind::kStopAtRank:
        if (candidateRank == rank) stop = true;
        return false;
      case ChooserKind::kTrueAtRank:
        return candidateRank == rank;
      case ChooserKind::kByKey:
        return key.words[1] % 3 == 2;
      case ChooserKind::kNone:
        break;
    }
    return false;
  }

  // The chooser the store is given; empty for kNone.
  RecordStore::VictimChooser Make() const {
    if (kind == ChooserKind::kNone) return {};
    return [rule = *this](const UInt128& key, const StringList&, uint32_t candidateRank, uint32_t,
                          bool& stop) { return rule.Decide(key, candidateRank, stop); };
  }
};

// The reference: records by key plus the write order, oldest first. A full
// store evicts the first candidate, oldest first, that the rule picks before
// it stops, else the oldest record.
class StoreModel {
 public:
  explicit StoreModel(uint32_t maxRecords) : max(maxRecords) {}

  bool Set(const UInt128& key, const Texts& value, bool overwrite, const ChooserRule& rule) {
    auto found = records.find(key);
    if (found != records.end()) {
      if (!overwrite) return false;
      found->second = value;
      order.remove(key);
      order.push_back(key);
      return true;
    }
    if (records.size() == max) {
      UInt128 victim = order.front();
      if (rule.kind != ChooserKind::kNone) {
        bool stop = false;
        uint32_t rank = 1;
        for (const UInt128& candidate : order) {
          if (rule.Decide(candidate, rank++, stop)) {
            victim = candidate;
            break;
          }
          if (stop) break;
        }
      }
      records.erase(victim);
      order.remove(victim);
    }
    records[key] = value;
    order.push_back(key);
    return true;
  }

  void Clear() {
    records.clear();
    order.clear();
  }

  const Texts* Find(const UInt128& key) const {
    auto found = records.find(key);
    return found == records.end() ? nullptr : &found->second;
  }

  bool Full() const { return records.size() == max; }

  // The records in write order, oldest first.
  std::vector<std::pair<UInt128, Texts>> OldestFirst() const {
    std::vector<std::pair<UInt128, Texts>> all;
    for (const UInt128& key : order) all.emplace_back(key, records.at(key));
    return all;
  }

  std::map<UInt128, Texts> records;
  std::list<UInt128> order;

 private:
  uint32_t max;
};

// Which keys a sequence draws from.
enum class KeyPool {
  // Low 32 bits below maxRecords, one key per value of those bits: every
  // strategy, IndexSearch included, sees the same records. A full store
  // already holds every such key, so no eviction happens.
  kBelowMaxRecords,
  // About twice as many keys as records, in pairs sharing word 0 and
  // differing in word 1: eviction on every strategy that compares whole keys.
  kWidePairs,
  // About twice as many keys as records, in threes sharing word 0; word 1
  // differs in its low bits and in its top bit, which exercises the second
  // comparison in both directions.
  kWideTriples,
};

// Which victim choosers the Sets of a sequence pass.
enum class ChooserDraw {
  kNone,
  // One Set in three passes a chooser that picks a random rank, which may be
  // beyond the count (then the oldest record goes).
  kRankInOneSetOfThree,
  // Every Set passes a random rule of every kind, kNone included.
  kAnyRule,
};

struct StoreShape {
  uint32_t maxRecords;
  uint32_t initialCapacity;
  uint32_t growthMode;
  uint32_t growth;
};

struct SequenceRules {
  uint32_t searchFlag;  // one of StoreFlags::Search*
  KeyPool keys;
  ChooserDraw choosers;
  uint32_t maxTextsPerValue;  // each value holds 0 to this many texts
  bool earlyStops;            // Enumerate callbacks may stop at a random visit
};

inline std::string Describe(const StoreShape& shape, uint32_t seed) {
  return "seed " + std::to_string(seed) + ", maxRecords " + std::to_string(shape.maxRecords) +
         ", initial " + std::to_string(shape.initialCapacity) + ", growthMode " +
         std::to_string(shape.growthMode) + ", growth " + std::to_string(shape.growth);
}

class ModelSequence {
 public:
  ModelSequence(const SequenceRules& sequenceRules, const StoreShape& storeShape, uint32_t seed)
      : rules(sequenceRules), shape(storeShape), random(seed), model(storeShape.maxRecords) {}

  // Runs `steps` random operations; stops at the first divergence.
  void Run(int steps) {
    ASSERT_TRUE(store.Open(nullptr, shape.initialCapacity, shape.maxRecords, shape.growth,
                           rules.searchFlag | Korvane::Collections::DB::StoreFlags::UseMutex, 1, 0,
                           nullptr, shape.growthMode, 0xFFFFFFFFu, nullptr));
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const uint32_t action = Draw(100);
      if (action < 55) {
        DoSet();
      } else if (action < 80) {
        DoGet();
      } else if (action < 97) {
        DoEnumerate();
      } else {
        ASSERT_TRUE(store.Clear());
        model.Clear();
      }
      if (testing::Test::HasFatalFailure()) return;
      ASSERT_EQ(Peer::CheckInvariants(store), "");
      ASSERT_EQ(StrategyChecks::CheckStoreStrategy(store), "");
      ASSERT_EQ(store.Count(), model.records.size());
      ASSERT_EQ(Peer::KeysOldestFirst(store),
                std::vector<UInt128>(model.order.begin(), model.order.end()));
    }
    store.Release();
  }

  // New keys set into a full store so far, each of which evicted a record.
  uint32_t Evictions() const { return evictions; }

 private:
  uint32_t Draw(uint32_t n) { return static_cast<uint32_t>(random() % n); }

  static uint64_t Mix(uint64_t x) {
    x ^= x >> 31;
    x *= 0x7fb5d329728ea185ull;
    x ^= x >> 27;
    return x * 0x81dadef4bc2dd44dull;
  }

  UInt128 DrawKey() {
    switch (rules.keys) {
      case KeyPool::kBelowMaxRecords: {
        const uint64_t low = Draw(shape.maxRecords);
        return UInt128(low | (Mix(low) << 32), Mix(low + 1));
      }
      case KeyPool::kWidePairs: {
        const uint64_t index = Draw(2 * shape.maxRecords + 3);
        return UInt128(Mix(index / 2), (index & 1) != 0 ? Mix(index) : 0);
      }
      case KeyPool::kWideTriples:
        break;
    }
    const uint64_t index = Draw(2 * shape.maxRecords + 2);
    return UInt128((index / 3) * 0x9E3779B97F4A7C15ull, index % 3 + (index & 1) * (1ull << 63));
  }

  Texts DrawValue() {
    Texts value(Draw(rules.maxTextsPerValue + 1));
    for (std::string& text : value) text = "c:\\folder\\" + std::to_string(random() % 100000);
    return value;
  }

  ChooserRule DrawRule() {
    ChooserRule rule;
    switch (rules.choosers) {
      case ChooserDraw::kNone:
        break;
      case ChooserDraw::kRankInOneSetOfThree:
        if (Draw(3) == 0) {
          rule.kind = ChooserKind::kTrueAtRank;
          rule.rank = 1 + Draw(shape.maxRecords + 1);
        }
        break;
      case ChooserDraw::kAnyRule:
        rule.kind = static_cast<ChooserKind>(Draw(kChooserKinds));
        rule.rank = 1 + Draw(shape.maxRecords + 1);
        break;
    }
    return rule;
  }

  void DoSet() {
    const UInt128 key = DrawKey();
    const Texts value = DrawValue();
    const bool overwrite = Draw(4) != 0;
    const ChooserRule rule = DrawRule();
    if (model.Full() && model.Find(key) == nullptr) ++evictions;
    const bool expected = model.Set(key, value, overwrite, rule);
    ASSERT_EQ(store.Set(key, ListOf(value), overwrite, rule.Make()), expected);
  }

  void DoGet() {
    const UInt128 key = DrawKey();
    StringList out = ListOf({"untouched"});
    const Texts* expected = model.Find(key);
    ASSERT_EQ(store.Get(key, out), expected != nullptr);
    ASSERT_EQ(TextsOf(out), expected != nullptr ? *expected : Texts{"untouched"});
  }

  void DoEnumerate() {
    const bool newestFirst = Draw(2) == 1;
    // Beyond the count the callback never stops the walk.
    const uint32_t stopAt = rules.earlyStops ? Draw(shape.maxRecords + 3) : UINT32_MAX;
    std::vector<std::pair<UInt128, Texts>> visited;
    uint32_t expectedVisit = 0;
    bool visitsInOrder = true;
    const bool result = store.Enumerate(
        [&](unsigned int visit, UInt128 key, const StringList& value, void* context) {
          visitsInOrder = visitsInOrder && visit == expectedVisit++ && context == this;
          visited.emplace_back(key, TextsOf(value));
          return visit != stopAt;
        },
        this, newestFirst);
    std::vector<std::pair<UInt128, Texts>> expected = model.OldestFirst();
    if (newestFirst) std::reverse(expected.begin(), expected.end());
    const bool stops = stopAt < expected.size();
    if (stops) expected.resize(stopAt + 1);
    ASSERT_TRUE(visitsInOrder);
    ASSERT_EQ(result, !stops);
    ASSERT_EQ(visited, expected);
  }

  const SequenceRules rules;
  const StoreShape shape;
  std::mt19937_64 random;
  StoreModel model;
  RecordStore store;
  uint32_t evictions = 0;
};

}  // namespace StoreTesting
