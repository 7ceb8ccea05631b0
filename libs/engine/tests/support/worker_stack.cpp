/*
 * Runs a callable on a pthread with a chosen stack size and blocks until it ends.
 */
#include "support/worker_stack.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

namespace engine_test {
namespace {

void* run(void* job) {
  (*static_cast<const std::function<void()>*>(job))();
  return nullptr;
}

}  // namespace

void run_on_worker_stack(const std::function<void()>& job, std::size_t stack_bytes) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  // Only the address of `job` is handed over; the join below keeps the caller's object alive while
  // the thread uses it.
  const int created = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&job));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(created, 0);
  pthread_join(thread, nullptr);
}

}  // namespace engine_test
