#pragma once

// Types of the animation's node records: the attribute wrapper and the key-frame transition.

#include "engine/values.hpp"

#include "base/json_reader.hpp"
#include "base/result.hpp"

#include "renderer_core/scene.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

namespace engine::nodes {

/// How a key frame is reached from the previous one. JSON "S" and "L".
enum class Transition : std::uint8_t {
  Step,    ///< the previous value holds until this key frame's frame, then changes at once
  Linear,  ///< the value moves linearly from the previous key frame's value to this one's
};

/// The scene-tree type of an attribute value type: the same type, except that colours become the scene's
/// colour type.
template <class T>
struct SceneValue {
  using type = T;
  [[nodiscard]] static T convert(T value) { return value; }
};

template <>
struct SceneValue<values::OptColor> {
  using type = renderer_core::scene::OptColor;
  [[nodiscard]] static type convert(const values::OptColor& value) {
    if (!value) return std::nullopt;
    return value->color;
  }
};

/// A node attribute: one expression of value type T. Its JSON form is the expression's; what it adds is
/// evaluation (guarded, and into inheritable scene values).
template <class T>
struct AttrExpr {
  values::Expr<T> expr;

  /// Guarded evaluation: an attribute whose evaluation is already under way further up reads as
  /// `values::Value<T>::recursive_value()` instead of recursing; errors pass through unchanged.
  [[nodiscard]] base::Result<T> eval(eval::EvalCtx& ctx) const;

  /// True when the attribute was written as the wrapper form {"expr": ...}.
  [[nodiscard]] bool is_inherited() const {
    return std::holds_alternative<typename values::Expr<T>::Inherited>(expr.form);
  }

  /// The guarded value with the state in which it was written: inherited for the wrapper form, set
  /// otherwise. No value is taken from an ancestor node.
  [[nodiscard]] base::Result<renderer_core::scene::Inheritable<typename SceneValue<T>::type>>
  eval_as_inheritable(eval::EvalCtx& ctx) const;
};

/// Reads an attribute from its JSON value by the rules of `values::read_expr`.
template <class T>
[[nodiscard]] base::Result<AttrExpr<T>> read_attr_expr(const base::json::Value& json) {
  return values::read_expr<T>(json).transform([](values::Expr<T>&& e) { return AttrExpr<T>{std::move(e)}; });
}

}  // namespace engine::nodes
