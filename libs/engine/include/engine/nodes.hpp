#pragma once

// Types of the animation's node records: the attribute wrapper and the key-frame transition.

#include "engine/values.hpp"

#include "base/json_reader.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <utility>

namespace engine::nodes {

/// How a key frame is reached from the previous one. JSON "S" and "L".
enum class Transition : std::uint8_t {
  Step,    ///< the previous value holds until this key frame's frame, then changes at once
  Linear,  ///< the value moves linearly from the previous key frame's value to this one's
};

/// A node attribute: one expression of value type T. Its JSON form is the expression's; what it adds is
/// evaluation (guarded, and into inheritable scene values).
template <class T>
struct AttrExpr {
  values::Expr<T> expr;
};

/// Reads an attribute from its JSON value by the rules of `values::read_expr`.
template <class T>
[[nodiscard]] base::Result<AttrExpr<T>> read_attr_expr(const base::json::Value& json) {
  return values::read_expr<T>(json).transform([](values::Expr<T>&& e) { return AttrExpr<T>{std::move(e)}; });
}

}  // namespace engine::nodes
