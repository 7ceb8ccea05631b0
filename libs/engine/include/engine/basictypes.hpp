#pragma once

// The identifiers shared by the whole engine. Both are distinct types so that messages and diagnostic texts
// can name them (NodeId(7), FrameId(30)) and so that a frame is never passed where a node is meant.

#include <compare>
#include <cstdint>
#include <functional>

namespace engine::basictypes {

/// A node's identifier within its scene: an unsigned 32-bit integer, a bare integer in the JSON.
struct NodeId {
  std::uint32_t value = 0;
  friend auto operator<=>(const NodeId&, const NodeId&) = default;
};

/// A local frame number of a scene, the key of key-framed values.
struct FrameId {
  std::uint32_t value = 0;
  friend auto operator<=>(const FrameId&, const FrameId&) = default;
};

}  // namespace engine::basictypes

template <>
struct std::hash<engine::basictypes::NodeId> {
  std::size_t operator()(engine::basictypes::NodeId id) const noexcept {
    return std::hash<std::uint32_t>{}(id.value);
  }
};
