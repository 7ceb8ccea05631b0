/*
 * Turns ordered key/value lists into animation JSON by plain string concatenation, then parses
 * that text through load(). Values are pasted in as raw JSON with no quoting or escaping, so a
 * string value has to bring its own quotes. node() overlays the caller's fields on its kind's
 * defaults while it writes, and scene() merges its overrides into a fresh list before joining the
 * finished node texts. The defaults are the one piece of shared state: they are built on first use
 * per kind and guarded by a mutex.
 */
#include "support/anim_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace engine_test {
namespace {

// Functions rather than globals: tests build their texts during static initialisation too.
Fields style() {
  return {{"fill_color", "null"}, {"stroke_color", "null"}, {"stroke_width", "0"}, {"alpha", "1"}};
}

Fields text_style() {
  return {{"font", R"("sans")"},  {"font_size", "10"},      {"font_weight", "400"}, {"italic", "false"},
          {"fill_color", "null"}, {"stroke_color", "null"}, {"stroke_width", "0"},  {"alpha", "1"}};
}

Fields operator+(Fields a, const Fields& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A kind with no entry here gets an empty list, so node() then writes just the id, the kind and
// the caller's own fields.
Fields defaults(std::string_view kind) {
  const Fields box = {{"x", "0"}, {"y", "0"}, {"width", "10"}, {"height", "10"}, {"z_level", "0"}};
  if (kind == "group") {
    return Fields{{"x", "0"},       {"y", "0"},        {"width", "100"}, {"height", "100"},
                  {"alpha", "1"},   {"rotation", "0"}, {"pivot_x", "0"}, {"pivot_y", "0"},
                  {"scale_x", "1"}, {"scale_y", "1"},  {"z_level", "0"}, {"clip_x", "0"},
                  {"clip_y", "0"},  {"clip_w", "1"},   {"clip_h", "1"},  {"layout", R"({"kind":"center"})"}};
  }
  if (kind == "rect" || kind == "ellipse") return box + style();
  if (kind == "path") return Fields{{"z_level", "0"}, {"crop_start", "0"}, {"crop_end", "1"}} + style();
  if (kind == "text") return Fields{{"x", "0"}, {"y", "0"}, {"z_level", "0"}} + text_style();
  if (kind == "t_group") return text_style();
  if (kind == "t_span") return Fields{{"text", R"("")"}} + text_style();
  if (kind == "move" || kind == "line") return {{"x", "0"}, {"y", "0"}};
  if (kind == "cubic")
    return {{"x", "0"}, {"y", "0"}, {"c1_x", "0"}, {"c1_y", "0"}, {"c2_x", "0"}, {"c2_y", "0"}};
  if (kind == "image") {
    return box + Fields{{"alpha", "1"}, {"path", R"("no-such-image.png")"}, {"keep_aspect", "false"}};
  }
  if (kind == "layer") return box + Fields{{"alpha", "1"}, {"layer_name", R"("layer")"}};
  return {};
}

// The defaults of each kind, made once.
const Fields& defaults_of(std::string_view kind) {
  static std::mutex mutex;
  // The transparent comparator lets find() take the string_view without building a string. Map
  // entries don't move on later insertions and none is erased, so the returned reference stays
  // valid after the lock is released.
  static std::map<std::string, Fields, std::less<>> made;
  const std::lock_guard lock(mutex);
  auto found = made.find(kind);
  if (found == made.end()) found = made.emplace(std::string(kind), defaults(kind)).first;
  return found->second;
}

Fields merged(Fields base, const Fields& overrides) {
  for (const auto& [key, value] : overrides) {
    // The search also covers keys appended by earlier overrides, so a new key given twice ends up
    // once, with its last value.
    auto found = std::find_if(base.begin(), base.end(), [&](const auto& f) { return f.first == key; });
    if (found != base.end()) {
      found->second = value;
    } else {
      base.emplace_back(key, value);
    }
  }
  return base;
}

std::string object(const Fields& fields) {
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (out.size() > 1) out += ',';
    out += '"' + key + "\":" + value;
  }
  return out + "}";
}

// Appends `"key":value` and a comma.
void member(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  out += value;
  out += ',';
}

}  // namespace

std::string node(std::uint32_t id, std::string_view kind, const Fields& fields) {
  // Written directly rather than merged into copies: tests build animations of tens of thousands of nodes.
  // A key given twice takes its last value, in the place of its first.
  const auto last_value = [&](std::string_view key) -> const std::string* {
    // Searching from the back finds the last occurrence, which is what makes a repeated key take
    // its final value.
    const auto found =
        std::find_if(fields.rbegin(), fields.rend(), [&](const auto& f) { return f.first == key; });
    return found == fields.rend() ? nullptr : &found->second;
  };
  const Fields& base = defaults_of(kind);
  const auto in_base = [&](std::string_view key) {
    return key == "id" || key == "kind" ||
           std::any_of(base.begin(), base.end(), [&](const auto& f) { return f.first == key; });
  };
  std::string out = "{";
  const std::string* given_id = last_value("id");
  const std::string* given_kind = last_value("kind");
  // An `id` or `kind` among the fields replaces the argument, so a test can write a malformed one
  // on purpose.
  member(out, "id", given_id ? *given_id : std::to_string(id));
  member(out, "kind", given_kind ? *given_kind : '"' + std::string(kind) + '"');
  for (const auto& [key, value] : base) {
    const std::string* given = last_value(key);
    member(out, key, given ? *given : value);
  }
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    // Given start=1, x=5, start=2 on a rect, `start` is written once as 2, while `x` is skipped
    // here because the loop over the defaults already wrote it.
    const bool first = std::none_of(fields.begin(), it, [&](const auto& f) { return f.first == it->first; });
    if (first && !in_base(it->first)) member(out, it->first, *last_value(it->first));
  }
  // The id and kind are written for every node, so the last character is a trailing comma that can
  // become the closing brace.
  out.back() = '}';
  return out;
}

std::string scene(const std::vector<std::string>& nodes, std::string_view roots, const Fields& scene_fields) {
  const Fields def = merged({{"frames", "10"},
                             {"fill_color", "null"},
                             {"width", "100"},
                             {"height", "50"},
                             {"children", std::string(roots)}},
                            scene_fields);
  std::string list;
  for (const std::string& n : nodes) list += (list.empty() ? "" : ",") + n;
  return R"({"scene":)" + object(def) + R"(,"nodes":[)" + list + "]}";
}

engine::animdef::AnimationDef load(const std::string& text) {
  auto def = engine::animdef::AnimationDef::from_json(text);
  // The streamed operands are evaluated only when the expectation fails, so error() is not called
  // on a loaded animation.
  EXPECT_TRUE(def) << def.error().message << "\n" << text;
  return def ? std::move(*def) : engine::animdef::AnimationDef{};
}

}  // namespace engine_test
