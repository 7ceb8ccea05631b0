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

/// The processors this process may run on (its affinity mask), at least 1.
[[nodiscard]] std::size_t available_processors();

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

  /// Starts `threads` workers (at least one). Throws std::system_error when a thread cannot be started.
  explicit Executor(std::size_t threads);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  ~Executor();

  [[nodiscard]] std::size_t size() const { return threads_.size(); }

  /// Queues `task`. After shutdown it is dropped unrun. A task that throws is logged and its worker goes on.
  void post(Task task);

  /// Drops the tasks still queued, waits for the running ones and ends the threads. Later calls do nothing.
  void shutdown();

 private:
  void run(Worker& worker);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<Worker> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace frames
