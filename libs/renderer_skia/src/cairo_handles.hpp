#pragma once

// RAII owners of the rasteriser's handles, and the save/restore guard.

#include "base/c_handle.hpp"

#include <cairo.h>

#include <memory>

namespace renderer_skia::detail {

using base::CDeleter;

using SurfacePtr = std::unique_ptr<cairo_surface_t, CDeleter<cairo_surface_destroy>>;
using ContextPtr = std::unique_ptr<cairo_t, CDeleter<cairo_destroy>>;
using PatternPtr = std::unique_ptr<cairo_pattern_t, CDeleter<cairo_pattern_destroy>>;

/// cairo_save on construction, cairo_restore on destruction.
class SaveGuard {
 public:
  explicit SaveGuard(cairo_t* cr) : cr_(cr) { cairo_save(cr_); }
  ~SaveGuard() { cairo_restore(cr_); }
  SaveGuard(const SaveGuard&) = delete;
  SaveGuard& operator=(const SaveGuard&) = delete;

 private:
  cairo_t* cr_;
};

}  // namespace renderer_skia::detail
