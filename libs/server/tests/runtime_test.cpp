/*
 * Checks that `run_blocking` runs a job off the calling thread, brings its result back to the
 * coroutine on the caller's thread, and turns a thrown exception into an error value. Each test
 * hands a coroutine to `run_on_this_thread`, which runs an io_context until the coroutine ends and
 * rethrows what escaped it. The coroutines write to the test's locals, which are read after that
 * call returns.
 */
#include "server/runtime.hpp"
#include "support/runtime_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace net = boost::asio;

// Drives `task` on the calling thread, the way server::main drives the main task.
void run_on_this_thread(net::awaitable<void> task) {
  net::io_context context(1);
  std::exception_ptr failure;
  net::co_spawn(context, std::move(task), [&](std::exception_ptr error) { failure = error; });
  context.run();
  if (failure) std::rethrow_exception(failure);
}

class RunBlocking : public server::testing::RuntimeTest {};

TEST_F(RunBlocking, RunsOnThePoolAndResumesOnTheCallersThread) {
  const auto caller = std::this_thread::get_id();
  std::thread::id job_thread, resumed_on;
  base::Result<int> result = 0;
  // The coroutine uses the lambda's captures, and the lambda is a temporary. It lives until this
  // whole statement ends, which is after the coroutine has finished.
  run_on_this_thread([&]() -> net::awaitable<void> {
    result = co_await server::runtime::run_blocking([&]() -> base::Result<int> {
      job_thread = std::this_thread::get_id();
      return 42;
    });
    resumed_on = std::this_thread::get_id();
  }());
  EXPECT_EQ(result.value(), 42);
  EXPECT_NE(job_thread, caller);
  EXPECT_EQ(resumed_on, caller);
}

TEST_F(RunBlocking, JobOwningStringsByValue) {
  base::Result<std::string> result;
  run_on_this_thread([&]() -> net::awaitable<void> {
    const std::string short_text = "short";
    const std::string long_text(100, 'x');
    // The job is kept in a variable and awaited afterwards, so its captured strings must survive
    // that step, the short one as well as the long one.
    auto job = server::runtime::run_blocking(
        [short_text, long_text]() -> base::Result<std::string> { return short_text + long_text; });
    result = co_await std::move(job);
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "short" + std::string(100, 'x'));
}

TEST_F(RunBlocking, JobThatThrowsIsABackgroundTaskFailure) {
  base::Status result;
  run_on_this_thread([&]() -> net::awaitable<void> {
    result = co_await server::runtime::run_blocking(
        []() -> base::Status { throw std::runtime_error("disk on fire"); });
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "background task failed");
}

}  // namespace
