#pragma once

// Channels between tasks of the asynchronous runtime (C++20 coroutines on a multi-threaded io_context):
// a bounded queue, an unbounded queue and a broadcast channel. Every operation is thread-safe.
//
// Waiting and taking are separate steps: a receive first waits until something is there, then takes it
// under the channel's lock without suspending again. A wait reacts to Asio's per-operation cancellation
// (a parallel group that ends, a bound cancellation slot): it ends with operation_aborted thrown and
// takes nothing, so a task that is stopped while it waits leaves every value where it was. A task
// stopped after its wait has ended has taken its value already and drops it, so stop only tasks whose
// values may be lost (a session that ends).
//
// Inside a coroutine, make an awaitable in one statement and await it in the next when its arguments are
// temporaries (see server/runtime.hpp for the g++ 12 fault).

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace server::channel {

namespace detail {

// Suspended tasks of one kind (receivers, or senders waiting for room), guarded by their owner's mutex.
class WaitList {
 public:
  // Returns the waiter's key for cancel(); keys are never reused, so a late cancel cannot hit another.
  template <class Handler>
  std::uint64_t add(Handler&& handler) {
    waiters_.push_back(
        {next_key_, std::make_unique<Waiter<std::decay_t<Handler>>>(std::forward<Handler>(handler))});
    return next_key_++;
  }

  // Resumes the waiters on their own executors (never inline), so this may run under the owner's lock.
  void wake_all() {
    for (auto& [key, waiter] : waiters_) waiter->resume({});
    waiters_.clear();
  }

  void wake_one() {
    if (waiters_.empty()) return;
    waiters_.front().second->resume({});
    waiters_.erase(waiters_.begin());
  }

  // Ends the wait of `key` with operation_aborted, if it is still waiting.
  void cancel(std::uint64_t key) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first != key) continue;
      it->second->resume(boost::asio::error::operation_aborted);
      waiters_.erase(it);
      return;
    }
  }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void resume(boost::system::error_code ec) = 0;
  };

  template <class Handler>
  struct Waiter final : WaiterBase {
    explicit Waiter(Handler&& h)
        : work(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                   boost::asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}
    void resume(boost::system::error_code ec) override {
      boost::asio::post(boost::asio::append(std::move(handler), ec));
    }

    // Keeps the waiter's io_context running while it waits, as a pending I/O operation would.
    std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                              boost::asio::execution::outstanding_work.tracked))>
        work;
    Handler handler;
  };

  std::vector<std::pair<std::uint64_t, std::unique_ptr<WaiterBase>>> waiters_;
  std::uint64_t next_key_ = 0;
};

