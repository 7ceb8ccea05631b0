#pragma once

// The layout results one evaluation context keeps for reuse within its build: default sizes and positions
// of nodes, and the running offsets of the children of rows and columns. Nothing outlives the context.

#include "engine/basictypes.hpp"
#include "engine/eval.hpp"

#include <cstdint>
#include <unordered_map>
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
};

/// What a node's result is kept for. Node addresses are aligned, so the kind fits in their low bits.
enum class MemoKind : std::uintptr_t { width = 0, height = 1, x = 2, y = 3 };

struct Memo {
  [[nodiscard]] MemoSlot& slot(const nodes::Node& node, MemoKind kind) {
    return slots[reinterpret_cast<std::uintptr_t>(&node) | static_cast<std::uintptr_t>(kind)];
  }
  [[nodiscard]] ChildOffsets& offsets(const nodes::Node& parent, MemoKind axis) {
    return child_offsets[reinterpret_cast<std::uintptr_t>(&parent) | static_cast<std::uintptr_t>(axis)];
  }

  std::unordered_map<std::uintptr_t, MemoSlot> slots;
  std::unordered_map<std::uintptr_t, ChildOffsets> child_offsets;
};

}  // namespace engine::layout
