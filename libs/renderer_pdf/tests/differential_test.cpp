// The PDF pages, rendered by an independent reader, must look like the raster renderer's frames of the
// same scenes: the two renderers share their drawing rules, and differ only where the rules say so.

#include "base/fs.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_pdf/pdf.hpp"
#include "renderer_skia/png.hpp"
#include "renderer_skia/render.hpp"
#include "support/pdf_tools.hpp"
#include "support/test_fonts.hpp"
#include "support/test_scenes.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

namespace renderer_pdf::testing {
namespace {

struct PixelDiff {
  int max_channel_delta = 0;
  std::size_t differing_pixels = 0;   // pixels that neither edge rule below lets pass
  std::size_t frame_edge_pixels = 0;  // frame pixels with a neighbour more than kEdgeDelta apart
};

using Rgb = std::array<int, 3>;

int delta(const Rgb& a, const Rgb& b) {
  return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// An opaque picture, rows from the top.
class Picture {
 public:
  Picture(int width, int height, auto&& at) : width_(width), height_(height) {
    pixels_.reserve(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) pixels_.push_back(at(x, y));
  }
  [[nodiscard]] const Rgb& at(int x, int y) const {
    return pixels_[static_cast<std::size_t>(y) * width_ + x];
  }
  // The smallest and the largest difference between `colour` and the pixels around (x, y), one pixel
  // either way, (x, y) itself included.
  [[nodiscard]] std::pair<int, int> deltas_around(int x, int y, const Rgb& colour) const {
    std::pair<int, int> range{255, 0};
    for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, height_ - 1); ++ny)
      for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, width_ - 1); ++nx) {
        const int d = delta(colour, at(nx, ny));
        range = {std::min(range.first, d), std::max(range.second, d)};
      }
    return range;
  }
  // The sum of the 3 × 3 pixels around (x, y), the border pixels repeated outside the picture.
  [[nodiscard]] Rgb ink_around(int x, int y) const {
    Rgb sum{};
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const Rgb& c = at(std::clamp(x + dx, 0, width_ - 1), std::clamp(y + dy, 0, height_ - 1));
        for (int i = 0; i < 3; ++i) sum[i] += c[i];
      }
    return sum;
  }

 private:
  int width_, height_;
  std::vector<Rgb> pixels_;
};

constexpr int kEdgeDelta = 48;

// Both ways: a page pixel against the frame, and a frame pixel against the page, so a thin line that only
// one of them draws counts as well.
PixelDiff compare(const renderer_skia::pixmap::Pixmap& raster, const PageImage& page) {
  // Both pictures are opaque: the scenes have opaque backgrounds.
  const Picture frame(page.width, page.height, [&](int x, int y) {
    const auto px = raster.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    return Rgb{px.r, px.g, px.b};
  });
  const Picture paper(page.width, page.height, [&](int x, int y) { return page.at(x, y); });
  PixelDiff diff;
  const auto one_way = [&](const Picture& here, const Picture& there) {
    for (int y = 0; y < page.height; ++y) {
      for (int x = 0; x < page.width; ++x) {
        const Rgb& pixel = here.at(x, y);
        diff.max_channel_delta = std::max(diff.max_channel_delta, delta(pixel, there.at(x, y)));
        // The readers' rasterisers differ along edges, in anti-aliasing and in which pixel row or column
        // an image edge covers: a pixel matches when one of the other's pixels around it agrees.
        if (there.deltas_around(x, y, pixel).first <= kEdgeDelta) continue;
        // They also spread thin lines differently: a hairline between two pixel rows is two half-covered
        // rows in one and one solid row in the other. The ink around the pixel still agrees then (the
        // mean of 3 × 3 pixels), where a one-pixel line that only one of them draws moves that mean by a
        // third of its contrast with the background (85 for black on white).
        if (delta(here.ink_around(x, y), there.ink_around(x, y)) <= 9 * kEdgeDelta) continue;
        ++diff.differing_pixels;
      }
    }
  };
  one_way(paper, frame);
  one_way(frame, paper);
  for (int y = 0; y < page.height; ++y)
    for (int x = 0; x < page.width; ++x)
      if (frame.deltas_around(x, y, frame.at(x, y)).second > kEdgeDelta) ++diff.frame_edge_pixels;
  return diff;
}

