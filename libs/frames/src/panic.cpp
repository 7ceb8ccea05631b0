/*
 * Numbers jobs and words the crash reports that carry those numbers, for an exception in flight or
 * for a given message.
 */
#include "frames/panic.hpp"

#include <fmt/format.h>

#include <atomic>

namespace frames {

std::uint64_t next_task_id() {
  static std::atomic<std::uint64_t> counter{0};
  // fetch_add returns the old value, so the first number is 1; relaxed order suffices because only
  // uniqueness matters.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string describe_panic(std::uint64_t task_id) {
  if (auto message = base::current_exception_message())
    return fmt::format("task {} panicked with message \"{}\"", task_id, *message);
  return fmt::format("task {} panicked", task_id);
}

std::string panic_report(std::string_view what, std::uint64_t task_id) {
  return fmt::format("{} panicked: {}", what, describe_panic(task_id));
}

std::string panic_report(std::string_view what, std::string_view message) {
  return fmt::format("{} panicked: task {} panicked with message \"{}\"", what, next_task_id(), message);
}

}  // namespace frames
