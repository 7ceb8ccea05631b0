/*
 * Makes pixmaps over cairo ARGB32 image surfaces and converts their premultiplied words to the
 * layouts callers want. Both public factories go through one path that checks the size, picks
 * where the pixels live and turns a cairo error status into a failed result; a view does the same
 * over memory the caller owns. The pixel accessors flush the surface before touching its words,
 * and the one that writes marks it dirty afterwards. Conversion to straight alpha goes row by row,
 * with a table shared by the whole process in place of divisions; the PNG encoder uses the same
 * row conversion.
 */
#include "renderer_skia/pixmap.hpp"

#include "base/pages.hpp"
#include "pixmap_impl.hpp"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>

namespace renderer_skia::pixmap {

namespace {

// The word is built by value, not by byte order: r 0x10, g 0x20, b 0x30, a 0xFF gives 0xFF102030
// on any machine.
std::uint32_t pack(Rgba8 p) {
  return std::uint32_t{p.a} << 24 | std::uint32_t{p.r} << 16 | std::uint32_t{p.g} << 8 | p.b;
}

// unpremultiply[a][c] = min(255, round(c * 255 / a)); row 0 is all zero.
const std::array<std::array<std::uint8_t, 256>, 256>& unpremultiply_table() {
  static const auto table = [] {
    std::array<std::array<std::uint8_t, 256>, 256> t{};
    // Alpha starts at 1 so that nothing divides by zero. Adding a / 2 rounds to nearest: a = 128,
    // c = 64 gives (16320 + 64) / 128 = 128. A colour above its alpha, which valid premultiplied
    // data never has, is capped at 255 instead of wrapping.
    for (unsigned a = 1; a < 256; ++a)
      for (unsigned c = 0; c < 256; ++c)
        t[a][c] = static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a));
    return t;
  }();
  return table;
}

void straight_rgba_pixels(const std::uint32_t* words, std::uint32_t count, std::uint8_t* out) {
  const auto& table = unpremultiply_table();
  for (std::uint32_t x = 0; x < count; ++x, out += 4) {
    const std::uint32_t w = words[x];
    // Alpha is the top byte, so this one unsigned comparison holds exactly when it is 0xFF.
    if (w >= 0xFF000000u) {  // opaque: no division
      out[0] = static_cast<std::uint8_t>(w >> 16);
      out[1] = static_cast<std::uint8_t>(w >> 8);
      out[2] = static_cast<std::uint8_t>(w);
      out[3] = 0xFF;
      continue;
    }
    // Alpha 0 selects the zero row, so a fully transparent pixel comes out as four zero bytes
    // whatever its colour bits were.
    const auto& un = table[w >> 24];
    out[0] = un[(w >> 16) & 0xFF];
    out[1] = un[(w >> 8) & 0xFF];
    out[2] = un[w & 0xFF];
    out[3] = static_cast<std::uint8_t>(w >> 24);
  }
}

// From this size on a kept pixmap's pixels come from a PageBuffer (huge pages where granted) instead of
// the rasteriser's own allocation: frame-sized pixmaps, which every worker makes at once when a job starts.
constexpr std::size_t kPageBufferBytes = std::size_t{2} << 20;

cairo_surface_t* create_surface(std::uint32_t width, std::uint32_t height, bool for_reuse) {
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, w);
  const std::size_t bytes = static_cast<std::size_t>(std::max(stride, 0)) * height;
  // A 1920x1080 pixmap takes 8,294,400 bytes and passes the 2,097,152 threshold; a 256x256 one
  // takes 262,144 and stays with cairo's allocation.
  if (!for_reuse || stride <= 0 || bytes < kPageBufferBytes)
    return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  auto buffer = std::make_unique<base::pages::PageBuffer>(bytes);
  if (!buffer->data()) return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(buffer->data(), CAIRO_FORMAT_ARGB32, w, h, stride);
  // The error surface goes back as it is for make() to report, and the unique_ptr frees the buffer
  // on the way out.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return surface;
  // The surface owns the buffer from here: it may outlive the pixmap while a pattern still holds it.
  static const cairo_user_data_key_t kBufferKey{};
  const auto free_buffer = [](void* p) { delete static_cast<base::pages::PageBuffer*>(p); };
  if (cairo_surface_set_user_data(surface, &kBufferKey, buffer.get(), free_buffer) != CAIRO_STATUS_SUCCESS) {
    // The surface goes before the buffer it points into, which is freed when this function
    // returns.
    cairo_surface_destroy(surface);
    return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  }
  (void)buffer.release();
  return surface;
}

}  // namespace

base::Result<Pixmap> Pixmap::create(std::uint32_t width, std::uint32_t height) {
  return make(width, height, false);
}

base::Result<Pixmap> Pixmap::create_for_reuse(std::uint32_t width, std::uint32_t height) {
  return make(width, height, true);
}

