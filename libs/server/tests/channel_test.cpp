/*
 * Exercises the bounded, unbounded and broadcast channels between coroutines on a Boost.Asio
 * context. A test creates a channel, hands its ends to tasks through spawn, and then runs the
 * context, since no task makes progress before that. Who still holds a sender or a receiver
 * decides when a wait ends, so the tests move the ends into tasks or drop them on purpose. The
 * single-threaded tests use settle to bring the other tasks to a known waiting point, and the
 * stress test runs the context on four threads instead.
 */
#include "server/channel.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
namespace ch = server::channel;

// Runs the context on `threads` threads until every task has finished.
void run_on_threads(net::io_context& context, int threads) {
  // Each thread calls run on the same context, and run returns when no work is left, so joining
  // them is the wait for the tasks. The threads refer to the caller's context, which is sound
  // because they are joined before this function returns.
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { context.run(); });
  for (auto& thread : pool) thread.join();
}

// The completion handler rethrows, so an exception that leaves a task comes out of context.run()
// and is not lost. Under run_on_threads that happens inside a std::thread, where it ends the
// process.
void spawn(net::io_context& context, net::awaitable<void> task) {
  net::co_spawn(context, std::move(task), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
}

// Lets the other tasks of a single-threaded context run until they block.
net::awaitable<void> settle() {
  // One turn is not always enough, because a task's step may make another task ready, so the turn
  // is given up eight times. This orders the tasks only while a single thread runs the context.
  for (int i = 0; i < 8; ++i) {
    // post puts the continuation behind the work already queued, whereas dispatch could carry on
    // at once without letting the others run.
    auto yield = net::post(co_await net::this_coro::executor, net::use_awaitable);
    co_await std::move(yield);
  }
}

TEST(BoundedChannel, KeepsOrderAndMakesSendersWaitForRoom) {
  net::io_context context(1);
  auto [tx, rx] = ch::bounded<int>(2);
  bool third_sent = false;
  // The lambda has no captures and gets its state as parameters, which live in the coroutine's
  // frame. Captures would live in the lambda object, a temporary that is gone before the coroutine
  // first runs.
  spawn(context, [](ch::BoundedSender<int> tx, bool& sent) -> net::awaitable<void> {
    EXPECT_TRUE(co_await tx.send(1));
    EXPECT_TRUE(co_await tx.send(2));
    // The queue holds 2 values by now, so this send can finish only after the receiver has taken
    // the 1.
    sent = co_await tx.send(3);
  }(tx, third_sent));
  std::vector<int> received;
  spawn(context, [](ch::BoundedReceiver<int>& rx, std::vector<int>& out, bool& sent) -> net::awaitable<void> {
    co_await settle();
    EXPECT_FALSE(sent) << "the sender waits while the queue is full";
    while (auto value = co_await rx.recv()) out.push_back(*value);
  }(rx, received, third_sent));
  { auto drop = std::move(tx); }  // the waiting task holds the last sender
  context.run();
  EXPECT_TRUE(third_sent);
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3}));
}

TEST(BoundedChannel, DroppingTheReceiverWakesAWaitingSender) {
  net::io_context context(1);
  auto [tx, rx] = ch::bounded<std::string>(1);
  std::optional<bool> result;
  // Takes the sender by reference, so the test still owns it for the second send below.
  spawn(context, [](ch::BoundedSender<std::string>& tx, std::optional<bool>& out) -> net::awaitable<void> {
    std::string fills = "fills the queue";
    EXPECT_TRUE(co_await tx.send(std::move(fills)));
    std::string text = "waits";
    out = co_await tx.send(std::move(text));
  }(tx, result));
  spawn(context, [](ch::BoundedReceiver<std::string> rx) -> net::awaitable<void> {
    co_await settle();  // the sender is waiting now
    { auto drop = std::move(rx); }
  }(std::move(rx)));
  context.run();
  // A set result shows that the waiting send came back at all. It must be asserted before the
  // value is read.
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  std::optional<bool> after;
  spawn(context, [](ch::BoundedSender<std::string>& tx, std::optional<bool>& out) -> net::awaitable<void> {
    std::string text = "after";
    out = co_await tx.send(std::move(text));
  }(tx, after));
  // The first run left the context stopped when it ran out of work. Without restart, the next run
  // would return at once and the new task would not start.
  context.restart();
  context.run();
  // An unset optional does not equal false, so this also shows that the send finished.
  EXPECT_EQ(after, false) << "a send without a receiver fails at once";
}

TEST(BoundedChannel, EndsAfterTheLastCopyOfTheSenderGoesAndTheQueueIsDrained) {
  net::io_context context(1);
  auto [tx, rx] = ch::bounded<int>(4);
  auto copy = tx;
  std::vector<int> received;
  bool ended = false;
  spawn(context, [](ch::BoundedReceiver<int>& rx, std::vector<int>& out, bool& end) -> net::awaitable<void> {
    while (auto value = co_await rx.recv()) out.push_back(*value);
    end = true;
  }(rx, received, ended));
  // Both senders are moved into the task, so none stays behind in the test to keep the channel
  // open.
  spawn(context, [](ch::BoundedSender<int> a, ch::BoundedSender<int> b) -> net::awaitable<void> {
    co_await a.send(1);
    { auto drop = std::move(a); }
    // Gives the receiver time to take the 1 and wait again with only one sender left. If the loss
    // of the first sender closed the channel, the 2 would be missing from the result.
    co_await settle();
    co_await b.send(2);
  }(std::move(tx), std::move(copy)));
  context.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(received, (std::vector<int>{1, 2}));
  EXPECT_TRUE(rx.is_closed());
}

