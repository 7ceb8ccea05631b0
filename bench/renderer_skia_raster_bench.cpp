// Render time of a busy 1920x1080 frame (2,000 shapes) and the PNG encode time of that frame, serial and
// with the strips spread over the processors.

#include "bench_frames.hpp"
#include "renderer_skia/png.hpp"
#include "renderer_skia/render.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using bench_frames::busy_frame;

void BM_RenderFrame(benchmark::State& state) {
  const renderer_core::scene::Scene frame = busy_frame();
  for (auto _ : state) {
    auto pixmap = renderer_skia::render::RasterRenderer::render_scene(frame, 1.0f);
    if (!pixmap) state.SkipWithError(pixmap.error().message.c_str());
    benchmark::DoNotOptimize(pixmap);
  }
}
BENCHMARK(BM_RenderFrame)->Unit(benchmark::kMillisecond);

// Encodes the busy frame again and again with one encoder, its buffers warm.
template <typename Encode>
void encode_with_kept_encoder(benchmark::State& state, Encode encode) {
  auto pixmap = renderer_skia::render::RasterRenderer::render_scene(busy_frame(), 1.0f);
  if (!pixmap) {
    state.SkipWithError(pixmap.error().message.c_str());
    return;
  }
  renderer_skia::png::PngEncoder encoder;
  std::string png;
  for (auto _ : state) {
    if (!encode(encoder, *pixmap, png)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["png_bytes"] = static_cast<double>(png.size());
}

// The frame loop's path: one encoder kept from frame to frame.
void BM_EncodePng(benchmark::State& state) {
  encode_with_kept_encoder(state, [](auto& encoder, const auto& pixmap, std::string& png) {
    return static_cast<bool>(encoder.encode(pixmap, png));
  });
}
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond);

// One frame on every processor: the strips compressed by the oneTBB workers.
void BM_EncodePngInStrips(benchmark::State& state) {
  encode_with_kept_encoder(state, [](auto& encoder, const auto& pixmap, std::string& png) {
    return static_cast<bool>(encoder.encode_in_strips(pixmap, png));
  });
}
BENCHMARK(BM_EncodePngInStrips)->UseRealTime()->Unit(benchmark::kMillisecond);

// A single image: encoder and buffers made for the call, as the one-off encode_png does.
void BM_EncodePngOneShot(benchmark::State& state) {
  auto pixmap = renderer_skia::render::RasterRenderer::render_scene(busy_frame(), 1.0f);
  if (!pixmap) {
    state.SkipWithError(pixmap.error().message.c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = renderer_skia::png::encode_png(*pixmap);
    if (!png) state.SkipWithError(png.error().message.c_str());
    bytes = png ? png->size() : 0;
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodePngOneShot)->Unit(benchmark::kMillisecond);

}  // namespace
