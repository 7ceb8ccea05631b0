// Reader throughput on a large generated animation: checking the text, building the value tree, and reading
// every node attribute as an expression the way the animation loader does.

#include "engine/values.hpp"

#include "base/json_reader.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// One scene of rect nodes whose attributes use every expression form: constants, calls, key-framed values
// and inherited wrappers, with white space as the package writes it.
const std::string& animation() {
  static const std::string text = [] {
    constexpr int kNodes = 20000;
    std::string out = R"({"scene": {"name": "Bench", "frames": 600, "children": [)";
    for (int i = 0; i < kNodes; ++i) out += (i ? ", " : "") + std::to_string(i);
    out += R"(], "fill_color": "#102030", "width": 1920, "height": 1080},
 "nodes": [
)";
    for (int i = 0; i < kNodes; ++i) {
      const std::string id = std::to_string(i);
      out += R"js(  {"id": )js" + id + R"js(, "kind": "rect", "start": 0,
   "x": {"fn": "+", "a": {"fn": "default_x", "node": )js" +
             id + R"js(}, "b": 12.5},
   "y": {"values": [{"frame": 0, "value": 0, "tr": "S"}, {"frame": 30, "value": 540.25, "tr": "L"},
                    {"frame": 45, "op": "hold"}]},
   "width": 100, "height": 50.75, "z_level": {"expr": 0},
   "fill_color": "rgba(255, 128, 0, 0.5)", "stroke_color": {"expr": null},
   "stroke_width": 1.5, "alpha": {"fn": "/", "a": 1, "b": 2}})js";
      out += i + 1 < kNodes ? ",\n" : "\n";
    }
    out += "]}\n";
    return out;
  }();
  return text;
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(animation().size()));
}

void BM_Check(benchmark::State& state) {
  for (auto _ : state) {
    base::json::Reader reader(animation());
    auto ok = reader.skip();
    if (!ok || !reader.finish()) std::abort();
  }
  report(state);
}
BENCHMARK(BM_Check);

void BM_ValueTree(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = base::json::parse(animation());
    if (!tree) std::abort();
    benchmark::DoNotOptimize(tree);
  }
  report(state);
}
BENCHMARK(BM_ValueTree);

void BM_ValueTreeAndExpressions(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = base::json::parse(animation());
    if (!tree) std::abort();
    std::size_t read = 0;
    for (const auto& node : *tree->as_object()->at(1).value.as_array()) {
      for (const auto& [key, value] : *node.as_object()) {
        if (key == "id" || key == "kind" || key == "start") continue;
        const bool colour = key == "fill_color" || key == "stroke_color";
        const bool ok = colour ? bool(engine::values::read_expr<engine::values::OptColor>(value))
                               : bool(engine::values::read_expr<double>(value));
        if (!ok) std::abort();
        ++read;
      }
    }
    benchmark::DoNotOptimize(read);
  }
  report(state);
}
BENCHMARK(BM_ValueTreeAndExpressions);

}  // namespace