// On failure both pictures go into the build tree, for a look.
void write_evidence(const std::string& name, const renderer_skia::pixmap::Pixmap& raster,
                    const PdfFile& pdf) {
  const auto dir = std::filesystem::path(test_paths::binary_dir()) / "renderer_pdf_differential";
  std::filesystem::create_directories(dir);
  if (auto png = renderer_skia::png::encode_png(raster))
    std::ofstream(dir / (name + "_raster.png"), std::ios::binary) << *png;
  std::filesystem::copy_file(pdf.path(), dir / (name + ".pdf"),
                             std::filesystem::copy_options::overwrite_existing);
}

scene::Style fill_and_stroke(scene::Color fill, scene::Color stroke, double width, double alpha = 1) {
  scene::Style style = filled(fill);
  style.stroke_color = stroke;
  style.stroke_width = width;
  style.alpha = alpha;
  return style;
}

scene::Node curve_path() {
  scene::Path path;
  path.style = fill_and_stroke({0.9f, 0.6f, 0.1f, 1}, {0.1f, 0.1f, 0.4f, 1}, 3);
  path.children = {scene::MoveCommand{0, 20, 150}, scene::CubicCommand{0, 120, 150, 30, -60, -30, -60},
                   scene::LineCommand{0, 70, 190}, scene::CloseCommand{}};
  return {0, path};
}

scene::Node cropped_path() {
  scene::Path path;
  path.style = stroked({0.2f, 0.6f, 0.2f, 1}, 4);
  path.crop_start = 0.25;
  path.crop_end = 0.9;
  path.children = {scene::MoveCommand{0, 140, 110}, scene::LineCommand{0, 190, 110},
                   scene::LineCommand{0, 190, 190}, scene::LineCommand{0, 140, 190}};
  return {0, path};
}

// Fonts beside the fixture ones: a system font with Arabic letters, and the colour emoji font.
void add_system_fonts() {
  static const auto dir = [] {
    auto made = base::fs::TempDirGuard::create("tarnivolk-diff-fonts-");
    EXPECT_TRUE(made) << made.error().message;
    for (const char* file : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf",
                             "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"}) {
      EXPECT_TRUE(std::filesystem::exists(file)) << file << " (installed by scripts/install-deps.sh)";
      std::filesystem::create_symlink(file, made->path() / std::filesystem::path(file).filename());
    }
    return std::move(*made);
  }();
  const std::filesystem::path dirs[] = {dir.path()};
  renderer_core::Resources::get().load_font_directories(dirs);
}

scene::TextSpanData styled(std::string text, const char* family, double size, double weight = 400,
                           bool italic = false) {
  scene::TextSpanData span = text_span(std::move(text), scene::Color{0.1f, 0.1f, 0.1f, 1});
  span.style.font_family.value = scene::SharedStr(family);
  span.style.font_size.value = size;
  span.style.font_weight.value = weight;
  span.style.italic.value = italic;
  return span;
}

// A zigzag stroked as a hairline: steep and shallow slopes, off the pixel grid.
scene::Node hairline_path() {
  scene::Path path;
  path.style = stroked({0.1f, 0.3f, 0.1f, 1}, 0);
  path.children = {scene::MoveCommand{0, 130, 150}, scene::LineCommand{0, 150, 100},
                   scene::LineCommand{0, 170, 150}, scene::LineCommand{0, 230, 110}};
  return {0, path};
}

