#include "glyph_masks.hpp"
#include "quarter_pixel.hpp"

#include "renderer_core/shared_cache.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace renderer_skia::render::glyph_masks {

namespace render_rules = renderer_core::render_rules;
using renderer_core::path_utils::Point;
using renderer_core::scene::Color;
using renderer_core::text_layout::GlyphShape;

namespace {

constexpr int kPhases = kQuarterPhases;
constexpr std::size_t kShards = 16;  // a power of two
// Device positions beyond this are filled from their outlines: snapping them in double precision and
// placing their masks in integers must stay exact.
constexpr double kMaxPosition = 1 << 24;
// Outlines this thin or thinner are filled from their outlines, where the size rule of glyph fills is
// applied to the placed path itself.
constexpr float kMinMaskedExtent = 1.0f / 1024.0f;

struct Key {
  const GlyphShape* shape = nullptr;
  std::array<std::uint32_t, 4> linear{};  // bit patterns of a, b, c and d
  std::uint8_t phase = 0;                 // x phase × kPhases + y phase

  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash {
  std::size_t operator()(const Key& key) const noexcept {
    std::uint64_t h = std::bit_cast<std::uintptr_t>(key.shape) * 0x9e3779b97f4a7c15ULL;
    for (const std::uint32_t v : key.linear) h = (h ^ v) * 0x100000001b3ULL;
    return static_cast<std::size_t>((h ^ key.phase) * 0x9e3779b97f4a7c15ULL >> 7);
  }
};

// The coverage of one glyph at one phase, placed `left`, `top` pixels from the pixel that holds the
// glyph's snapped pen position.
struct Coverage {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  int stride = 0;
  std::unique_ptr<unsigned char[]> pixels;

  [[nodiscard]] std::size_t bytes() const { return static_cast<std::size_t>(stride) * height; }
};

// What became of a glyph, transform and phase: its coverage, or none when it is filled from its outline
// for good (too large, not drawable). Holds the shape so that no other shape takes the key's address
// while the mask lives.
struct Mask {
  std::shared_ptr<const GlyphShape> shape;
  std::optional<Coverage> coverage;

