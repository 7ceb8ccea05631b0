#include "svg_raster_cache.hpp"

#include "pixmap_impl.hpp"
#include "quarter_pixel.hpp"
#include "renderer_core/render_rules.hpp"
#include "renderer_core/shared_cache.hpp"
#include "svg_raster_policy.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace renderer_skia::render::svg_raster {
namespace {

namespace image_cache = renderer_core::image_cache;

// Pixels held by all placements together.
constexpr std::size_t kBudgetBytes = std::size_t{128} << 20;
// Phases per pixel: a placement drawn at most an eighth of a pixel from where it was asked for.
constexpr double kPhases = kQuarterPhases;
// Device coordinates beyond this are not worth a raster (and would overflow the integer offsets).
constexpr double kMaxCoordinate = 1 << 28;

// A placement: the document's drawing, its scale, its phase and the part of it the raster holds, that
// part in whole pixels from the picture's snapped origin (so it is the same wherever the picture moves).
struct Key {
  std::uint64_t hash = 0;
  std::size_t length = 0;
  const void* fonts = nullptr;
  std::uint32_t scale_x = 0, scale_y = 0;  // float bits
  int phase_x = 0, phase_y = 0;            // quarter pixels
  std::int64_t left = 0, top = 0;
  std::uint32_t width = 0, height = 0;

