#pragma once

// The one mechanism behind every cache the renderers keep (decoded pictures, SVG documents and rasters,
// glyph masks, laid-out lines): values by key, each with its size in bytes, shared with their holders.
//
// - A byte budget holds after every insert: the least recently used entries go first, at any moment of a
//   job. A value that a frame in flight holds lives on in its holders after its entry went.
// - Filling is single flight: one thread fills a key while the others asking for it wait for that fill;
//   the lock is never held while filling, and no value's destructor runs under it.
// - "Kept only when asked a second time", where a cache wants it: the first ask only leaves a mark, so a
//   key asked for once (a zoom's passing size) never pushes out the ones that recur.
// - Each entry carries a version that the asker checks; a stale entry is filled again, the filler seeing
//   the one it replaces (to keep its value when the source proves unchanged).
// - A value larger than the whole budget is handed to its askers and not kept.
// - One prune hook: `run_prune_hooks` at the end of a job runs every cache's prune.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace renderer_core::shared_cache {

/// Has `hook` run at every later `run_prune_hooks`. A hook is never removed.
void add_prune_hook(void (*hook)());
/// Runs every hook, in the order they were added; called when a job's last frame is done.
void run_prune_hooks();

struct Counts {
  std::size_t entries = 0;  ///< keys with a stored value (a null one included)
  std::size_t marks = 0;    ///< keys asked for once, waiting for a second ask
  std::size_t bytes = 0;    ///< held by entries and marks, never above the budget after an insert
  std::uint64_t fills = 0;  ///< values made by a fill (kept or not)
  std::uint64_t hits = 0;   ///< asks served from a stored value
  std::uint64_t evictions = 0;  ///< entries and marks let go to keep the budget
};

template <class Key, class Value, class Version = std::monostate, class Hash = std::hash<Key>>
class SharedCache {
 public:
  using Ref = std::shared_ptr<const Value>;

  struct Options {
    std::size_t budget_bytes = 0;
    /// The first ask of a key leaves a mark and its fill is handed out without being kept.
    bool keep_on_second_ask = false;
    /// What a mark costs against the budget.
    std::size_t mark_bytes = 64;
  };

  /// A value (null stands for a remembered "nothing", which is stored too), the version of the source it
  /// was made from, and what it holds in bytes (its key's share included).
  struct Filled {
    Ref value;
    Version version{};
    std::size_t bytes = 0;
    /// False: handed to the askers of this fill, not stored (what it replaces goes too).
    bool keep = true;
  };

  /// What a fill is told: the entry it replaces, when there is one, and whether its result is kept.
  struct Ask {
    const Filled* previous = nullptr;
    bool kept = true;
  };

  explicit SharedCache(Options options) : options_(options) {}
  SharedCache(const SharedCache&) = delete;
  SharedCache& operator=(const SharedCache&) = delete;

  /// The stored entry for `key` while `current(version)` holds (called under the lock: keep it cheap);
  /// else what `fill(Ask)` makes (outside the lock, one thread per key; the others wait for it and are
  /// handed the same). A fill that throws leaves the entry as it was and the exception to its caller;
  /// the waiting askers then ask again.
  template <class Current, class Fill>
  Filled find_or_fill(const Key& key, Current&& current, Fill&& fill) {
    std::vector<Ref> released;  // let go of after the lock
    std::unique_lock lock(mutex_);
    for (;;) {
      auto found = slots_.find(key);
      if (found == slots_.end() && options_.keep_on_second_ask) {
        // The first ask: only a mark is kept.
        Slot& slot = insert_slot(key);
        slot.mark = true;
        slot.marked_in = prune_round_;
        slot.bytes = options_.mark_bytes;
        bytes_ += slot.bytes;
        evict(released, &slot);
        lock.unlock();
        Filled made = fill(Ask{nullptr, false});
        lock.lock();
        ++fills_;
        return made;
      }
      if (found != slots_.end()) {
        Slot& slot = found->second;
        if (slot.flight) {
          const std::shared_ptr<Flight> flight = slot.flight;
          filled_.wait(lock, [&] { return flight->done; });
          if (flight->result) return *flight->result;
          continue;  // its fill threw: ask again
        }
        if (!slot.mark && current(std::as_const(slot.entry).version)) {
          ++hits_;
          touch(slot);
          return slot.entry;
        }
      }
      return fill_slot(key, lock, released, std::forward<Fill>(fill));
    }
  }

