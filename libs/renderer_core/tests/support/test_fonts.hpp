#pragma once

// Fonts for tests: fontconfig limited to the fixture fonts, so layouts are exact and independent of the
// fonts installed on the machine.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

namespace renderer_core::test_fonts {

/// tests/fixtures/fonts: "Tarni Sans" (regular and bold, TrueType), "Tarni Serif" (CFF) and
/// "Tarni Extra" (the only one with U+2605); their metrics are listed in make_fonts.py there.
[[nodiscard]] std::filesystem::path fixture_dir();

/// Points fontconfig at a configuration without system fonts and with a private cache directory. Call
/// before anything uses fontconfig (before `Resources::init`); later calls do nothing.
void isolate_fontconfig();

/// isolate_fontconfig, `Resources::init` and the fixture folder registered as a font directory.
void init_with_fixture_fonts();

/// Runs `steps` in a fresh copy of the test program (a death test that must exit with 0) and expects
/// their checks to pass there. For what happens before any font directory has been registered: the
/// resources last as long as the process, so that state exists once per process, and a repeated test
/// would otherwise meet the fonts registered by its first run.
void expect_in_fresh_process(const std::function<void()>& steps);

/// A drawing reduced to how much each pixel is covered: 0 untouched, 255 fully painted; row by row.
struct Coverage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> values;
  [[nodiscard]] std::uint8_t at(int x, int y) const {
    return values[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
};

/// A glyph of a fixture font: a solid arch on the baseline, a tenth of the advance in from each side and
/// `height` units tall (1000 units per em).
struct FixtureGlyph {
  int advance = 0;
  int height = 0;
};

/// "H" of "Tarni Sans" and U+2605 of "Tarni Extra", as make_fonts.py draws them.
inline constexpr FixtureGlyph kSansH{500, 503};
inline constexpr FixtureGlyph kExtraStar{1000, 474};

/// Whether `drawing` shows `glyphs` and nothing else, set one after another from `x` on `baseline` at
/// `size` pixels per em: the lower half of every arch fully painted, and no pixel outside the arches touched.
/// Fallback output (nothing, or boxes for missing glyphs) never passes: it is hollow or placed elsewhere.
[[nodiscard]] bool shows_fixture_glyphs(const Coverage& drawing, double x, double baseline, double size,
                                        std::span<const FixtureGlyph> glyphs);

}  // namespace renderer_core::test_fonts
