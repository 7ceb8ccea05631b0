#include "renderer_skia/png.hpp"

#include "base/pages.hpp"
#include "deflate.hpp"
#include "pixmap_impl.hpp"

#include <libdeflate.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace renderer_skia::png {

namespace {

// Level 1 is the fast end of zlib (the strips' compressor); frames are written often and read once.
constexpr int kCompressionLevel = 1;
// The serial writer compresses the image data this much at a time, right after filtering it, while it is
// still in cache.
constexpr std::size_t kFusedBytes = std::size_t{32} << 10;
// It keeps about this much of the image data (the window behind the compressor and the rows to come), not
// the whole image's: the buffer then stays in cache too, and the rows never go out to memory.
constexpr std::size_t kSlidingBytes = std::size_t{1} << 20;
// Chunk lengths are 31-bit; splitting the image data keeps every chunk far below that.
constexpr std::size_t kMaxChunkData = std::size_t{1} << 24;
// Scratch rows start with this many zero bytes, so the Sub filter's left neighbour of the first pixel
// reads as 0 without a special case (and 16-byte loads a little before a row stay inside the buffer).
constexpr std::size_t kRowPad = 16;

enum Filter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2 };

// A byte buffer that only grows and is never value-initialised: every byte used is written first.
class Scratch {
 public:
  std::uint8_t* get(std::size_t size) {
    if (size > buffer_.size()) {
      buffer_ = base::pages::PageBuffer();  // the old bytes go first, so peak memory stays one buffer
      buffer_ = base::pages::PageBuffer(size);
      if (!buffer_.data()) throw std::bad_alloc();
    }
    return buffer_.data();
  }

 private:
  base::pages::PageBuffer buffer_;
};

// Of every kSampleStride bytes of a row, the filter choice looks at the first 16 only: the estimate
// needs no more, and it costs a quarter.
constexpr std::size_t kSampleStride = 64;

// The estimate behind the filter choice: how many bytes of a row, filtered with `f`, the compressor must
// send as literals, counting a byte as covered when it repeats the filtered byte one pixel to the left or
// the byte stored one row up (`above`, null on the first row): the matches flat and repeated areas give.
// The usual sum of magnitudes suits entropy coders; for an LZ77 coder it picks Sub and Up where None
// already matches, and the mixed filters then break the matches between rows: larger files, slower
// compression. `cur` and `prev` are the straight rows with their zero padding in front.
std::size_t literal_estimate(Filter f, const std::uint8_t* cur, const std::uint8_t* prev,
                             const std::uint8_t* above, std::size_t n) {
  std::size_t covered_bytes = 0;
  std::size_t sampled = 0;
#if defined(__SSE2__)
  const auto load = [](const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  __m128i sum = zero;
  for (std::size_t i = 0; i + 16 <= n; i += kSampleStride, sampled += 16) {
    // Up to 8 bytes before a row are read; they lie in its padding.
    __m128i v = load(cur + i);
    __m128i left = load(cur + i - 4);
    if (f == kSub) {
      v = _mm_sub_epi8(v, left);
      left = _mm_sub_epi8(left, load(cur + i - 8));
    } else if (f == kUp) {
      v = _mm_sub_epi8(v, load(prev + i));
      left = _mm_sub_epi8(left, load(prev + i - 4));
    }
    __m128i covered = _mm_cmpeq_epi8(v, left);
    if (above) covered = _mm_or_si128(covered, _mm_cmpeq_epi8(v, load(above + i)));
    sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_and_si128(covered, one), zero));
  }
  covered_bytes = static_cast<std::size_t>(_mm_cvtsi128_si64(sum)) +
                  static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
#else
  const auto filtered = [&](std::ptrdiff_t i) -> std::uint8_t {
    if (f == kSub) return static_cast<std::uint8_t>(cur[i] - cur[i - 4]);
    if (f == kUp) return static_cast<std::uint8_t>(cur[i] - prev[i]);
    return cur[i];
  };
  for (std::size_t i = 0; i + 16 <= n; i += kSampleStride, sampled += 16) {
    for (std::size_t j = i; j < i + 16; ++j) {
      const auto at = static_cast<std::ptrdiff_t>(j);
      covered_bytes += filtered(at) == filtered(at - 4) || (above && filtered(at) == above[j]);
    }
  }
#endif
  return sampled - covered_bytes;
}

void subtract_row(const std::uint8_t* row, const std::uint8_t* minus, std::size_t n, std::uint8_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(minus + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(a, b));
  }
#endif
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] - minus[i]);
}

