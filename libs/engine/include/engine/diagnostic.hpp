#pragma once

// Diagnostic texts: the fixed one-line renderings by which engine messages name a value ("node NodeId(7) not
// found", "cycle detected; path: [NodeId(1), NodeId(2)]", "expected path node, got Rect { ... }"). The
// rendering follows the in-memory records (names, nesting, field order), not the JSON form. Each
// `write_diagnostic` overload lives in the namespace of the type it renders and appends to `out`; all of them
// only read the loaded animation and may run on any thread.

#include "engine/avalue.hpp"
#include "engine/basictypes.hpp"
#include "engine/node_defs.hpp"
#include "engine/nodes.hpp"
#include "engine/values.hpp"

#include <span>
#include <string>
#include <string_view>

namespace engine::diagnostic {

/// The number rule in double precision: the shortest digits that read back; scientific ("1e16", "1.25e-5")
/// when |v| >= 1e16 or 0 < |v| < 1e-4, otherwise positional with at least one digit after the point ("1.0",
/// "0.0001", "-0.0"). NaN and infinities, which no animation can hold, render as "NaN", "inf" and "-inf".
void write_number(std::string& out, double value);

/// The same rule in single precision (colour channels): 128/255 renders as 0.5019608.
void write_number(std::string& out, float value);

/// The string rule: quoted; `"` and `\` escaped with a backslash; tab, CR, LF and NUL as \t \r \n \0;
/// combining marks and other unprintable characters as \u{hex}; everything else as it is.
void write_string(std::string& out, std::string_view text);

}  // namespace engine::diagnostic

namespace engine::basictypes {

/// NodeId(7).
void write_diagnostic(std::string& out, NodeId id);
/// [NodeId(1), NodeId(2)], or [] for an empty list.
void write_diagnostic(std::string& out, std::span<const NodeId> ids);
/// FrameId(30).
void write_diagnostic(std::string& out, FrameId frame);

}  // namespace engine::basictypes

namespace engine::values {

/// Color(Color(Color { r: 1.0, g: 0.0, b: 0.0, a: 1.0 })).
void write_diagnostic(std::string& out, const Color& color);
/// Some(Color(...)) or None.
void write_diagnostic(std::string& out, const OptColor& color);
void write_diagnostic(std::string& out, const FloatCall& call);
void write_diagnostic(std::string& out, const FloatParamsPair& params);
void write_diagnostic(std::string& out, const CallParamsPathPoint& params);
void write_diagnostic(std::string& out, const CallParamsNodeTransform& params);
/// Const(...), Call(...), AnimValue(...) or Inherited { expr: ... }; for the four value types.
template <class T>
void write_diagnostic(std::string& out, const Expr<T>& expr);

}  // namespace engine::values

namespace engine::avalue {

/// AnimatedValue { values: {FrameId(0): KeyFrame(KeyFrame { value: Const(0.0), tr: Linear }), ...} }.
template <class T>
void write_diagnostic(std::string& out, const AnimatedValue<T>& animated);
/// Hold, or KeyFrame(KeyFrame { value: ..., tr: ... }).
template <class T>
void write_diagnostic(std::string& out, const FrameValue<T>& entry);

}  // namespace engine::avalue

namespace engine::nodes {

/// Step or Linear.
void write_diagnostic(std::string& out, Transition transition);
/// AttrExpr(...).
template <class T>
void write_diagnostic(std::string& out, const AttrExpr<T>& attr);
void write_diagnostic(std::string& out, const Position& position);
void write_diagnostic(std::string& out, const Size& size);
void write_diagnostic(std::string& out, const Style& style);
void write_diagnostic(std::string& out, const TextStyle& style);
/// Center, or Column { gap: ..., align: ... } and the same for Row.
void write_diagnostic(std::string& out, const Layout& layout);
/// The kind's record with all its fields, on one line however large: Rect { position: ..., ... }.
void write_diagnostic(std::string& out, const NodeKind& kind);

}  // namespace engine::nodes

namespace engine {

/// The diagnostic text of `value` as a string.
template <class T>
[[nodiscard]] std::string diagnostic_text(const T& value) {
  std::string out;
  write_diagnostic(out, value);
  return out;
}

/// "node NodeId(n) not found": the message of every lookup of an id that names no node.
[[nodiscard]] std::string node_not_found(basictypes::NodeId id);

}  // namespace engine