  template <class Fill>
  Filled find_or_fill(const Key& key, Fill&& fill) {
    return find_or_fill(key, [](const Version&) { return true; }, std::forward<Fill>(fill));
  }

  /// The stored value under `key`, current or not; null when there is none.
  [[nodiscard]] Ref get(const Key& key) {
    std::lock_guard lock(mutex_);
    const auto found = slots_.find(key);
    if (found == slots_.end() || found->second.mark || found->second.flight) return nullptr;
    touch(found->second);
    return found->second.entry.value;
  }

  /// Stores `filled` under `key`, replacing what is there, as a fill would (a fill running for the key
  /// still stores its own when it ends).
  void put(const Key& key, Filled filled) {
    std::vector<Ref> released;
    std::lock_guard lock(mutex_);
    auto found = slots_.find(key);
    Slot& slot = found != slots_.end() ? found->second : insert_slot(key);
    if (slot.flight) return;
    set(slot, std::move(filled), released);
    evict(released, &slot);
  }

  /// Removes every entry and mark not being filled; returns how many entries (marks not counted) went.
  std::size_t clear() {
    std::size_t removed = 0;
    std::vector<Ref> released;
    std::lock_guard lock(mutex_);
    for (auto at = slots_.begin(); at != slots_.end();) {
      if (at->second.flight) {
        ++at;
        continue;
      }
      removed += !at->second.mark;
      at = erase(at, released);
    }
    return removed;
  }

  /// The prune of a job's end: lets go of the marks left before the previous prune (their keys were not
  /// asked for a second time within a job), and of every entry for which `drop(key, value)` holds.
  /// Returns how many entries and marks went.
  template <class Drop>
  std::size_t prune(Drop&& drop) {
    std::size_t removed = 0;
    std::vector<Ref> released;
    {
      std::lock_guard lock(mutex_);
      const std::uint64_t round = prune_round_++;
      for (auto at = slots_.begin(); at != slots_.end();) {
        Slot& slot = at->second;
        const bool gone = !slot.flight && (slot.mark ? slot.marked_in < round : drop(at->first, slot.entry.value));
        if (!gone) {
          ++at;
          continue;
        }
        ++removed;
        at = erase(at, released);
      }
    }
    return removed;
  }
  std::size_t prune() {
    return prune([](const Key&, const Ref&) { return false; });
  }

  [[nodiscard]] Counts counts() const {
    std::lock_guard lock(mutex_);
    Counts out;
    for (const auto& [key, slot] : slots_) {
      if (slot.mark) {
        ++out.marks;
      } else if (slot.stored) {
        ++out.entries;
      }
    }
    out.bytes = bytes_;
    out.fills = fills_;
    out.hits = hits_;
    out.evictions = evictions_;
    return out;
  }

