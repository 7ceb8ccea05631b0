#pragma once

// A loaded animation: a sequence of scenes, each a scene definition and a map of nodes linked into trees.
// `AnimationDef::from_json` builds it whole or not at all; afterwards it is never changed, so any number of
// threads may query it at once.

#include "base/json_reader.hpp"
#include "base/result.hpp"
#include "engine/basictypes.hpp"
#include "engine/node_defs.hpp"
#include "renderer_core/scene.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace engine::animdef {

using basictypes::NodeId;

/// The nodes of one scene by id. Its iteration order is unspecified: nothing that reaches an output may
/// depend on it.
using NodeMap = std::unordered_map<NodeId, nodes::Node>;

/// The JSON record of one scene, as read.
struct RawAnimationDef {
  nodes::SceneDef scene;
  std::vector<nodes::Node> nodes;
  base::json::Value info;  // null when absent
};

/// One loaded scene.
struct SingleScene {
  nodes::SceneDef scene;  // its `children` are the root list
  NodeMap nodes;          // every node, parent links filled
  std::string name;       // the definition's name, or "Scene"
  base::json::Value info;

  /// Local frames at which a node's visibility can change: 0 and every node's start and end, ascending and
  /// without duplicates (not limited to the scene's frame count).
  [[nodiscard]] std::vector<std::uint32_t> key_frames() const;
};

/// Which scene a frame number refers to.
struct SceneSelector {
  /// One scene (an index past the end means the last); frame numbers are local to it.
  struct Index {
    std::size_t index = 0;
  };
  /// The whole sequence; frame numbers are global.
  struct Sequence {};

  std::variant<Index, Sequence> value;

  [[nodiscard]] static SceneSelector scene(std::size_t index) { return {Index{index}}; }
  [[nodiscard]] static SceneSelector sequence() { return {Sequence{}}; }
};

/// A frame number resolved to a scene and a local frame.
struct ResolvedFrame {
  const SingleScene& scene;
  std::uint32_t frame;
};

/// The summary of one scene. Its JSON form uses the field names as keys, in this order.
struct SceneInfo {
  std::string name;
  std::vector<std::uint32_t> key_frames;  // local frames
  std::vector<std::uint32_t> cue_frames;  // as written, duplicates kept
  std::uint32_t frame_count = 0;
  base::json::Value info;  // objects ordered by key, a repeated key keeping its last value

  friend bool operator==(const SceneInfo&, const SceneInfo&) = default;
};

/// A loaded animation. Frame sums (scene starts, global frames) wrap modulo 2^32.
struct AnimationDef {
  std::vector<SingleScene> scenes;          // never empty
  std::vector<std::uint32_t> scene_starts;  // the first global frame of each scene

  /// Reads an animation text: one scene record, or a JSON array of them. Reader errors carry the line and
  /// column; an error found while linking scene i reads "scene i: ...".
  [[nodiscard]] static base::Result<AnimationDef> from_json(std::string_view text);

  [[nodiscard]] ResolvedFrame resolve(std::uint32_t frame, SceneSelector selector) const;
  [[nodiscard]] std::uint32_t frame_count(SceneSelector selector) const;
  /// Every scene's key frames shifted by its start, ascending and without duplicates.
  [[nodiscard]] std::vector<std::uint32_t> key_frames() const;
  [[nodiscard]] std::vector<SceneInfo> scene_infos() const;

  /// The scene tree of a frame: the frame is resolved to a scene and local frame, then evaluated in a new
  /// context on the calling thread. Any number of builds may run at once on different threads.
  [[nodiscard]] base::Result<renderer_core::scene::Scene> build_scene(std::uint32_t frame,
                                                                      SceneSelector selector) const;
};

/// Walks the children lists below `ids` depth first and fails with "cycle detected; path: [...]" when an id
/// is met again on the current path (`path_set` and `path` hold that path), or with "node NodeId(n) not
/// found" for an id without a node. The walk uses no recursion, so chains of any length are checked.
[[nodiscard]] base::Status check_no_cycles(const NodeMap& nodes, std::span<const NodeId> ids,
                                           std::unordered_set<NodeId>& path_set, std::vector<NodeId>& path);

}  // namespace engine::animdef
