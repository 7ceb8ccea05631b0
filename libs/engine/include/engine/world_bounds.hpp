#pragma once

// World bounds: the axis-aligned box that each node of one frame covers in scene coordinates, for the web
// service's node-bounds answer.

#include "base/json_writer.hpp"
#include "engine/animdef.hpp"
#include "engine/basictypes.hpp"
#include "renderer_core/transform.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace engine::eval {
class EvalCtx;  // defined in engine/eval.hpp
}

namespace engine::animdef {

/// A node's world-space bounding box in scene units, single precision. Fields in JSON key order.
struct NodeBounds {
  float x = 0.0f;       ///< smallest x of the node's transformed box
  float y = 0.0f;       ///< smallest y
  float width = 0.0f;   ///< largest x minus smallest x
  float height = 0.0f;  ///< largest y minus smallest y

  friend bool operator==(const NodeBounds&, const NodeBounds&) = default;
};

/// Node id (widened) to its bounds; a later entry for the same id replaces the earlier one.
using BoundsMap = std::unordered_map<std::uint64_t, NodeBounds>;

/// Enters the bounds of node `id` and of every node reachable from it through children lists into `out`,
/// depth first in list order, with `parent` the transform of the frame the node sits in (the identity for
/// a root). Group transforms are carried down; other kinds leave their children in their own frame.
/// Never fails: an unknown id gets no entry, a failed evaluation counts as 0 (a scale as 1), invisible
/// nodes are measured too. A child that leads back onto the current path is skipped, and the walk stops
/// once the context's layout steps are spent (shared subtrees that double at every level).
void collect_world_bounds(const NodeMap& nodes, NodeId id, eval::EvalCtx& ctx,
                          const renderer_core::transform::AffineTransform& parent, BoundsMap& out);

/// {"x":..,"y":..,"width":..,"height":..}: compact, each value in the shared single-precision number form
/// (shortest digits, "25.0", non-finite values as null).
void write_json(base::json::Writer& writer, const NodeBounds& bounds);
[[nodiscard]] std::string to_json(const NodeBounds& bounds);

}  // namespace engine::animdef
