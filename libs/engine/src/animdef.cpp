#include "engine/animdef.hpp"

#include "engine/diagnostic.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace engine::animdef {
namespace {

using base::json::Member;
using base::json::Reader;
using base::json::ReadResult;
using base::json::ReadStatus;
using base::json::Sequence;
using base::json::store;
using base::json::Value;

// Marks a key as read; a second one is refused before its value is looked at.
ReadStatus once(bool& seen, std::string_view key) {
  if (seen) return base::fail(base::json::duplicate_field(key));
  seen = true;
  return {};
}

template <class Item, class ReadItem>
ReadStatus read_list(Reader& r, std::vector<Item>& out, ReadItem&& read_item) {
  return r.list("a sequence", [&]() -> ReadStatus { return store(out.emplace_back(), read_item()); });
}

ReadResult<NodeId> read_id(Reader& r) {
  return r.u32().map([](std::uint32_t id) { return NodeId{id}; });
}

// A value that may also be null (then `out` stays empty).
template <class T, class ReadValue>
ReadStatus read_optional(Reader& r, std::optional<T>& out, ReadValue&& read_value) {
  auto absent = r.null();
  if (!absent) return tl::make_unexpected(std::move(absent).error());
  if (*absent) return {};
  return store(out, read_value());
}

// Keys that a record hands on to another record are kept, in written order, duplicates included.
ReadStatus keep(Reader& r, std::vector<Member>& kept, std::string_view key) {
  auto value = r.value();
  if (!value) return tl::make_unexpected(std::move(value).error());
  kept.push_back(Member{std::string(key), std::move(*value)});
  return {};
}

ReadResult<nodes::SceneDef> read_scene_def(Reader& r) {
  nodes::SceneDef def;
  bool has_name = false, has_frames = false, has_children = false, has_fill = false, has_cues = false;
  std::vector<Member> size_entries;
  auto on_key = [&](std::string_view key) -> ReadStatus {
    if (key == "name") {
      TV_TRY_STATUS(once(has_name, key));
      return read_optional(r, def.name, [&] { return r.string(); });
    }
    if (key == "frames") {
      TV_TRY_STATUS(once(has_frames, key));
      return store(def.frames, r.u32());
    }
    if (key == "children") {
      TV_TRY_STATUS(once(has_children, key));
      return read_list(r, def.children, [&] { return read_id(r); });
    }
    if (key == "fill_color") {
      TV_TRY_STATUS(once(has_fill, key));
      auto value = r.value();
      if (!value) return tl::make_unexpected(std::move(value).error());
      auto color = nodes::read_attr_expr<std::optional<values::Color>>(*value);
      if (!color) return base::fail(std::move(color).error());
      def.fill_color = std::move(*color);
      return {};
    }
    if (key == "cues") {
      TV_TRY_STATUS(once(has_cues, key));
      return read_list(r, def.cues, [&] { return r.u32(); });
    }
    return keep(r, size_entries, key);
  };
  auto on_end = [&]() -> ReadStatus {
    if (!has_frames) return base::fail(base::json::missing_field("frames"));
    if (!has_fill) return base::fail(base::json::missing_field("fill_color"));
    auto size = nodes::read_size(size_entries);
    if (!size) return base::fail(std::move(size).error());
    def.size = std::move(*size);
    return {};
  };
  TV_TRY_STATUS(r.object("struct SceneDef", on_key, on_end));
  return def;
}

ReadResult<nodes::Node> read_node(Reader& r) {
  nodes::Node node;
  bool has_id = false, has_start = false, has_end = false;
  std::vector<Member> kind_entries;
  auto on_key = [&](std::string_view key) -> ReadStatus {
    if (key == "id") {
      TV_TRY_STATUS(once(has_id, key));
      return store(node.id, read_id(r));
    }
    if (key == "start") {
      TV_TRY_STATUS(once(has_start, key));
      return store(node.start, r.u32());
    }
    if (key == "end") {
      TV_TRY_STATUS(once(has_end, key));
      return read_optional(r, node.end, [&] { return r.u32(); });
    }
    return keep(r, kind_entries, key);
  };
  auto on_end = [&]() -> ReadStatus {
    if (!has_id) return base::fail(base::json::missing_field("id"));
    auto kind = nodes::read_node_kind(kind_entries);
    if (!kind) return base::fail(std::move(kind).error());
    node.kind = std::move(*kind);
    return {};
  };
  TV_TRY_STATUS(r.object("struct Node", on_key, on_end));
  return node;
}

ReadStatus read_nodes(Reader& r, std::vector<nodes::Node>& out) {
  return read_list(r, out, [&] { return read_node(r); });
}

// Objects of the author's free-form data are ordered by key (byte order); of a repeated key the last stays.
// Nesting is bounded by the reader's recursion limit.
void order_keys(Value& value) {
  if (auto* items = std::get_if<Value::Array>(&value.data)) {
    for (Value& item : *items) order_keys(item);
    return;
  }
  auto* members = std::get_if<Value::Object>(&value.data);
  if (!members) return;
  std::stable_sort(members->begin(), members->end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  Value::Object unique;
  unique.reserve(members->size());
  for (Member& member : *members) {
    if (!unique.empty() && unique.back().key == member.key) {
      unique.back() = std::move(member);
    } else {
      unique.push_back(std::move(member));
    }
  }
  for (Member& member : unique) order_keys(member.value);
  *members = std::move(unique);
}

ReadResult<RawAnimationDef> read_raw(Reader& r) {
  constexpr std::string_view kPositional = "struct RawAnimationDef with 3 elements";
  RawAnimationDef raw;
  bool has_scene = false, has_nodes = false, has_info = false;
  auto read_info = [&]() -> ReadStatus {
    TV_TRY_STATUS(store(raw.info, r.value()));
    order_keys(raw.info);
    return {};
  };
  auto on_key = [&](std::string_view key) -> ReadStatus {
    if (key == "scene") {
      TV_TRY_STATUS(once(has_scene, key));
      return store(raw.scene, read_scene_def(r));
    }
    if (key == "nodes") {
      TV_TRY_STATUS(once(has_nodes, key));
      return read_nodes(r, raw.nodes);
    }
    if (key == "info") {
      TV_TRY_STATUS(once(has_info, key));
      return read_info();
    }
    return {};  // skipped (and still checked) by the reader
  };
  auto on_end = [&]() -> ReadStatus {
    if (!has_scene) return base::fail(base::json::missing_field("scene"));
    if (!has_nodes) return base::fail(base::json::missing_field("nodes"));
    return {};
  };
  auto on_sequence = [&](Sequence& elements) -> ReadStatus {
    for (std::size_t index = 0; index < 3; ++index) {
      auto more = elements.next();
      if (!more) return tl::make_unexpected(std::move(more).error());
      if (!*more) {
        if (index < 2) return base::fail(base::json::invalid_length(index, kPositional));
        return {};
      }
      if (index == 0) TV_TRY_STATUS(store(raw.scene, read_scene_def(r)));
      if (index == 1) TV_TRY_STATUS(read_nodes(r, raw.nodes));
      if (index == 2) TV_TRY_STATUS(read_info());
    }
    return {};  // a fourth element is refused by the reader as trailing characters
  };
  TV_TRY_STATUS(r.record("struct RawAnimationDef", on_key, on_end, on_sequence));
  return raw;
}

// The length of a Unicode White_Space character at the start of `text` (0 when there is none). The reader
// itself accepts only JSON white space, so this only decides which form to read.
std::size_t white_space_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned b0 = byte(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && byte(1) == 0x80 &&
      ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xA8 ||  // U+2000..200A,
       byte(2) == 0xA9 || byte(2) == 0xAF))                        // 2028, 2029, 202F
    return 3;
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

bool is_sequence_text(std::string_view text) {
  while (const std::size_t n = white_space_length(text)) text.remove_prefix(n);
  return !text.empty() && text.front() == '[';
}

base::Result<SingleScene> convert(RawAnimationDef raw) {
  // Every node contributes its children's parent links, also one that a later node with its id replaces.
  std::vector<std::pair<NodeId, NodeId>> parent_links;  // (child, parent), in list order
  for (const nodes::Node& node : raw.nodes) {
    for (const NodeId child : node.children()) parent_links.emplace_back(child, node.id);
  }

  NodeMap map;
  map.reserve(raw.nodes.size());
  for (nodes::Node& node : raw.nodes) {
    const NodeId id = node.id;
    map.insert_or_assign(id, std::move(node));  // the last node with an id wins
  }

  std::unordered_set<NodeId> path_set;
  std::vector<NodeId> path;
  TV_TRY_STATUS(check_no_cycles(map, raw.scene.children, path_set, path));

  for (const auto& [child, parent] : parent_links) {
    const auto found = map.find(child);
    if (found == map.end()) return base::fail(node_not_found(child));
    found->second.parent = parent;
  }

  SingleScene scene;
  scene.name = raw.scene.name.value_or("Scene");
  scene.scene = std::move(raw.scene);
  scene.nodes = std::move(map);
  scene.info = std::move(raw.info);
  return scene;
}

}  // namespace