// Suspends until `ready()` holds. The test and the registration happen under `mutex` together, and
// every change that can make `ready()` true wakes `list` under the same mutex, so no wake-up is missed.
// The caller rechecks after resuming: another task may have been quicker. Cancelling the wait (through
// the awaiting task's cancellation slot) throws operation_aborted.
template <class Ready>
boost::asio::awaitable<void> wait_until(std::mutex& mutex, WaitList& list, Ready ready) {
  auto initiate = [&mutex, &list, ready = std::move(ready)](auto handler) mutable {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mutex);
    if (ready()) {
      lock.unlock();
      boost::asio::post(boost::asio::append(std::move(handler), boost::system::error_code{}));
      return;
    }
    const std::uint64_t key = list.add(std::move(handler));
    // The slot is emitted on the waiting task's executor, and cleared there when the task resumes, so
    // the channel outlives this handler.
    if (slot.is_connected())
      slot.assign([&mutex, &list, key](boost::asio::cancellation_type) {
        std::scoped_lock cancel_lock(mutex);
        list.cancel(key);
      });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace detail

/// A wake-up flag for one task that waits on several sources. notify() sets it and resumes the waiter;
/// wait() returns at once when it was set since the previous wait() returned, and clears it; a cancelled
/// wait throws operation_aborted and leaves the flag as it was. Thread-safe.
class Notifier {
 public:
  void notify() {
    std::scoped_lock lock(mutex_);
    notified_ = true;
    waiters_.wake_all();
  }

  [[nodiscard]] boost::asio::awaitable<void> wait() {
    auto until_notified = detail::wait_until(mutex_, waiters_, [this] { return notified_; });
    co_await std::move(until_notified);
    std::scoped_lock lock(mutex_);
    notified_ = false;
  }

 private:
  std::mutex mutex_;
  bool notified_ = false;
  detail::WaitList waiters_;
};

namespace detail {

template <class T>
struct QueueCore {
  explicit QueueCore(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList receiver_waiters;
  WaitList sender_waiters;
};

// The sender count lives in the shared core: copies count as senders, moved-from senders do not.
template <class T>
class QueueSenderBase {
 public:
  QueueSenderBase(const QueueSenderBase& other) : core_(other.core_) { join(); }
  QueueSenderBase(QueueSenderBase&& other) noexcept : core_(std::move(other.core_)) {}
  QueueSenderBase& operator=(QueueSenderBase other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~QueueSenderBase() { leave(); }

 protected:
  explicit QueueSenderBase(std::shared_ptr<QueueCore<T>> core) : core_(std::move(core)) {}

  enum class Push { pushed, full, closed };

  Push push(T& value) {
    std::scoped_lock lock(core_->mutex);
    if (!core_->receiver_alive) return Push::closed;
    if (core_->items.size() >= core_->capacity) return Push::full;
    core_->items.push_back(std::move(value));
    core_->receiver_waiters.wake_all();
    return Push::pushed;
  }

  std::shared_ptr<QueueCore<T>> core_;

 private:
  void join() {
    if (!core_) return;
    std::scoped_lock lock(core_->mutex);
    ++core_->senders;
  }

  void leave() {
    if (!core_) return;
    std::scoped_lock lock(core_->mutex);
    if (--core_->senders == 0) core_->receiver_waiters.wake_all();
  }
};

}  // namespace detail

/// The receiving end of a bounded or unbounded queue. Move-only; dropping it makes every send fail and
/// wakes the senders that wait for room.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver gone(std::move(*this));
    core_ = std::move(other.core_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  ~Receiver() {
    if (!core_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    std::scoped_lock lock(core_->mutex);
    core_->receiver_alive = false;
    dropped.swap(core_->items);
    core_->sender_waiters.wake_all();
  }

  /// The oldest value; nullopt once every sender is gone and the queue is empty. A cancelled wait throws
  /// operation_aborted and takes nothing.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto value = try_recv()) co_return value;
      if (is_closed()) co_return std::nullopt;
      auto arrival = detail::wait_until(core_->mutex, core_->receiver_waiters, [core = core_.get()] {
        return !core->items.empty() || core->senders == 0;
      });
      co_await std::move(arrival);
    }
  }

  /// The oldest value if there is one, without waiting.
  [[nodiscard]] std::optional<T> try_recv() {
    std::scoped_lock lock(core_->mutex);
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> value(std::move(core_->items.front()));
    core_->items.pop_front();
    core_->sender_waiters.wake_one();  // one slot became free
    return value;
  }

  /// True when every sender is gone and nothing is left to receive.
  [[nodiscard]] bool is_closed() const {
    std::scoped_lock lock(core_->mutex);
    return core_->senders == 0 && core_->items.empty();
  }

 private:
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
using BoundedReceiver = Receiver<T>;
template <class T>
using UnboundedReceiver = Receiver<T>;

/// A sender of a bounded queue. Copyable: each copy counts as a sender.
template <class T>
class BoundedSender : public detail::QueueSenderBase<T> {
 public:
  explicit BoundedSender(std::shared_ptr<detail::QueueCore<T>> core)
      : detail::QueueSenderBase<T>(std::move(core)) {}

  /// Queues `value`, waiting while the queue is full. False (and the value dropped) when the receiver is
  /// gone, also when it goes during the wait. A cancelled wait throws operation_aborted.
  [[nodiscard]] boost::asio::awaitable<bool> send(T value) {
    for (;;) {
      switch (this->push(value)) {
        case Push::pushed:
          co_return true;
        case Push::closed:
          co_return false;
        case Push::full:
          break;
      }
      auto room =
          detail::wait_until(this->core_->mutex, this->core_->sender_waiters, [core = this->core_.get()] {
            return !core->receiver_alive || core->items.size() < core->capacity;
          });
      co_await std::move(room);
    }
  }

 private:
  using Push = typename detail::QueueSenderBase<T>::Push;
};

/// A sender of an unbounded queue. Copyable: each copy counts as a sender.
template <class T>
class UnboundedSender : public detail::QueueSenderBase<T> {
 public:
  explicit UnboundedSender(std::shared_ptr<detail::QueueCore<T>> core)
      : detail::QueueSenderBase<T>(std::move(core)) {}

  /// Queues `value` without waiting. False (and the value dropped) when the receiver is gone.
  bool send(T value) { return this->push(value) == detail::QueueSenderBase<T>::Push::pushed; }
};

/// A queue that holds at most `capacity` values (at least 1).
template <class T>
[[nodiscard]] std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded(std::size_t capacity) {
  auto core = std::make_shared<detail::QueueCore<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(core), BoundedReceiver<T>(core)};
}

template <class T>
[[nodiscard]] std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded() {
  auto core = std::make_shared<detail::QueueCore<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(core), UnboundedReceiver<T>(core)};
}

// ---------------------------------------------------------------------------------------------------------
// Broadcast: every subscriber sees every value sent after it subscribed, from a shared ring of `capacity`
// slots. A subscriber more than `capacity` values behind loses the oldest and is told how many.

/// The subscriber fell behind: `missed` values were overwritten before it read them. Its next receive
/// yields the oldest value still kept.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

/// Every sender is gone and the subscriber has read everything.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

template <class T>
using BroadcastResult = std::variant<T, Lagged, Closed>;

namespace detail {

template <class T>
struct BroadcastCore {
  explicit BroadcastCore(std::size_t cap) : ring(cap) {}

  std::mutex mutex;
  std::vector<std::optional<T>> ring;
  std::uint64_t next = 0;  // sequence number of the next value sent; it lives in ring[next % size]
  std::size_t senders = 1;
  std::size_t subscribers = 0;
  WaitList waiters;
};

}  // namespace detail

/// One subscriber of a broadcast channel. Move-only.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : core_(std::move(other.core_)), position_(other.position_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    BroadcastReceiver gone(std::move(*this));
    core_ = std::move(other.core_);
    position_ = other.position_;
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

  ~BroadcastReceiver() {
    if (!core_) return;
    std::scoped_lock lock(core_->mutex);
    --core_->subscribers;
  }

  /// The next value, Lagged when values were lost, or Closed when the senders are gone and all is read.
  /// A cancelled wait throws operation_aborted and takes nothing.
  [[nodiscard]] boost::asio::awaitable<BroadcastResult<T>> recv() {
    for (;;) {
      if (auto result = try_recv()) co_return std::move(*result);
      auto arrival = detail::wait_until(core_->mutex, core_->waiters,
                                        [this] { return core_->next > position_ || core_->senders == 0; });
      co_await std::move(arrival);
    }
  }

  /// As recv(), without waiting: nullopt when nothing new was sent and a sender remains.
  [[nodiscard]] std::optional<BroadcastResult<T>> try_recv() {
    std::scoped_lock lock(core_->mutex);
    const std::uint64_t size = core_->ring.size();
    if (position_ < core_->next) {
      if (core_->next - position_ > size) {
        const std::uint64_t oldest_kept = core_->next - size;
        const Lagged lagged{oldest_kept - position_};
        position_ = oldest_kept;
        return std::optional<BroadcastResult<T>>(std::in_place, std::in_place_index<1>, lagged);
      }
      ++position_;
      return std::optional<BroadcastResult<T>>(std::in_place, std::in_place_index<0>,
                                               *core_->ring[(position_ - 1) % size]);
    }
    // Built in place: copying a variant holding the empty Closed trips g++ 12's maybe-uninitialized.
    if (core_->senders == 0) return std::optional<BroadcastResult<T>>(std::in_place, std::in_place_index<2>);
    return std::nullopt;
  }

 private:
  template <class>
  friend class BroadcastSender;

  // Called with the core's lock held.
  BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core, std::uint64_t position)
      : core_(std::move(core)), position_(position) {}

  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t position_;  // sequence number of the next value to read
};

