#pragma once

// RAII owners of the 2D back end's handles, and its save/restore guard, for both renderers.

#include "base/c_handle.hpp"

#include <cairo.h>

#include <memory>

namespace renderer_core::cairo {

using SurfacePtr = std::unique_ptr<cairo_surface_t, base::CDeleter<cairo_surface_destroy>>;
using ContextPtr = std::unique_ptr<cairo_t, base::CDeleter<cairo_destroy>>;
using PatternPtr = std::unique_ptr<cairo_pattern_t, base::CDeleter<cairo_pattern_destroy>>;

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

}  // namespace renderer_core::cairo
