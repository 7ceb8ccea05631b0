/*
 * Visits a node tree depth first, each sibling list in z order, and hands transforms and
 * accumulated opacity to a visitor that does the drawing. Nesting is kept in a vector of levels
 * instead of recursion. Each group the visitor enters is matched by one leave_group, also when the
 * walk stops on an error.
 */
#include "renderer_core/scene_walk.hpp"

#include "base/overloaded.hpp"
#include "renderer_core/render_rules.hpp"

#include <cstddef>
#include <vector>

namespace renderer_core::scene_walk {

namespace {

// One sibling list being drawn, in z order.
struct Level {
  // A view only, so the node lists must stay unchanged during the walk.
  std::span<const scene::Node> nodes;
  std::vector<std::size_t> order;
  // Indexes `order`, not `nodes`.
  std::size_t next = 0;
  AffineTransform transform;
  float opacity = 1.0f;
  bool entered = false;  // the list is an entered group's children (the root list is not)
};

}  // namespace

AffineTransform node_transform(const scene::Node& node, const AffineTransform& parent) {
  return std::visit(
      base::Overloaded{
          [&](const scene::Group& g) { return render_rules::group_transform(g, parent); },
          [&](const scene::Path&) { return parent; },
          [&](const auto& leaf) { return render_rules::offset_transform(leaf.x, leaf.y, parent); }},
      node.kind);
}

base::Status walk(std::span<const scene::Node> nodes, const AffineTransform& parent, float opacity,
                  SceneVisitor& visitor) {
  std::vector<Level> stack;
  stack.push_back(Level{nodes, render_rules::z_order(nodes), 0, parent, opacity, false});
  // Leaves the groups still open, innermost first, before passing the error on.
  const auto stop = [&](base::Error error) -> base::Status {
    for (auto level = stack.rbegin(); level != stack.rend(); ++level)
      if (level->entered) visitor.leave_group();
    return base::fail(std::move(error));
  };
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.order.size()) {
      // Read before the pop destroys the level.
      const bool entered = level.entered;
      stack.pop_back();
      if (entered) visitor.leave_group();
      continue;
    }
    const scene::Node& node = level.nodes[level.order[level.next++]];
    const AffineTransform p = level.transform;
    const float inherited = level.opacity;
    // `level` may dangle once a group pushes its own level below.
    if (const auto* group = std::get_if<scene::Group>(&node.kind)) {
      if (group->children.empty()) continue;
      const float children_opacity = inherited * render_rules::alpha_factor(group->alpha);
      auto entered = visitor.enter_group(*group, render_rules::group_transform(*group, p), children_opacity);
      if (!entered) return stop(std::move(entered).error());
      // The visitor declined the group: its subtree is skipped and leave_group is not called.
      if (!*entered) continue;
      stack.push_back(Level{group->children, render_rules::z_order(group->children), 0, **entered,
                            children_opacity, true});
      continue;
    }
    if (auto drawn = visitor.draw_leaf(node, node_transform(node, p), inherited); !drawn)
      return stop(std::move(drawn).error());
  }
  return {};
}

}  // namespace renderer_core::scene_walk
