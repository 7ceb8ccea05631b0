// Our PNG writer against libpng at compression level 1 on the same 1920x1080 frames: the busy frame of
// the raster benchmark and frame 120 of the rotating-groups animation. libpng is given the straight-alpha
// rows ready made (outside the timing), so its figure leaves out the conversion that ours includes. So is
// the earlier writer's way (filter None on every row, libdeflate level 1), kept as a reference for sizes.

#include "bench_frames.hpp"
#include "engine/animdef.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_skia/pixmap.hpp"
#include "renderer_skia/png.hpp"
#include "renderer_skia/render.hpp"

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <png.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using renderer_skia::pixmap::Pixmap;

std::optional<Pixmap> rotating_groups_frame() {
  std::ifstream in(TARNIVOLK_BENCH_DATA "/rotating_groups.json");
  std::stringstream text;
  text << in.rdbuf();
  auto anim = engine::animdef::AnimationDef::from_json(text.str());
  if (!anim) return std::nullopt;
  auto scene = anim->build_scene(120, engine::animdef::SceneSelector::sequence());
  if (!scene) return std::nullopt;
  auto pixmap = renderer_skia::render::RasterRenderer::render_scene(*scene, 1.0f);
  if (!pixmap) return std::nullopt;
  return std::move(*pixmap);
}

const Pixmap* frame(std::int64_t which) {
  static const std::optional<Pixmap> frames[] = {
      [] {
        auto p = renderer_skia::render::RasterRenderer::render_scene(bench_frames::busy_frame(), 1.0f);
        return p ? std::optional<Pixmap>(std::move(*p)) : std::nullopt;
      }(),
      rotating_groups_frame()};
  return frames[which] ? &*frames[which] : nullptr;
}

void label(benchmark::State& state) {
  state.SetLabel(state.range(0) == 0 ? "busy" : "rotating_groups");
}

void BM_PngOurs(benchmark::State& state) {
  label(state);
  const Pixmap* pixmap = frame(state.range(0));
  if (!pixmap) return state.SkipWithError("frame could not be made");
  renderer_skia::png::PngEncoder encoder;
  std::string png;
  for (auto _ : state) {
    if (!encoder.encode(*pixmap, png)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_PngOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void append_to(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}

// libpng's defaults (its adaptive choice among all five filters) at zlib level 1.
bool libpng_encode(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
                   std::string& out) {
  out.clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, append_to, nullptr);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, rgba.data() + std::size_t{y} * width * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

void BM_PngLibpng(benchmark::State& state) {
  label(state);
  const Pixmap* pixmap = frame(state.range(0));
  if (!pixmap) return state.SkipWithError("frame could not be made");
  const std::vector<std::uint8_t> rgba = pixmap->to_straight_rgba();
  std::string png;
  png.reserve(rgba.size());
  for (auto _ : state) {
    if (!libpng_encode(rgba, pixmap->width(), pixmap->height(), png)) state.SkipWithError("libpng failed");
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_PngLibpng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The image data of the earlier writer: filter None on every row, libdeflate level 1. Only the zlib
// stream is made; the chunks around it add the same 57 bytes to every writer's file.
void BM_PngNoneLibdeflate(benchmark::State& state) {
  label(state);
  const Pixmap* pixmap = frame(state.range(0));
  if (!pixmap) return state.SkipWithError("frame could not be made");
  const std::vector<std::uint8_t> rgba = pixmap->to_straight_rgba();
  const std::size_t row = std::size_t{pixmap->width()} * 4;
  std::vector<std::uint8_t> filtered((row + 1) * pixmap->height());
  for (std::uint32_t y = 0; y < pixmap->height(); ++y)
    std::copy_n(rgba.data() + y * row, row, filtered.data() + y * (row + 1) + 1);
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
  if (!compressor) return state.SkipWithError("no compressor");
  std::vector<std::uint8_t> zdata(libdeflate_zlib_compress_bound(compressor, filtered.size()));
  std::size_t zsize = 0;
  for (auto _ : state) {
    zsize =
        libdeflate_zlib_compress(compressor, filtered.data(), filtered.size(), zdata.data(), zdata.size());
    benchmark::DoNotOptimize(zdata.data());
  }
  libdeflate_free_compressor(compressor);
  // A file of it: signature 8, IHDR 25, one IDAT's 12 (below 16 MiB of data), IEND 12.
  state.counters["png_bytes"] = static_cast<double>(zsize + 57);
}
BENCHMARK(BM_PngNoneLibdeflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
