// Time to lay out a new 40-character line (shaping, outlines, cache store) and to fetch a cached one, and
// to lay out one span of many tabs or spaces, which costs time linear in its length, also at the largest
// size, heavy and italic, among emoji and Hebrew words.

#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_core/text_layout.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace renderer_core;

void init_fonts() {
  Resources::init();
  const std::filesystem::path dirs[] = {std::filesystem::path(TARNIVOLK_FIXTURES) / "fonts"};
  Resources::get().load_font_directories(dirs);
}

scene::TextSpanData span(std::string text, const char* family) {
  scene::TextSpanData s;
  s.text = scene::SharedStr(std::move(text));
  s.style.font_family.value = scene::SharedStr(family);
  s.style.font_size.value = 24.0;
  s.style.font_weight.value = 400.0;
  return s;
}

// 40 characters in two spans; `n` makes the text unique so every layout misses the cache.
std::vector<scene::TextSpanData> line_spans(std::uint64_t n) {
  std::string number = std::to_string(n);
  number.resize(10, 'x');
  return {span("The quick brown fox jumps ", "Tarni Sans"), span("over " + number, "Tarni Serif")};
}

std::vector<const scene::TextSpanData*> refs(const std::vector<scene::TextSpanData>& spans) {
  std::vector<const scene::TextSpanData*> out;
  for (const auto& s : spans) out.push_back(&s);
  return out;
}

void BM_LayOutNewLine(benchmark::State& state) {
  init_fonts();
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto spans = line_spans(n++);
    const auto list = refs(spans);
    if (n % 4096 == 0) glyph_cache::prune_text_cache();
    state.ResumeTiming();
    benchmark::DoNotOptimize(text_layout::LAYOUT_ENGINE->get_or_build_line(list));
  }
}
BENCHMARK(BM_LayOutNewLine);

void BM_FetchCachedLine(benchmark::State& state) {
  init_fonts();
  const auto spans = line_spans(0);
  const auto list = refs(spans);
  benchmark::DoNotOptimize(text_layout::LAYOUT_ENGINE->get_or_build_line(list));
  for (auto _ : state) {
    benchmark::DoNotOptimize(text_layout::LAYOUT_ENGINE->get_or_build_line(list));
  }
}
BENCHMARK(BM_FetchCachedLine);

// One span of `count` copies of `c`, laid out once: each case's text is new to the cache.
void lay_out_repeated(benchmark::State& state, char c) {
  init_fonts();
  const scene::TextSpanData one =
      span(std::string(static_cast<std::size_t>(state.range(0)), c), "Tarni Sans");
  const scene::TextSpanData* list[] = {&one};
  for (auto _ : state) {
    const auto line = text_layout::LAYOUT_ENGINE->get_or_build_line(list);
    benchmark::DoNotOptimize(line->width);
  }
}

void BM_LayOutTabs(benchmark::State& state) {
  lay_out_repeated(state, '\t');
}
void BM_LayOutSpaces(benchmark::State& state) {
  lay_out_repeated(state, ' ');
}
BENCHMARK(BM_LayOutTabs)
    ->Arg(40'000)
    ->Arg(80'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_LayOutSpaces)->Arg(40'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// `range(0)` tabs, three at a time between an emoji and a Hebrew word, in one italic span of weight 1000
// at size 15,000 (laid out at the largest size, 10,000).
void BM_LayOutHugeItalicTabs(benchmark::State& state) {
  init_fonts();
  std::string text;
  for (std::int64_t i = 0; i < state.range(0) / 3; ++i)
    text += "\t\t\t\xF0\x9F\x98\x80\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";
  scene::TextSpanData one = span(text, "Tarni Sans");
  one.style.font_size.value = 15'000.0;
  one.style.font_weight.value = 1000.0;
  one.style.italic.value = true;
  const scene::TextSpanData* list[] = {&one};
  for (auto _ : state) {
    const auto line = text_layout::LAYOUT_ENGINE->get_or_build_line(list);
    benchmark::DoNotOptimize(line->width);
  }
}
BENCHMARK(BM_LayOutHugeItalicTabs)->Arg(300)->Arg(3'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