  [[nodiscard]] std::size_t bytes() const {
    return sizeof(Key) + sizeof(Mask) + 96 + (coverage ? coverage->bytes() : 0) +
           shape->verbs.capacity() * sizeof(renderer_core::path_utils::PathVerb);
  }
};

using Shard = renderer_core::shared_cache::SharedCache<Key, Mask, std::monostate, KeyHash>;

// Where one occurrence of a glyph lands: its key and the pixel its snapped pen position falls in.
struct Placement {
  Key key;
  double x = 0;
  double y = 0;
  double phase_x = 0;  // in pixels, a multiple of 1 / kPhases
  double phase_y = 0;
};

std::optional<Placement> place(const GlyphShape* shape, Point origin, const AffineTransform& n) {
  const double dx = static_cast<double>(n.a) * origin.x + static_cast<double>(n.c) * origin.y + n.e;
  const double dy = static_cast<double>(n.b) * origin.x + static_cast<double>(n.d) * origin.y + n.f;
  if (!(std::fabs(dx) < kMaxPosition) || !(std::fabs(dy) < kMaxPosition)) return std::nullopt;
  const QuarterSnap snap_x = snap_to_quarter(dx);
  const QuarterSnap snap_y = snap_to_quarter(dy);
  const int phase_x = snap_x.phase;
  const int phase_y = snap_y.phase;
  Placement placement;
  placement.key = Key{shape,
                      {std::bit_cast<std::uint32_t>(n.a), std::bit_cast<std::uint32_t>(n.b),
                       std::bit_cast<std::uint32_t>(n.c), std::bit_cast<std::uint32_t>(n.d)},
                      static_cast<std::uint8_t>(phase_x * kPhases + phase_y)};
  placement.x = snap_x.pixel;
  placement.y = snap_y.pixel;
  placement.phase_x = static_cast<double>(phase_x) / kPhases;
  placement.phase_y = static_cast<double>(phase_y) / kPhases;
  return placement;
}

// `coverage` cut to the rows and columns it covers: the bounds of the control points are loose around
// curves, and every pixel left in costs a little at each composite. Empty coverage stays empty.
Coverage trimmed(Coverage coverage) {
  int x0 = coverage.width, x1 = -1, y0 = coverage.height, y1 = -1;
  for (int y = 0; y < coverage.height; ++y) {
    const unsigned char* row = coverage.pixels.get() + static_cast<std::ptrdiff_t>(y) * coverage.stride;
    for (int x = 0; x < coverage.width; ++x) {
      if (row[x] == 0) continue;
      x0 = std::min(x0, x), x1 = std::max(x1, x);
      y0 = std::min(y0, y), y1 = y;
    }
  }
  if (x1 < 0 || (x0 == 0 && y0 == 0 && x1 == coverage.width - 1 && y1 == coverage.height - 1))
    return coverage;
  Coverage out;
  out.left = coverage.left + x0;
  out.top = coverage.top + y0;
  out.width = x1 - x0 + 1;
  out.height = y1 - y0 + 1;
  out.stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, out.width);
  out.pixels = std::make_unique<unsigned char[]>(out.bytes());
  for (int y = 0; y < out.height; ++y)
    std::copy_n(coverage.pixels.get() + static_cast<std::ptrdiff_t>(y0 + y) * coverage.stride + x0, out.width,
                out.pixels.get() + static_cast<std::ptrdiff_t>(y) * out.stride);
  return out;
}

// The glyph's coverage under the linear part of `n` at the placement's phase, rasterised as the canvas
// fills (the same antialiasing and winding rule); none when it is not to be masked.
std::optional<Coverage> rasterise(const GlyphShape& shape, const AffineTransform& n, const Placement& at) {
  const auto path = render_rules::build_path(shape.verbs);
  if (!path || !(path->bounds.width() > kMinMaskedExtent) || !(path->bounds.height() > kMinMaskedExtent))
    return std::nullopt;
  // The bounds hold every control point, so their image holds the whole outline.
  double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
  for (const float x : {path->bounds.left, path->bounds.right}) {
    for (const float y : {path->bounds.top, path->bounds.bottom}) {
      const double mx = static_cast<double>(n.a) * x + static_cast<double>(n.c) * y + at.phase_x;
      const double my = static_cast<double>(n.b) * x + static_cast<double>(n.d) * y + at.phase_y;
      min_x = std::min(min_x, mx), max_x = std::max(max_x, mx);
      min_y = std::min(min_y, my), max_y = std::max(max_y, my);
    }
  }
  // A pixel of margin each way: antialiasing never reaches further than the pixels the outline touches.
  const double left = std::floor(min_x) - 1, top = std::floor(min_y) - 1;
  const double width = std::ceil(max_x) + 1 - left, height = std::ceil(max_y) + 1 - top;
  if (!(width * height <= static_cast<double>(kMaxMaskPixels))) return std::nullopt;

  Coverage out;
  out.left = static_cast<int>(left);
  out.top = static_cast<int>(top);
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, out.width);
  if (out.stride <= 0) return std::nullopt;
  out.pixels = std::make_unique<unsigned char[]>(out.bytes());  // zeroed: no coverage
  const renderer_core::cairo::SurfacePtr surface{cairo_image_surface_create_for_data(
      out.pixels.get(), CAIRO_FORMAT_A8, out.width, out.height, out.stride)};
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  {
    const renderer_core::cairo::ContextPtr cr{cairo_create(surface.get())};
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    // As Canvas::create sets them for the outline fills that these masks stand for.
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
    cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_GRAY);
    cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_WINDING);
    cairo_matrix_t m;
    cairo_matrix_init(&m, n.a, n.b, n.c, n.d, at.phase_x - left, at.phase_y - top);
    cairo_set_matrix(cr.get(), &m);
    append_path(cr.get(), *path);
    cairo_set_source_rgba(cr.get(), 0, 0, 0, 1);
    cairo_fill(cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  }
  cairo_surface_finish(surface.get());
  return trimmed(std::move(out));
}

