#include "frames/executor.hpp"

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace frames {

std::size_t available_processors() {
  return base::process::available_processors();
}

Executor::Executor(std::size_t threads) : workers_(std::max<std::size_t>(threads, 1)) {
  try {
    threads_.reserve(workers_.size());
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      workers_[i].index = i;
      threads_.emplace_back([this, &worker = workers_[i]] { run(worker); });
    }
  } catch (...) {
    shutdown();  // joins the threads that did start before the failure is reported
    throw;
  }
}

Executor::~Executor() {
  shutdown();
}

void Executor::post(Task task) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void Executor::shutdown() {
  std::deque<Task> dropped;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  dropped.clear();  // outside the lock: a task may hold what posts again
}

void Executor::run(Worker& worker) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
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
