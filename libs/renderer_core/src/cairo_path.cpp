/*
 * Replays a drawable path's verbs, in order, as the current path of a cairo context; filling and
 * stroking are left to the caller.
 */
#include "renderer_core/cairo_path.hpp"

#include "base/overloaded.hpp"

#include <cairo.h>

namespace renderer_core::cairo_path {

void append_path(cairo_t* cr, const render_rules::DrawablePath& path) {
  // Drops whatever path the context still held, so afterwards it has only these verbs, or no path
  // when there are none.
  cairo_new_path(cr);
  // Tracked here because a quadratic needs its start point to become a cubic, in the path's own units.
  path_utils::Point current{};
  path_utils::Point subpath_start{};
  for (const auto& verb : path.verbs) {
    std::visit(
        base::Overloaded{[&](const path_utils::MoveVerb& v) {
                           cairo_move_to(cr, v.to.x, v.to.y);
                           current = subpath_start = v.to;
                         },
                         [&](const path_utils::LineVerb& v) {
                           cairo_line_to(cr, v.to.x, v.to.y);
                           current = v.to;
                         },
                         [&](const path_utils::QuadVerb& v) {
                           // The cubic equal to a quadratic has its control points two thirds of
                           // the way from each end to the quadratic's control point: with x
                           // running from 0 through 3 to 6, they land on 2 and 4.
                           const double c1x = current.x + 2.0 / 3.0 * (double{v.control.x} - current.x);
                           const double c1y = current.y + 2.0 / 3.0 * (double{v.control.y} - current.y);
                           const double c2x = v.to.x + 2.0 / 3.0 * (double{v.control.x} - v.to.x);
                           const double c2y = v.to.y + 2.0 / 3.0 * (double{v.control.y} - v.to.y);
                           cairo_curve_to(cr, c1x, c1y, c2x, c2y, v.to.x, v.to.y);
                           current = v.to;
                         },
                         [&](const path_utils::CubicVerb& v) {
                           cairo_curve_to(cr, v.control1.x, v.control1.y, v.control2.x, v.control2.y, v.to.x,
                                          v.to.y);
                           current = v.to;
                         },
                         [&](const path_utils::CloseVerb&) {
                           cairo_close_path(cr);
                           // Closing moves cairo's point back to the subpath's start. Without
                           // following it here, a quadratic straight after a close would bend from
                           // the wrong point.
                           current = subpath_start;
                         }},
        verb);
  }
}

}  // namespace renderer_core::cairo_path
