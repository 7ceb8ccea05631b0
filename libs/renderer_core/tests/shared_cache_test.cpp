/*
 * Exercises SharedCache with string values whose length doubles as their byte cost. Most tests go
 * through find_or_fill, which serves a kept value or runs the given fill, and then read counts()
 * or get() to see what stayed. The single-threaded tests cover the byte budget, eviction order,
 * marks for keys asked for once, and versions. The threaded ones make fills block on a condition
 * variable or hammer a few keys, to check that one key has one fill at a time and that a throwing
 * fill releases those waiting for it.
 */
#include "renderer_core/shared_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace renderer_core::shared_cache {
namespace {

using Cache = SharedCache<std::string, std::string, int>;

// A value of `bytes` bytes at version `version`.
Cache::Filled make(std::size_t bytes, int version = 0) {
  // The reported cost is the text length alone, so the byte counts expected below are exact sums
  // of these sizes.
  return {std::make_shared<const std::string>(bytes, 'x'), version, bytes};
}

Cache::Ref ask(Cache& cache, const std::string& key, std::size_t bytes) {
  return cache.find_or_fill(key, [&](const Cache::Ask&) { return make(bytes); }).value;
}

TEST(SharedCache, TheBudgetHoldsAfterEveryInsertAndTheLeastRecentlyUsedGoFirst) {
  Cache cache(Cache::Options{.budget_bytes = 1000});
  for (int i = 0; i < 200; ++i) {
    // Sizes from 10 to 400 bytes, by fill and by put.
    const std::size_t bytes = 10 + static_cast<std::size_t>(i * 37 % 391);
    if (i % 3 == 0) {
      cache.put("put " + std::to_string(i), make(bytes));
    } else {
      ASSERT_NE(ask(cache, "fill " + std::to_string(i), bytes), nullptr);
    }
    ASSERT_LE(cache.counts().bytes, 1000u) << "after insert " << i;
  }
  // 37 and 391 share no factor, so the 200 sizes all differ. Even the 36 smallest, 10 to 45,
  // already take 990 of the 1000 bytes, so at least 164 entries must have gone.
  EXPECT_GT(cache.counts().evictions, 100u);

  // Order: a, b, c fill the budget; a is used again, so d pushes out b, the least recently used.
  Cache small(Cache::Options{.budget_bytes = 300});
  for (const char* key : {"a", "b", "c"}) ASSERT_NE(ask(small, key, 100), nullptr);
  ASSERT_NE(small.get("a"), nullptr);
  ASSERT_NE(ask(small, "d", 100), nullptr);
  EXPECT_NE(small.get("a"), nullptr);
  EXPECT_EQ(small.get("b"), nullptr);
  EXPECT_NE(small.get("c"), nullptr);
  EXPECT_NE(small.get("d"), nullptr);
  EXPECT_EQ(small.counts().evictions, 1u);
}

TEST(SharedCache, AValueHeldByAFrameInFlightOutlivesItsEntry) {
  Cache cache(Cache::Options{.budget_bytes = 300});
  const Cache::Ref held = ask(cache, "held", 200);
  ASSERT_NE(ask(cache, "other", 200), nullptr);  // the budget lets go of "held" meanwhile
  EXPECT_EQ(cache.get("held"), nullptr);
  EXPECT_EQ(cache.counts().bytes, 200u);
  // A count of 1 means the cache has dropped its own reference; the 200 bytes still counted belong
  // to "other".
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(*held, std::string(200, 'x'));
}

TEST(SharedCache, AValueLargerThanTheBudgetIsHandedOutAndNotKept) {
  Cache cache(Cache::Options{.budget_bytes = 300});
  ASSERT_NE(ask(cache, "small", 100), nullptr);
  const Cache::Ref large = ask(cache, "large", 500);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(large->size(), 500u);
  EXPECT_EQ(cache.get("large"), nullptr);
  EXPECT_LE(cache.counts().bytes, 300u);
}

TEST(SharedCache, AKeyAskedForOnceLeavesOnlyAMarkAndIsKeptFromItsSecondAsk) {
  Cache cache(Cache::Options{.budget_bytes = 1000, .keep_on_second_ask = true, .mark_bytes = 10});
  std::vector<bool> kept;
  const auto fill = [&](const Cache::Ask& a) {
    // The fill learns from Ask whether its result will stay, so the vector records the cache's
    // decision for each fill that ran.
    kept.push_back(a.kept);
    return make(100);
  };
  EXPECT_NE(cache.find_or_fill("k", fill).value, nullptr);  // drawn from, not kept
  EXPECT_EQ(cache.get("k"), nullptr);
  EXPECT_EQ(cache.counts().marks, 1u);
  EXPECT_EQ(cache.counts().bytes, 10u);
  EXPECT_NE(cache.find_or_fill("k", fill).value, nullptr);  // kept
  EXPECT_NE(cache.find_or_fill("k", fill).value, nullptr);  // served
  // Three asks but two fills: the first leaves a mark, the second turns it into an entry, and the
  // third is a hit.
  EXPECT_EQ(kept, (std::vector<bool>{false, true}));
  EXPECT_EQ(cache.counts().entries, 1u);
  EXPECT_EQ(cache.counts().marks, 0u);
  EXPECT_EQ(cache.counts().hits, 1u);

  // A mark lives through the prune of the job that made it and goes at the next one.
  (void)cache.find_or_fill("once", fill);
  EXPECT_EQ(cache.prune(), 0u);
  EXPECT_EQ(cache.counts().marks, 1u);
  EXPECT_EQ(cache.prune(), 1u);
  EXPECT_EQ(cache.counts().marks, 0u);
  EXPECT_EQ(cache.counts().entries, 1u);
  // The prune's own rule lets go of entries too.
  EXPECT_EQ(cache.prune([](const std::string& key, const Cache::Ref&) { return key == "k"; }), 1u);
  EXPECT_EQ(cache.counts().entries, 0u);
}

TEST(SharedCache, AStaleVersionIsFilledAgainSeeingTheEntryItReplaces) {
  Cache cache(Cache::Options{.budget_bytes = 1000});
  int now = 1;
  std::vector<int> previous_versions;
  // An entry is served only while this returns true; raising now makes the kept version stale
  // without touching the cache.
  const auto current = [&](const int& version) { return version == now; };
  const auto fill = [&](const Cache::Ask& a) {
    previous_versions.push_back(a.previous ? a.previous->version : -1);
    // A source found unchanged keeps its value under the new version.
    if (a.previous && now == 3) return Cache::Filled{a.previous->value, now, a.previous->bytes};
    return make(10, now);
  };
  const auto first = cache.find_or_fill("k", current, fill).value;
  EXPECT_EQ(cache.find_or_fill("k", current, fill).value, first);
  now = 2;
  const auto second = cache.find_or_fill("k", current, fill).value;
  EXPECT_NE(second, first);
  now = 3;
  // Comparing pointers shows that the refill passed the old value on instead of making an equal
  // one.
  EXPECT_EQ(cache.find_or_fill("k", current, fill).value, second);
  EXPECT_EQ(cache.find_or_fill("k", current, fill).version, 3);
  // Five asks cause three fills: one with no previous entry, then one each seeing versions 1 and
  // 2. The last ask is served, as version 3 is current.
  EXPECT_EQ(previous_versions, (std::vector<int>{-1, 1, 2}));
  EXPECT_EQ(cache.counts().bytes, 10u);
}

TEST(SharedCache, EightThreadsAskingForOneKeyWaitForItsOneFillWhichHoldsNoLock) {
  Cache cache(Cache::Options{.budget_bytes = 1 << 20});
  constexpr int kThreads = 8;
  std::mutex mutex;
  std::condition_variable changed;
  int asking = 0;
  bool other_filled = false;
  std::atomic<int> fills{0};
  // Sized before the threads start, so each thread writes its own slot without a lock and the
  // slots are read after the joins.
  std::vector<Cache::Ref> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      {
        const std::lock_guard lock(mutex);
        // Counted before the call into the cache, so a counted thread may still arrive late. It
        // then gets the finished value, and the fill count stays at one.
        ++asking;
      }
      changed.notify_all();
      got[i] = cache.find_or_fill("shared", [&](const Cache::Ask&) {
        ++fills;
        // Still filling while the others ask, and while another key is filled and served meanwhile.
        std::unique_lock lock(mutex);
        // If the cache held its lock during a fill, the thread for "other" could not finish and
        // this wait would never end: a regression shows up as a hang, not as a failed check.
        changed.wait(lock, [&] { return asking == kThreads && other_filled; });
        return make(100);
      }).value;
    });
  }
  std::thread other([&] {
    (void)ask(cache, "other", 10);
    (void)cache.get("other");
    {
      const std::lock_guard lock(mutex);
      other_filled = true;
    }
    changed.notify_all();
  });
  for (auto& thread : threads) thread.join();
  other.join();
  EXPECT_EQ(fills.load(), 1);
  ASSERT_NE(got[0], nullptr);
  for (const auto& value : got) EXPECT_EQ(value, got[0]);
  // One fill for "shared" and one for "other".
  EXPECT_EQ(cache.counts().fills, 2u);
}

