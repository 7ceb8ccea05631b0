#include "svg_raster_cache.hpp"

#include "pixmap_impl.hpp"
#include "quarter_pixel.hpp"
#include "renderer_core/render_rules.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace renderer_skia::render::svg_raster {
namespace {

namespace image_cache = renderer_core::image_cache;

// Pixels held by all placements together; a placement larger than a 3840x2160 frame is not cached.
constexpr std::size_t kBudgetBytes = std::size_t{128} << 20;
constexpr std::uint64_t kMaxEntryPixels = std::uint64_t{3840} * 2160;
// Placements remembered as drawn once, waiting for a second drawing.
constexpr std::size_t kMaxSeen = 512;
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

// The drawn pixels of one placement, immutable once stored.
struct Raster {
  pixmap::Pixmap pixels;
  std::shared_ptr<const void> fonts;  // keeps the key's font database from being another's
};

using RasterRef = std::shared_ptr<const Raster>;

// What draw() does with a placement.
struct Lookup {
  enum class Then { composite, draw_vector, rasterise, wait };
  Then then = Then::draw_vector;
  RasterRef raster;                       // composite: the cached pixels
  std::shared_future<RasterRef> pending;  // wait: another thread's raster, null if it made none
};

class Cache {
 public:
  // A placement is drawn from the vector tree the first time, rasterised the second (once: drawings of it
  // on other threads meanwhile wait for that raster) and composited from then on.
  Lookup lookup(const Key& key) {
    std::lock_guard lock(mutex_);
    if (const auto found = index_.find(key); found != index_.end()) {
      order_.splice(order_.begin(), order_, found->second);
      ++cached_draws_;
      return {Lookup::Then::composite, found->second->raster, {}};
    }
    const auto found = seen_.find(key);
    if (found == seen_.end()) {
      // A cheap bound; the placements in use come back at once.
      if (seen_.size() >= kMaxSeen) std::erase_if(seen_, [](const auto& e) { return !e.second.drawing; });
      seen_.emplace(key, Seen{});
      return {};
    }
    Seen& seen = found->second;
    if (seen.vector_only) return {};
    if (seen.drawing) return {Lookup::Then::wait, nullptr, seen.pending};
    seen.drawing.emplace();
    seen.pending = seen.drawing->get_future().share();
    return {Lookup::Then::rasterise, nullptr, {}};
  }

  // Ends a rasterisation that lookup() asked for: stores the raster, or leaves the placement to the vector
  // tree for good when there is none, and hands it to the drawings that wait for it.
  void finish(const Key& key, RasterRef raster) {
    std::promise<RasterRef> drawing;
    std::vector<RasterRef> evicted;  // released after the lock
    {
      std::lock_guard lock(mutex_);
      auto& seen = seen_[key];
      if (seen.drawing) drawing = std::move(*seen.drawing);
      if (raster) {
        seen_.erase(key);
        insert(key, raster, evicted);
      } else {
        seen = Seen{.vector_only = true};
      }
    }
    drawing.set_value(std::move(raster));
  }

  Counts counts() {
    std::lock_guard lock(mutex_);
    return {cached_draws_, rasterised_, bytes_};
  }

  void clear() {
    std::list<Entry> removed;
    std::lock_guard lock(mutex_);
    removed.swap(order_);
    index_.clear();
    std::erase_if(seen_, [](const auto& e) { return !e.second.drawing; });  // their drawers still finish
    bytes_ = 0;
  }

 private:
  struct Entry {
    Key key;
    RasterRef raster;
  };
  // A placement without pixels: drawn once so far, being rasterised, or left to the vector tree for good
  // (its drawing reaches beyond its raster, or could not be made).
  struct Seen {
    bool vector_only = false;
    std::optional<std::promise<RasterRef>> drawing{};
    std::shared_future<RasterRef> pending{};
  };

  static std::size_t bytes_of(const Raster& raster) {
    return std::size_t{raster.pixels.width()} * raster.pixels.height() * 4;
  }