  /// Calls `visit(key, value)` for every stored entry, under the lock: keep it short.
  template <class Visit>
  void visit(Visit&& visit) const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, slot] : slots_) {
      if (slot.stored && !slot.mark) visit(key, slot.entry.value);
    }
  }

  /// Keys known, entries and marks together.
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

  [[nodiscard]] std::size_t budget_bytes() const { return options_.budget_bytes; }

 private:
  struct Flight {
    bool done = false;
    std::optional<Filled> result;  // absent: the fill threw
  };

  struct Slot {
    Filled entry;
    bool stored = false;  // `entry` holds a value (a null one included)
    bool mark = false;
    std::uint64_t marked_in = 0;
    std::size_t bytes = 0;
    std::shared_ptr<Flight> flight;  // set while a thread fills it
    typename std::list<const Key*>::iterator recent;
  };
  using Slots = std::unordered_map<Key, Slot, Hash>;

  Slot& insert_slot(const Key& key) {
    const auto at = slots_.try_emplace(key).first;
    at->second.recent = recent_.insert(recent_.begin(), &at->first);
    return at->second;
  }

  void touch(Slot& slot) { recent_.splice(recent_.begin(), recent_, slot.recent); }

  void set(Slot& slot, Filled filled, std::vector<Ref>& released) {
    released.push_back(std::move(slot.entry.value));
    bytes_ = bytes_ - slot.bytes + filled.bytes;
    slot.bytes = filled.bytes;
    slot.entry = std::move(filled);
    slot.stored = true;
    slot.mark = false;
    touch(slot);
  }

  typename Slots::iterator erase(typename Slots::iterator at, std::vector<Ref>& released) {
    Slot& slot = at->second;
    released.push_back(std::move(slot.entry.value));
    bytes_ -= slot.bytes;
    recent_.erase(slot.recent);
    return slots_.erase(at);
  }

  // Lets go of the least recently used until the bytes are within the budget. A slot being filled gives
  // up its old value but stays for its filler; `last` (the one just stored) goes only when it alone is
  // over the budget or nothing else is left to let go of.
  void evict(std::vector<Ref>& released, Slot* last) {
    if (last && !last->flight && last->bytes > options_.budget_bytes) {
      // Larger than the whole budget: it would push out everything else and still not fit.
      ++evictions_;
      erase(slots_.find(**last->recent), released);
      last = nullptr;
    }
    auto at = recent_.end();
    while (bytes_ > options_.budget_bytes && at != recent_.begin()) {
      --at;
      const auto found = slots_.find(**at);
      Slot& slot = found->second;
      if (&slot == last || (slot.flight && slot.bytes == 0)) continue;
      ++evictions_;
      if (slot.flight) {
        released.push_back(std::move(slot.entry.value));
        slot.stored = false;
        bytes_ -= std::exchange(slot.bytes, 0);
        continue;
      }
      at = recent_.erase(at);
      released.push_back(std::move(slot.entry.value));
      bytes_ -= slot.bytes;
      slots_.erase(found);
    }
    if (bytes_ > options_.budget_bytes && last && !last->flight) {
      ++evictions_;
      const auto found = slots_.find(**last->recent);
      erase(found, released);
    }
  }

  template <class Fill>
  Filled fill_slot(const Key& key, std::unique_lock<std::mutex>& lock, std::vector<Ref>& released,
                   Fill&& fill) {
    auto found = slots_.find(key);
    Slot& slot = found != slots_.end() ? found->second : insert_slot(key);
    const bool was_mark = slot.mark;
    std::optional<Filled> previous;
    if (slot.stored && !slot.mark) previous = slot.entry;
    const auto flight = std::make_shared<Flight>();
    slot.flight = flight;
    lock.unlock();

    std::optional<Filled> made;
    try {
      made.emplace(fill(Ask{previous ? &*previous : nullptr, true}));
    } catch (...) {
      lock.lock();
      end_flight(key, flight, std::nullopt, was_mark, released);
      lock.unlock();
      filled_.notify_all();
      throw;
    }
    previous.reset();
    lock.lock();
    ++fills_;
    end_flight(key, flight, *made, was_mark, released);
    lock.unlock();
    filled_.notify_all();
    released.clear();  // outside the lock
    return std::move(*made);
  }

  // Under the lock. Nothing erases a slot while it is being filled, so it is still there.
  void end_flight(const Key& key, const std::shared_ptr<Flight>& flight, std::optional<Filled> made,
                  bool was_mark, std::vector<Ref>& released) {
    const auto found = slots_.find(key);
    Slot& slot = found->second;
    slot.flight.reset();
    flight->done = true;
    flight->result = made;
    if (made && made->keep) {
      set(slot, std::move(*made), released);
      evict(released, &slot);
    } else if (made && was_mark) {
      released.push_back(std::move(slot.entry.value));
      bytes_ = bytes_ - slot.bytes + options_.mark_bytes;
      slot.bytes = options_.mark_bytes;
      slot.stored = false;
    } else if (made || (!slot.stored && !was_mark)) {
      erase(found, released);
    }
  }

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable filled_;
  Slots slots_;
  std::list<const Key*> recent_;  // most recently used first
  std::size_t bytes_ = 0;
  std::uint64_t prune_round_ = 1;
  std::uint64_t fills_ = 0, hits_ = 0, evictions_ = 0;
};

}  // namespace renderer_core::shared_cache
