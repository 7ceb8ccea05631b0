#pragma once

// Fills and strokes of any finite size in a form the 2D back end can take. The back end works in 24.8
// fixed point and gives up (or runs out of memory) on coordinates, and on pens, far beyond the picture;
// and its stroker leaves a hole where a stroke is wider than the shape it follows. Both renderers plan
// every fill and stroke here, so a scene draws the same in both. Geometry within reach is handed over
// unchanged, so ordinary scenes keep their exact pixels.

#include "renderer_core/render_rules.hpp"

namespace renderer_core::render_rules {

/// The part of the device a drawing can show, in the space its transform maps into (the pixels of a
/// pixmap, or of a part of a larger picture; the points of a page).
struct DeviceArea {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
};

/// How a fill or stroke reaches the back end.
struct DrawPlan {
  enum class Kind {
    nothing,      // nothing of it shows
    as_is,        // the path under its transform, as given
    device_fill,  // fill `device_path` (non-zero) under the identity instead
    device_line,  // stroke `device_path` under the identity instead, with the width asked for
  };
  Kind kind = Kind::nothing;
  DrawablePath device_path;
};

/// A fill of `path` under `t`: as it is when every point lands within reach of the area; otherwise the
/// outline in device coordinates cut to the area grown by a margin, which keeps the winding of every point
/// that shows.
[[nodiscard]] DrawPlan plan_fill(const DrawablePath& path, const AffineTransform& t, DeviceArea area);

/// A stroke of `width` (in the path's units; one not above 0 is left as it is, or left out when out of
/// reach) under `t`, with butt caps, miter joins and
/// `miter_limit`. As it is within reach; otherwise, and when the stroke is at least as wide as the shape
/// it follows, the area it covers as a fill in device coordinates: one polygon per segment and per join
/// (curves flattened), cut to the area.
[[nodiscard]] DrawPlan plan_stroke(const DrawablePath& path, const AffineTransform& t, float width,
                                   float miter_limit, DeviceArea area);

/// True when a stroke of `width` along `path` under `t`, its miters included, lies within reach: the back
/// end takes it as it is, however wide it is next to the shape.
[[nodiscard]] bool stroke_within_reach(const DrawablePath& path, const AffineTransform& t, float width,
                                       float miter_limit);

/// A hairline along `path` under `t` (drawn one device unit wide or thinner): as it is within reach;
/// otherwise the path in device coordinates cut to the area grown by a margin, as a `device_line`.
[[nodiscard]] DrawPlan plan_hairline(const DrawablePath& path, const AffineTransform& t, DeviceArea area);

/// True when a picture covering (0, 0)–(width, height) under `t` is to be handed to the back end: it shows
/// on the area (grown by the margin) and lies within reach. A picture that misses the area is left out,
/// as the far part of a fill is; so is one that reaches beyond the back end's range, which draws it wrong
/// or runs out of memory, and whose numbers a PDF reader may not read.
[[nodiscard]] bool picture_in_reach(double width, double height, const AffineTransform& t, DeviceArea area);

}  // namespace renderer_core::render_rules