void put_u32(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 24);
  at[1] = static_cast<std::uint8_t>(v >> 16);
  at[2] = static_cast<std::uint8_t>(v >> 8);
  at[3] = static_cast<std::uint8_t>(v);
}

void put_chunk(std::string& out, std::string_view type, const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, 8> head{};
  put_u32(head.data(), static_cast<std::uint32_t>(size));
  std::memcpy(head.data() + 4, type.data(), 4);
  std::uint32_t crc = libdeflate_crc32(0, head.data() + 4, 4);
  // libdeflate_crc32 answers 0 for a null buffer whatever the running value: IEND has no data.
  if (size != 0) crc = libdeflate_crc32(crc, data, size);
  out.append(reinterpret_cast<const char*>(head.data()), head.size());
  out.append(reinterpret_cast<const char*>(data), size);
  std::array<std::uint8_t, 4> tail{};
  put_u32(tail.data(), crc);
  out.append(reinterpret_cast<const char*>(tail.data()), tail.size());
}

// Converts and filters an image's rows, in order and a run of rows at a time, into its image data `out`
// (per row a filter byte, then the row), choosing per row among None, Sub and Up by the literals they
// leave. Working a row at a time keeps the conversion and the estimates in cache; only the chosen row goes
// out to memory.
class RowFilter {
 public:
  // `rows` holds two straight-alpha rows, current and previous, each behind kRowPad zero bytes.
  RowFilter(const pixmap::Pixmap& pixmap, Scratch& rows, std::uint8_t* out)
      : pixmap_(pixmap), n_(std::size_t{pixmap.width()} * 4), out_(out) {
    const std::size_t stride = kRowPad + n_;
    std::uint8_t* scratch = rows.get(2 * stride);
    std::memset(scratch, 0, kRowPad);
    std::memset(scratch + stride, 0, kRowPad);
    cur_ = scratch + kRowPad;
    prev_ = scratch + stride + kRowPad;
  }

  // The rows written so far have moved `bytes` nearer the start of the output.
  void moved_back(std::size_t bytes) { out_ -= bytes; }

  // Filters the rows from the next one up to `end`, exclusive.
  void filter_until(std::uint32_t end) {
    for (; y_ < end; ++y_, out_ += n_ + 1) {
      const std::uint8_t* above = y_ > 0 ? out_ - n_ : nullptr;  // the previous row as stored
      // Most rows of a typical frame repeat the row above (empty background, the gaps between lines). Such
      // a row needs no conversion, and its filter stays: every filter leaves it as the estimate wants it,
      // the same bytes as the row above or, through Up, zeros.
      if (above && std::memcmp(pixmap_.impl().row(y_), pixmap_.impl().row(y_ - 1), n_) == 0) {
        out_[0] = last_;
        if (last_ == kUp)
          std::memset(out_ + 1, 0, n_);
        else
          std::memcpy(out_ + 1, above, n_);
        continue;
      }
      pixmap_.impl().straight_rgba_row(y_, pixmap_.width(), cur_);
      // Rows stored alike match each other, and the estimate cannot see that far: the previous row's
      // filter stays unless another leaves clearly fewer literals (below three quarters). A row that
      // already leaves few is kept without trying the others.
      Filter best = last_;
      const std::size_t kept_literals = literal_estimate(best, cur_, prev_, above, n_);
      std::size_t best_literals = kept_literals - kept_literals / 4;
      if (kept_literals > n_ / kSampleStride) {
        for (const Filter f : {kNone, kSub, kUp}) {
          if (f == last_ || (f == kUp && !above)) continue;
          const std::size_t literals = literal_estimate(f, cur_, prev_, above, n_);
          if (literals < best_literals) {
            best = f;
            best_literals = literals;
          }
        }
      }
      out_[0] = best;
      switch (best) {
        case kNone:
          std::memcpy(out_ + 1, cur_, n_);
          break;
        case kSub:
          subtract_row(cur_, cur_ - 4, n_, out_ + 1);
          break;
        case kUp:
          subtract_row(cur_, prev_, n_, out_ + 1);
          break;
      }
      last_ = best;
      std::swap(cur_, prev_);
    }
  }

 private:
  const pixmap::Pixmap& pixmap_;
  std::size_t n_;
  std::uint8_t* cur_ = nullptr;
  std::uint8_t* prev_ = nullptr;
  std::uint8_t* out_;
  std::uint32_t y_ = 0;
  Filter last_ = kNone;
};

