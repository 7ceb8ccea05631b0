#pragma once

// RAII owners of the writer's handles.

#include "base/c_handle.hpp"

#include <cairo.h>

#include <memory>

namespace renderer_pdf::detail {

using SurfacePtr = std::unique_ptr<cairo_surface_t, base::CDeleter<cairo_surface_destroy>>;
using ContextPtr = std::unique_ptr<cairo_t, base::CDeleter<cairo_destroy>>;

}  // namespace renderer_pdf::detail
