#pragma once

// Hands drawable paths to the 2D back end both renderers draw with.

#include "renderer_core/render_rules.hpp"

typedef struct _cairo cairo_t;  // NOLINT: declared as cairo.h does

namespace renderer_core::cairo_path {

/// Replaces the context's current path with `path`, in the context's user coordinates. The back end has no
/// quadratic segment, so each is raised to the cubic of the same curve.
void append_path(cairo_t* cr, const render_rules::DrawablePath& path);

}  // namespace renderer_core::cairo_path
