/*
 * Keeps the latest failure reason for each picture path and turns uses of absent pictures into log
 * warnings. A load stores or clears its reason through `record_failure`; `report_absent` looks it
 * up later and logs it if the path is new to the warning set in force. That set comes from the
 * thread's innermost scope, or else from one shared by the process. Reasons are shared between
 * threads under a mutex.
 */
#include "picture_failures.hpp"

#include "base/log.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>

namespace renderer_core::image_cache {
namespace {

constexpr std::string_view kTarget = "renderer_core::image_cache";

// Points into the innermost live scope of this thread, so scopes must end in reverse order of
// creation, on the thread that made them.
thread_local const std::shared_ptr<PictureWarnings>* current_scope = nullptr;

struct Unscoped {
  std::mutex mutex;
  std::shared_ptr<PictureWarnings> warnings = std::make_shared<PictureWarnings>();
};
Unscoped& unscoped() {
  static Unscoped state;
  return state;
}

struct Recorded {
  std::mutex mutex;
  std::map<std::string, LoadFailure, std::less<>> failures;
};
Recorded& recorded() {
  static Recorded state;
  return state;
}

std::string_view fault_text(LoadFault fault) {
  switch (fault) {
    case LoadFault::not_found:
      return "not found";
    case LoadFault::unreadable:
      return "unreadable";
    case LoadFault::damaged:
      return "damaged";
    case LoadFault::unsupported:
      return "unsupported";
    case LoadFault::refused_size:
      return "refused size";
  }
  return "damaged";
}

}  // namespace

std::string LoadFailure::text() const {
  if (detail.empty()) return std::string(fault_text(fault));
  return fmt::format("{}: {}", fault_text(fault), detail);
}

bool PictureWarnings::first(std::string_view path) {
  const std::lock_guard lock(mutex_);
  return warned_.emplace(path).second;
}

PictureWarningScope::PictureWarningScope(std::shared_ptr<PictureWarnings> warnings)
    : warnings_(std::move(warnings)), previous_(current_scope) {
  current_scope = &warnings_;
}

PictureWarningScope::~PictureWarningScope() {
  current_scope = previous_;
}

// A scope opened with a null pointer also yields null, which sends reports to the process-wide
// set.
std::shared_ptr<PictureWarnings> current_picture_warnings() {
  return current_scope ? *current_scope : nullptr;
}

void record_failure(std::string_view path, std::optional<LoadFailure> failure) {
  auto& state = recorded();
  const std::lock_guard lock(state.mutex);
  if (failure) {
    state.failures.insert_or_assign(std::string(path), std::move(*failure));
  } else if (const auto found = state.failures.find(path); found != state.failures.end()) {
    state.failures.erase(found);
  }
}

void report_absent(std::string_view path, const LoadFailure& failure) {
  std::shared_ptr<PictureWarnings> warnings = current_picture_warnings();
  if (!warnings) {
    auto& state = unscoped();
    const std::lock_guard lock(state.mutex);
    // Copied under the lock, so a restart can swap the set while this report finishes with the old
    // one.
    warnings = state.warnings;
  }
  if (!warnings->first(path)) return;
  TV_WARN(kTarget, fmt::format("failed to load picture {}: {}", path, failure.text()));
}

void report_absent(std::string_view path) {
  std::optional<LoadFailure> failure;
  {
    // The reason is copied out and the lock released before reporting, so logging does not hold up
    // loads.
    auto& state = recorded();
    const std::lock_guard lock(state.mutex);
    if (const auto found = state.failures.find(path); found != state.failures.end()) failure = found->second;
  }
  if (failure) report_absent(path, *failure);
}

void restart_unscoped_warnings() {
  auto& state = unscoped();
  const std::lock_guard lock(state.mutex);
  state.warnings = std::make_shared<PictureWarnings>();
}

}  // namespace renderer_core::image_cache