TEST(UnboundedChannel, NeverWaitsFailsWithoutReceiverAndEndsWithoutSenders) {
  net::io_context context(1);
  auto [tx, rx] = ch::unbounded<int>();
  // Sent outside a coroutine and before the context runs, so nothing could take a value in
  // between: all 1000 must be queued without waiting.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  { auto drop = std::move(tx); }
  int count = 0;
  bool ended = false;
  spawn(context, [](ch::UnboundedReceiver<int>& rx, int& n, bool& end) -> net::awaitable<void> {
    while (auto value = co_await rx.recv()) {
      // The counter is also the next expected value, so one comparison checks both order and
      // completeness.
      EXPECT_EQ(*value, n);
      ++n;
    }
    end = true;
  }(rx, count, ended));
  context.run();
  EXPECT_EQ(count, 1000);
  EXPECT_TRUE(ended);

  auto [tx2, rx2] = ch::unbounded<int>();
  { auto drop = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
}

TEST(BroadcastChannel, SubscribersSeeOnlyLaterValuesAndSendWithoutSubscribersFails) {
  auto tx = ch::broadcast<std::string>(4);
  // The return value is the number of subscribers reached. This text is not kept for later ones:
  // the first value that the next subscriber reads is "one".
  EXPECT_EQ(tx.send("nobody listens"), 0u);
  auto early = tx.subscribe();
  EXPECT_EQ(tx.send("one"), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send("two"), 2u);

  EXPECT_EQ(early.try_recv(), ch::BroadcastResult<std::string>("one"));
  EXPECT_EQ(early.try_recv(), ch::BroadcastResult<std::string>("two"));
  EXPECT_EQ(early.try_recv(), std::nullopt);
  EXPECT_EQ(late.try_recv(), ch::BroadcastResult<std::string>("two"));
  EXPECT_EQ(late.try_recv(), std::nullopt);
  { auto drop = std::move(late); }
  EXPECT_EQ(tx.send("three"), 1u) << "a subscriber that went is no longer counted";
}

TEST(BroadcastChannel, ASlowSubscriberIsToldHowManyItMissedThenGetsTheOldestKept) {
  auto tx = ch::broadcast<int>(4);
  auto rx = tx.subscribe();
  for (int i = 0; i < 10; ++i) tx.send(i);
  // Of the ten values 0 to 9, a capacity of 4 keeps 6 to 9, so six were missed. The report takes
  // up one receive but no value, and the next receive yields 6.
  EXPECT_EQ(rx.try_recv(), ch::BroadcastResult<int>(ch::Lagged{6}));
  for (int i = 6; i < 10; ++i) EXPECT_EQ(rx.try_recv(), ch::BroadcastResult<int>(i));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  tx.send(10);
  EXPECT_EQ(rx.try_recv(), ch::BroadcastResult<int>(10)) << "exactly the capacity behind is no lag";
}

TEST(BroadcastChannel, ClosesForAWaitingSubscriberAfterItReadsWhatIsLeft) {
  net::io_context context(1);
  auto tx = ch::broadcast<int>(4);
  auto rx = tx.subscribe();
  auto copy = tx;
  std::vector<ch::BroadcastResult<int>> results;
  spawn(
      context,
      [](ch::BroadcastReceiver<int>& rx, std::vector<ch::BroadcastResult<int>>& out) -> net::awaitable<void> {
        for (;;) {
          out.push_back(co_await rx.recv());
          // Closed ends the loop and is itself recorded, so the comparison at the end shows that
          // it came once and after the values.
          if (std::holds_alternative<ch::Closed>(out.back())) co_return;
        }
      }(rx, results));
  spawn(context, [](ch::BroadcastSender<int> a, ch::BroadcastSender<int> b) -> net::awaitable<void> {
    co_await settle();
    a.send(1);
    { auto drop = std::move(a); }
    // The second sender is still alive here, so the subscriber must go on waiting and not see
    // Closed until the 2 has been sent and this task has ended.
    co_await settle();
    b.send(2);
  }(std::move(tx), std::move(copy)));
  context.run();
  EXPECT_EQ(results, (std::vector<ch::BroadcastResult<int>>{1, 2, ch::Closed{}}));
}

// A wait that is cancelled, as a parallel group cancels the tasks it no longer needs, ends at once and
// takes nothing: the value sent afterwards is there for the next receive.
TEST(ChannelCancellation, ACancelledWaitTakesNothing) {
  net::io_context context(1);
  auto [tx, rx] = ch::bounded<int>(1);
  auto events = ch::broadcast<int>(4);
  auto events_rx = events.subscribe();
  ch::Notifier notifier;
  int aborted = 0;
  // Takes a function that creates the wait and keeps it as a parameter, so the lambda lives in
  // this coroutine's frame for as long as the wait runs.
  const auto cancelled_wait = [&](auto wait) -> net::awaitable<void> {
    net::cancellation_signal signal;
    // The delay lets the wait start and block first. A signal emitted before a handler sits in its
    // slot has no effect.
    net::steady_timer soon(context, std::chrono::milliseconds(10));
    soon.async_wait([&](boost::system::error_code) { signal.emit(net::cancellation_type::terminal); });
    try {
      // The wait is spawned as a task of its own with the slot bound to it, so the signal cancels
      // only that task and this coroutine goes on to count the outcome.
      co_await net::co_spawn(context, wait(), net::bind_cancellation_slot(signal.slot(), net::use_awaitable));
    } catch (const boost::system::system_error& error) {
      // Other errors are swallowed here and show up as a count that is too low at the end.
      if (error.code() == net::error::operation_aborted) ++aborted;
    }
  };
  // Named, so the lambdas that the coroutines refer to outlive them. The bindings are captured by name:
  // clang before 16 cannot capture a structured binding.
  auto waits = [&, &tx = tx, &rx = rx]() -> net::awaitable<void> {
    co_await cancelled_wait([&]() -> net::awaitable<void> { (void)co_await rx.recv(); });
    co_await cancelled_wait([&]() -> net::awaitable<void> { (void)co_await events_rx.recv(); });
    co_await cancelled_wait([&]() -> net::awaitable<void> { co_await notifier.wait(); });
    // Fills the queue of capacity 1, so the next send has to wait and can be cancelled.
    EXPECT_TRUE(co_await tx.send(1));
    co_await cancelled_wait([&]() -> net::awaitable<void> { (void)co_await tx.send(2); });  // full
    events.send(7);
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(rx.try_recv(), std::nullopt) << "the cancelled send queued nothing";
    EXPECT_EQ(co_await events_rx.recv(), ch::BroadcastResult<int>(7));
  };
  spawn(context, waits());
  context.run();
  // One for each cancelled wait: the queue's receive, the broadcast receive, the notifier and the
  // send to the full queue.
  EXPECT_EQ(aborted, 4);
}

// Producers on several threads feed a bounded queue and a broadcast channel, each drained by a task of
// its own. Nothing may be lost or reordered per producer.
TEST(ChannelStress, ManyThreadsNothingLostNothingReordered) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  net::io_context context(4);
  // Room for 8 against 8000 values in total makes it likely that producers often have to wait,
  // which is the path under test.
  auto [tx, rx] = ch::bounded<std::pair<int, int>>(8);
  auto events = ch::broadcast<int>(kProducers * kPerProducer);  // big enough that it never lags
  auto events_rx = events.subscribe();

  for (int p = 0; p < kProducers; ++p) {
    spawn(context,
          [](int id, ch::BoundedSender<std::pair<int, int>> tx,
             ch::BroadcastSender<int> events) -> net::awaitable<void> {
            for (int i = 0; i < kPerProducer; ++i) {
              EXPECT_TRUE(co_await tx.send({id, i}));
              events.send(id * kPerProducer + i);
            }
          }(p, tx, events));
  }
  {
    // Each producer task has its own copies by now. The test's own senders must go before the
    // context runs, or neither drain would see its channel end.
    auto drop_tx = std::move(tx);
    auto drop_events = std::move(events);
  }

  // Holds the next expected number for each producer. No lock is needed: only the queue's drain
  // touches it while the threads run, and the steps of one coroutine do not overlap even when they
  // move between threads.
  std::vector<int> next(kProducers, 0);
  int broadcast_count = 0;
  // Named, so the lambdas that the coroutines refer to outlive them (`rx` captured by name: clang before
  // 16 cannot capture a structured binding).
  auto drain_queue = [&, &rx = rx]() -> net::awaitable<void> {
    while (auto item = co_await rx.recv()) {
      EXPECT_EQ(item->second, next[item->first]) << "producer " << item->first;
      // Continues from the number actually received, so a single gap is reported once and not for
      // each value after it.
      next[item->first] = item->second + 1;
    }
  };
  auto drain_events = [&]() -> net::awaitable<void> {
    for (;;) {
      const auto event = co_await events_rx.recv();
      if (std::holds_alternative<ch::Closed>(event)) co_return;
      if (std::holds_alternative<int>(event))
        ++broadcast_count;
      else
        ADD_FAILURE() << "lagged";
    }
  };
  spawn(context, drain_queue());
  spawn(context, drain_events());
  run_on_threads(context, 4);
  // The check inside the loop finds gaps and swaps, but values lost at the end of a producer's run
  // show only here, as a number below 2000.
  EXPECT_EQ(next, std::vector<int>(kProducers, kPerProducer));
  EXPECT_EQ(broadcast_count, kProducers * kPerProducer);
}

}  // namespace
