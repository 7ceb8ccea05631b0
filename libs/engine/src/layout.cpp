// The layout defaults are not part of this build yet; until they are, the calls fail rather than guess a
// value.

#include "engine/eval.hpp"
#include "engine/node_defs.hpp"

#include <string_view>

namespace engine::nodes {
namespace {

base::Result<double> unavailable(std::string_view call) {
  return base::fail(std::string(call) + " is not available: layout is not implemented");
}

}  // namespace

base::Result<double> Node::default_width(const eval::EvalCtx&) const {
  return unavailable("default_width");
}

base::Result<double> Node::default_height(const eval::EvalCtx&) const {
  return unavailable("default_height");
}

base::Result<double> Node::default_x(NodeId, const eval::EvalCtx&) {
  return unavailable("default_x");
}

base::Result<double> Node::default_y(NodeId, const eval::EvalCtx&) {
  return unavailable("default_y");
}

}  // namespace engine::nodes
