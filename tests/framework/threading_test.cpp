/*
 * Checks that the mutex can be re-entered by its owner, keeps other threads out until the last
 * unlock, and refuses a null handle. A Contender plays the rival: a test takes the lock, starts
 * the Contender, and asks whether it got through before and after the release. Its destructor
 * joins, so a test must give up every level it holds before the Contender is destroyed.
 */
#include "korvane/threading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace Threading = Korvane::OS::Threading;
using namespace std::chrono_literals;

// A second thread that blocks on the mutex, notes when it got it, and lets go
// again at once.
class Contender {
 public:
  explicit Contender(Threading::Mutex mutex)
      : thread([this, mutex] {
          // Set before the lock attempt because the constructor spins on it; set afterwards, it
          // would stay false while the test holds the mutex.
          started = true;
          if (Threading::MutexLock(mutex)) {
            acquired = true;
            Threading::MutexUnlock(mutex);
          }
        }) {
    while (!started) std::this_thread::yield();
  }
  ~Contender() { Join(); }

  // Gives the contender time to run; true when it took the mutex meanwhile.
  bool AcquiredAfterWaiting() {
    // A false answer only means the lock was not taken within about 50 ms.
    std::this_thread::sleep_for(50ms);
    return acquired;
  }
  bool AcquiredAfterJoin() {
    Join();
    return acquired;
  }

 private:
  void Join() {
    if (thread.joinable()) thread.join();
  }

  // Both flags stand before the thread: members are initialized in declaration order, and the
  // lambda uses them at once.
  std::atomic<bool> started{false};
  std::atomic<bool> acquired{false};
  std::thread thread;
};

class MutexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(mutex, nullptr); }
  void TearDown() override { Threading::MutexDestroy(mutex); }

  Threading::Mutex mutex = Threading::MutexCreate();
};

TEST_F(MutexTest, OwnerRelocksAndOthersWaitUntilTheLastUnlock) {
  ASSERT_TRUE(Threading::MutexLock(mutex));
  ASSERT_TRUE(Threading::MutexLock(mutex));  // re-entry on the owning thread
  ASSERT_TRUE(Threading::MutexLock(mutex));

  Contender other(mutex);
  EXPECT_FALSE(other.AcquiredAfterWaiting());
  ASSERT_TRUE(Threading::MutexUnlock(mutex));
  ASSERT_TRUE(Threading::MutexUnlock(mutex));
  EXPECT_FALSE(other.AcquiredAfterWaiting()) << "one level is still held";
  ASSERT_TRUE(Threading::MutexUnlock(mutex));
  EXPECT_TRUE(other.AcquiredAfterJoin());
}

TEST_F(MutexTest, GuardHoldsForItsScope) {
  // Declared outside the guards' scope, since its joining destructor would wait forever while they
  // still hold the mutex.
  std::optional<Contender> other;
  {
    Threading::MutexGuard guard(mutex);
    EXPECT_TRUE(guard.IsLocked());
    Threading::MutexGuard nested(mutex);
    EXPECT_TRUE(nested.IsLocked());
    other.emplace(mutex);
    EXPECT_FALSE(other->AcquiredAfterWaiting());
  }
  EXPECT_TRUE(other->AcquiredAfterJoin());
}

TEST_F(MutexTest, ThreadsIncrementUnderTheLockWithoutLoss) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 20000;
  long counter = 0;  // deliberately not atomic: only the mutex protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        Threading::MutexGuard outer(mutex);
        Threading::MutexGuard inner(mutex);
        // Read and write are separate steps, so two threads inside together could lose an
        // increment. The expected total is 8 * 20000 = 160000.
        const long seen = counter;
        counter = seen + 1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kIncrements);
}

TEST(MutexHandle, NullHandleIsRefusedEverywhere) {
  EXPECT_FALSE(Threading::MutexLock(nullptr));
  EXPECT_FALSE(Threading::MutexUnlock(nullptr));
  Threading::MutexDestroy(nullptr);
  Threading::MutexGuard guard(nullptr);
  EXPECT_FALSE(guard.IsLocked());
}

}  // namespace