// Glyph outlines stroked as hairlines, with no fill.
scene::Node outlined_text() {
  scene::TextSpanData span = text_span("Tarni", std::nullopt);
  span.style.stroke_color.value = scene::Color{0.5f, 0, 0, 1};
  span.style.stroke_width.value = 0;
  return text_node(10, 130, {text_line({span})});
}

scene::Node faded(scene::Node node, double alpha) {
  image_of(node).alpha = alpha;
  return node;
}

scene::Node kept_aspect(scene::Node node) {
  image_of(node).keep_aspect = true;
  return node;
}

scene::Group faded_group() {
  scene::Group group = box(200, 260, 80, 60);
  group.alpha = 0.5;
  return group;
}

// Pictures of solid blocks, so that the two readers' sampling can differ only along block edges.
void store_pictures() {
  namespace image_cache = renderer_core::image_cache;
  const auto blocks = [](std::uint32_t w, std::uint32_t h, std::uint32_t split,
                         std::array<std::uint8_t, 4> left, std::array<std::uint8_t, 4> right) {
    image_cache::RawPixmap out{{}, w, h, nullptr};
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto& c = x < split ? left : right;
        out.pixels.insert(out.pixels.end(), c.begin(), c.end());
      }
    return out;
  };
  image_cache::cache_store(image_cache::ImageKey::whole("pdf-diff/halves.png"),
                           {blocks(40, 20, 20, {200, 30, 30, 255}, {0, 0, 128, 128}), nullptr, {40, 20}});
  image_cache::OraLayers layers;
  layers.push_back({"back", 0, 0, blocks(16, 16, 16, {20, 120, 20, 255}, {})});
  layers.push_back({"front", 4, 4, blocks(8, 8, 8, {250, 250, 250, 255}, {})});
  auto names = std::make_shared<std::vector<scene::SharedStr>>();
  names->emplace_back("back");
  names->emplace_back("front");
  image_cache::cache_store(image_cache::ImageKey::whole("pdf-diff/stack.ora"),
                           {std::move(layers), names, {16, 16}});
}

struct Page {
  std::string name;
  scene::Scene scene;
};

