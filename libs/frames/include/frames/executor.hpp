#pragma once

// The render executor: a fixed set of threads that only render, each keeping the memory of its frames
// from one frame to the next.

#include "renderer_skia/png.hpp"
#include "renderer_skia/render.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace frames {

/// What one worker keeps from frame to frame: the pixmaps, the encoder's buffers and the encoded bytes,
/// some 20 MB at full HD that would otherwise come fresh (and be zeroed page by page) for every frame.
struct FrameMemory {
  renderer_skia::render::FrameBuffers pixmaps;
  renderer_skia::png::PngEncoder encoder;
  std::string encoded;
};

/// One thread of an executor and the memory it keeps. Only its own thread touches it.
struct Worker {
  std::size_t index = 0;  // below the executor's size
  FrameMemory memory;
};

/// Threads that run render tasks in the order they were queued, each task on one worker.
class Executor {
 public:
  using Task = std::function<void(Worker&)>;
  /// Called in place of a task that will never run, so that whoever waits for it hears of it.
  using Dropped = std::function<void()>;

  /// Starts `threads` workers (at least one), each calling `start` (when given) on its own thread before
  /// its first task (the player lowers its cache threads' priority there); it must not throw. Throws
  /// std::system_error when a thread cannot be started.
  explicit Executor(std::size_t threads, std::function<void()> start = {});
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  ~Executor();

  [[nodiscard]] std::size_t size() const { return threads_.size(); }

  /// Queues `task`. A task posted after shutdown is dropped unrun at once: `dropped` (when given) is
  /// called on this thread. A task that throws is logged and its worker goes on.
  void post(Task task, Dropped dropped = {});

  /// Starts no more tasks, waits for the running ones and ends the threads; then the tasks that were
  /// queued are dropped unrun, each calling its `dropped` on this thread. Later calls do nothing.
  void shutdown();

 private:
  struct Queued {
    Task task;
    Dropped dropped;
  };

  void run(Worker& worker, const std::function<void()>& start);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;
  bool stopping_ = false;
  std::vector<Worker> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace frames