TEST(SharedCache, EightThreadsOverFewKeysKeepTheBudgetAndShareEveryValue) {
  Cache cache(Cache::Options{.budget_bytes = 2000, .keep_on_second_ask = true});
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // 23 keys of 102 or 103 bytes come to 2359 bytes, and at most 19 values fit into 2000, so
        // eviction goes on while the threads share values.
        const std::string key = "k" + std::to_string((i * 7 + t) % 23);
        const std::size_t bytes = 100 + key.size();
        const auto found = cache.find_or_fill(key, [&](const Cache::Ask&) { return make(bytes); });
        if (!found.value || found.value->size() != bytes) ++wrong;
        if (cache.counts().bytes > 2000) ++wrong;
        if (i % 500 == 0) (void)cache.prune();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SharedCache, AFillThatThrowsLeavesTheEntryAsItWasAndTheWaitingAskAgain) {
  Cache cache(Cache::Options{.budget_bytes = 1000});
  int now = 1;
  const auto current = [&](const int& version) { return version == now; };
  const auto first = cache.find_or_fill("k", current, [](const Cache::Ask&) { return make(10, 1); }).value;
  now = 2;
  EXPECT_THROW((void)cache.find_or_fill("k", current,
                                        [](const Cache::Ask&) -> Cache::Filled { throw std::runtime_error("io"); }),
               std::runtime_error);
  // get asks for no version, so the value of version 1 is still returned although now is 2.
  EXPECT_EQ(cache.get("k"), first);
  EXPECT_THROW((void)cache.find_or_fill("new", [](const Cache::Ask&) -> Cache::Filled { throw std::runtime_error("io"); }),
               std::runtime_error);
  // The failed fill of "new" leaves no entry behind; only "k" is counted.
  EXPECT_EQ(cache.size(), 1u);

  // A thread waiting for a fill that throws fills the key itself.
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  std::thread thrower([&] {
    EXPECT_THROW((void)cache.find_or_fill("w", [&](const Cache::Ask&) -> Cache::Filled {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return waiting; });
      throw std::runtime_error("io");
    }),
                 std::runtime_error);
  });
  std::thread waiter([&] {
    // The flight is under way once the thrower waits: ask, then tell it.
    while (cache.size() < 2) std::this_thread::yield();
    // A separate thread sets the flag so that the ask below can already be blocked on the flight
    // when the thrower is let go. That order is not forced; if the throw comes first, the ask
    // simply starts its own fill.
    std::thread tell([&] {
      {
        const std::lock_guard lock(mutex);
        waiting = true;
      }
      changed.notify_all();
    });
    EXPECT_NE(ask(cache, "w", 10), nullptr);
    tell.join();
  });
  thrower.join();
  waiter.join();
  EXPECT_NE(cache.get("w"), nullptr);
}

}  // namespace
}  // namespace renderer_core::shared_cache
