// The render executor: its workers, their order and its end.

#include "frames/executor.hpp"
#include "eventually.hpp"
#include "shutdown_begun.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using base::testing::eventually;

using namespace std::chrono_literals;

// A gate the tasks wait at until the test opens it (or a time limit passes, so a fault cannot hang).
class Gate {
 public:
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(Executor, RunsOneTaskPerWorkerAtOnceEachOnItsOwnWorker) {
  frames::Executor executor(3);
  ASSERT_EQ(executor.size(), 3u);
  Gate gate;
  std::mutex mutex;
  std::set<std::size_t> indices;
  std::set<const frames::Worker*> workers;
  std::set<const frames::Worker*> busy;  // running a task now
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 6; ++i)
    executor.post([&](frames::Worker& worker) {
      {
        const std::lock_guard lock(mutex);
        indices.insert(worker.index);
        workers.insert(&worker);
        EXPECT_TRUE(busy.insert(&worker).second) << "a task started on a busy worker";
      }
      ++started;
      EXPECT_TRUE(gate.wait());
      {
        const std::lock_guard lock(mutex);
        busy.erase(&worker);
      }
      ++finished;
    });
  // Three at once, each on a worker of its own, before any ends; whenever a fourth began meanwhile, it
  // would find its worker busy or bring a fourth worker.
  ASSERT_TRUE(eventually(20s, [&] { return started == 3; }));
  gate.open();
  ASSERT_TRUE(eventually(20s, [&] { return finished == 6; }));
  EXPECT_EQ(indices, (std::set<std::size_t>{0, 1, 2}));
  EXPECT_EQ(workers.size(), 3u);
}

TEST(Executor, TasksOfOneWorkerRunInTheOrderTheyCame) {
  frames::Executor executor(1);
  std::vector<int> order;
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i)
    executor.post([&order, &done, i](frames::Worker&) {
      order.push_back(i);
      ++done;
    });
  ASSERT_TRUE(eventually(20s, [&] { return done == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

// A task that throws is reported and its worker takes the next one; at the end, running tasks finish
// and queued ones are dropped unrun.
TEST(Executor, SurvivesAThrowingTaskAndDropsWhatIsQueuedAtShutdown) {
  frames::Executor executor(1);
  std::atomic<int> ran{0};
  executor.post([](frames::Worker&) { throw std::runtime_error("boom"); });
  executor.post([&](frames::Worker&) { ++ran; });
  ASSERT_TRUE(eventually(20s, [&] { return ran == 1; }));

  Gate gate;
  std::atomic<bool> running{false};
  executor.post([&](frames::Worker&) {
    running = true;
    EXPECT_TRUE(gate.wait());
    ++ran;
  });
  auto queued = std::make_shared<int>(0);
  executor.post([&, queued](frames::Worker&) { ran += 100; });
  ASSERT_TRUE(eventually(20s, [&] { return running.load(); }));
  // Lets the running task go on once the shutdown has begun: a task posted from then on is dropped at
  // once, while one posted before waits in the queue.
  std::thread opener([&] {
    EXPECT_TRUE(frames::testing::shutdown_begun(executor));
    gate.open();
  });
  executor.shutdown();
  opener.join();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(queued.use_count(), 1) << "the dropped task was not freed";
  bool dropped = false;
  executor.post([&](frames::Worker&) { ran += 1000; }, [&] { dropped = true; });
  EXPECT_TRUE(dropped) << "a task posted after the shutdown is dropped at once";
  EXPECT_EQ(ran, 2);
}

// Every thread calls the start hook on itself before its first task; a task posted after shutdown is
// dropped at once and told of (the pipeline's tests drop queued ones).
TEST(Executor, StartsEachThreadWithItsHookAndTellsOfATaskItDrops) {
  std::mutex mutex;
  std::set<std::thread::id> hooked;
  frames::Executor executor(2, [&] {
    const std::lock_guard lock(mutex);
    hooked.insert(std::this_thread::get_id());
  });
  std::atomic<int> after_hook{0};
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i)
    executor.post([&](frames::Worker&) {
      {
        const std::lock_guard lock(mutex);
        if (hooked.contains(std::this_thread::get_id())) ++after_hook;
      }
      ++ran;
    });
  ASSERT_TRUE(eventually(20s, [&] { return ran == 8; }));
  EXPECT_EQ(after_hook, 8);
  executor.shutdown();
  EXPECT_EQ(hooked.size(), 2u);

  int dropped = 0;
  executor.post([&](frames::Worker&) { ++ran; }, [&] { ++dropped; });
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(ran, 8);
}

}  // namespace
