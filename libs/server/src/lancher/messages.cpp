/*
 * Translates between JSON text and the message types. ClientMsg::parse reads a request strictly
 * and gives nothing when a check fails; BuildProcessMsg::to_json writes one object, tagged with
 * kind(), through a single Writer that the helpers share, so members appear in call order.
 * tree_summary fills the Tree message from an animation, with global_cue_frames turning the cues
 * of the scenes into frame numbers of the whole sequence.
 */
#include "server/lancher/messages.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/overloaded.hpp"

#include <algorithm>
#include <vector>

namespace server::lancher {
namespace {

using base::json::Member;
using base::json::Value;
using base::json::Writer;

// The members named `key`: the tag and the fields of a request must each occur once at most.
std::vector<const Value*> members_named(const Value::Object& object, std::string_view key) {
  // These pointers lead into the object, so the parsed document must outlive them. The size tells
  // an absent key (0) from a repeated one (2 or more).
  std::vector<const Value*> found;
  for (const Member& member : object)
    if (member.key == key) found.push_back(&member.value);
  return found;
}

// Members other than path and debug are ignored, not rejected. An empty path passes here, since
// only its type is checked.
std::optional<ClientMsg::Run> parse_run(const Value::Object& object) {
  const auto path = members_named(object, "path");
  const auto debug = members_named(object, "debug");
  if (path.size() != 1 || debug.size() > 1) return std::nullopt;
  const std::string* text = path.front()->as_string();
  if (!text) return std::nullopt;
  ClientMsg::Run run{*text};
  if (!debug.empty()) {
    const bool* flag = debug.front()->as_bool();
    if (!flag) return std::nullopt;  // null too: only an absent key means "no debug"
    run.debug = *flag;
  }
  return run;
}

// Needs an object open in w, to which it adds one member; an empty list still gives an empty
// array.
void write_frames(Writer& w, std::string_view key, const std::vector<std::uint32_t>& frames) {
  w.key(key).begin_array();
  for (std::uint32_t frame : frames) w.u64(frame);
  w.end_array();
}

// Free-form JSON, written with the keys of every object in ascending byte order (the last of a repeated
// key wins), so the browser sees one form whatever order the animation file used.
void write_value(Writer& w, const Value& value) {
  std::visit(base::Overloaded{
                 [&](Value::Null) { w.null(); },
                 [&](bool b) { w.boolean(b); },
                 [&](std::uint64_t n) { w.u64(n); },
                 [&](std::int64_t n) { w.i64(n); },
                 [&](double n) { w.f64(n); },
                 [&](const std::string& s) { w.string(s); },
                 [&](const Value::Array& items) {
                   // Elements keep their order, as position has meaning in an array; objects
                   // inside them are still sorted by the recursive call.
                   w.begin_array();
                   for (const Value& item : items) write_value(w, item);
                   w.end_array();
                 },
                 [&](const Value::Object& members) {
                   std::vector<const Member*> sorted;
                   sorted.reserve(members.size());
                   for (const Member& member : members) sorted.push_back(&member);
                   // Stability matters: repeated keys must keep their original order, or the loop
                   // below could not tell which came last.
                   std::stable_sort(sorted.begin(), sorted.end(),
                                    [](const Member* a, const Member* b) { return a->key < b->key; });
                   w.begin_object();
                   for (std::size_t i = 0; i < sorted.size(); ++i) {
                     // Skips an entry when the next has the same key: b=1, a=2, b=3 sorts to a=2,
                     // b=1, b=3 and is written as a=2, b=3.
                     if (i + 1 < sorted.size() && sorted[i + 1]->key == sorted[i]->key) continue;
                     w.key(sorted[i]->key);
                     write_value(w, sorted[i]->value);
                   }
                   w.end_object();
                 },
             },
             value.data);
}

// The cue frames written here still count from the start of the scene, unlike the list of the same
// name in the Tree message.
void write_scene(Writer& w, const engine::animdef::SceneInfo& scene) {
  w.begin_object().key("name").string(scene.name);
  write_frames(w, "key_frames", scene.key_frames);
  write_frames(w, "cue_frames", scene.cue_frames);
  w.key("frame_count").u64(scene.frame_count);
  w.key("info");
  write_value(w, scene.info);
  w.end_object();
}

}  // namespace

std::optional<ClientMsg> ClientMsg::parse(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return std::nullopt;
  // object, tag and type all point into parsed, which must therefore stay alive and unchanged
  // until the request is built.
  const Value::Object* object = parsed->as_object();
  if (!object) return std::nullopt;
  const auto tag = members_named(*object, "type");
  if (tag.size() != 1) return std::nullopt;
  const std::string* type = tag.front()->as_string();
  if (!type) return std::nullopt;
  // Other members are not looked at here, so a terminate request that also has a path is accepted.
  if (*type == "terminate") return ClientMsg{Terminate{}};
  if (*type != "run") return std::nullopt;
  auto run = parse_run(*object);
  if (!run) return std::nullopt;
  return ClientMsg{std::move(*run)};
}

// These strings are what the receiver sees under "type". The visit needs a branch for each
// alternative, so a new message type must be named here and given its fields in to_json.
std::string_view BuildProcessMsg::kind() const {
  return std::visit(base::Overloaded{
                        [](const Config&) { return std::string_view("config"); },
                        [](const Output&) { return std::string_view("output"); },
                        [](const Error&) { return std::string_view("error"); },
                        [](const Done&) { return std::string_view("done"); },
                        [](const FileChanged&) { return std::string_view("file_changed"); },
                        [](const Tree&) { return std::string_view("tree"); },
                    },
                    value);
}

std::string BuildProcessMsg::to_json() const {
  std::string out;
  Writer w(out);
  w.begin_object().key("type").string(kind());
  std::visit(base::Overloaded{
                 [&](const Config& m) { w.key("fps").u64(m.fps); },
                 [&](const Output& m) { w.key("text").string(m.text); },
                 [&](const Error& m) { w.key("text").string(m.text); },
                 [&](const Done& m) {
                   // The key is written in both cases: a missing exit code shows as null, not as
                   // an absent member.
                   w.key("exit_code");
                   if (m.exit_code)
                     w.i64(*m.exit_code);
                   else
                     w.null();
                 },
                 [&](const FileChanged& m) { w.key("path").string(m.path); },
                 [&](const Tree& m) {
                   write_frames(w, "key_frames", m.key_frames);
                   write_frames(w, "cue_frames", m.cue_frames);
                   w.key("frame_count").u64(m.frame_count);
                   w.key("scenes").begin_array();
                   for (const auto& scene : m.scenes) write_scene(w, scene);
                   w.end_array();
                 },
             },
             value);
  w.end_object();
  return out;
}

// Scenes of 10 and 5 frames with cues {4, 10} and {0, 2} give 4, 10, 10, 12 after shifting, and 4,
// 10, 12 as the result.
std::vector<std::uint32_t> global_cue_frames(std::span<const engine::animdef::SceneInfo> scenes) {
  std::vector<std::uint32_t> cues;
  std::uint32_t start = 0;
  for (const auto& scene : scenes) {
    for (std::uint32_t cue : scene.cue_frames) cues.push_back(start + cue);  // unsigned: wraps
    // Advanced only after the scene's own cues, so start is the number of frames before the
    // current scene.
    start += scene.frame_count;
  }
  // unique removes only neighbouring equals, so the sort has to come first.
  std::sort(cues.begin(), cues.end());
  cues.erase(std::unique(cues.begin(), cues.end()), cues.end());
  return cues;
}

BuildProcessMsg::Tree tree_summary(const engine::animdef::AnimationDef& animation) {
  BuildProcessMsg::Tree tree;
  tree.key_frames = animation.key_frames();
  tree.frame_count = animation.frame_count(engine::animdef::SceneSelector::sequence());
  tree.scenes = animation.scene_infos();
  // Reads tree.scenes, so it must follow the line that fills it.
  tree.cue_frames = global_cue_frames(tree.scenes);
  return tree;
}

}  // namespace server::lancher
