#pragma once

// The data-parallel fan-out of the batch jobs and the crash report at their boundary.

#include "base/result.hpp"
#include "frames/panic.hpp"
#include "frames/pipeline.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace server::render {

/// Workers of a job's pool: absent or 0 means one per processor available to the process (1 when that
/// is unknown); counts above 65535 are reduced to 65535.
[[nodiscard]] std::size_t pool_size(std::optional<std::uint64_t> threads);

using FrameList = frames::FrameList;

/// Runs `step(frame, worker)` for each entry of `frames` on a pool of `workers` threads built for this call
/// (the calling thread among them); frames are taken in list order and finish in any order. `worker` is
/// below `workers` and names the one worker running the step, so state kept per worker index (the frame
/// memory) is never used by two steps at once. The first failure stops frames not yet started, while
/// started ones finish; it is the result. An exception escaping a step stops the job the same way and is
/// rethrown here once every worker is done.
[[nodiscard]] base::Status for_each_frame(
    const FrameList& frames, std::size_t workers,
    const std::function<base::Status(std::uint32_t, std::size_t)>& step);

using frames::describe_panic;
using frames::next_task_id;

/// Runs `job` (returning base::Status) inside the panic boundary of every job (frames::catch_panic).
template <class Job>
[[nodiscard]] base::Status run_job(std::string_view what, Job&& job) {
  return frames::catch_panic(what, std::forward<Job>(job));
}

}  // namespace server::render