// Composites `coverage` in the colour and alpha, where its placement puts it, through the canvas's clip.
// The mask surface only borrows the bytes, which other threads may read at the same time.
void composite(Canvas& canvas, const Coverage& coverage, const Placement& at, const Color& color,
               float alpha) {
  const renderer_core::cairo::SurfacePtr mask{cairo_image_surface_create_for_data(
      coverage.pixels.get(), CAIRO_FORMAT_A8, coverage.width, coverage.height, coverage.stride)};
  if (cairo_surface_status(mask.get()) != CAIRO_STATUS_SUCCESS) return;
  cairo_t* cr = canvas.cr();
  cairo_identity_matrix(cr);
  cairo_set_source_rgba(cr, color.r, color.g, color.b, alpha);
  cairo_mask_surface(cr, mask.get(), at.x + coverage.left, at.y + coverage.top);
}

// The masks in shards chosen by key, each with its own lock and its share of the budget, so that threads
// drawing different glyphs seldom meet on one lock.
class MaskCache {
 public:
  MaskCache() {
    for (auto& shard : shards_)
      shard = std::make_unique<Shard>(
          Shard::Options{.budget_bytes = kMaxBytes / kShards, .keep_on_second_ask = true, .mark_bytes = 96});
  }

  // A glyph asked for the first time is drawn from a mask as well, so that no picture depends on what was
  // drawn before it, but only the second request keeps the mask.
  bool fill(Canvas& canvas, const std::shared_ptr<const GlyphShape>& shape, const Placement& at,
            const AffineTransform& n, const Color& color, float alpha) {
    const auto found = shard(at.key).find_or_fill(at.key, [&](const Shard::Ask&) {
      auto mask = std::make_shared<Mask>(Mask{shape, rasterise(*shape, n, at)});
      const std::size_t bytes = mask->bytes();
      return Shard::Filled{std::move(mask), {}, bytes};
    });
    if (!found.value || !found.value->coverage) return false;
    composite(canvas, *found.value->coverage, at, color, alpha);
    return true;
  }

  // Masks of shapes that nothing else holds can never be asked for again.
  void prune() {
    for (auto& shard : shards_)
      (void)shard->prune([](const Key&, const Shard::Ref& mask) { return mask && mask->shape.use_count() == 1; });
  }

  Usage usage() {
    Usage out;
    for (auto& shard : shards_) {
      const auto counts = shard->counts();
      out.entries += counts.entries + counts.marks;
      out.bytes += counts.bytes;
      shard->visit([&](const Key&, const Shard::Ref& mask) { out.masks += mask && mask->coverage; });
    }
    return out;
  }

 private:
  Shard& shard(const Key& key) { return *shards_[KeyHash{}(key) >> 3 & (kShards - 1)]; }

  std::array<std::unique_ptr<Shard>, kShards> shards_;
};

MaskCache& cache() {
  // Never destroyed: threads may still draw while the process exits.
  static MaskCache* instance = [] {
    auto* made = new MaskCache();
    renderer_core::shared_cache::add_prune_hook(&prune_glyph_masks);
    return made;
  }();
  return *instance;
}

}  // namespace

bool fill_glyph(Canvas& canvas, const std::shared_ptr<const GlyphShape>& shape, Point origin,
                const AffineTransform& n, const Color& color, float alpha) {
  if (!shape) return false;
  const auto at = place(shape.get(), origin, n);
  if (!at) return false;
  return cache().fill(canvas, shape, *at, n, color, alpha);
}

void prune_glyph_masks() {
  cache().prune();
}

Usage usage() {
  return cache().usage();
}

}  // namespace renderer_skia::render::glyph_masks
