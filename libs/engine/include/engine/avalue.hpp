#pragma once

// Key-framed values: a map from local frame to entry, built once while the animation is read.

#include "engine/basictypes.hpp"

#include "base/result.hpp"

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace engine::nodes {
enum class Transition : std::uint8_t;  // defined in engine/nodes.hpp
}

namespace engine::values {
template <class T>
struct Expr;  // defined in engine/values.hpp, which completes the types below
}

namespace engine::eval {
class EvalCtx;  // defined in engine/eval.hpp
}

namespace engine::avalue {

/// An entry that keeps the value of the nearest earlier key frame.
struct Hold {
  friend bool operator==(const Hold&, const Hold&) = default;
};

/// An entry with a value: `tr` governs the stretch that ends at this entry's frame.
template <class T>
struct KeyFrame {
  values::Expr<T> value;
  nodes::Transition tr;
};

template <class T>
using FrameValue = std::variant<Hold, KeyFrame<T>>;

/// The key-framed value of value type T. `values` is sorted by frame, each frame at most once; it may be
/// empty. Immutable once read.
template <class T>
struct AnimatedValue {
  std::vector<std::pair<basictypes::FrameId, FrameValue<T>>> values;

  /// The value at the context's local frame: the first key frame's value before it, the last one's after
  /// it, stepped or linearly blended between (the right key frame's transition decides). Traced in the span
  /// "av.eval". Fails when the map is empty or when no key frame with a value lies at or before the frame
  /// while the first entry is a hold.
  [[nodiscard]] base::Result<T> eval(eval::EvalCtx& ctx) const;
};

}  // namespace engine::avalue
