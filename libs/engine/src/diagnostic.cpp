#include "engine/diagnostic.hpp"

namespace engine::basictypes {

void write_diagnostic(std::string& out, NodeId id) {
  out += "NodeId(";
  out += std::to_string(id.value);
  out += ')';
}

void write_diagnostic(std::string& out, std::span<const NodeId> ids) {
  out += '[';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    write_diagnostic(out, ids[i]);
  }
  out += ']';
}

}  // namespace engine::basictypes

namespace engine {

std::string node_not_found(basictypes::NodeId id) {
  return "node " + diagnostic_text(id) + " not found";
}

}  // namespace engine
