// Test helpers for the record store: the names the store tests share, the
// test peer that inspects a store (record_store_test_peer.h) as `Peer`, and
// conversions between string lists and plain vectors.
//
// Thread safety: as RecordStore.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "korvane/string.h"
#include "store/record_store.h"
#include "tests/store/record_store_test_peer.h"

namespace Korvane::Types {
// How test failures print a key: both words in hexadecimal.
inline void PrintTo(const UInt128& key, std::ostream* out) {
  *out << std::hex << key.words[0] << ":" << key.words[1] << std::dec;
}
}  // namespace Korvane::Types

namespace StoreTesting {

using Korvane::Collections::DB::kNoNode;
using Korvane::Collections::DB::RecordStore;
using Korvane::Collections::DB::StringList;
using Korvane::Types::UInt128;
using Texts = std::vector<std::string>;

inline StringList ListOf(const Texts& texts) {
  StringList list;
  for (const std::string& text : texts) list.Add(Korvane::Utils::String(text.c_str()));
  return list;
}

inline Texts TextsOf(const StringList& list) {
  Texts texts;
  for (uint32_t i = 0; i < list.Count(); ++i) {
    Korvane::Utils::String s;
    list.Get(i, s);
    texts.emplace_back(s.IsNull() ? "<null>" : s.GetText());
  }
  return texts;
}

using Peer = Korvane::Collections::DB::RecordStoreTestPeer;

}  // namespace StoreTesting
