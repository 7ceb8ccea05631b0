#pragma once

// Which fonts SVG text is drawn with. librsvg lays text out with the calling thread's default Pango font
// map, so the font database is captured when a document is parsed and installed around each drawing.

#include <memory>

namespace renderer_core::image_cache {

class SvgFonts {
 public:
  /// The process's current SVG font database.
  [[nodiscard]] static SvgFonts current();

  /// Makes the captured fonts the calling thread's fonts for one drawing, and restores what was there.
  class Scope {
   public:
    explicit Scope(const SvgFonts& fonts);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

 private:
  std::shared_ptr<const void> database_;
};

}  // namespace renderer_core::image_cache
