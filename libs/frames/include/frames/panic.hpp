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

/// "{what} panicked: {describe_panic}" ("render task panicked: task 3 panicked with message \"...\"").
/// Call only inside a catch block.
[[nodiscard]] std::string panic_report(std::string_view what, std::uint64_t task_id);

/// The report of a crash whose exception carried `message`, under a new task number, for a failure that
/// its job reports as a crash of `what` without one: `{what} panicked: task {id} panicked with message
/// "{message}"`.
[[nodiscard]] std::string panic_report(std::string_view what, std::string_view message);

/// Runs `job`, which returns a base::Result, and turns an exception escaping it into the error
/// panic_report(what, id).
template <class Job>
[[nodiscard]] auto catch_panic(std::string_view what, Job&& job) -> decltype(job()) {
  const std::uint64_t id = next_task_id();
  try {
    return std::forward<Job>(job)();
  } catch (...) {
    return base::fail(panic_report(what, id));
  }
}

}  // namespace frames
