#include "frames/executor.hpp"

#include "base/log.hpp"
#include "base/result.hpp"

#include <algorithm>
#include <utility>

namespace frames {

Executor::Executor(std::size_t threads, std::function<void()> start)
    : workers_(std::max<std::size_t>(threads, 1)) {
  try {
    threads_.reserve(workers_.size());
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      workers_[i].index = i;
      threads_.emplace_back([this, &worker = workers_[i], start] { run(worker, start); });
    }
  } catch (...) {
    shutdown();  // joins the threads that did start before the failure is reported
    throw;
  }
}

Executor::~Executor() {
  shutdown();
}

void Executor::post(Task task, Dropped dropped) {
  bool queued = false;
  {
    const std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back({std::move(task), std::move(dropped)});
      queued = true;
    }
  }
  if (queued) return wake_.notify_one();
  task = nullptr;
  if (dropped) dropped();  // outside the lock: it may post again
}

void Executor::shutdown() {
  std::deque<Queued> dropped;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  // Outside the lock, after the running tasks: a dropped task's call may post again, and ends what it
  // belonged to only once nothing of it runs any more.
  for (Queued& queued : dropped) {
    queued.task = nullptr;
    if (queued.dropped) queued.dropped();
  }
}

void Executor::run(Worker& worker, const std::function<void()>& start) {
  if (start) start();
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front().task);
      queue_.pop_front();
    }
    try {
      task(worker);
    } catch (...) {
      TV_LOG(base::log::Level::error, "frames", "render task failed",
             base::log::field("error", base::current_exception_text()));
    }
  }
}

}  // namespace frames
