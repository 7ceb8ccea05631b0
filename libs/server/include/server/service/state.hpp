#pragma once

// The web service's shared state. Every handler, WebSocket session and export job holds its own copy of
// AppState; each field is a shared handle, so all copies see the same objects.

#include "engine/animdef.hpp"
#include "server/channel.hpp"
#include "server/config.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace server::service {

/// A value behind a plain mutex. The lock is held only inside these calls, so it can never be held
/// across a suspension point or together with another Locked's lock by accident.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  /// A copy of the value.
  [[nodiscard]] T get() const {
    std::scoped_lock lock(mutex_);
    return value_;
  }

  /// Replaces the value whole; the old one is destroyed after the lock is released.
  void set(T value) {
    {
      std::scoped_lock lock(mutex_);
      std::swap(value_, value);
    }
  }

  /// Runs `f(value)` under the lock; keep it to a few statements.
  template <class F>
  decltype(auto) with(F&& f) {
    std::scoped_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

/// The current animation: empty until a scene run succeeds, then replaced whole after each success.
/// Readers take their own reference (get_animation), so a replacement never disturbs a job in progress.
using AnimationSlot = Locked<std::shared_ptr<const engine::animdef::AnimationDef>>;

/// Files the service itself has just written (canonical absolute path -> when), so the file watcher can
/// tell the browser's own saves from outside changes.
using RecentWrites = std::map<std::filesystem::path, std::chrono::steady_clock::time_point>;

/// The frame jobs of the service's routes and exports rendering at the moment, so that a lone frame may take
/// every processor for its strips while nothing else renders. Thread-safe.
class RenderingJobs {
 public:
  /// Counts one job while it lives.
  class Job {
   public:
    explicit Job(std::shared_ptr<RenderingJobs> jobs)
        : jobs_(std::move(jobs)), alone_(jobs_->count_.fetch_add(1) == 0) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() { jobs_->count_.fetch_sub(1); }
    /// No other job was rendering when this one began.
    [[nodiscard]] bool alone() const { return alone_; }

   private:
    std::shared_ptr<RenderingJobs> jobs_;
    bool alone_;
  };

 private:
  std::atomic<int> count_{0};
};

struct AppState {
  std::shared_ptr<AnimationSlot> animation;
  std::shared_ptr<Locked<config::ProjectConfig>> config;
  channel::BroadcastSender<config::ProjectConfig> config_tx;  // every newly loaded configuration
  channel::BroadcastSender<std::string> file_tx;              // project-relative paths of changed files
  std::shared_ptr<Locked<RecentWrites>> recent_writes;
  std::shared_ptr<const std::string> token;
  std::shared_ptr<RenderingJobs> rendering;

  /// Fresh state: no animation, `config` as given, channels without subscribers, no recent writes, no job
  /// rendering.
  [[nodiscard]] static AppState create(config::ProjectConfig config, std::string token);
};

inline constexpr std::size_t kConfigChannelCapacity = 4;
inline constexpr std::size_t kFileChannelCapacity = 16;

/// The current animation, or null before the first successful scene run.
[[nodiscard]] inline std::shared_ptr<const engine::animdef::AnimationDef> get_animation(
    const AnimationSlot& slot) {
  return slot.get();
}

inline AppState AppState::create(config::ProjectConfig config, std::string token) {
  return AppState{
      .animation = std::make_shared<AnimationSlot>(),
      .config = std::make_shared<Locked<config::ProjectConfig>>(std::move(config)),
      .config_tx = channel::broadcast<config::ProjectConfig>(kConfigChannelCapacity),
      .file_tx = channel::broadcast<std::string>(kFileChannelCapacity),
      .recent_writes = std::make_shared<Locked<RecentWrites>>(),
      .token = std::make_shared<const std::string>(std::move(token)),
      .rendering = std::make_shared<RenderingJobs>(),
  };
}

}  // namespace server::service