// The file around a zlib stream of the image data.
void write_png(std::string& out, std::uint32_t width, std::uint32_t height, const std::uint8_t* zdata,
               std::size_t zsize) {
  out.reserve(zsize + 64 + 12 * (zsize / kMaxChunkData));
  out.append("\x89PNG\r\n\x1a\n", 8);
  std::array<std::uint8_t, 13> ihdr{};
  put_u32(ihdr.data(), width);
  put_u32(ihdr.data() + 4, height);
  ihdr[8] = 8;  // bits per channel
  ihdr[9] = 6;  // colour type: RGBA
  // compression 0, filter method 0, interlace 0
  put_chunk(out, "IHDR", ihdr.data(), ihdr.size());
  for (std::size_t at = 0; at < zsize; at += kMaxChunkData)
    put_chunk(out, "IDAT", zdata + at, std::min(kMaxChunkData, zsize - at));
  put_chunk(out, "IEND", nullptr, 0);
}

// A strip of the image data and where its compressed bytes go.
struct Strip {
  std::size_t begin = 0;  // in the image data
  std::size_t size = 0;
  std::size_t out_at = 0;  // in the compressed buffer
  std::size_t out_bound = 0;
  std::size_t out_size = 0;
  std::uint32_t adler = 0;
  bool ok = false;
};

}  // namespace

struct PngEncoder::Impl {
  ImageDeflater deflater;
  Scratch filtered;  // the image data before compression: a filter byte, then the row
  Scratch rows;      // RowFilter's
  Scratch compressed;
  std::vector<Strip> strips;  // encode_in_strips's
};

PngEncoder::PngEncoder() : impl_(std::make_unique<Impl>()) {}
PngEncoder::PngEncoder(PngEncoder&& other) noexcept = default;
PngEncoder& PngEncoder::operator=(PngEncoder&& other) noexcept = default;
PngEncoder::~PngEncoder() = default;

base::Status PngEncoder::encode(const pixmap::Pixmap& pixmap, std::string& out) {
  out.clear();
  const std::uint32_t width = pixmap.width();
  const std::uint32_t height = pixmap.height();
  const std::size_t row_bytes = std::size_t{width} * 4 + 1;
  const std::size_t filtered_size = row_bytes * height;
  try {
    // Room for what the deflater keeps when it slides (a window, a block's worth, a row and a longest
    // match at most) and a step of rows.
    const std::size_t buffer_size =
        std::min(filtered_size, std::max(kSlidingBytes, 4 * (kFusedBytes + row_bytes)));
    std::uint8_t* filtered = impl_->filtered.get(buffer_size);
    std::uint8_t* zdata = impl_->compressed.get(ImageDeflater::bound(filtered_size));
    cairo_surface_flush(pixmap.impl().get());
    RowFilter filter(pixmap, impl_->rows, filtered);
    impl_->deflater.begin(filtered, row_bytes, zdata);
    const auto step = static_cast<std::uint32_t>(std::max<std::size_t>(1, kFusedBytes / row_bytes));
    std::size_t dropped = 0;  // the image data before the buffer's start
    for (std::uint32_t y = 0; y < height;) {
      const std::uint32_t next = y + std::min(step, height - y);
      if (next * row_bytes - dropped > buffer_size) {
        const std::size_t moved = impl_->deflater.slide(y * row_bytes - dropped);
        filter.moved_back(moved);
        dropped += moved;
      }
      y = next;
      filter.filter_until(y);
      impl_->deflater.compress_until(y * row_bytes - dropped);
    }
    const std::size_t zsize = impl_->deflater.finish(filtered_size - dropped);
    write_png(out, width, height, zdata, zsize);
  } catch (const std::bad_alloc&) {
    out.clear();
    return base::fail("PNG encoder: out of memory");
  }
  return {};
}

namespace {

// Deflate's window: how far back a strip's matches may reach into the strips before it.
constexpr std::size_t kWindowBytes = std::size_t{32} << 10;
// zlib header of a 32 KiB window, no dictionary, fastest level.
constexpr std::array<std::uint8_t, 2> kZlibHeader{0x78, 0x01};

// One raw deflate state per thread, kept from strip to strip: making one costs a quarter megabyte of
// fresh memory.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }

