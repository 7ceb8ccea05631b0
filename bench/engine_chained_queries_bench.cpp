// Time to build frame 0 of scenes that query their own geometry in chains, and of modest scenes placed
// entirely by layout: connector paths each starting where the previous one ends, the same read by a group
// whose pivot maps a point into the group itself (the paths beside the group, or inside it), paths whose
// line is twice the next path's length, groups placed at twice the next group's transform, a column of
// one-line texts, a code listing with a marker box at each token, a long row of rects, groups nested deep,
// a chain of path references, and two generated scenes whose paths read transforms through groups scaled
// or turned by them (test fixtures). A build that fails (a limit of the engine) is reported as an error with
// the engine's message.
// `bench/engine_chained_queries.sh` runs this beside an older build, each case under a time limit.

#include "engine/animdef.hpp"
#include "renderer_core/resources.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

const Fields& defaults(const std::string& kind) {
  static const std::map<std::string, Fields> by_kind = [] {
    const Fields style{
        {"fill_color", "null"}, {"stroke_color", "null"}, {"stroke_width", "0"}, {"alpha", "1"}};
    const Fields text_style{
        {"font", R"("Tarni Sans")"}, {"font_size", "10"},      {"font_weight", "400"}, {"italic", "false"},
        {"fill_color", "\"black\""}, {"stroke_color", "null"}, {"stroke_width", "0"},  {"alpha", "1"}};
    auto join = [](Fields a, const Fields& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    return std::map<std::string, Fields>{
        {"group",
         {{"x", "0"},
          {"y", "0"},
          {"width", "100"},
          {"height", "100"},
          {"alpha", "1"},
          {"rotation", "0"},
          {"pivot_x", "0"},
          {"pivot_y", "0"},
          {"scale_x", "1"},
          {"scale_y", "1"},
          {"z_level", "0"},
          {"clip_x", "0"},
          {"clip_y", "0"},
          {"clip_w", "1"},
          {"clip_h", "1"},
          {"layout", R"({"kind":"center"})"}}},
        {"rect", join({{"x", "0"}, {"y", "0"}, {"width", "10"}, {"height", "10"}, {"z_level", "0"}}, style)},
        {"path", join({{"z_level", "0"}, {"crop_start", "0"}, {"crop_end", "1"}}, style)},
        {"move", {{"x", "0"}, {"y", "0"}}},
        {"line", {{"x", "0"}, {"y", "0"}}},
        {"text", join({{"x", "0"}, {"y", "0"}, {"z_level", "0"}}, text_style)},
        {"t_group", text_style},
        {"t_span", join({{"text", R"("")"}}, text_style)}};
  }();
  return by_kind.at(kind);
}

// A node of `kind` with every attribute: the kind's defaults, each replaced by a field of the same name,
// then the remaining fields (children).
std::string node(std::uint32_t id, const std::string& kind, const Fields& fields = {}) {
  std::string out = R"({"id":)" + std::to_string(id) + R"(,"kind":")" + kind + '"';
  Fields rest = fields;
  for (const auto& [key, value] : defaults(kind)) {
    std::string chosen = value;
    for (auto it = rest.begin(); it != rest.end(); ++it) {
      if (it->first == key) {
        chosen = it->second;
        rest.erase(it);
        break;
      }
    }
    out += ",\"" + key + "\":" + chosen;
  }
  for (const auto& [key, value] : rest) out += ",\"" + key + "\":" + value;
  return out + "}";
}

// Appends an item to a comma-separated list.
void append(std::string& list, const std::string& item) {
  if (!list.empty()) list += ',';
  list += item;
}

std::string ids(std::uint32_t first, std::uint32_t count) {
  std::string out;
  for (std::uint32_t id = first; id < first + count; ++id) append(out, std::to_string(id));
  return "[" + out + "]";
}

std::string animation(const std::vector<std::string>& nodes, const std::string& roots) {
  std::string list;
  for (const std::string& n : nodes) append(list, n);
  return R"({"scene":{"frames":10,"fill_color":null,"width":1920,"height":1080,"children":)" + roots +
         R"(},"nodes":[)" + list + "]}";
}

