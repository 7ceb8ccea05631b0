#include "frame_pool.hpp"

#include "base/process.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <variant>

namespace server::render {
namespace {

constexpr std::size_t kMaxWorkers = 65535;

}  // namespace

std::size_t pool_size(std::optional<std::uint64_t> threads) {
  if (!threads || *threads == 0) return std::min(frames::available_processors(), kMaxWorkers);
  return static_cast<std::size_t>(std::min<std::uint64_t>(*threads, kMaxWorkers));
}

base::Status for_each_frame(const FrameList& frames, std::size_t workers,
                            const std::function<base::Status(std::uint32_t, std::size_t)>& step) {
  workers = std::min(std::max<std::size_t>(workers, 1), frames.size());
  if (workers == 0) return {};

  // The library keeps one worker per processor unless told otherwise; a larger pool asks for more.
  std::optional<tbb::global_control> widen;
  if (workers > static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency())))
    widen.emplace(tbb::global_control::max_allowed_parallelism, workers);
  tbb::task_arena arena(static_cast<int>(workers));

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_mutex;
  std::variant<std::monostate, base::Error, std::exception_ptr> failure;
  const auto record = [&](auto&& what) {
    std::scoped_lock lock(failure_mutex);
    if (std::holds_alternative<std::monostate>(failure)) failure = std::forward<decltype(what)>(what);
    stop.store(true, std::memory_order_relaxed);
  };
  // Each worker takes the next frame of the list until the list is done or a frame has failed.
  const auto work = [&](std::size_t worker) {
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= frames.size()) return;
      try {
        auto status = step(frames[index], worker);
        if (!status) record(std::move(status).error());
      } catch (...) {
        record(std::current_exception());
      }
    }
  };
  // One task per worker, split down to single tasks so each can go to a thread of its own; a task's
  // index is its worker's.
  arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, workers, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          for (std::size_t i = range.begin(); i != range.end(); ++i) work(i);
        },
        tbb::simple_partitioner{});
  });

  if (auto* panic = std::get_if<std::exception_ptr>(&failure)) std::rethrow_exception(*panic);
  if (auto* error = std::get_if<base::Error>(&failure)) return base::fail(std::move(*error));
  return {};
}

}  // namespace server::render
