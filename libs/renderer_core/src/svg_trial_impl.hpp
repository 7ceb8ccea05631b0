#pragma once

#include "renderer_core/svg_trial.hpp"

#include <cairo.h>

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace renderer_core::svg_trial {

enum class Outcome : char { draws = 'd', fails = 'f', crashes = 'c' };

/// What a drawing by the SVG library depends on besides the document: the kind and size of the surface
/// it lands on, that surface's device offset, the clip (device rectangles; its extents when cairo cannot
/// list it), the matrix and the viewport.
struct Conditions {
  std::int32_t surface_kind = 0;  // cairo_surface_type_t
  std::int32_t surface_width = 0, surface_height = 0;
  double device_x = 0, device_y = 0;
  double matrix[6] = {1, 0, 0, 1, 0, 0};
  double viewport_width = 0, viewport_height = 0;
  bool clip_listed = true;    // `clip` is the clip itself, not only its extents
  std::vector<double> clip;   // x, y, width, height of each rectangle, in the surface's user space

  friend auto operator<=>(const Conditions&, const Conditions&) = default;
};

/// The conditions of a drawing into the viewport (0, 0, width, height) of `cr` as it is now.
[[nodiscard]] Conditions conditions_of(cairo_t* cr, double width, double height);

/// Applies the conditions' clip to `cr` (whose matrix is the identity) and then their matrix.
void apply(cairo_t* cr, const Conditions& conditions);

/// How a drawing of the document under these conditions ends: from memory, else from a helper's trial.
/// Draws when no helpers were asked for, or none can be started.
[[nodiscard]] Outcome outcome(const std::string& bytes, std::uint64_t hash, const Conditions& conditions);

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
