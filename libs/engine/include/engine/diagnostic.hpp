#pragma once

// Diagnostic texts: the fixed one-line renderings by which engine messages name a value ("node NodeId(7) not
// found", "cycle detected; path: [NodeId(1), NodeId(2)]"). Each `write_diagnostic` overload lives in the
// namespace of the type it renders and appends to `out`.

#include "engine/basictypes.hpp"

#include <span>
#include <string>

namespace engine::basictypes {

/// NodeId(7).
void write_diagnostic(std::string& out, NodeId id);
/// [NodeId(1), NodeId(2)], or [] for an empty list.
void write_diagnostic(std::string& out, std::span<const NodeId> ids);

}  // namespace engine::basictypes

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
