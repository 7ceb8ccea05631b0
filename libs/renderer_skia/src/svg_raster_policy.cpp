#include "svg_raster_policy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>

namespace renderer_skia::render::svg_raster {
namespace {

// Pixels around the measured ink for its anti-aliased edges.
constexpr double kInkPadding = 2;
// Raster corners beyond this many pixels from the picture's origin are not worth it (and would overflow
// the cache's integer offsets).
constexpr double kMaxCorner = 1 << 28;

bool is_empty(const PixelExtent& e) {
  return !(e.right > e.left) || !(e.bottom > e.top);
}

double area(const PixelExtent& e) {
  return (e.right - e.left) * (e.bottom - e.top);
}

// Documents measured, by drawing identity; the identity's font database is held so that its address is
// never another's while the entry lives.
class InkMemo {
 public:
  template <class Measure>
  InkExtents get(const renderer_core::image_cache::SvgDocument::DrawingIdentity& identity,
                 Measure&& measure) {
    const Key key{identity.hash, identity.length, identity.fonts.get()};
    {
      std::lock_guard lock(mutex_);
      if (const auto found = entries_.find(key); found != entries_.end()) return found->second.ink;
    }
    const InkExtents ink = measure();  // outside the lock: a drawing of its own
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.clear();  // a cheap bound; documents in use come back
    entries_.insert_or_assign(key, Entry{ink, identity.fonts});
    return ink;
  }

 private:
  static constexpr std::size_t kMaxEntries = 1024;
  using Key = std::tuple<std::uint64_t, std::size_t, const void*>;
  struct Entry {
    InkExtents ink;
    std::shared_ptr<const void> fonts;
  };
  std::mutex mutex_;
  std::map<Key, Entry> entries_;
};

// The longest side, in pixels, at which a picture's ink is measured.
constexpr double kMeasuredSide = 512;

InkExtents measure_ink(const renderer_core::image_cache::SvgDocument& document) {
  constexpr double kFar = std::numeric_limits<double>::infinity();
  const InkExtents unknown{-kFar, -kFar, kFar, kFar};
  // An unbounded recording keeps every operation's extent, images that filters paint included.
  // A large picture is measured drawn small: filters work on images as large as what they cover, and a
  // wallpaper's blurs drawn at its own size took seconds and a gigabyte. The extents then grow by a pixel of
  // the small drawing, so they still hold all the ink.
  const auto natural = document.size();
  const double scale =
      std::min(1.0, kMeasuredSide / std::max({double{natural.width}, double{natural.height}, 1.0}));
  const auto recorded = document.recorded_ink_extents(scale);
  if (!recorded) return unknown;
  const auto [x, y, w, h] = *recorded;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) return unknown;
  if (w <= 0 || h <= 0 || scale == 1.0) return {x, y, x + w, y + h};
  const double pixel = 1 / scale;
  return {x * pixel - pixel, y * pixel - pixel, (x + w) * pixel + pixel, (y + h) * pixel + pixel};
}

}  // namespace

InkExtents ink_extents(const renderer_core::image_cache::SvgDocument& document) {
  static InkMemo memo;
  return memo.get(document.drawing_identity(), [&] { return measure_ink(document); });
}

bool reads_backdrop(const renderer_core::image_cache::SvgDocument& document) {
  if (document.drawing_identity().blends_with_backdrop) return true;
  const std::string_view text = document.bytes();
  for (const std::string_view mark : {"BackgroundImage", "BackgroundAlpha", "enable-background"})
    if (text.find(mark) != std::string_view::npos) return true;
  return false;
}

std::optional<RasterCover> raster_cover(const renderer_core::image_cache::SvgDocument& document,
                                        const PlacedPicture& placed) {
  if (reads_backdrop(document)) return std::nullopt;
  const InkExtents ink = ink_extents(document);
  const PixelExtent measured{std::floor(placed.phase_x + placed.scale_x * ink.left) - kInkPadding,
                             std::floor(placed.phase_y + placed.scale_y * ink.top) - kInkPadding,
                             std::ceil(placed.phase_x + placed.scale_x * ink.right) + kInkPadding,
                             std::ceil(placed.phase_y + placed.scale_y * ink.bottom) + kInkPadding};
  PixelExtent extent = measured;
  if (!std::isfinite(area(measured))) {
    const double margin = 2 + std::ceil(std::max(placed.box_right, placed.box_bottom) / 16);
    extent = {-margin, -margin, placed.box_right + margin, placed.box_bottom + margin};
  }

  // The rasteriser draws the pixels next to where the canvas cuts a shape a level or so off the uncut
  // shape's, so a raster reaching beyond the canvas is cut where the canvas is.
  RasterCover out;
  const PixelExtent& shown = placed.canvas;
  const auto cut = [](double& low, double& high, double c0, double c1, bool& cut_low, bool& cut_high) {
    if (low < c0) low = std::floor(c0), cut_low = true;
    if (high > c1) high = std::ceil(c1), cut_high = true;
  };
  cut(extent.left, extent.right, shown.left, shown.right, out.cut_left, out.cut_right);
  cut(extent.top, extent.bottom, shown.top, shown.bottom, out.cut_top, out.cut_bottom);
  if (is_empty(extent) || !(area(extent) <= kMaxRasterPixels)) return std::nullopt;
  for (const double v : {extent.left, extent.top, extent.right, extent.bottom})
    if (!(std::fabs(v) <= kMaxCorner)) return std::nullopt;
  out.extent = extent;
  return out;
}

}  // namespace renderer_skia::render::svg_raster
