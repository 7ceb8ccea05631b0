// Time to build the scene tree of one frame of a generated 1,000-node animation: a column of rows whose
// children are placed by default_x and default_y, sized by default_width, with key-framed widths and a text
// line per row. Layout is the engine's hot path; `BM_BuildLongRow` shows that a row costs time linear in
// its children.

#include "engine/animdef.hpp"
#include "renderer_core/resources.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

constexpr std::uint32_t kRows = 37;
constexpr std::uint32_t kRectsPerRow = 24;  // with the row group, a text and its span: 27 a row, 1,000 in all
constexpr std::uint32_t kFrames = 120;

std::string call(const char* fn, std::uint32_t node) {
  return std::string(R"({"fn":")") + fn + R"(","node":)" + std::to_string(node) + "}";
}

std::string group(std::uint32_t id, const std::string& layout, const std::string& children,
                  const std::string& x, const std::string& y) {
  return R"({"id":)" + std::to_string(id) + R"(,"kind":"group","x":)" + x + R"(,"y":)" + y + R"(,"width":)" +
         call("default_width", id) + R"(,"height":)" + call("default_height", id) +
         R"(,"alpha":1,"rotation":0,"pivot_x":0.5,"pivot_y":0.5,"scale_x":1,"scale_y":1,"z_level":0,)"
         R"("clip_x":0,"clip_y":0,"clip_w":1,"clip_h":1,"layout":)" +
         layout + R"(,"children":)" + children + "}";
}

std::string rect(std::uint32_t id, std::uint32_t seed) {
  const std::string grow = R"({"values":[{"frame":0,"value":)" + std::to_string(8 + seed % 7) +
                           R"(,"tr":"L"},{"frame":60,"value":)" + std::to_string(20 + seed % 11) +
                           R"(,"tr":"L"},{"frame":90,"op":"hold"},{"frame":120,"value":8,"tr":"S"}]})";
  return R"({"id":)" + std::to_string(id) + R"(,"kind":"rect","x":)" + call("default_x", id) + R"(,"y":)" +
         call("default_y", id) + R"(,"width":)" + grow + R"(,"height":)" + std::to_string(10 + seed % 5) +
         R"(,"z_level":0,"fill_color":"#3366cc","stroke_color":null,"stroke_width":0,"alpha":1})";
}

std::string text_style() {
  return R"("font":"Tarni Sans","font_size":12,"font_weight":400,"italic":false,"fill_color":"black",)"
         R"("stroke_color":null,"stroke_width":0,"alpha":1)";
}

std::string text(std::uint32_t id, std::uint32_t span) {
  return R"({"id":)" + std::to_string(id) + R"(,"kind":"text","x":)" + call("default_x", id) + R"(,"y":)" +
         call("default_y", id) + R"(,"z_level":1,)" + text_style() + R"(,"children":[)" +
         std::to_string(span) + "]}";
}

std::string span(std::uint32_t id, std::uint32_t row) {
  return R"({"id":)" + std::to_string(id) + R"(,"kind":"t_span","text":"row )" + std::to_string(row) +
         R"(",)" + text_style() + "}";
}

// Appends an item to a comma-separated list.
void append(std::string& list, const std::string& item) {
  if (!list.empty()) list += ',';
  list += item;
}

std::string animation() {
  std::string nodes;
  std::string rows;
  std::uint32_t next = 2;
  auto add = [&](const std::string& node) { append(nodes, node); };
  for (std::uint32_t r = 0; r < kRows; ++r) {
    const std::uint32_t row_id = next++;
    std::string children;
    for (std::uint32_t i = 0; i < kRectsPerRow; ++i) {
      const std::uint32_t id = next++;
      add(rect(id, r * kRectsPerRow + i));
      append(children, std::to_string(id));
    }
    const std::uint32_t text_id = next++;
    const std::uint32_t span_id = next++;
    add(text(text_id, span_id));
    add(span(span_id, r));
    append(children, std::to_string(text_id));
    add(group(row_id, R"({"kind":"row","gap":4,"align":0.5})", "[" + children + "]",
              call("default_x", row_id), call("default_y", row_id)));
    append(rows, std::to_string(row_id));
  }
  add(group(1, R"({"kind":"column","gap":6,"align":0})", "[" + rows + "]", call("default_x", 1),
            call("default_y", 1)));
  return R"({"scene":{"frames":)" + std::to_string(kFrames) +
         R"(,"fill_color":"white","width":1920,"height":1080,"children":[1]},"nodes":[)" + nodes + "]}";
}

const engine::animdef::AnimationDef& loaded() {
  static const engine::animdef::AnimationDef def = [] {
    renderer_core::Resources::init();
    const std::filesystem::path dirs[] = {std::filesystem::path(TARNIVOLK_FIXTURES) / "fonts"};
    renderer_core::Resources::get().load_font_directories(dirs);
    auto result = engine::animdef::AnimationDef::from_json(animation());
    if (!result) {
      std::cerr << "generated animation does not load: " << result.error().message << "\n";
      std::exit(1);
    }
    return std::move(*result);
  }();
  return def;
}

void BM_BuildScenePerFrame(benchmark::State& state) {
  const auto& def = loaded();
  std::uint32_t frame = 0;
  for (auto _ : state) {
    auto scene = def.build_scene(frame, engine::animdef::SceneSelector::scene(0));
    if (!scene) {
      state.SkipWithError(scene.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(scene->children.size());
    frame = (frame + 7) % kFrames;
  }
  state.counters["nodes"] = static_cast<double>(def.scenes[0].nodes.size());
}
BENCHMARK(BM_BuildScenePerFrame)->Unit(benchmark::kMillisecond);

// One row of n rects, each placed by default_x and default_y, in a group sized by its content.
std::string long_row(std::uint32_t n) {
  std::string nodes;
  std::string children;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t id = i + 2;
    append(nodes, rect(id, i));
    append(children, std::to_string(id));
  }
  append(nodes, group(1, R"({"kind":"row","gap":2,"align":0.5})", "[" + children + "]", "0", "0"));
  return R"({"scene":{"frames":)" + std::to_string(kFrames) +
         R"(,"fill_color":"white","width":1920,"height":1080,"children":[1]},"nodes":[)" + nodes + "]}";
}

void BM_BuildLongRow(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  auto def = engine::animdef::AnimationDef::from_json(long_row(n));
  if (!def) {
    state.SkipWithError(def.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto scene = def->build_scene(30, engine::animdef::SceneSelector::scene(0));
    if (!scene) {
      state.SkipWithError(scene.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(scene->children.size());
  }
}
// Layout steps count as if every position re-walked its siblings, so rows beyond about 3,000 children run
// out of them (as they always have), however fast they are built.
BENCHMARK(BM_BuildLongRow)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
