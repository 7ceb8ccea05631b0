#pragma once

// The layout results one evaluation context keeps for reuse within its build: default sizes and positions
// of nodes, and the running offsets of the children of rows and columns. Nothing outlives the context.

#include "engine/basictypes.hpp"
#include "engine/eval.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace engine::nodes {
struct Node;
}  // namespace engine::nodes

namespace engine::layout {

/// One kept result of a node.
struct MemoSlot {
  enum class State : std::uint8_t { empty, running, kept };
  State state = State::empty;
  double value = 0.0;
  eval::MemoCost cost;
};

/// What a row's or column's main-axis walk over its children has found so far: before[i] holds the sum of
/// (outer extent + gap) over the visible children among the first i, with what reaching it cost. Later
/// children extend it; earlier ones read their entry. The sums are the walk's own left-to-right sums.
struct ChildOffsets {
  struct Entry {
    double sum = 0.0;
    eval::MemoCost cost;
  };
  bool running = false;
  std::uint64_t gap_bits = 0;  // the gap the sums were taken with
  std::vector<Entry> before;   // empty until the first walk
  // The first index of each id in the children list, ordered by id; built on first use.
  std::vector<std::pair<basictypes::NodeId, std::uint32_t>> first_index;
  bool distinct = false;  // no id is listed twice; known once `first_index` is built
};

/// What a node's result is kept for. Node addresses are aligned, so the kind fits in their low bits.
enum class MemoKind : std::uintptr_t { width = 0, height = 1, x = 2, y = 3 };

/// An open-addressing table from nonzero keys to values, in one allocation: a build asks it thousands of
/// times. Growing moves the values, so a reference into it lasts only until the next insertion.
template <class Value>
class KeyTable {
 public:
  /// The value of `key`, inserted default-constructed when absent.
  [[nodiscard]] Value& operator[](std::uintptr_t key) {
    if (2 * (used_ + 1) > entries_.size()) grow();
    Entry& entry = probe(entries_, key);
    if (entry.key == 0) {
      entry.key = key;
      ++used_;
    }
    return entry.value;
  }

 private:
  struct Entry {
    std::uintptr_t key = 0;
    Value value{};
  };

  static Entry& probe(std::vector<Entry>& entries, std::uintptr_t key) {
    const std::size_t mask = entries.size() - 1;
    std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> 32) & mask;
    while (entries[i].key != 0 && entries[i].key != key) i = (i + 1) & mask;
    return entries[i];
  }

  void grow() {
    std::vector<Entry> bigger(entries_.empty() ? 64 : 2 * entries_.size());
    for (Entry& entry : entries_) {
      if (entry.key != 0) probe(bigger, entry.key) = std::move(entry);
    }
    entries_ = std::move(bigger);
  }

  std::vector<Entry> entries_;
  std::size_t used_ = 0;
};

[[nodiscard]] inline std::uintptr_t memo_key(const nodes::Node& node, MemoKind kind) {
  return reinterpret_cast<std::uintptr_t>(&node) | static_cast<std::uintptr_t>(kind);
}

struct Memo {
  /// Valid until the next call.
  [[nodiscard]] MemoSlot& slot(const nodes::Node& node, MemoKind kind) { return slots[memo_key(node, kind)]; }
  /// Stays valid while the context lives.
  [[nodiscard]] ChildOffsets& offsets(const nodes::Node& parent, MemoKind axis) {
    std::size_t& index = offset_index[memo_key(parent, axis)];
    if (index == 0) {
      child_offsets.emplace_back();
      index = child_offsets.size();
    }
    return child_offsets[index - 1];
  }

  KeyTable<MemoSlot> slots;
  KeyTable<std::size_t> offset_index;  // one past the entry of `child_offsets`
  std::deque<ChildOffsets> child_offsets;
};

}  // namespace engine::layout