std::vector<std::uint32_t> SingleScene::key_frames() const {
  std::vector<std::uint32_t> frames{0};
  for (const auto& [id, node] : nodes) {
    frames.push_back(node.start);
    if (node.end) frames.push_back(*node.end);
  }
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

base::Result<AnimationDef> AnimationDef::from_json(std::string_view text) {
  const bool sequence = is_sequence_text(text);
  auto records = base::json::read_text(text, [&](Reader& r) -> ReadResult<std::vector<RawAnimationDef>> {
    std::vector<RawAnimationDef> out;
    if (sequence) {
      TV_TRY_STATUS(read_list(r, out, [&] { return read_raw(r); }));
    } else {
      TV_TRY_STATUS(store(out.emplace_back(), read_raw(r)));
    }
    return out;
  });
  if (!records) return base::fail(std::move(records).error());
  if (records->empty()) return base::fail("animation must contain at least one scene");

  AnimationDef def;
  def.scenes.reserve(records->size());
  def.scene_starts.reserve(records->size());
  std::uint32_t start = 0;
  for (std::size_t i = 0; i < records->size(); ++i) {
    auto scene = convert(std::move((*records)[i]));
    if (!scene) return base::fail(std::move(scene).error().wrap("scene " + std::to_string(i)));
    def.scene_starts.push_back(start);
    start += scene->scene.frames;  // wraps modulo 2^32
    def.scenes.push_back(std::move(*scene));
  }
  return def;
}

ResolvedFrame AnimationDef::resolve(std::uint32_t frame, SceneSelector selector) const {
  const std::size_t last = scenes.size() - 1;
  if (const auto* index = std::get_if<SceneSelector::Index>(&selector.value)) {
    return {scenes[std::min(index->index, last)], frame};
  }
  // The last scene whose start is <= frame: of several empty scenes sharing a start, the last one. Bisection
  // by hand, as the starts are only sorted while their sum does not wrap.
  std::size_t low = 0;
  std::size_t high = scene_starts.size();  // count of starts <= frame lies in [low, high]
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (scene_starts[mid] <= frame) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  const std::size_t k = std::min(low == 0 ? 0 : low - 1, last);
  const std::uint32_t start = scene_starts[k];
  return {scenes[k], frame >= start ? frame - start : 0};
}

std::uint32_t AnimationDef::frame_count(SceneSelector selector) const {
  if (scenes.empty()) return 1;
  if (const auto* index = std::get_if<SceneSelector::Index>(&selector.value)) {
    return scenes[std::min(index->index, scenes.size() - 1)].scene.frames;
  }
  return scene_starts.back() + scenes.back().scene.frames;
}

std::vector<std::uint32_t> AnimationDef::key_frames() const {
  std::vector<std::uint32_t> frames;
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    for (const std::uint32_t local : scenes[i].key_frames()) frames.push_back(local + scene_starts[i]);
  }
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

std::vector<SceneInfo> AnimationDef::scene_infos() const {
  std::vector<SceneInfo> infos;
  infos.reserve(scenes.size());
  for (const SingleScene& scene : scenes) {
    infos.push_back(
        SceneInfo{scene.name, scene.key_frames(), scene.scene.cues, scene.scene.frames, scene.info});
  }
  return infos;
}

base::Status check_no_cycles(const NodeMap& nodes, std::span<const NodeId> ids,
                             std::unordered_set<NodeId>& path_set, std::vector<NodeId>& path) {
  // Each level is one children list being walked; the node that owns it is the last id of `path`.
  struct Level {
    std::span<const NodeId> ids;
    std::size_t next = 0;
  };
  std::vector<Level> levels{Level{ids}};
  // A node whose walk ended without error finds nothing new when walked again from another branch (any cycle
  // or unknown id below it would have been met the first time), so it is not walked twice. This keeps a
  // graph that shares children at every level linear instead of exponential.
  std::unordered_set<NodeId> done;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.ids.size()) {
      levels.pop_back();
      if (!levels.empty()) {
        done.insert(path.back());
        path_set.erase(path.back());
        path.pop_back();
      }
      continue;
    }
    const NodeId id = level.ids[level.next++];
    if (path_set.contains(id))
      return base::fail("cycle detected; path: " + diagnostic_text(std::span<const NodeId>(path)));
    if (done.contains(id)) continue;
    path_set.insert(id);
    path.push_back(id);
    const auto found = nodes.find(id);
    if (found == nodes.end()) return base::fail(node_not_found(id));
    levels.push_back(Level{found->second.children()});  // `level` is not used past this point
  }
  return {};
}

}  // namespace engine::animdef