std::string call(const char* fn, std::uint32_t node) {
  return std::string(R"({"fn":")") + fn + R"(","node":)" + std::to_string(node) + "}";
}

std::string path_point(const char* fn, std::uint32_t path, double t) {
  return std::string(R"({"fn":")") + fn + R"(","node":)" + std::to_string(path) + R"(,"t":)" +
         std::to_string(t) + "}";
}

std::string plus(const std::string& a, const std::string& b) {
  return R"({"fn":"+","a":)" + a + R"(,"b":)" + b + "}";
}

Fields placed(std::uint32_t id) {
  return {{"x", call("default_x", id)}, {"y", call("default_y", id)}};
}

// A group as large as its content, placed by its parent's layout, holding `children`.
std::string sized_group(std::uint32_t id, const char* layout, const std::string& children) {
  Fields fields = placed(id);
  fields.insert(fields.end(), {{"width", call("default_width", id)},
                               {"height", call("default_height", id)},
                               {"layout", std::string(R"({"kind":")") + layout + R"(","gap":0,"align":0})"},
                               {"children", children}});
  return node(id, "group", fields);
}

// ---- The scenes -------------------------------------------------------------------------------------------

// Path i (id 3i + 1, its move and line after it) starts where path i - 1 ends: its four coordinates each read
// the end of the path before.
std::string connector_paths(std::uint32_t paths) {
  std::vector<std::string> nodes;
  std::string roots;
  for (std::uint32_t i = 0; i < paths; ++i) {
    const std::uint32_t id = 3 * i + 1;
    nodes.push_back(node(id, "path", {{"children", ids(id + 1, 2)}}));
    if (i == 0) {
      nodes.push_back(node(id + 1, "move"));
      nodes.push_back(node(id + 2, "line", {{"x", "1"}, {"y", "0.5"}}));
    } else {
      const std::string end_x = path_point("path_x", id - 3, 1);
      const std::string end_y = path_point("path_y", id - 3, 1);
      nodes.push_back(node(id + 1, "move", {{"x", end_x}, {"y", end_y}}));
      nodes.push_back(node(id + 2, "line", {{"x", plus(end_x, "1")}, {"y", plus(end_y, "0.5")}}));
    }
    append(roots, std::to_string(id));
  }
  return animation(nodes, "[" + roots + "]");
}

// The connector paths, then a group turned by the last path's end whose pivot_y maps a point of the rect
// 100001 into the group itself, and that rect placed at a point mapped into the group.
std::string pivot_chain(std::uint32_t paths) {
  std::string out = connector_paths(paths);
  const std::string group =
      node(100'000, "group",
           {{"rotation", path_point("path_x", 3 * (paths - 1) + 1, 1)},
            {"pivot_y", R"({"fn":"node_transform_y","source":100001,"target":100000,"x":0,"y":1})"}});
  const std::string rect = node(
      100'001, "rect", {{"x", R"({"fn":"node_transform_x","source":100001,"target":100000,"x":2,"y":3})"}});
  out.insert(out.rfind(']'), "," + group + "," + rect);
  out.insert(out.find(R"(]},"nodes")"), ",100000,100001");
  return out;
}

// The same with the connector paths and the rect inside the group, the only root.
std::string pivot_chain_inside(std::uint32_t paths) {
  std::string out = connector_paths(paths);
  const std::size_t roots = out.find(R"("children":)") + 11;
  const std::size_t roots_end = out.find(R"(]},"nodes")") + 1;
  std::string children = out.substr(roots, roots_end - roots);
  children.insert(children.size() - 1, ",100001");
  out.replace(roots, roots_end - roots, "[100000]");
  const std::string group =
      node(100'000, "group",
           {{"rotation", path_point("path_x", 3 * (paths - 1) + 1, 1)},
            {"pivot_y", R"({"fn":"node_transform_y","source":100001,"target":100000,"x":0,"y":1})"},
            {"children", children}});
  const std::string rect = node(
      100'001, "rect", {{"x", R"({"fn":"node_transform_x","source":100001,"target":100000,"x":2,"y":3})"}});
  out.insert(out.rfind(']'), "," + group + "," + rect);
  return out;
}

// Path i's line runs from (0, 0) to (L, L), L being the length of path i + 1, read twice.
std::string doubling_path_lengths(std::uint32_t paths) {
  std::vector<std::string> nodes;
  for (std::uint32_t i = 0; i < paths; ++i) {
    const std::uint32_t id = 3 * i + 1;
    nodes.push_back(node(id, "path", {{"children", ids(id + 1, 2)}}));
    nodes.push_back(node(id + 1, "move"));
    const std::string next = i + 1 < paths ? call("path_length", id + 3) : "1";
    nodes.push_back(node(id + 2, "line", {{"x", next}, {"y", next}}));
  }
  return animation(nodes, "[1]");
}

// Group i sits at twice the point (1, 0) of group i + 1 in the frame of the parentless rect 100000.
std::string doubling_node_transforms(std::uint32_t groups) {
  std::vector<std::string> nodes{node(100'000, "rect")};
  for (std::uint32_t id = 1; id <= groups; ++id) {
    const std::string next =
        R"({"fn":"node_transform_x","source":)" + std::to_string(id + 1) + R"(,"target":100000,"x":1,"y":0})";
    nodes.push_back(node(id, "group", {{"x", id < groups ? plus(next, next) : "0"}, {"children", "[]"}}));
  }
  return animation(nodes, "[1]");
}

// A column sized by its content holding one-line texts placed by default_x and default_y.
std::string text_column(std::uint32_t lines) {
  std::vector<std::string> nodes{sized_group(1, "column", ids(2, lines))};
  for (std::uint32_t i = 0; i < lines; ++i) {
    Fields fields = placed(i + 2);
    fields.emplace_back("children", ids(i + 100'000, 1));
    nodes.push_back(node(i + 2, "text", fields));
    std::string text = "\"line ";
    text += std::to_string(i);
    text += '"';
    nodes.push_back(node(i + 100'000, "t_span", {{"text", text}}));
  }
  return animation(nodes, "[1]");
}

// A listing of 30 lines of `tokens / 30` two-letter tokens, with a marker box placed at each token.
std::string listing_with_markers(std::uint32_t tokens) {
  constexpr std::uint32_t kLines = 30;
  const std::uint32_t per_line = tokens / kLines;
  std::vector<std::string> nodes;
  std::string lines;
  for (std::uint32_t line = 0; line < kLines; ++line) {
    std::string spans;
    for (std::uint32_t token = 0; token < per_line; ++token) {
      const std::uint32_t id = 100'000 + line * per_line + token;
      nodes.push_back(node(id, "t_span", {{"text", R"("ab")"}}));
      nodes.push_back(
          node(id + 100'000, "rect", {{"x", call("default_x", id)}, {"y", call("default_y", id)}}));
      append(spans, std::to_string(id));
    }
    nodes.push_back(node(100 + line, "t_group", {{"children", "[" + spans + "]"}}));
    append(lines, std::to_string(100 + line));
  }
  nodes.push_back(node(1, "text", {{"children", "[" + lines + "]"}}));
  return animation(nodes, "[1," + ids(200'000, kLines * per_line).substr(1));
}

// A row sized by its content holding rects one unit wide placed by default_x.
std::string rect_row(std::uint32_t rects) {
  std::vector<std::string> nodes{sized_group(1, "row", ids(2, rects))};
  for (std::uint32_t i = 0; i < rects; ++i) {
    nodes.push_back(node(i + 2, "rect", {{"x", call("default_x", i + 2)}, {"width", "1"}, {"height", "1"}}));
  }
  return animation(nodes, "[1]");
}

// Groups each holding the next, the innermost a rect.
std::string nested_groups(std::uint32_t depth) {
  std::vector<std::string> nodes;
  for (std::uint32_t id = 1; id <= depth; ++id)
    nodes.push_back(node(id, "group", {{"children", ids(id + 1, 1)}}));
  nodes.push_back(node(depth + 1, "rect"));
  return animation(nodes, "[1]");
}

// Path i starts at the start of path i + 1: drawing the first path reads every path after it.
std::string path_references(std::uint32_t paths) {
  std::vector<std::string> nodes;
  for (std::uint32_t i = 0; i < paths; ++i) {
    const std::uint32_t id = 2 * i + 1;
    nodes.push_back(node(id, "path", {{"children", ids(id + 1, 1)}}));
    nodes.push_back(node(id + 1, "move", {{"x", i + 1 < paths ? path_point("path_x", id + 2, 0) : "7"}}));
  }
  return animation(nodes, "[1]");
}

// ---- Timing -----------------------------------------------------------------------------------------------

void load_fonts() {
  static const bool loaded = [] {
    renderer_core::Resources::init();
    const std::filesystem::path dirs[] = {std::filesystem::path(TARNIVOLK_FIXTURES) / "fonts"};
    renderer_core::Resources::get().load_font_directories(dirs);
    return true;
  }();
  (void)loaded;
}

void build_json(benchmark::State& state, const std::string& json) {
  load_fonts();
  auto def = engine::animdef::AnimationDef::from_json(json);
  if (!def) {
    state.SkipWithError(def.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto scene = def->build_scene(0, engine::animdef::SceneSelector::scene(0));
    if (!scene) {
      state.SkipWithError(scene.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(scene->children.size());
  }
}

void build_frame(benchmark::State& state, std::string (*make)(std::uint32_t)) {
  build_json(state, make(static_cast<std::uint32_t>(state.range(0))));
}

// A generated scene kept among the test fixtures.
void build_fixture(benchmark::State& state, const char* name) {
  std::ifstream in(std::filesystem::path(TARNIVOLK_FIXTURES) / "animations" / "generated" / name);
  build_json(state, std::string(std::istreambuf_iterator<char>(in), {}));
}

void BM_ConnectorPaths(benchmark::State& state) {
  build_frame(state, connector_paths);
}
void BM_PivotChain(benchmark::State& state) {
  build_frame(state, pivot_chain);
}
void BM_PivotChainInside(benchmark::State& state) {
  build_frame(state, pivot_chain_inside);
}
void BM_DoublingPathLength(benchmark::State& state) {
  build_frame(state, doubling_path_lengths);
}
void BM_DoublingNodeTransformX(benchmark::State& state) {
  build_frame(state, doubling_node_transforms);
}
void BM_TextColumn(benchmark::State& state) {
  build_frame(state, text_column);
}
void BM_ListingWithMarkers(benchmark::State& state) {
  build_frame(state, listing_with_markers);
}
void BM_RectRow(benchmark::State& state) {
  build_frame(state, rect_row);
}
void BM_NestedGroups(benchmark::State& state) {
  build_frame(state, nested_groups);
}
void BM_PathReferences(benchmark::State& state) {
  build_frame(state, path_references);
}

// Paths that read transforms through groups scaled or turned by those paths, as the generator made them.
void BM_QueriesThroughGroupsScaledByAPath(benchmark::State& state) {
  build_fixture(state, "queries-through-groups-scaled-by-a-path.json");
}
void BM_QueriesThroughManyGroupsAndPaths(benchmark::State& state) {
  build_fixture(state, "queries-through-many-groups-and-paths.json");
}

// The smaller sizes are what an evaluation without kept results or with the older limits still builds.
BENCHMARK(BM_ConnectorPaths)->Arg(12)->Arg(14)->Arg(16)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PivotChain)->Arg(12)->Arg(14)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PivotChainInside)->Arg(12)->Arg(20)->Arg(36)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoublingPathLength)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoublingNodeTransformX)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextColumn)->Arg(800)->Arg(900)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingWithMarkers)->Arg(360)->Arg(720)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RectRow)->Arg(4'400)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedGroups)->Arg(200)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathReferences)->Arg(50)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueriesThroughGroupsScaledByAPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueriesThroughManyGroupsAndPaths)->Unit(benchmark::kMillisecond);

}  // namespace
