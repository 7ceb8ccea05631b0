/*
 * Checks a rendered pixmap against a stored PNG, within a tolerance for both the size and the
 * number of differences. Both sides are compared as straight RGBA, four bytes a pixel. When
 * TARNIVOLK_UPDATE_GOLDEN is 1 the stored picture is rewritten and nothing is compared. Otherwise
 * a missing golden, another size or too large a difference fails the test and leaves the actual
 * picture on disk, joined by a difference picture when the sizes agree.
 */
#include "support/golden.hpp"

#include "base/fs.hpp"
#include "renderer_skia/png.hpp"
#include "support/png_decode.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace renderer_skia::testing {

namespace {

// Encodes raw straight RGBA, which must hold width × height × 4 bytes. Returns an empty string if
// encoding fails.
std::string encode_rgba(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx{spng_ctx_new(SPNG_CTX_ENCODER), &spng_ctx_free};
  // Has to be set before encoding, or there is no internal buffer for spng_get_png_buffer to hand
  // over.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx.get(), &ihdr);
  if (spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0)
    return {};
  std::size_t size = 0;
  int error = 0;
  // libspng passes ownership of the buffer to the caller, who must release it with free; the
  // string takes a copy first.
  std::unique_ptr<void, decltype(&std::free)> buffer{spng_get_png_buffer(ctx.get(), &size, &error),
                                                     &std::free};
  return buffer ? std::string(static_cast<const char*>(buffer.get()), size) : std::string();
}

// Differing pixels in red, brighter for larger differences; equal pixels as a faint grey of the actual.
std::vector<std::uint8_t> difference_picture(std::span<const std::uint8_t> actual,
                                             std::span<const std::uint8_t> expected) {
  // The output is sized from actual and expected is read at the same offsets, so the caller must
  // have checked that the dimensions match.
  std::vector<std::uint8_t> out(actual.size());
  for (std::size_t i = 0; i + 3 < actual.size(); i += 4) {
    int delta = 0;
    for (std::size_t c = 0; c < 4; ++c) delta = std::max(delta, std::abs(actual[i + c] - expected[i + c]));
    if (delta > 0) {
      // Starting at 128 keeps even a difference of 1 visible, as 129; from 127 upwards it stays at
      // 255.
      out[i] = static_cast<std::uint8_t>(std::min(255, 128 + delta));
      out[i + 1] = out[i + 2] = 0;
    } else {
      // Weighted by alpha, then squeezed into 64 to 127: opaque white gives 64 + 255 / 4 = 127, a
      // fully transparent pixel 64.
      const int grey = (actual[i] + actual[i + 1] + actual[i + 2]) / 3 * actual[i + 3] / 255;
      out[i] = out[i + 1] = out[i + 2] = static_cast<std::uint8_t>(64 + grey / 4);
    }
    // Always opaque, so pixels that differ only in alpha show up too.
    out[i + 3] = 255;
  }
  return out;
}

// Reports a failed write without ending the test, so the caller still gets to add its own failure
// message.
void write(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const auto written = base::fs::write_file_atomic(path, bytes);
  EXPECT_TRUE(written) << path << ": " << (written ? "" : written.error().message);
}

}  // namespace

// Counts a pixel once however many of its channels differ, and keeps the largest single channel
// difference. It stops at the shorter input, so a difference in length goes unreported here.
PixelDiff compare_rgba(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  PixelDiff diff;
  for (std::size_t i = 0; i + 3 < std::min(a.size(), b.size()); i += 4) {
    int delta = 0;
    for (std::size_t c = 0; c < 4; ++c) delta = std::max(delta, std::abs(a[i + c] - b[i + c]));
    diff.max_channel_delta = std::max(diff.max_channel_delta, delta);
    if (delta > 0) ++diff.differing_pixels;
  }
  return diff;
}

std::filesystem::path golden_path(const std::string& name) {
  return std::filesystem::path(test_paths::test_data()).parent_path() / "golden" / (name + ".png");
}

void expect_matches_golden(const pixmap::Pixmap& actual, const std::string& name, GoldenTolerance tolerance) {
  const auto rgba = actual.to_straight_rgba();
  const auto png = png::encode_png(actual);
  // Encoding comes first because both the update and each failure need the PNG; if it fails, the
  // test fails even when the pixels would match.
  ASSERT_TRUE(png) << png.error().message;
  const auto golden = golden_path(name);
  if (const char* update = std::getenv("TARNIVOLK_UPDATE_GOLDEN");
      update && std::string_view(update) == "1") {
    write(golden, *png);
    return;
  }

  const auto failures = std::filesystem::path(test_paths::binary_dir()) / "golden-failures";
  const auto actual_path = failures / (name + ".actual.png");
  const auto diff_path = failures / (name + ".diff.png");
  const auto stored = base::fs::read_regular_file(golden, std::size_t{1} << 28);
  // An unreadable file and an undecodable one both end up as nullopt and share the failure below.
  const auto expected = stored ? decode_png(*stored) : std::nullopt;
  if (!expected) {
    write(actual_path, *png);
    ADD_FAILURE() << name << ": no readable golden at " << golden << " (actual written to " << actual_path
                  << "; run with TARNIVOLK_UPDATE_GOLDEN=1 to create it)";
    return;
  }
  // Comparing byte counts would not do: 2 × 8 and 4 × 4 pixels take the same number of bytes.
  if (expected->width != actual.width() || expected->height != actual.height()) {
    write(actual_path, *png);
    ADD_FAILURE() << name << ": size " << actual.width() << "x" << actual.height() << ", golden "
                  << expected->width << "x" << expected->height << " (actual written to " << actual_path
                  << ")";
    return;
  }
  const PixelDiff diff = compare_rgba(rgba, expected->rgba);
  // Rounds down: at 1000 pixels per difference, 2500 pixels allow 2 differing ones and 999 allow
  // none.
  const std::size_t allowed = actual.pixel_count() / tolerance.pixels_per_difference;
  // Both limits must hold, so one pixel that is far off fails just as many slightly wrong ones do.
  if (diff.max_channel_delta <= tolerance.max_channel_delta && diff.differing_pixels <= allowed) return;
  write(actual_path, *png);
  write(diff_path, encode_rgba(actual.width(), actual.height(), difference_picture(rgba, expected->rgba)));
  ADD_FAILURE() << name << ": largest channel difference " << diff.max_channel_delta << " (allowed "
                << tolerance.max_channel_delta << "), " << diff.differing_pixels << " pixels differ (allowed "
                << allowed << "); wrote " << actual_path << " and " << diff_path;
}

}  // namespace renderer_skia::testing
