#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "korvane/string.h"
#include "store/array.h"

namespace {

using Korvane::Utils::String;
using StringList = Korvane::Collections::Array<String>;

void Fill(StringList& list, const char* prefix, int n) {
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(list.Add(String((prefix + std::to_string(i)).c_str())));
  }
}

// Two threads copy two lists into each other in opposite directions; each
// copy holds both lists' mutexes, so an inconsistent lock order would
// deadlock (and ThreadSanitizer would report the inversion).
TEST(ArrayConcurrencyTest, CopiesInBothDirectionsDoNotDeadlock) {
  StringList first;
  StringList second;
  Fill(first, "first-", 20);
  Fill(second, "second-", 20);
  constexpr int kRounds = 5000;
  auto copyRounds = [](StringList* destination, const StringList* source) {
    for (int i = 0; i < kRounds; ++i) {
      if (!destination->Assign(*source)) return false;
    }
    return true;
  };
  auto forward = std::async(std::launch::async, copyRounds, &first, &second);
  auto backward = std::async(std::launch::async, copyRounds, &second, &first);
  ASSERT_EQ(forward.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "copies deadlocked";
  ASSERT_EQ(backward.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "copies deadlocked";
  EXPECT_TRUE(forward.get());
  EXPECT_TRUE(backward.get());
  EXPECT_EQ(first.Count(), 20u);
  EXPECT_EQ(second.Count(), 20u);
}

// Concurrent appends to one list serialise on its mutex: nothing is lost.
TEST(ArrayConcurrencyTest, ConcurrentAddsAreAllKept) {
  StringList list;
  ASSERT_TRUE(list.Create(0, 4000, 100, true, Korvane::Collections::GrowType::kPercent));
  auto addMany = [&list](const char* prefix) {
    for (int i = 0; i < 1000; ++i) list.Add(String((prefix + std::to_string(i)).c_str()));
  };
  std::thread a(addMany, "a"), b(addMany, "b"), c(addMany, "c");
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(list.Count(), 3000u);
  for (const char* probe : {"a0", "b999", "c500"}) EXPECT_TRUE(list.Contains(String(probe)));
}

}  // namespace