  // The state, reset; null when memory cannot be had.
  z_stream* get() {
    if (ready_) return deflateReset(&stream_) == Z_OK ? &stream_ : nullptr;
    stream_ = z_stream{};
    // Raw deflate (negative window bits): the strips share the one zlib header and trailer of the file.
    if (deflateInit2(&stream_, kCompressionLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return nullptr;
    ready_ = true;
    return &stream_;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

// Room enough for a strip's deflate data: the worst case is stored blocks, plus the flush marker.
std::size_t strip_bound(std::size_t size) {
  return compressBound(static_cast<uLong>(size)) + 64;
}

// Compresses one strip into its place. The earlier strips' last 32 KiB prime the dictionary, so matches
// cross the strip boundary; a sync flush ends every strip on a byte boundary, so they join; the last one
// finishes the stream.
bool compress_strip(const std::uint8_t* data, std::uint8_t* compressed, Strip& strip, bool last) {
  thread_local Deflater deflater;
  z_stream* z = deflater.get();
  if (!z) return false;
  const std::size_t dictionary = std::min(kWindowBytes, strip.begin);
  if (dictionary > 0 &&
      deflateSetDictionary(z, data + strip.begin - dictionary, static_cast<uInt>(dictionary)) != Z_OK)
    return false;
  z->next_in = const_cast<Bytef*>(data + strip.begin);  // zlib's interface is not const; it only reads
  z->avail_in = static_cast<uInt>(strip.size);
  z->next_out = compressed + strip.out_at;
  z->avail_out = static_cast<uInt>(strip.out_bound);
  const int status = deflate(z, last ? Z_FINISH : Z_SYNC_FLUSH);
  // Without room left over a sync flush may not be complete.
  if (last ? status != Z_STREAM_END : (status != Z_OK || z->avail_in != 0 || z->avail_out == 0)) return false;
  strip.out_size = strip.out_bound - z->avail_out;
  strip.adler = libdeflate_adler32(1, data + strip.begin, strip.size);
  return true;
}

}  // namespace

base::Status PngEncoder::encode_in_strips(const pixmap::Pixmap& pixmap, std::string& out,
                                          std::size_t strip_bytes) {
  out.clear();
  const std::uint32_t width = pixmap.width();
  const std::uint32_t height = pixmap.height();
  const std::size_t row_bytes = std::size_t{width} * 4 + 1;
  const std::size_t filtered_size = row_bytes * height;
  // Strips stay far below zlib's 32-bit counts.
  strip_bytes = std::clamp<std::size_t>(strip_bytes, 1, std::size_t{1} << 30);
  const std::size_t rows_per_strip = std::max<std::size_t>(1, (strip_bytes + row_bytes - 1) / row_bytes);
  try {
    // The buffers are all had first, so nothing the tasks write into moves while they run.
    std::vector<Strip>& strips = impl_->strips;
    strips.clear();
    std::size_t out_at = kZlibHeader.size();
    for (std::size_t row = 0; row < height; row += rows_per_strip) {
      Strip strip;
      strip.begin = row * row_bytes;
      strip.size = std::min<std::size_t>(rows_per_strip, height - row) * row_bytes;
      strip.out_at = out_at;
      strip.out_bound = strip_bound(strip.size);
      out_at += strip.out_bound;
      strips.push_back(strip);
    }
    std::uint8_t* filtered = impl_->filtered.get(filtered_size);
    std::uint8_t* zdata = impl_->compressed.get(out_at + 4);
    cairo_surface_flush(pixmap.impl().get());
    RowFilter filter(pixmap, impl_->rows, filtered);

    // The rows are filtered in order here while the strips already done are compressed by the workers.
    // Isolation keeps this thread, while it waits, from taking up unrelated work (another frame).
    tbb::this_task_arena::isolate([&] {
      tbb::task_group tasks;
      for (std::size_t i = 0; i < strips.size(); ++i) {
        filter.filter_until(
            static_cast<std::uint32_t>(std::min<std::size_t>((i + 1) * rows_per_strip, height)));
        tasks.run(
            [&, i] { strips[i].ok = compress_strip(filtered, zdata, strips[i], i + 1 == strips.size()); });
      }
      tasks.wait();
    });

    // Join the strips behind the header, then the checksum of all the data.
    std::memcpy(zdata, kZlibHeader.data(), kZlibHeader.size());
    std::size_t zsize = kZlibHeader.size();
    uLong adler = 1;
    for (const Strip& strip : strips) {
      if (!strip.ok) return base::fail("PNG encoder: compression failed");
      std::memmove(zdata + zsize, zdata + strip.out_at, strip.out_size);
      zsize += strip.out_size;
      adler = adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.size));
    }
    put_u32(zdata + zsize, static_cast<std::uint32_t>(adler));
    zsize += 4;
    write_png(out, width, height, zdata, zsize);
  } catch (const std::bad_alloc&) {
    out.clear();
    return base::fail("PNG encoder: out of memory");
  }
  return {};
}

base::Result<std::string> encode_png(const pixmap::Pixmap& pixmap) {
  PngEncoder encoder;
  std::string out;
  TV_TRY_STATUS(encoder.encode(pixmap, out));
  return out;
}

}  // namespace renderer_skia::png