std::vector<Page> pages() {
  scene::Group turned = box(150, 20, 60, 40);
  turned.rotation = 30;
  turned.pivot_x = turned.pivot_y = 0.5;
  turned.scale_x = 1.2;
  turned.alpha = 0.6;
  scene::Group clipped = box(20, 20, 100, 80);
  clipped.clip_x = 0.1;
  clipped.clip_y = 0.2;
  clipped.clip_w = 0.6;
  clipped.clip_h = 0.5;
  scene::Group tilted = box(170, 70, 50, 30);
  tilted.rotation = 20;
  tilted.scale_x = 2;  // a hairline stays one pixel wide under any transform
  scene::Group nested = box(10, 10, 40, 40);
  nested.alpha = 0.5;
  nested.scale_y = 0.5;
  return {
      {"shapes",
       make_scene(
           240, 200,
           {
               rect_node(10, 10, 80, 50, fill_and_stroke({0.2f, 0.4f, 0.8f, 1}, {0, 0, 0, 1}, 2)),
               ellipse_node(100, 60, 120, 50, fill_and_stroke({0.8f, 0.2f, 0.3f, 0.7f}, {0, 0.3f, 0, 1}, 5)),
               group_node(turned, {rect_node(0, 0, 60, 40, filled({0.1f, 0.7f, 0.5f, 1})),
                                   rect_node(20, 10, 40, 40, filled({0.9f, 0.9f, 0.1f, 1}))}),
               curve_path(),
               cropped_path(),
           },
           {0.95f, 0.95f, 0.9f, 1})},
      // Width 0 is one pixel wide in both; a negative width draws no stroke at all.
      {"hairlines",
       make_scene(
           240, 160,
           {
               rect_node(10.5, 10.5, 80, 50, stroked({0, 0, 0, 1}, 0)),
               rect_node(100, 10, 60, 40, fill_and_stroke({0.2f, 0.3f, 0.9f, 1}, {0, 0, 0, 1}, 0, 0.5)),
               ellipse_node(10, 70, 60, 40, stroked({0.6f, 0, 0.2f, 1}, 0)),
               rect_node(80, 70, 40, 30, fill_and_stroke({0.9f, 0.8f, 0.2f, 1}, {0, 0, 0, 1}, -3)),
               group_node(tilted, {rect_node(0, 0, 20, 20, stroked({0, 0, 0.5f, 1}, 0))}),
               hairline_path(),
               outlined_text(),
           })},
      {"groups_and_clips",
       make_scene(
           150, 120,
           {
               group_node(clipped, {ellipse_node(0, 0, 100, 80, filled({0.5f, 0.1f, 0.6f, 1})),
                                    group_node(nested, {rect_node(0, 0, 40, 40, filled({1, 1, 1, 1}))})}),
               rect_node(100, 90, 40, 20, fill_and_stroke({0, 0, 0, 1}, {1, 0, 0, 1}, 2, 0.5)),
           },
           {0.2f, 0.2f, 0.25f, 1})},
      {"text_and_images",
       make_scene(160, 120,
                  {
                      text_node(5, 5,
                                {text_line({text_span("Tarni", scene::Color{0.1f, 0.1f, 0.5f, 1})}),
                                 scene::TextGroup{},
                                 text_line({text_span("int x", scene::Color{0, 0, 0, 1}, true)})},
                                "cpp"),
                      faded(image_node("pdf-diff/halves.png", 80, 5, 40, 20), 0.6),
                      kept_aspect(image_node("pdf-diff/halves.png", 80, 30, 60, 30)),
                      image_node("pdf-diff/stack.ora", 130, 60, 16, 16),
                      image_node(test_paths::fixtures() + "/images/layers.svg", 0, 90, 90, 30),
                  },
                  {0.9f, 0.9f, 0.9f, 1})},
      {"text_scripts_and_emoji",
       make_scene(
           300, 110,
           {
               text_node(5, 5,
                         {text_line({styled("Bold ", "DejaVu Sans", 18, 700),
                                     styled("italic ", "DejaVu Sans", 18, 400, true),
                                     styled("plain", "DejaVu Sans", 14)}),
                          text_line({styled(
                              "\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645",
                              "DejaVu Sans", 20)}),
                          text_line({styled("Hi \U0001F44D there", "DejaVu Sans", 24)})}),
           })},
      // The same picture twice on a page and inside one faded group: one embedded image, valid resources.
      {"jpeg_and_repeated_images",
       make_scene(340, 330,
                  {
                      image_node(test_paths::fixtures() + "/images/photo.jpg", 10, 10, 320, 240),
                      image_node("pdf-diff/halves.png", 10, 260, 40, 20),
                      image_node("pdf-diff/halves.png", 60, 260, 80, 40),
                      image_node("pdf-diff/stack.ora", 150, 260, 16, 16),
                      image_node("pdf-diff/stack.ora", 150, 290, 32, 32),
                      group_node(faded_group(), {image_node("pdf-diff/halves.png", 0, 0, 40, 20),
                                                 image_node("pdf-diff/halves.png", 0, 30, 40, 20)}),
                  })},
  };
}

