#pragma once

#include "base/result.hpp"
#include "renderer_skia/pixmap.hpp"

#include <memory>
#include <string>

namespace renderer_skia::png {

/// A PNG writer that keeps its working memory (filtered rows, compressed data, the compressor) from one
/// image to the next, so a worker encoding frame after frame allocates only when a frame is larger than
/// any before. Files are 8 bits per channel, RGBA with straight alpha (see Pixmap::to_straight_rgba), not
/// interlaced. Move-only (a moved-from encoder may only be assigned to or destroyed); one encoder per
/// thread.
class PngEncoder {
 public:
  PngEncoder();
  PngEncoder(PngEncoder&& other) noexcept;
  PngEncoder& operator=(PngEncoder&& other) noexcept;
  PngEncoder(const PngEncoder&) = delete;
  PngEncoder& operator=(const PngEncoder&) = delete;
  ~PngEncoder();

  /// Replaces the contents of `out` with the PNG file of `pixmap`; the string's capacity is reused. Fails
  /// only when memory cannot be had, leaving `out` empty.
  [[nodiscard]] base::Status encode(const pixmap::Pixmap& pixmap, std::string& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Encodes one pixmap as PngEncoder::encode does, with working memory of its own; the bytes are returned
/// in a string. For a single image; frame loops keep a PngEncoder instead.
[[nodiscard]] base::Result<std::string> encode_png(const pixmap::Pixmap& pixmap);

}  // namespace renderer_skia::png
