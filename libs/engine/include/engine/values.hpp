#pragma once

// The expressions of an animation: every attribute is a constant, a numeric call, a key-framed value or an
// inherited wrapper, of one of four value types (double, bool, SharedStr, OptColor). Expressions are read
// once with the animation and never change; each exclusively owns what it contains.

#include "engine/avalue.hpp"
#include "engine/basictypes.hpp"

#include "base/json_reader.hpp"
#include "base/result.hpp"
#include "renderer_core/scene.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace engine::eval {
class EvalCtx;  // defined in engine/eval.hpp
}

namespace engine::values {

using SharedStr = renderer_core::scene::SharedStr;

/// A colour as the CSS colour parser gives it: four channels, each from 0 to 1.
struct Color {
  renderer_core::scene::Color color;

  /// Parses CSS notation: "#rgb", "#rgba", "#rrggbb", "#rrggbbaa", rgb()/rgba() and hsl()/hsla() (comma or
  /// space separated, optional "/ alpha"), the named colours and "transparent"; ASCII case and surrounding
  /// white space do not matter. Fails with "invalid color '{text}'".
  [[nodiscard]] static base::Result<Color> parse(std::string_view text);

  friend bool operator==(const Color&, const Color&) = default;
};

/// The colour attribute type: none means no fill or stroke.
using OptColor = std::optional<Color>;

/// The call type of booleans, strings and colours: it has no values, so such an expression never holds one.
struct NoCall {
  NoCall() = delete;
};

struct FloatParamsPair;
struct CallParamsPathPoint;
struct CallParamsNodeTransform;

/// One numeric call. The alternatives, in declaration order, correspond to the `fn` tags
/// "node_transform_x", "node_transform_y", "+", "-", "*", "/", "norm", "default_width", "default_height",
/// "default_x", "default_y", "path_length", "path_x", "path_y".
struct FloatCall {
  struct NodeTransformX {
    std::unique_ptr<CallParamsNodeTransform> params;
  };
  struct NodeTransformY {
    std::unique_ptr<CallParamsNodeTransform> params;
  };
  struct Add {
    std::unique_ptr<FloatParamsPair> params;
  };
  struct Sub {
    std::unique_ptr<FloatParamsPair> params;
  };
  struct Mul {
    std::unique_ptr<FloatParamsPair> params;
  };
  struct Div {
    std::unique_ptr<FloatParamsPair> params;
  };
  struct Norm {
    std::unique_ptr<FloatParamsPair> params;
  };
  struct DefaultWidth {
    basictypes::NodeId node;
  };
  struct DefaultHeight {
    basictypes::NodeId node;
  };
  struct DefaultX {
    basictypes::NodeId node;
  };
  struct DefaultY {
    basictypes::NodeId node;
  };
  struct PathLength {
    basictypes::NodeId node;
  };
  struct PathX {
    std::unique_ptr<CallParamsPathPoint> params;
  };
  struct PathY {
    std::unique_ptr<CallParamsPathPoint> params;
  };

  std::variant<NodeTransformX, NodeTransformY, Add, Sub, Mul, Div, Norm, DefaultWidth, DefaultHeight,
               DefaultX, DefaultY, PathLength, PathX, PathY>
      call;

  /// The call's value at the context's frame. Operands are evaluated unguarded, in field order; the first
  /// error ends the call unchanged. "/" gives 0 for |b| < 1e-6 and "norm" gives 0 for a² + b² < 1e-4.
  [[nodiscard]] base::Result<double> eval(eval::EvalCtx& ctx) const;
};

namespace detail {
template <class T>
struct CallOf {
  using type = NoCall;
};
template <>
struct CallOf<double> {
  using type = FloatCall;
};
}  // namespace detail

/// Orders shared strings by content: the set of `collect_strings`.
struct SharedStrLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};
using StringSet = std::set<SharedStr, SharedStrLess>;

/// An expression of value type T. The alternatives' order is also the order in which the JSON forms are
/// tried. An expression is identified by its address during evaluation, so it must not move once the
/// animation is loaded.
template <class T>
struct Expr {
  struct Const {
    T value;
  };
  /// FloatCall for numbers, NoCall otherwise.
  using Call = typename detail::CallOf<T>::type;
  using AnimValue = avalue::AnimatedValue<T>;
  struct Inherited {
    std::unique_ptr<Expr> expr;
  };