TEST(PdfDifferential, PagesMatchTheRasterFrames) {
  renderer_core::test_fonts::init_with_fixture_fonts();
  add_system_fonts();
  store_pictures();
  const auto table = pages();
  std::vector<scene::Scene> all;
  for (const Page& page : table) all.push_back(page.scene);
  auto bytes = render_to_pdf(all);
  ASSERT_TRUE(bytes) << bytes.error().message;
  const PdfFile pdf(*bytes);  // checked by qpdf as well
  ASSERT_EQ(pdf.page_count(), static_cast<int>(all.size()));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& name = table[i].name;
    auto raster = renderer_skia::render::RasterRenderer::render_scene(all[i], 1.0f);
    ASSERT_TRUE(raster) << raster.error().message;
    const PageImage page = pdf.render(static_cast<int>(i) + 1);
    ASSERT_EQ(page.width, static_cast<int>(raster->width())) << name;
    ASSERT_EQ(page.height, static_cast<int>(raster->height())) << name;
    const PixelDiff diff = compare(*raster, page);
    // Poppler also moves the edges of straight glyph stems to pixel boundaries, which can add a column of
    // ink to a stem, and samples a shrunk picture (a colour glyph) otherwise than the raster renderer;
    // those stay below one in fifty of the frame's edge pixels, a missing line or glyph far above it.
    const std::size_t allowed = diff.frame_edge_pixels / 50;
    if (diff.differing_pixels > allowed) write_evidence(name, *raster, pdf);
    EXPECT_LE(diff.differing_pixels, allowed)
        << name << " (largest difference " << diff.max_channel_delta << ")";
  }
}

// Strokes of any width and shapes far beyond the page: both renderers draw what they cover (a stroke wider
// than its shape covers the shape's inside too), and the PDF is written whole.
TEST(PdfDifferential, WideStrokesAndFarShapesCoverTheSame) {
  renderer_core::test_fonts::init_with_fixture_fonts();
  const scene::Color black{0, 0, 0, 1};
  const auto ring = [&](double width) { return ellipse_node(15, 15, 10, 10, stroked(black, width)); };
  struct Probe {
    int x, y;
    bool inked;
  };
  const std::vector<Probe> everywhere{
      {0, 0, true}, {39, 0, true}, {20, 20, true}, {0, 39, true}, {39, 39, true}};
  const struct Row {
    std::string name;
    scene::Scene scene;
    std::vector<Probe> probes;
  } rows[] = {
      // The stroke reaches 70 from the centre, over the whole inside: no hole.
      {"ellipse_40_stroked_100",
       make_scene(200, 200, {ellipse_node(80, 80, 40, 40, stroked(black, 100))}),
       {{100, 100, true},
        {100, 60, true},
        {165, 100, true},
        {100, 35, true},
        {176, 100, false},
        {2, 2, false}}},
      {"ellipse_stroked_1e5", make_scene(40, 40, {ring(1e5)}), everywhere},
      {"ellipse_stroked_1e10", make_scene(40, 40, {ring(1e10)}), everywhere},
      {"ellipse_stroked_1e15", make_scene(40, 40, {ring(1e15)}), everywhere},
      {"ellipse_stroked_2_2e15", make_scene(40, 40, {ring(2.2e15)}), everywhere},
      {"ellipse_stroked_1e30", make_scene(40, 40, {ring(1e30)}), everywhere},
      {"rect_stroked_1e8", make_scene(40, 40, {rect_node(15, 15, 10, 10, stroked(black, 1e8))}), everywhere},
      {"rect_stroked_1e16", make_scene(40, 40, {rect_node(15, 15, 10, 10, stroked(black, 1e16))}),
       everywhere},
      {"rect_far_beyond_the_page",
       make_scene(40, 40, {rect_node(-1e8, -1e8, 2e8, 2e8, fill_and_stroke(black, {1, 0, 0, 1}, 2))}),
       everywhere},
      // Only a corner of a huge rect shows, its stroke along the edge of the page.
      {"rect_edge_from_far_away",
       make_scene(40, 40, {rect_node(20, 20, 1e9, 1e9, fill_and_stroke(black, {1, 0, 0, 1}, 4))}),
       {{10, 10, false}, {30, 30, true}, {39, 39, true}}},
  };
  std::vector<scene::Scene> all;
  for (const Row& row : rows) all.push_back(row.scene);
  // Clips of a group far larger than the page, on whole pixels and off them.
  for (const double at : {20.0, 20.5}) {
    scene::Group huge = box(at, at, 2e9, 2e9);
    huge.clip_w = huge.clip_h = 0.5;
    all.push_back(make_scene(40, 40, {group_node(huge, {rect_node(-1e9, -1e9, 4e9, 4e9, filled(black))})}));
  }
  auto bytes = render_to_pdf(all);
  ASSERT_TRUE(bytes) << bytes.error().message;
  const PdfFile pdf(*bytes);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Row clip_row{"clip_far_beyond_the_page", {}, {{10, 10, false}, {30, 30, true}, {39, 0, false}}};
    const Row& row = i < std::size(rows) ? rows[i] : clip_row;
    SCOPED_TRACE(row.name);
    auto raster = renderer_skia::render::RasterRenderer::render_scene(all[i], 1.0f);
    ASSERT_TRUE(raster) << raster.error().message;
    const PageImage page = pdf.render(static_cast<int>(i) + 1);
    for (const Probe& probe : row.probes) {
      const auto px = raster->pixel(static_cast<std::uint32_t>(probe.x), static_cast<std::uint32_t>(probe.y));
      EXPECT_EQ(px.r < 128, probe.inked) << "raster at " << probe.x << ", " << probe.y;
      EXPECT_EQ(page.at(probe.x, probe.y)[0] < 128, probe.inked) << "page at " << probe.x << ", " << probe.y;
    }
    const PixelDiff diff = compare(*raster, page);
    if (diff.differing_pixels > diff.frame_edge_pixels / 50) write_evidence(row.name, *raster, pdf);
    EXPECT_LE(diff.differing_pixels, diff.frame_edge_pixels / 50)
        << "largest difference " << diff.max_channel_delta;
  }
}

