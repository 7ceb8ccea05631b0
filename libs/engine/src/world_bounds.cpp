/*
 * Computes the boxes of a node and its descendants in the coordinates of the frame the caller
 * passes in. `measure` evaluates one node and returns its box together with the frame for its
 * children. `collect_world_bounds` walks depth first, hands that frame down and stores each box
 * under the node's id. The JSON functions write a single box.
 */
#include "engine/world_bounds.hpp"

#include "engine/eval.hpp"
#include "engine/node_defs.hpp"
#include "layout_math.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

namespace engine::animdef {
namespace {

using renderer_core::transform::AffineTransform;

struct Measured {
  NodeBounds bounds;
  AffineTransform children;  // the frame the node's children sit in
};

// A failed evaluation counts as `fallback`; a re-entered one reads 0 through the guard.
double value_or(const base::Result<double>& value, double fallback = 0.0) {
  return value ? *value : fallback;
}

Measured measure(const nodes::Node& node, const AffineTransform& parent, eval::EvalCtx& ctx) {
  double x = 0.0, y = 0.0, w = 0.0, h = 0.0;
  std::visit(
      [&](const auto& k) {
        // Chosen at compile time for each node kind: without a `position` the node stays at 0, 0,
        // and without a `size` the node's default width and height are used.
        if constexpr (requires { k.position; }) {
          x = value_or(k.position.x.eval(ctx));
          y = value_or(k.position.y.eval(ctx));
        }
        if constexpr (requires { k.size; }) {
          w = value_or(k.size.width.eval(ctx));
          h = value_or(k.size.height.eval(ctx));
        } else {
          w = value_or(node.default_width(ctx));
          h = value_or(node.default_height(ctx));
        }
      },
      node.kind);

  if (const auto* group = std::get_if<nodes::Group>(&node.kind)) {
    layout::math::GroupBox box{.x = x, .y = y, .width = w, .height = h};
    // A scale that fails to evaluate becomes 1, since 0 would collapse the group and everything
    // inside it.
    box.scale_x = value_or(group->scale_x.eval(ctx), 1.0);
    box.scale_y = value_or(group->scale_y.eval(ctx), 1.0);
    box.rotation = value_or(group->rotation.eval(ctx));
    box.pivot_x = value_or(group->pivot_x.eval(ctx));
    box.pivot_y = value_or(group->pivot_y.eval(ctx));
    const AffineTransform world = layout::math::group_local_transform(box).concat(parent);
    // The transform already contains x and y, so the box starts at 0, 0; adding them again would
    // shift it twice.
    return {layout::math::mapped_box(world, 0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h)), world};
  }
  // Other kinds open no frame of their own: their children are placed in the parent's frame, not
  // relative to this node's x and y.
  return {layout::math::mapped_box(parent, static_cast<float>(x), static_cast<float>(y),
                                   static_cast<float>(w), static_cast<float>(h)),
          parent};
}

}  // namespace

void collect_world_bounds(const NodeMap& nodes, NodeId id, eval::EvalCtx& ctx, const AffineTransform& parent,
                          BoundsMap& out) {
  // A heap stack instead of recursion: node chains are as deep as the scene is large.
  struct Level {
    const nodes::Node* node;
    AffineTransform children;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  // Ids of the nodes with a level on the stack. Only a repeat on the current path is skipped, so a
  // node shared by two parents is measured under both and the later box stays.
  std::unordered_set<NodeId> on_path;
  // Set when the context allows no more layout steps; the walk then ends and keeps the boxes found
  // so far.
  bool spent = false;

  const auto visit = [&](NodeId visited, const AffineTransform& frame) {
    // The cycle check at loading covers what the roots reach; a walk started elsewhere may meet a loop.
    if (on_path.contains(visited)) return;
    const auto found = nodes.find(visited);
    if (found == nodes.end()) return;
    if (!ctx.count_layout_step()) {
      spent = true;
      return;
    }
    const nodes::Node& node = found->second;
    const Measured measured = measure(node, frame, ctx);
    out.insert_or_assign(std::uint64_t{visited.value}, measured.bounds);
    if (node.children().empty()) return;
    on_path.insert(visited);
    stack.push_back(Level{&node, measured.children});
  };

  visit(id, parent);
  while (!stack.empty() && !spent) {
    Level& top = stack.back();
    const auto children = top.node->children();
    if (top.next == children.size()) {
      // `visit` inserted the map key, so a node's own id must equal the key it is stored under.
      on_path.erase(top.node->id);
      stack.pop_back();
      continue;
    }
    // The index moves on before the visit, because `top` may no longer be valid after it.
    const NodeId child = children[top.next++];
    const AffineTransform frame = top.children;  // `top` may move when the child is pushed
    visit(child, frame);
  }
}

void write_json(base::json::Writer& writer, const NodeBounds& bounds) {
  writer.begin_object();
  writer.key("x").f32(bounds.x);
  writer.key("y").f32(bounds.y);
  writer.key("width").f32(bounds.width);
  writer.key("height").f32(bounds.height);
  writer.end_object();
}

std::string to_json(const NodeBounds& bounds) {
  std::string out;
  base::json::Writer writer(out);
  write_json(writer, bounds);
  return out;
}

}  // namespace engine::animdef