/// The sending side of a broadcast channel. Copyable: each copy counts as a sender, and the channel
/// closes when the last one goes.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
    std::scoped_lock lock(core_->mutex);
    ++core_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept : core_(std::move(other.core_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~BroadcastSender() {
    if (!core_) return;
    std::scoped_lock lock(core_->mutex);
    if (--core_->senders == 0) core_->waiters.wake_all();
  }

  /// Sends a copy of `value` to every current subscriber. Returns how many there are; with none the
  /// send fails (0) and the value is dropped.
  std::size_t send(T value) {
    std::scoped_lock lock(core_->mutex);
    const std::size_t receivers = core_->subscribers;
    if (receivers == 0) return 0;
    core_->ring[core_->next % core_->ring.size()] = std::move(value);
    ++core_->next;
    core_->waiters.wake_all();
    return receivers;
  }

  /// A new subscriber that receives every value sent from now on.
  [[nodiscard]] BroadcastReceiver<T> subscribe() const {
    std::scoped_lock lock(core_->mutex);
    ++core_->subscribers;
    return BroadcastReceiver<T>(core_, core_->next);
  }

 private:
  template <class U>
  friend BroadcastSender<U> broadcast(std::size_t capacity);

  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

/// A broadcast channel whose subscribers each keep up to `capacity` (at least 1) unread values. It
/// starts without subscribers: values sent before the first subscribe() go nowhere.
template <class T>
[[nodiscard]] BroadcastSender<T> broadcast(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastCore<T>>(capacity == 0 ? 1 : capacity));
}

}  // namespace server::channel