// Where any pixel darker than mid-grey lies: left, top, right, bottom; all -1 when there is none.
template <class Dark>
std::array<int, 4> ink_box(int width, int height, Dark&& dark) {
  std::array<int, 4> b{-1, -1, -1, -1};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      if (!dark(x, y)) continue;
      b = b[0] < 0 ? std::array<int, 4>{x, y, x, y}
                   : std::array<int, 4>{std::min(b[0], x), std::min(b[1], y), std::max(b[2], x),
                                        std::max(b[3], y)};
    }
  return b;
}

// Values beyond range, and strokes wider than their shapes: both renderers draw the same, and every ink
// of a stroke lies within half its width of its shape (a pixel more for anti-aliasing).
TEST(PdfDifferential, ValuesBeyondRangeAndThinShapesStrokedWideDrawTheSame) {
  renderer_core::test_fonts::init_with_fixture_fonts();
  const scene::Color black{0, 0, 0, 1};
  const auto faded = [&](double alpha) {
    scene::Style style = filled(black);
    style.alpha = alpha;
    return style;
  };
  const auto stroked_text = [&](double width) {
    scene::TextSpanData span = text_span("Tarni", std::nullopt);
    span.style.stroke_color.value = black;
    span.style.stroke_width.value = width;
    return text_node(20, 20, {text_line({span})});
  };
  scene::Group opaque_group = box(0, 0, 40, 40);
  opaque_group.alpha = 1e39;
  const std::array<int, 4> nowhere{-1, -1, -1, -1};
  const struct Row {
    std::string name;
    scene::Scene scene;
    std::optional<std::array<int, 4>> ink;  // the bounds of the ink, where they are known
  } rows[] = {
      // An alpha too large for a float paints as 1e38 does: opaque.
      {"alpha_1e39", make_scene(40, 40, {rect_node(10, 10, 20, 20, faded(1e39))}),
       std::array{10, 10, 29, 29}},
      {"group_alpha_1e39",
       make_scene(40, 40, {group_node(opaque_group, {rect_node(10, 10, 20, 20, filled(black))})}),
       std::array{10, 10, 29, 29}},
      {"alpha_1e38", make_scene(40, 40, {rect_node(10, 10, 20, 20, faded(1e38))}),
       std::array{10, 10, 29, 29}},
      // A glyph stroke a billion wide covers the page.
      {"text_stroke_1e9", make_scene(40, 40, {stroked_text(1e9)}), std::array{0, 0, 39, 39}},
      // Text far right of the page shows nothing.
      {"text_at_1e19", make_scene(40, 40, {text_node(1e19, 20, {text_line({text_span("Tarni", black)})})}),
       nowhere},
      // Thin ellipses stroked wider than they are: no spike at their ends.
      {"ellipse_0_6_by_14_stroked_18",
       make_scene(60, 60, {ellipse_node(20, 14, 0.6, 14, stroked(black, 18))}), std::array{11, 5, 29, 37}},
      {"ellipse_3_by_100_stroked_6", make_scene(40, 120, {ellipse_node(18, 10, 3, 100, stroked(black, 6))}),
       std::array{15, 7, 23, 112}},
      // A card turning: its width on the way to 0, and at 0, where its ends are corners of the path.
      {"ellipse_0_01_by_60_stroked_12",
       make_scene(60, 100, {ellipse_node(30, 20, 0.01, 60, stroked(black, 12))}), std::array{24, 14, 35, 85}},
      {"ellipse_0_by_60_stroked_12", make_scene(60, 100, {ellipse_node(30, 20, 0, 60, stroked(black, 12))}),
       std::array{24, 20, 35, 79}},
      // Partly off the page, the same.
      {"ellipse_0_6_by_14_stroked_18_off_the_page",
       make_scene(60, 30, {ellipse_node(20, 14, 0.6, 14, stroked(black, 18))}), std::array{11, 5, 29, 29}},
  };
  std::vector<scene::Scene> all;
  for (const Row& row : rows) all.push_back(row.scene);
  auto bytes = render_to_pdf(all);
  ASSERT_TRUE(bytes) << bytes.error().message;
  const PdfFile pdf(*bytes);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    auto raster = renderer_skia::render::RasterRenderer::render_scene(all[i], 1.0f);
    ASSERT_TRUE(raster) << raster.error().message;
    const PageImage page = pdf.render(static_cast<int>(i) + 1);
    const int w = page.width, h = page.height;
    const auto raster_ink = ink_box(w, h, [&](int x, int y) {
      return raster->pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)).r < 128;
    });
    const auto page_ink = ink_box(w, h, [&](int x, int y) { return page.at(x, y)[0] < 128; });
    if (row.ink) {
      for (const auto& [renderer, ink] : {std::pair{"raster", raster_ink}, std::pair{"pdf", page_ink}}) {
        if (*row.ink == nowhere) {
          EXPECT_EQ(ink, nowhere) << renderer;
          continue;
        }
        // Whole pixels the stroke covers at least half of: a pixel either way of the exact bounds.
        for (int side = 0; side < 4; ++side)
          EXPECT_NEAR(ink[side], (*row.ink)[side], 1) << renderer << " side " << side;
      }
    }
    const PixelDiff diff = compare(*raster, page);
    if (diff.differing_pixels > diff.frame_edge_pixels / 50) write_evidence(row.name, *raster, pdf);
    EXPECT_LE(diff.differing_pixels, diff.frame_edge_pixels / 50)
        << "largest difference " << diff.max_channel_delta;
  }
}

