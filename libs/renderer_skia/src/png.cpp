#include "renderer_skia/png.hpp"

#include "pixmap_impl.hpp"

#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string_view>

namespace renderer_skia::png {

namespace {

// Level 1 is the fast end of the compressor; frames are written often and read once.
constexpr int kCompressionLevel = 1;
// Chunk lengths are 31-bit; splitting the image data keeps every chunk far below that.
constexpr std::size_t kMaxChunkData = std::size_t{1} << 24;
// Scratch rows start with this many zero bytes, so the Sub filter's left neighbour of the first pixel
// reads as 0 without a special case (and 16-byte loads a little before a row stay inside the buffer).
constexpr std::size_t kRowPad = 16;

enum Filter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2 };

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

// A byte buffer that only grows and is never value-initialised: every byte used is written first.
class Scratch {
 public:
  std::uint8_t* get(std::size_t size) {
    if (size > capacity_) {
      data_.reset();  // the old bytes go first, so peak memory stays one buffer
      capacity_ = 0;  // and stays right should the allocation throw
      data_.reset(new std::uint8_t[size]);
      capacity_ = size;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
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
  const auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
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
  crc = libdeflate_crc32(crc, data, size);
  out.append(reinterpret_cast<const char*>(head.data()), head.size());
  out.append(reinterpret_cast<const char*>(data), size);
  std::array<std::uint8_t, 4> tail{};
  put_u32(tail.data(), crc);
  out.append(reinterpret_cast<const char*>(tail.data()), tail.size());
}

}  // namespace

struct PngEncoder::Impl {
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
  Scratch filtered;  // the image data before compression: a filter byte, then the row
  Scratch rows;      // two straight-alpha rows, current and previous, each behind kRowPad zero bytes
  Scratch compressed;

  // Converts and filters every row into `out`, choosing per row among None, Sub and Up by the literals
  // they leave. Working a row at a time keeps the conversion and the estimates in cache; only the
  // chosen row goes out to memory.
  void filter_rows(const pixmap::Pixmap& pixmap, std::uint8_t* out) {
    const std::uint32_t width = pixmap.width();
    const std::size_t n = std::size_t{width} * 4;
    const std::size_t stride = kRowPad + n;
    std::uint8_t* scratch = rows.get(2 * stride);
    std::array<std::uint8_t*, 2> row{};
    for (std::size_t i = 0; i < row.size(); ++i) {
      std::memset(scratch + i * stride, 0, kRowPad);
      row[i] = scratch + i * stride + kRowPad;
    }
    auto [cur, prev] = row;
    Filter last = kNone;
    for (std::uint32_t y = 0; y < pixmap.height(); ++y, out += n + 1) {
      pixmap.impl().straight_rgba_row(y, width, cur);
      const std::uint8_t* above = y > 0 ? out - n : nullptr;  // the previous row as stored
      // Rows stored alike match each other, and the estimate cannot see that far: the previous row's
      // filter stays unless another leaves clearly fewer literals (below three quarters). A row that
      // already leaves few is kept without trying the others.
      Filter best = last;
      const std::size_t kept_literals = literal_estimate(best, cur, prev, above, n);
      std::size_t best_literals = kept_literals - kept_literals / 4;
      if (kept_literals > n / kSampleStride) {
        for (const Filter f : {kNone, kSub, kUp}) {
          if (f == last || (f == kUp && !above)) continue;
          const std::size_t literals = literal_estimate(f, cur, prev, above, n);
          if (literals < best_literals) {
            best = f;
            best_literals = literals;
          }
        }
      }
      out[0] = best;
      switch (best) {
        case kNone: std::memcpy(out + 1, cur, n); break;
        case kSub: subtract_row(cur, cur - 4, n, out + 1); break;
        case kUp: subtract_row(cur, prev, n, out + 1); break;
      }
      last = best;
      std::swap(cur, prev);
    }
  }
};

PngEncoder::PngEncoder() : impl_(std::make_unique<Impl>()) {}
PngEncoder::PngEncoder(PngEncoder&& other) noexcept = default;
PngEncoder& PngEncoder::operator=(PngEncoder&& other) noexcept = default;
PngEncoder::~PngEncoder() = default;

base::Status PngEncoder::encode(const pixmap::Pixmap& pixmap, std::string& out) {
  out.clear();
  const std::uint32_t width = pixmap.width();
  const std::uint32_t height = pixmap.height();
  const std::size_t filtered_size = (std::size_t{width} * 4 + 1) * height;
  try {
    if (!impl_->compressor) impl_->compressor.reset(libdeflate_alloc_compressor(kCompressionLevel));
    if (!impl_->compressor) return base::fail("PNG encoder: out of memory");

    std::uint8_t* filtered = impl_->filtered.get(filtered_size);
    cairo_surface_flush(pixmap.impl().get());
    impl_->filter_rows(pixmap, filtered);

    const std::size_t bound = libdeflate_zlib_compress_bound(impl_->compressor.get(), filtered_size);
    std::uint8_t* zdata = impl_->compressed.get(bound);
    const std::size_t zsize =
        libdeflate_zlib_compress(impl_->compressor.get(), filtered, filtered_size, zdata, bound);
    if (zsize == 0) return base::fail("PNG encoder: compression failed");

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
