#pragma once

#include "base/result.hpp"
#include "renderer_skia/pixmap.hpp"

#include <cstddef>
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

  /// Image data per strip of encode_in_strips, rounded up to whole rows: small enough that a full-HD frame
  /// keeps several workers busy, large enough that strip ends cost little.
  static constexpr std::size_t kStripBytes = std::size_t{512} << 10;

  /// Replaces the contents of `out` with the PNG file of `pixmap`; the string's capacity is reused. Fails
  /// only when memory cannot be had, leaving `out` empty.
  [[nodiscard]] base::Status encode(const pixmap::Pixmap& pixmap, std::string& out);

  /// As encode, for the latency of one image rather than the throughput of many: the image data is
  /// compressed in horizontal strips by the oneTBB workers while the rows are still being filtered. Each
  /// strip is a deflate stream (zlib's: libdeflate cannot end a stream mid-way) primed with the 32 KiB
  /// before it, so the strips join into the one stream a PNG holds and cost little in size. The filtered
  /// rows are those of encode, so the file decodes to the same pixels; only the compressed bytes differ.
  /// The strips follow from the image and `strip_bytes` alone, so the same image gives the same file.
  /// Costs more processor time in all than encode.
  [[nodiscard]] base::Status encode_in_strips(const pixmap::Pixmap& pixmap, std::string& out,
                                              std::size_t strip_bytes = kStripBytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Encodes one pixmap as PngEncoder::encode does, with working memory of its own; the bytes are returned
/// in a string. For a single image; frame loops keep a PngEncoder instead.
[[nodiscard]] base::Result<std::string> encode_png(const pixmap::Pixmap& pixmap);

}  // namespace renderer_skia::png