// An SVG picture with text stretched far from its proportions, or enlarged far, is drawn like any other,
// text and all.
TEST(PdfDifferential, AStretchedSvgWithTextIsDrawn) {
  renderer_core::test_fonts::init_with_fixture_fonts();
  const auto picture = test_paths::fixtures() + "/images/text.svg";
  const scene::Scene stretched = make_scene(40, 1000, {image_node(picture, 15, 0, 10, 1000)});
  auto bytes = render_to_pdf(std::vector<scene::Scene>{stretched});
  ASSERT_TRUE(bytes) << bytes.error().message;
  const PdfFile pdf(*bytes);
  const PageImage page = pdf.render(1);
  auto raster = renderer_skia::render::RasterRenderer::render_scene(stretched, 1.0f);
  ASSERT_TRUE(raster) << raster.error().message;
  // The picture's grey fills its box and its text is dark ink within it, in both.
  int page_ink = 0, raster_ink = 0;
  for (int y = 0; y < 1000; ++y) {
    page_ink += page.at(20, y)[0] < 100;
    raster_ink += raster->pixel(20, static_cast<std::uint32_t>(y)).r < 100;
  }
  EXPECT_EQ(page.at(16, 5)[0], 221);
  EXPECT_GT(page_ink, 100);
  EXPECT_GT(raster_ink, 100);
  // Enlarged 60 times, its text is more than the font engine takes at that size: drawn all the same.
  const scene::Scene enlarged = make_scene(6000, 3000, {image_node(picture, 0, 0, 6000, 3000)});
  auto large = render_to_pdf(std::vector<scene::Scene>{enlarged});
  ASSERT_TRUE(large) << large.error().message;
  const PageImage small = PdfFile(*large).render(1, 6);  // 500 × 250 pixels
  int ink = 0;
  for (int x = 0; x < small.width; ++x) ink += small.at(x, small.height * 7 / 10 - 20)[0] < 100;
  EXPECT_GT(ink, 10);
}

