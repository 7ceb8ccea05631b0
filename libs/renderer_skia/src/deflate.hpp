#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace renderer_skia::png {

/// A zlib stream writer made for PNG image data: rows of filtered pixels that repeat one pixel back, one
/// row back, or (through a small hash table) somewhere else within the window; where the data has long
/// found no match (a photograph) it looks at fewer positions, as their bytes go out as literals anyway. It
/// is fed the data a few rows at a time, while they are still in cache, and keeps its working memory from
/// one image to the next. Blocks are dynamic Huffman, fixed Huffman or stored, whichever is smallest, so
/// the stream never exceeds bound(). One image at a time; one writer per thread.
class ImageDeflater {
 public:
  ImageDeflater();
  ImageDeflater(ImageDeflater&& other) noexcept;
  ImageDeflater& operator=(ImageDeflater&& other) noexcept;
  ~ImageDeflater();

  /// The largest zlib stream that `size` bytes of data can give, including header and checksum.
  [[nodiscard]] static std::size_t bound(std::size_t size);

  /// Starts a stream of image data with rows of `row_bytes` (the filter byte included) at `data`, to be
  /// written at `out`, which must have room for bound() of the whole data (of every byte fed). Throws
  /// std::bad_alloc when the working memory cannot be had.
  void begin(std::uint8_t* data, std::size_t row_bytes, std::uint8_t* out);

  /// Compresses the data up to `end` (not before the previous end); the bytes before `end` must stay as
  /// they are until the stream is finished or slid. Bytes before `end` may be held back until more data
  /// comes.
  void compress_until(std::size_t end);

  /// Moves the data the stream still needs, from `end` back past the window and the row before `end`, to
  /// the front of the data and returns how many bytes before them were dropped: the positions passed from
  /// then on are that much smaller. A writer can so keep the image data in a buffer of a few rows that
  /// stays in cache. At most a window, a row, a longest match and a block's worth of symbols stay.
  [[nodiscard]] std::size_t slide(std::size_t end);

  /// Compresses what is left up to `end`, closes the stream and returns its size in bytes.
  [[nodiscard]] std::size_t finish(std::size_t end);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace renderer_skia::png
