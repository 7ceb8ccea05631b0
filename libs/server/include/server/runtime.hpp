#pragma once

// The process's asynchronous runtime: worker threads that run spawned tasks, a pool for blocking jobs
// (files, processes) and the render executor, which only renders and builds scenes, so that no number
// of frames asked for can hold up a file or a connection. server::main builds it before anything else
// and drives the main task on the main thread.

#include "base/result.hpp"
#include "frames/executor.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace server::runtime {

class Runtime {
 public:
  /// Starts one worker thread and one render thread per processor the process may use, and the blocking
  /// pool of two threads per such processor. Fails with the system's message when a thread cannot be started.
  [[nodiscard]] static base::Result<std::unique_ptr<Runtime>> build();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  /// The executor of spawned tasks: `co_spawn(runtime.workers(), task, token)`.
  [[nodiscard]] boost::asio::io_context::executor_type workers() { return io_.get_executor(); }
  /// The executor of blocking jobs.
  [[nodiscard]] boost::asio::thread_pool::executor_type blocking() { return blocking_.get_executor(); }
  /// The render executor.
  [[nodiscard]] frames::Executor& render() { return render_; }

  /// Stops the workers, abandoning their tasks, drops the render tasks not yet started and waits for
  /// the render tasks and blocking jobs that are still running. Later calls do nothing.
  void shutdown();

 private:
  Runtime();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::thread_pool blocking_;
  frames::Executor render_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

/// The runtime that server::main built. Calling it before that is a defect and stops the process.
[[nodiscard]] Runtime& current();

/// Makes `runtime` the one that current() returns; nullptr clears it.
void set_current(Runtime* runtime);

/// Runs `job`, which returns a base::Result, on the blocking pool of the current runtime; the awaiting
/// task resumes on its own executor with the job's result. An exception that escapes the job becomes
/// the error "background task failed".
///
/// g++ 12 copies a temporary that lives across a suspension point bitwise, so a temporary holding a
/// string, a path or a descriptor is then destroyed in a state it never had. Inside a coroutine, make
/// the awaitable in one statement and await it in the next:
///   auto read = run_blocking([path] { return read_file(path); });
///   auto text = co_await std::move(read);
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_blocking(Job job) {
  using R = std::invoke_result_t<Job&>;
  try {
    auto body = [job = std::move(job)]() mutable -> boost::asio::awaitable<R> { co_return job(); };
    // Deaf to the awaiting task's cancellation: the job runs to its end anyway, and co_spawn (Asio 1.26)
    // would throw past its handler, ending the process, when a cancellation arrived while the job ran.
    auto spawned = boost::asio::co_spawn(
        current().blocking(), std::move(body),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    co_return co_await std::move(spawned);
  } catch (...) {
    co_return base::fail("background task failed");
  }
}

/// Resumes `handler`, an async operation's completion handler, with `value` on the handler's own
/// executor, from a thread of another executor. The post counts as work of that executor until it has
/// returned: else the awaiting context could run the handler, finish and be destroyed while this thread
/// is still waking it.
template <class Handler, class Value>
void resume_from_afar(std::shared_ptr<Handler> handler, Value value) {
  auto executor = boost::asio::get_associated_executor(*handler);
  const auto work = boost::asio::make_work_guard(executor);
  boost::asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
    std::move (*handler)(std::move(value));
  });
}

/// Runs `job(worker)`, which returns a base::Result, on the render executor of the current runtime; the
/// awaiting task resumes on its own executor with the job's result. An exception that escapes the job
/// becomes the error "background task failed". Awaited as run_blocking is (see above).
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&, frames::Worker&>> run_rendering(Job job) {
  using R = std::invoke_result_t<Job&, frames::Worker&>;
  auto initiate = [&job](auto handler) {
    // The executor's tasks are copyable; the handler is not.
    auto resume = std::make_shared<decltype(handler)>(std::move(handler));
    current().render().post([resume, job = std::move(job)](frames::Worker& worker) mutable {
      auto result = [&]() -> R {
        try {
          return job(worker);
        } catch (...) {
          return base::fail("background task failed");
        }
      }();
      resume_from_afar(std::move(resume), std::move(result));
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace server::runtime
