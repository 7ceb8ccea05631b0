#pragma once

// The results one evaluation context keeps for reuse within its build: default sizes and positions of
// nodes, the running offsets of the children of rows and columns, the evaluated lines of texts, the
// geometry of paths and the transforms of groups. Each is computed once per node and shared by every query
// of the frame; nothing outlives the context.

#include "engine/basictypes.hpp"
#include "engine/eval.hpp"
#include "engine/paths.hpp"

#include "base/result.hpp"
#include "renderer_core/scene.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace engine::nodes {
struct Node;
}  // namespace engine::nodes

namespace engine::memo {

/// One kept result of a node.
template <class Value>
struct Slot {
  enum class State : std::uint8_t { empty, running, kept };
  State state = State::empty;
  Value value{};
  eval::MemoCost cost;
  std::uint64_t item = 0;  // while running: the computation's number (EvalCtx::open_item)
  /// Earlier results kept by their visits, for other sets of expressions under way, oldest first.
  std::vector<std::pair<Value, eval::MemoCost>> others{};
};

/// How many results kept by their visits one slot holds besides its latest.
inline constexpr std::size_t kMaxOtherResults = 64;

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

/// A path's segments with the arc length of each and their sum, the running sum from -0.0 in segment
/// order (a path without segments has length -0.0).
struct PathGeometry {
  paths::Segments built;
  std::vector<double> lengths;
  double total = -0.0;
};
using SharedPath = std::shared_ptr<const PathGeometry>;

/// Every child of a text node evaluated as one line.
using SharedLines = std::shared_ptr<const std::vector<renderer_core::scene::TextChild>>;

/// What a node's layout result is kept for. Node addresses are aligned, so the kind fits in their low bits.
enum class LayoutKind : std::uintptr_t { width = 0, height = 1, x = 2, y = 3 };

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

[[nodiscard]] inline std::uintptr_t key_of(const nodes::Node& node) {
  return reinterpret_cast<std::uintptr_t>(&node);
}

struct FrameMemo {
  // Each accessor's slot is valid until the next call of the same accessor.
  [[nodiscard]] Slot<double>& layout(const nodes::Node& node, LayoutKind kind) {
    return layout_slots[key_of(node) | static_cast<std::uintptr_t>(kind)];
  }
  [[nodiscard]] Slot<SharedLines>& lines(const nodes::Node& text) { return line_slots[key_of(text)]; }
  [[nodiscard]] Slot<SharedPath>& path(const nodes::Node& path) { return path_slots[key_of(path)]; }
  [[nodiscard]] Slot<eval::GroupTransform>& transform(const nodes::Node& group) {
    return transform_slots[key_of(group)];
  }
  /// Stays valid while the context lives.
  [[nodiscard]] ChildOffsets& offsets(const nodes::Node& parent, LayoutKind axis) {
    std::size_t& index = offset_index[key_of(parent) | static_cast<std::uintptr_t>(axis)];
    if (index == 0) {
      child_offsets.emplace_back();
      index = child_offsets.size();
    }
    return child_offsets[index - 1];
  }

  KeyTable<Slot<double>> layout_slots;
  KeyTable<Slot<SharedLines>> line_slots;
  KeyTable<Slot<SharedPath>> path_slots;
  KeyTable<Slot<eval::GroupTransform>> transform_slots;
  KeyTable<std::size_t> offset_index;  // one past the entry of `child_offsets`
  std::deque<ChildOffsets> child_offsets;
};

struct KeepNothingElse {
  template <class Value>
  void operator()(FrameMemo&, const Value&, const eval::MemoCost&) const {}
};

/// The result kept in `slot_of(memo)`, or `compute`'s, kept with its cost (see `EvalCtx::memo`); one that
/// re-entered an evaluation begun inside it is kept with the expressions it visited, or not at all when
/// they are too many to list. A result asked for again while it is being computed is computed again
/// inside, as it would be without keeping, and that is a re-entry of the computation under way.
/// `also_keep` is told when a result was kept, with its value and cost, to keep what else the computation
/// found. Errors are never kept: the first one ends the build.
template <class SlotOf, class Compute, class AlsoKeep = KeepNothingElse>
auto memoised(eval::EvalCtx& ctx, SlotOf&& slot_of, Compute&& compute, AlsoKeep&& also_keep = {})
    -> std::invoke_result_t<Compute&> {
  using Result = std::invoke_result_t<Compute&>;
  using Value = typename Result::value_type;
  FrameMemo* memo = ctx.memo();
  if (!memo) return compute();
  using State = typename Slot<Value>::State;
  Slot<Value>& slot = slot_of(*memo);
  if (slot.state == State::running) {
    ctx.note_computation_reentry(slot.item);
    return compute();
  }
  if (slot.state == State::kept && ctx.replay(slot.cost)) return slot.value;
  for (const auto& [value, cost] : slot.others) {
    if (ctx.replay(cost)) return value;
  }
  const State before = slot.state;
  const eval::MemoProbe probe(ctx);
  slot.state = State::running;
  slot.item = ctx.open_item();
  const std::uint64_t item = slot.item;
  struct Close {
    eval::EvalCtx& ctx;
    std::uint64_t item;
    ~Close() { ctx.close_item(item); }
  };
  std::optional<Result> result;
  {
    const Close close{ctx, item};
    result.emplace(compute());
  }
  const std::optional<eval::MemoCost> cost = probe.cost_with_visits();
  Slot<Value>& done = slot_of(*memo);  // `compute` may have moved it
  if (*result && cost) {
    if (cost->visited && before == State::kept && done.cost.visited) {
      if (done.others.size() == kMaxOtherResults) done.others.erase(done.others.begin());
      done.others.emplace_back(std::move(done.value), std::move(done.cost));
    }
    done.state = State::kept;
    done.value = **result;
    done.cost = *cost;
    done.item = 0;
    also_keep(*memo, **result, *cost);
  } else {
    done.state = before;  // an earlier kept result stays valid
  }
  return std::move(*result);
}

}  // namespace engine::memo
