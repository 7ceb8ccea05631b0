#pragma once

// The data-parallel fan-out of the batch jobs and the crash report at their boundary.

#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace server::render {

/// Workers of a job's pool: absent or 0 means one per processor available to the process (1 when that
/// is unknown); counts above 65535 are reduced to 65535.
[[nodiscard]] std::size_t pool_size(std::optional<std::uint64_t> threads);

/// The frames of a job: the listed ones, or 0 to count - 1 without storing them, since an animation
/// may claim billions of frames.
struct FrameList {
  std::optional<std::vector<std::uint32_t>> listed{};
  std::uint32_t count = 0;  // when nothing is listed

  [[nodiscard]] std::size_t size() const { return listed ? listed->size() : count; }
  [[nodiscard]] std::uint32_t operator[](std::size_t i) const {
    return listed ? (*listed)[i] : static_cast<std::uint32_t>(i);
  }
};

/// Runs `step(frame, worker)` for each entry of `frames` on a pool of `workers` threads built for this call
/// (the calling thread among them); frames are taken in list order and finish in any order. `worker` is
/// below `workers` and names the one worker running the step, so state kept per worker index (the frame
/// memory) is never used by two steps at once. The first failure stops frames not yet started, while
/// started ones finish; it is the result. An exception escaping a step stops the job the same way and is
/// rethrown here once every worker is done.
[[nodiscard]] base::Status for_each_frame(const FrameList& frames, std::size_t workers,
                                          const std::function<base::Status(std::uint32_t, std::size_t)>& step);

/// A new number for a job, for its crash report.
[[nodiscard]] std::uint64_t next_task_id();

/// `task {id} panicked with message "{message}"`, or `task {id} panicked` when the exception in flight
/// carries no message. Call only inside a catch block.
[[nodiscard]] std::string describe_panic(std::uint64_t task_id);

/// Runs `job` (returning base::Status); an exception escaping it becomes the error
/// "{what} panicked: {describe_panic}".
template <class Job>
[[nodiscard]] base::Status run_job(std::string_view what, Job&& job) {
  const std::uint64_t id = next_task_id();
  try {
    return std::forward<Job>(job)();
  } catch (...) {
    return base::fail(std::string(what) + " panicked: " + describe_panic(id));
  }
}

}  // namespace server::render