  void insert(const Key& key, const RasterRef& raster, std::vector<RasterRef>& evicted) {
    ++rasterised_;
    const std::size_t size = bytes_of(*raster);
    while (!order_.empty() && bytes_ + size > kBudgetBytes) {
      bytes_ -= bytes_of(*order_.back().raster);
      evicted.push_back(std::move(order_.back().raster));
      index_.erase(order_.back().key);
      order_.pop_back();
    }
    order_.push_front(Entry{key, raster});
    index_.emplace(key, order_.begin());
    bytes_ += size;
  }

  std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::map<Key, std::list<Entry>::iterator> index_;
  std::map<Key, Seen> seen_;
  std::size_t bytes_ = 0;
  std::uint64_t cached_draws_ = 0, rasterised_ = 0;
};

Cache& cache() {
  static Cache instance;
  return instance;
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

std::optional<Placement> placement(const image_cache::SvgDocument& document, const Canvas& canvas,
                                   const AffineTransform& m) {
  if (m.b != 0 || m.c != 0 || !(m.a > 0) || !(m.d > 0) || !std::isfinite(m.a) || !std::isfinite(m.d))
    return std::nullopt;
  const auto& identity = document.drawing_identity();
  if (identity.blends_with_backdrop) return std::nullopt;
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
  // The picture's box grown by a margin, in pixels from the snapped origin; then cut to the canvas when
  // the whole would cost more than the canvas does.
  const double margin = 2 + std::ceil(std::max(x->end, y->end) / 16);
  double left = -margin, top = -margin, right = x->end + margin, bottom = y->end + margin;
  Placement out;
  if ((right - left) * (bottom - top) > (cx1 - cx0) * (cy1 - cy0)) {
    const auto cut = [](double& low, double& high, double whole, double c0, double c1, bool& cut_low,
                        bool& cut_high) {
      if (low + whole <= c0) low = std::floor(c0) - whole, cut_low = true;
      if (high + whole >= c1) high = std::ceil(c1) - whole, cut_high = true;
    };
    cut(left, right, x->whole, cx0, cx1, out.cut_left, out.cut_right);
    cut(top, bottom, y->whole, cy0, cy1, out.cut_top, out.cut_bottom);
  }
  if (!(right > left) || !(bottom > top) || (right - left) * (bottom - top) > kMaxEntryPixels)
    return std::nullopt;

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

std::shared_ptr<const Raster> rasterise(const image_cache::SvgDocument& document, const Placement& p) {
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
    if (!document.render(canvas->cr(), natural.width, natural.height)) return nullptr;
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

bool draw(const image_cache::SvgDocument& document, Canvas& canvas, AffineTransform& m) {
  if (!enabled.load(std::memory_order_relaxed)) return false;
  const auto p = placement(document, canvas, m);
  if (!p) return false;
  m = p->snapped;
  auto found = cache().lookup(p->key);
  RasterRef raster;
  switch (found.then) {
    case Lookup::Then::composite:
      raster = std::move(found.raster);
      break;
    case Lookup::Then::draw_vector:
      return false;
    case Lookup::Then::wait:
      raster = found.pending.get();
      break;
    case Lookup::Then::rasterise: {
      // Whatever happens here, the waiting drawings are let go.
      struct Finish {
        const Key& key;
        RasterRef raster;
        ~Finish() { cache().finish(key, std::move(raster)); }
      } finish{p->key, nullptr};
      finish.raster = rasterise(document, *p);
      raster = finish.raster;
      break;
    }
  }
  if (!raster) return false;
  composite(*raster, canvas, p->left, p->top);
  return true;
}

void set_enabled(bool on) {
  enabled.store(on, std::memory_order_relaxed);
}

Counts counts() {
  return cache().counts();
}

void clear() {
  cache().clear();
}

}  // namespace renderer_skia::render::svg_raster
