#pragma once

// The one boundary where a job's crash becomes an error in words.

#include "base/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace frames {

/// A new number for a job, for its crash report.
[[nodiscard]] std::uint64_t next_task_id();

/// `task {id} panicked with message "{message}"`, or `task {id} panicked` when the exception in flight
/// carries no message. Call only inside a catch block.
[[nodiscard]] std::string describe_panic(std::uint64_t task_id);

/// Runs `job`, which returns a base::Result, and turns an exception escaping it into the error
/// "{what} panicked: {describe_panic}" ("render task panicked: task 3 panicked with message \"...\"").
template <class Job>
[[nodiscard]] auto catch_panic(std::string_view what, Job&& job) -> decltype(job()) {
  const std::uint64_t id = next_task_id();
  try {
    return std::forward<Job>(job)();
  } catch (...) {
    return base::fail(std::string(what) + " panicked: " + describe_panic(id));
  }
}

}  // namespace frames
