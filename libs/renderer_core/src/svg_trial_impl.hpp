#pragma once

#include "renderer_core/resources.hpp"
#include "renderer_core/svg_trial.hpp"

#include <cairo.h>

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace renderer_core::svg_trial {

enum class Outcome : char { draws = 'd', fails = 'f', crashes = 'c' };

/// What a drawing by the SVG library depends on besides the document and its fonts: the kind and size of
/// the surface it lands on, that surface's device offset, the clip (device rectangles; its extents when
/// cairo cannot list it), the matrix, the viewport and the context's settings that the drawing inherits.
struct Conditions {
  std::int32_t surface_kind = 0;  // cairo_surface_type_t
  std::int32_t surface_width = 0, surface_height = 0;
  double device_x = 0, device_y = 0;
  double matrix[6] = {1, 0, 0, 1, 0, 0};
  double viewport_width = 0, viewport_height = 0;
  bool clip_listed = true;   // `clip` is the clip itself, not only its extents
  std::vector<double> clip;  // x, y, width, height of each rectangle, in the surface's user space
  // cairo_antialias_t, cairo_operator_t, the tolerance, and the font options' antialias, subpixel order,
  // hint style and hint metrics.
  std::int32_t antialias = CAIRO_ANTIALIAS_DEFAULT, op = CAIRO_OPERATOR_OVER;
  double tolerance = 0.1;
  std::int32_t font_options[4] = {0, 0, 0, 0};

  friend auto operator<=>(const Conditions&, const Conditions&) = default;
};

/// The conditions of a drawing into the viewport (0, 0, width, height) of `cr` as it is now.
[[nodiscard]] Conditions conditions_of(cairo_t* cr, double width, double height);

/// Gives `cr` (fresh, on the drawing's target) the conditions' settings and clip, then their matrix.
void apply(cairo_t* cr, const Conditions& conditions);

/// How a drawing of the document under these conditions ends: from memory, else from a helper's trial.
/// Draws when no helpers were asked for, or none can be started.
[[nodiscard]] Outcome outcome(const std::string& bytes, std::uint64_t hash,
                              const resources::FontDbHandle& fonts, const Conditions& conditions);

/// A drawing that lands on nothing but a target of its own, made in a helper where helpers are used, so
/// that it is drawn once rather than tried and drawn again.
struct Handed {
  Outcome outcome = Outcome::draws;
  bool made = false;  // the helper drew it and handed back what it made; else draw it here (on `draws`)
};

/// Draws the document under `conditions` (those of a context on `target`, a blank ARGB32 image surface
/// without a device offset) in a helper and copies the pixels it drew into `target`.
[[nodiscard]] Handed fill(const std::string& bytes, std::uint64_t hash, const resources::FontDbHandle& fonts,
                          const Conditions& conditions, cairo_surface_t* target);

/// Draws the document under `conditions` (those of a context on an unbounded recording surface) in a
/// helper and gives cairo's ink extents of that recording: x, y, width, height.
[[nodiscard]] Handed measure(const std::string& bytes, std::uint64_t hash,
                             const resources::FontDbHandle& fonts, const Conditions& conditions,
                             double (&ink)[4]);

/// Has a helper for drawings with `fonts` start now, while the caller goes on, unless one is idle.
void start_ahead(const resources::FontDbHandle& fonts);

/// While it lives, the text library's complaints about sizes it refuses (logged on this thread) are
/// dropped: a document's text is drawn as well as the library can and a bad size is not the user's news.
class QuietText {
 public:
  QuietText();
  ~QuietText();
  QuietText(const QuietText&) = delete;
  QuietText& operator=(const QuietText&) = delete;
};

}  // namespace renderer_core::svg_trial