base::Result<Pixmap> Pixmap::make(std::uint32_t width, std::uint32_t height, bool for_reuse) {
  // This comes before the sizes are narrowed to cairo's int parameters.
  if (!size_in_range(width, height))
    return base::fail(fmt::format("pixmap size {}x{} is out of range", width, height));
  renderer_core::cairo::SurfacePtr surface{create_surface(width, height, for_reuse)};
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return base::fail(fmt::format("cannot create a {}x{} pixmap: {}", width, height,
                                  cairo_status_to_string(cairo_surface_status(surface.get()))));
  auto impl = std::make_unique<Impl>();
  impl->surface = std::move(surface);
  return Pixmap(std::move(impl), width, height);
}

std::size_t Pixmap::Impl::stride(std::uint32_t width) {
  return static_cast<std::size_t>(
      std::max(cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(width)), 0));
}

base::Result<Pixmap> Pixmap::Impl::view(std::uint8_t* data, std::uint32_t width, std::uint32_t height) {
  if (!size_in_range(width, height))
    return base::fail(fmt::format("pixmap size {}x{} is out of range", width, height));
  // Unlike create_surface, nothing ties the memory to the surface here: destroying the pixmap
  // leaves `data` to the caller.
  renderer_core::cairo::SurfacePtr surface{
      cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                          static_cast<int>(height), static_cast<int>(stride(width)))};
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return base::fail(fmt::format("cannot create a {}x{} pixmap: {}", width, height,
                                  cairo_status_to_string(cairo_surface_status(surface.get()))));
  auto impl = std::make_unique<Impl>();
  impl->surface = std::move(surface);
  return Pixmap(std::move(impl), width, height);
}

Pixmap::Pixmap(std::unique_ptr<Impl> impl, std::uint32_t width, std::uint32_t height)
    : impl_(std::move(impl)), width_(width), height_(height) {}
Pixmap::Pixmap(Pixmap&& other) noexcept = default;
Pixmap& Pixmap::operator=(Pixmap&& other) noexcept = default;
Pixmap::~Pixmap() = default;

// The result is still premultiplied. x and y must lie inside the pixmap, since neither is checked.
Rgba8 Pixmap::pixel(std::uint32_t x, std::uint32_t y) const {
  cairo_surface_flush(impl_->get());
  const std::uint32_t w = impl_->row(y)[x];
  return Rgba8{static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 8),
               static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 24)};
}

void Pixmap::fill(Rgba8 premultiplied) {
  cairo_surface_flush(impl_->get());
  const std::uint32_t word = pack(premultiplied);
  for (std::uint32_t y = 0; y < height_; ++y) std::fill_n(impl_->row(y), width_, word);
  cairo_surface_mark_dirty(impl_->get());
}

void Pixmap::copy_to_0rgb(std::span<std::uint32_t> out) const {
  cairo_surface_flush(impl_->get());
  std::size_t i = 0;
  // Stops at whichever ends first: a 4x2 pixmap into 6 words copies 4, then 2. Words of `out`
  // beyond the pixmap stay untouched. The colours stay premultiplied, so translucent pixels look
  // as if laid over black.
  for (std::uint32_t y = 0; y < height_ && i < out.size(); ++y) {
    const std::uint32_t* row = impl_->row(y);
    const std::size_t n = std::min<std::size_t>(width_, out.size() - i);
    for (std::size_t x = 0; x < n; ++x) out[i + x] = row[x] & 0x00FFFFFFu;
    i += n;
  }
}

void Pixmap::Impl::straight_rgba_row(std::uint32_t y, std::uint32_t width, std::uint8_t* out) const {
  const std::uint32_t* words = row(y);
  std::uint32_t x = 0;
#if defined(__SSE2__)
  // Four opaque pixels at a time, the bulk of a typical frame: only red and blue change places.
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i green_alpha = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
  const __m128i low = _mm_set1_epi32(0xFF);
  for (; x + 4 <= width; x += 4, out += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + x));
    // The mask is 0xFFFF only if all four alphas are 0xFF; a single translucent pixel sends its
    // whole group through the table.
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(w, alpha), alpha)) != 0xFFFF) {
      straight_rgba_pixels(words + x, 4, out);
      continue;
    }
    // SSE2 machines are little-endian, so the bytes R, G, B, A in memory are the word 0xAABBGGRR:
    // 0xFF102030 becomes 0xFF302010, stored as 10 20 30 FF.
    const __m128i swapped = _mm_or_si128(
        _mm_and_si128(w, green_alpha),
        _mm_or_si128(_mm_and_si128(_mm_srli_epi32(w, 16), low), _mm_slli_epi32(_mm_and_si128(w, low), 16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), swapped);
  }
#endif
  // With SSE2 this takes the last 0 to 3 pixels, otherwise the whole row.
  straight_rgba_pixels(words + x, width - x, out);
}

std::vector<std::uint8_t> Pixmap::to_straight_rgba() const {
  // One flush serves all the rows, as straight_rgba_row expects its caller to have done it.
  cairo_surface_flush(impl_->get());
  std::vector<std::uint8_t> out(pixel_count() * 4);
  for (std::uint32_t y = 0; y < height_; ++y)
    impl_->straight_rgba_row(y, width_, out.data() + std::size_t{y} * width_ * 4);
  return out;
}

}  // namespace renderer_skia::pixmap
