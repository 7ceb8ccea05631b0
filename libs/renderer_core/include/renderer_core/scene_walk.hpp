#pragma once

// The walk over a node tree that both renderers share: siblings in z order, each drawn completely before
// the next, group transforms and opacity handed down, nesting kept on the heap so depth costs no call
// stack. A renderer answers three calls; what it makes of a group's clip and how it draws a leaf are its
// own.

#include "base/result.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_core/transform.hpp"

#include <optional>
#include <span>

namespace renderer_core::scene_walk {

using transform::AffineTransform;

/// What a renderer answers while a node tree is walked.
class SceneVisitor {
 public:
  virtual ~SceneVisitor() = default;

  /// A group with children is reached. `n` is its node transform (render_rules::group_transform over the
  /// parent's) and `opacity` the factor its children inherit: the parent's times single(alpha), neither
  /// clamped nor tested. Returns the transform the children are drawn under, or nullopt when the group
  /// shows nothing: its subtree is skipped and leave_group is not called for it.
  [[nodiscard]] virtual base::Result<std::optional<AffineTransform>> enter_group(const scene::Group& group,
                                                                                 const AffineTransform& n,
                                                                                 float opacity) = 0;
  /// The children of the innermost entered group are done. Called once for every group entered, also
  /// when the walk stops on an error.
  virtual void leave_group() = 0;
  /// Draws a rect, ellipse, path, text or image node under its node transform (node_transform) with the
  /// inherited opacity.
  [[nodiscard]] virtual base::Status draw_leaf(const scene::Node& node, const AffineTransform& n,
                                               float opacity) = 0;
};

/// The node transform of a leaf: P ∘ T(single(x), single(y)) for rect, ellipse, text and image nodes, P
/// itself for a path (its points lie in the parent's frame); a group's is render_rules::group_transform.
[[nodiscard]] AffineTransform node_transform(const scene::Node& node, const AffineTransform& parent);

/// Draws sibling `nodes` under the parent transform and the inherited opacity. A group without children
/// draws nothing. Stops at the first error the visitor returns, after leaving every group it entered.
[[nodiscard]] base::Status walk(std::span<const scene::Node> nodes, const AffineTransform& parent,
                                float opacity, SceneVisitor& visitor);

}  // namespace renderer_core::scene_walk