  std::variant<Const, Call, AnimValue, Inherited> form;

  /// The value at the context's frame, unguarded: wrappers are stepped through, constants copied (strings
  /// share their text), calls and key-framed values evaluated. Fails when evaluation nests too deeply.
  [[nodiscard]] base::Result<T> eval(eval::EvalCtx& ctx) const;

  /// The constant's value, also inside wrappers, or null when the expression is not a constant. Evaluating a
  /// constant reads nothing else.
  [[nodiscard]] const T* constant() const {
    const Expr* e = this;
    while (const auto* wrapper = std::get_if<Inherited>(&e->form)) e = wrapper->expr.get();
    const auto* c = std::get_if<Const>(&e->form);
    return c ? &c->value : nullptr;
  }

  /// Inserts every string constant of the expression (through wrappers, and the value of every key frame that
  /// is not a hold); a string equal to a member already present is not inserted.
  void collect_strings(StringSet& out) const requires std::is_same_v<T, SharedStr>;
};

struct FloatParamsPair {
  Expr<double> a;
  Expr<double> b;
};

struct CallParamsPathPoint {
  basictypes::NodeId node;
  Expr<double> t;
};

struct CallParamsNodeTransform {
  basictypes::NodeId source;
  basictypes::NodeId target;
  Expr<double> x;
  Expr<double> y;
};

/// The operations every attribute value type offers: the blend of two key-frame values and the value that a
/// re-entered guarded evaluation reads (0, false, an empty string, none).
template <class T>
struct Value;

template <>
struct Value<double> {
  [[nodiscard]] static double interpolate(double left, double right, double t) {
    return (right - left) * t + left;
  }
  [[nodiscard]] static double recursive_value() { return 0.0; }
};

template <>
struct Value<bool> {
  [[nodiscard]] static bool interpolate(bool left, bool /*right*/, double /*t*/) { return left; }
  [[nodiscard]] static bool recursive_value() { return false; }
};

template <>
struct Value<SharedStr> {
  [[nodiscard]] static SharedStr interpolate(const SharedStr& left, const SharedStr& /*right*/,
                                             double /*t*/) {
    return left;
  }
  [[nodiscard]] static SharedStr recursive_value() { return SharedStr(); }
};

template <>
struct Value<OptColor> {
  /// In single precision; a missing side is the other colour with alpha 0, so colours fade in and out.
  [[nodiscard]] static OptColor interpolate(const OptColor& left, const OptColor& right, double t);
  [[nodiscard]] static OptColor recursive_value() { return std::nullopt; }
};

/// Reads an expression from a JSON value: the forms Const, Call, AnimValue and Inherited are tried in this
/// order and the first that reads is the result. Fails with "data did not match any variant of untagged enum
/// Expr" (position-less) when none reads; the reasons of the failed tries are not reported. The work is
/// bounded by the size of `json`.
template <class T>
[[nodiscard]] base::Result<Expr<T>> read_expr(const base::json::Value& json);

extern template base::Result<Expr<double>> read_expr(const base::json::Value&);
extern template base::Result<Expr<bool>> read_expr(const base::json::Value&);
extern template base::Result<Expr<SharedStr>> read_expr(const base::json::Value&);
extern template base::Result<Expr<OptColor>> read_expr(const base::json::Value&);

template <class T>
void Expr<T>::collect_strings(StringSet& out) const requires std::is_same_v<T, SharedStr> {
  // The test repeats the constraint: clang 14 instantiates this member for every type that an explicit
  // instantiation names, whether the constraint holds or not.
  if constexpr (std::is_same_v<T, SharedStr>) {
    const Expr* e = this;
    while (auto* wrapper = std::get_if<Inherited>(&e->form)) e = wrapper->expr.get();
    if (auto* c = std::get_if<Const>(&e->form)) {
      out.insert(c->value);  // keeps the member already present
    } else if (auto* animated = std::get_if<AnimValue>(&e->form)) {
      for (const auto& [frame, entry] : animated->values) {
        if (auto* key = std::get_if<avalue::KeyFrame<T>>(&entry)) key->value.collect_strings(out);
      }
    }
  }
}

}  // namespace engine::values