// What a text drawing shows: the rows of the dark ink left of `split`, and how many strongly coloured
// pixels (an emoji's, never grey text's) lie right of it.
struct TextInk {
  int top = -1, bottom = -1;
  int coloured = 0;
};

template <class PixelAt>
TextInk ink_of(int width, int height, int split, PixelAt&& at) {
  TextInk ink;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const Rgb c = at(x, y);
      if (x < split && std::max({c[0], c[1], c[2]}) < 128) {
        if (ink.top < 0) ink.top = y;
        ink.bottom = y;
      }
      if (x >= split && std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}) > 80) ++ink.coloured;
    }
  return ink;
}

TEST(PdfDifferential, AnEmojiKeepsItsLineInPlaceAndIsDrawnByBoth) {
  renderer_core::test_fonts::init_with_fixture_fonts();
  add_system_fonts();
  for (const double size : {12.0, 36.0, 144.0}) {
    const int w = static_cast<int>(size * 5), h = static_cast<int>(size * 2);
    const auto line = [&](const char* text) {
      return make_scene(w, h, {text_node(0, 0, {text_line({styled(text, "DejaVu Sans", size)})})});
    };
    const std::vector<scene::Scene> both{line("Hi"), line("Hi \U0001F44D")};
    // "Hi" ends before 1.3 em, the emoji starts after it.
    const int split = static_cast<int>(size * 1.3);
    auto bytes = render_to_pdf(both);
    ASSERT_TRUE(bytes) << bytes.error().message;
    const PdfFile pdf(*bytes);
    std::array<TextInk, 2> raster_ink, pdf_ink;
    for (int i = 0; i < 2; ++i) {
      auto raster = renderer_skia::render::RasterRenderer::render_scene(both[i], 1.0f);
      ASSERT_TRUE(raster) << raster.error().message;
      raster_ink[i] = ink_of(w, h, split, [&](int x, int y) {
        const auto px = raster->pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
        return Rgb{px.r, px.g, px.b};
      });
      const PageImage page = pdf.render(i + 1);
      pdf_ink[i] = ink_of(w, h, split, [&](int x, int y) { return page.at(x, y); });
    }
    for (const auto& [renderer, ink] : {std::pair{"raster", raster_ink}, std::pair{"pdf", pdf_ink}}) {
      SCOPED_TRACE(std::string(renderer) + " at " + std::to_string(size));
      ASSERT_GE(ink[0].top, 0);
      EXPECT_EQ(ink[1].top, ink[0].top);
      EXPECT_EQ(ink[1].bottom, ink[0].bottom);
      EXPECT_EQ(ink[0].coloured, 0);
      EXPECT_GT(ink[1].coloured, static_cast<int>(size * size / 4));
    }
  }
}

}  // namespace
}  // namespace renderer_pdf::testing
