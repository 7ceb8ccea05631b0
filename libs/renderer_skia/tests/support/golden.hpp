#pragma once

// Golden-image checks: a rendering is compared with a stored PNG under tests/golden, with a tolerance.
// On a mismatch the actual picture and a difference picture are written into the build tree; with
// TARNIVOLK_UPDATE_GOLDEN=1 in the environment the golden is (re)written from the rendering instead.

#include "renderer_skia/pixmap.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace renderer_skia::testing {

struct PixelDiff {
  int max_channel_delta = 0;         ///< the largest |a − b| over every channel of every pixel
  std::size_t differing_pixels = 0;  ///< pixels where any channel differs
};

/// Compares two RGBA8 buffers of equal length, pixel by pixel.
[[nodiscard]] PixelDiff compare_rgba(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

/// What a golden comparison allows: each channel off by at most `max_channel_delta`, and at most one
/// pixel in `pixels_per_difference` differing at all.
struct GoldenTolerance {
  int max_channel_delta = 2;
  std::size_t pixels_per_difference = 1000;
};

/// tests/golden/<name>.png of this library.
[[nodiscard]] std::filesystem::path golden_path(const std::string& name);

/// Checks `actual` (compared as straight RGBA) against the golden `name` and records a test failure
/// that names the files written.
void expect_matches_golden(const pixmap::Pixmap& actual, const std::string& name,
                           GoldenTolerance tolerance = {});

}  // namespace renderer_skia::testing
