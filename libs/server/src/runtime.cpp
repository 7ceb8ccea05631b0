#include "server/runtime.hpp"

#include "base/log.hpp"
#include "base/process.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace server::runtime {
namespace {

std::atomic<Runtime*> g_current{nullptr};

}  // namespace

// Two blocking threads per processor: their jobs mostly wait on a disk or on a child process.
Runtime::Runtime()
    : guard_(io_.get_executor()),
      blocking_(2 * base::process::available_processors()),
      render_(base::process::available_processors()) {
  const std::size_t count = base::process::available_processors();
  try {
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      workers_.emplace_back([this] {
        // A task that throws must not take its worker thread, and with it the process, down.
        for (;;) {
          try {
            io_.run();
            return;
          } catch (...) {
            TV_LOG(base::log::Level::error, "server::runtime", "task failed",
                   base::log::field("error", base::current_exception_text()));
          }
        }
      });
    }
  } catch (...) {
    shutdown();  // joins the threads that did start before the failure is reported
    throw;
  }
}

base::Result<std::unique_ptr<Runtime>> Runtime::build() {
  try {
    return std::unique_ptr<Runtime>(new Runtime());
  } catch (...) {
    return base::fail(base::current_exception_text());
  }
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  render_.shutdown();
  blocking_.join();
}

Runtime& current() {
  Runtime* runtime = g_current.load(std::memory_order_acquire);
  if (!runtime) {
    std::fputs("server::runtime::current() called before the runtime was built\n", stderr);
    std::abort();
  }
  return *runtime;
}

void set_current(Runtime* runtime) {
  g_current.store(runtime, std::memory_order_release);
}

}  // namespace server::runtime