  friend auto operator<=>(const Key&, const Key&) = default;
};

struct KeyHash {
  std::size_t operator()(const Key& key) const noexcept {
    std::uint64_t h = key.hash;
    for (const std::uint64_t v :
         {std::uint64_t{key.length}, std::bit_cast<std::uint64_t>(key.fonts),
          std::uint64_t{key.scale_x} << 32 | key.scale_y,
          std::uint64_t(key.phase_x) << 32 | std::uint32_t(key.phase_y), std::uint64_t(key.left),
          std::uint64_t(key.top), std::uint64_t{key.width} << 32 | key.height})
      h = (h ^ v) * 0x100000001b3ULL + 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// The drawn pixels of one placement, immutable once stored.
struct Raster {
  pixmap::Pixmap pixels;
  std::shared_ptr<const void> fonts;  // keeps the key's font database from being another's
};

// A placement is rasterised and composited the first time without being kept (but stashed), kept the
// second (once: drawings of it on other threads meanwhile wait for that raster), then composited from
// cached pixels. A placement with no raster (its drawing reaches beyond it, or it could not be made) is
// remembered as drawn from the vector tree for good; one the SVG library cannot draw is not remembered.
using Cache = renderer_core::shared_cache::SharedCache<Key, Raster, std::monostate, KeyHash>;

// The raster of the placement last asked for once, held until that placement is asked for again (it is
// then kept as it is, not drawn again), another's first raster replaces it, or the job ends: a picture
// that stays put is drawn once. One raster at most, no larger than any raster.
class Stash {
 public:
  void put(const Key& key, std::shared_ptr<const Raster> raster) {
    std::shared_ptr<const Raster> replaced;  // let go of outside the lock
    std::lock_guard lock(mutex_);
    key_ = key;
    replaced = std::exchange(raster_, std::move(raster));
  }
  std::shared_ptr<const Raster> take(const Key& key) {
    std::lock_guard lock(mutex_);
    if (!raster_ || key_ != key) return nullptr;
    return std::move(raster_);
  }
  void drop() {
    std::shared_ptr<const Raster> dropped;
    std::lock_guard lock(mutex_);
    dropped = std::move(raster_);
  }

 private:
  std::mutex mutex_;
  Key key_;
  std::shared_ptr<const Raster> raster_;
};

Stash& stash() {
  static auto* instance = new Stash;
  return *instance;
}

void drop_stash() {
  stash().drop();
}

Cache& cache() {
  static auto* instance = [] {
    renderer_core::shared_cache::add_prune_hook(&drop_stash);
    return new Cache(
        Cache::Options{.budget_bytes = kBudgetBytes, .keep_on_second_ask = true, .mark_bytes = 256});
  }();
  return *instance;
}

std::atomic<std::uint64_t> cached_draws{0}, rasterised{0}, drawn{0};

std::size_t bytes_of(const Raster& raster) {
  return 256 + std::size_t{raster.pixels.width()} * raster.pixels.height() * 4;
}

std::atomic<bool> enabled{true};

// A placement the cache can serve, with the snapped transform and the raster's place on the canvas.
struct Placement {
  Key key;
  AffineTransform snapped;
  std::int64_t left = 0, top = 0;  // the raster's top left corner on the canvas
  // Whether the raster's edge lies on the canvas's: the drawing may go on beyond it unseen.
  bool cut_left = false, cut_top = false, cut_right = false, cut_bottom = false;
};

// One axis: the snapped whole and quarter parts of the offset, and the picture's box [0, end) in pixels
// from the whole part.
struct Axis {
  double whole = 0;
  int phase = 0;
  double end = 0;
};

std::optional<Axis> axis(double offset, double scale, double natural) {
  if (!std::isfinite(offset) || std::fabs(offset) > kMaxCoordinate) return std::nullopt;
  const QuarterSnap snap = snap_to_quarter(offset);
  Axis out;
  out.whole = snap.pixel;
  out.phase = snap.phase;
  out.end = std::ceil(out.phase / kPhases + scale * natural);
  if (!(out.end >= 1) || out.end > kMaxCoordinate) return std::nullopt;
  return out;
}

// Which drawings the cache serves and what part of the picture their raster holds: none when a drawing
// is left to the vector tree. The cache's one policy; everything else here is its mechanics.
std::optional<Placement> placement(const image_cache::SvgDocument& document, const Canvas& canvas,
                                   const AffineTransform& m) {
  if (m.b != 0 || m.c != 0 || !(m.a > 0) || !(m.d > 0) || !std::isfinite(m.a) || !std::isfinite(m.d))
    return std::nullopt;
  const auto& identity = document.drawing_identity();
  const auto natural = document.size();
  const auto x = axis(m.e, m.a, natural.width), y = axis(m.f, m.d, natural.height);
  if (!x || !y) return std::nullopt;

  // The canvas in its user space (the clip's extent, should a clip or a device offset be set).
  double cx0, cy0, cx1, cy1;
  {
    renderer_core::cairo::SaveGuard guard(canvas.cr());
    cairo_identity_matrix(canvas.cr());
    cairo_clip_extents(canvas.cr(), &cx0, &cy0, &cx1, &cy1);
  }
  const auto cover = raster_cover(
      document, PlacedPicture{m.a, m.d, x->phase / kPhases, y->phase / kPhases, x->end, y->end,
                              PixelExtent{cx0 - x->whole, cy0 - y->whole, cx1 - x->whole, cy1 - y->whole}});
  if (!cover) return std::nullopt;
  const auto [left, top, right, bottom] = cover->extent;
  Placement out;
  out.cut_left = cover->cut_left;
  out.cut_top = cover->cut_top;
  out.cut_right = cover->cut_right;
  out.cut_bottom = cover->cut_bottom;
  out.key = Key{identity.hash,
                identity.length,
                identity.fonts.get(),
                std::bit_cast<std::uint32_t>(m.a),
                std::bit_cast<std::uint32_t>(m.d),
                x->phase,
                y->phase,
                static_cast<std::int64_t>(left),
                static_cast<std::int64_t>(top),
                static_cast<std::uint32_t>(right - left),
                static_cast<std::uint32_t>(bottom - top)};
  out.snapped = m;
  out.snapped.e = static_cast<float>(x->whole + x->phase / kPhases);
  out.snapped.f = static_cast<float>(y->whole + y->phase / kPhases);
  out.left = static_cast<std::int64_t>(x->whole) + out.key.left;
  out.top = static_cast<std::int64_t>(y->whole) + out.key.top;
  return out;
}

// Whether the drawing reaches an edge of its raster that is not the canvas's own.
bool spills(const pixmap::Pixmap& pixels, const Placement& p) {
  const auto& impl = pixels.impl();
  cairo_surface_flush(impl.get());
  const std::uint32_t w = pixels.width(), h = pixels.height();
  const auto inked = [](std::uint32_t word) { return (word >> 24) != 0; };
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint32_t* row = impl.row(y);
    if ((y == 0 && !p.cut_top) || (y == h - 1 && !p.cut_bottom)) {
      if (std::any_of(row, row + w, inked)) return true;
    }
    if ((!p.cut_left && inked(row[0])) || (!p.cut_right && inked(row[w - 1]))) return true;
  }
  return false;
}

// The placement drawn into a raster of its own; null when it reaches an edge it may not, or when the SVG
// library cannot draw it (then `failed` says why).
std::shared_ptr<const Raster> rasterise(const image_cache::SvgDocument& document, const Placement& p,
                                        base::Status& failed) {
  auto pixels = pixmap::Pixmap::create(p.key.width, p.key.height);
  if (!pixels) return nullptr;
  {
    auto canvas = Canvas::create(*pixels);
    if (!canvas) return nullptr;
    AffineTransform m = p.snapped;
    m.e = static_cast<float>(p.key.phase_x / kPhases - static_cast<double>(p.key.left));
    m.f = static_cast<float>(p.key.phase_y / kPhases - static_cast<double>(p.key.top));
    set_matrix(canvas->cr(), m);
    const auto natural = document.size();
    // The raster is the drawing's alone, so a helper that tries the drawing makes it.
    if (failed = document.render_blank(canvas->cr(), natural.width, natural.height); !failed) return nullptr;
  }
  if (spills(*pixels, p)) return nullptr;
  return std::make_shared<const Raster>(Raster{std::move(*pixels), document.drawing_identity().fonts});
}

// Source-over at a whole pixel offset. The stored surface is only read, through a surface of this
// drawing's own, so threads compositing the same raster share no rasteriser state.
void composite(const Raster& raster, Canvas& canvas, std::int64_t left, std::int64_t top) {
  cairo_surface_t* stored = raster.pixels.impl().get();
  renderer_core::cairo::SurfacePtr source{cairo_image_surface_create_for_data(
      cairo_image_surface_get_data(stored), CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(stored),
      cairo_image_surface_get_height(stored), cairo_image_surface_get_stride(stored))};
  if (cairo_surface_status(source.get()) != CAIRO_STATUS_SUCCESS) return;
  renderer_core::cairo::SaveGuard guard(canvas.cr());
  cairo_identity_matrix(canvas.cr());
  cairo_set_source_surface(canvas.cr(), source.get(), static_cast<double>(left), static_cast<double>(top));
  cairo_pattern_set_filter(cairo_get_source(canvas.cr()), CAIRO_FILTER_NEAREST);
  cairo_paint(canvas.cr());
}

}  // namespace

base::Result<bool> draw(const image_cache::SvgDocument& document, Canvas& canvas, AffineTransform& m) {
  if (!enabled.load(std::memory_order_relaxed)) return false;
  const auto p = placement(document, canvas, m);
  if (!p) return false;
  m = p->snapped;
  bool made = false;
  base::Status failed;
  const auto found = cache().find_or_fill(p->key, [&](const Cache::Ask& ask) -> Cache::Filled {
    made = true;
    auto raster = ask.kept ? stash().take(p->key) : nullptr;
    if (!raster) {
      raster = rasterise(document, *p, failed);
      drawn.fetch_add(1, std::memory_order_relaxed);
    }
    // A drawing that fails is not remembered here: its outcome is, where it was tried.
    if (!raster) return {nullptr, {}, 256, failed.has_value()};
    if (!ask.kept) stash().put(p->key, raster);
    if (ask.kept) rasterised.fetch_add(1, std::memory_order_relaxed);
    const std::size_t bytes = bytes_of(*raster);
    return {std::move(raster), {}, bytes};
  });
  if (!failed) return tl::make_unexpected(std::move(failed).error());
  if (!found.value) return false;
  if (!made) cached_draws.fetch_add(1, std::memory_order_relaxed);
  composite(*found.value, canvas, p->left, p->top);
  return true;
}

void set_enabled(bool on) {
  enabled.store(on, std::memory_order_relaxed);
}

Counts counts() {
  return {cached_draws.load(std::memory_order_relaxed), rasterised.load(std::memory_order_relaxed),
          drawn.load(std::memory_order_relaxed), cache().counts().bytes};
}

void clear() {
  stash().drop();
  (void)cache().clear();
}

}  // namespace renderer_skia::render::svg_raster
