#pragma once

// World bounds: the axis-aligned box that each node of one frame covers in scene coordinates, for the web
// service's node-bounds answer.

#include "base/json_writer.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>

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

/// {"x":..,"y":..,"width":..,"height":..}: compact, each value in the shared single-precision number form
/// (shortest digits, "25.0", non-finite values as null).
void write_json(base::json::Writer& writer, const NodeBounds& bounds);
[[nodiscard]] std::string to_json(const NodeBounds& bounds);

}  // namespace engine::animdef
