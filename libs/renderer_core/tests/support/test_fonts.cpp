#include "support/test_fonts.hpp"

#include "base/fs.hpp"
#include "renderer_core/resources.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace renderer_core::test_fonts {

std::filesystem::path fixture_dir() {
  return std::filesystem::path(test_paths::fixtures()) / "fonts";
}

void isolate_fontconfig() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Removed at exit with everything fontconfig cached in it.
    static std::optional<base::fs::TempDirGuard> dir;
    auto created = base::fs::TempDirGuard::create("tarnivolk-fc-");
    if (!created) throw std::runtime_error(created.error().message);
    dir.emplace(std::move(*created));
    const auto conf = dir->path() / "fonts.conf";
    const std::string text = "<?xml version=\"1.0\"?>\n<fontconfig>\n  <cachedir>" +
                             (dir->path() / "cache").native() + "</cachedir>\n</fontconfig>\n";
    if (auto written = base::fs::write_file_atomic(conf, text); !written) {
      throw std::runtime_error(written.error().message);
    }
    ::setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  });
}

void init_with_fixture_fonts() {
  isolate_fontconfig();
  Resources::init();
  const std::filesystem::path dirs[] = {fixture_dir()};
  Resources::get().load_font_directories(dirs);
}

namespace {

// The copy's own report is silenced; its failures reach the test's output through standard error.
[[noreturn]] void exit_with_result() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result->GetTestPartResult(i);
    if (part.failed())
      std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                   part.message());
  }
  // std::exit, not _exit: the static guards remove their temporary directories.
  std::exit(result->Failed() ? 1 : 0);
}

}  // namespace

void expect_in_fresh_process(const std::function<void()>& steps) {
  // "threadsafe" starts the program anew for the death test; the default forks this process as it is.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        steps();
        exit_with_result();
      },
      ::testing::ExitedWithCode(0), "");
}

bool shows_fixture_glyphs(const Coverage& drawing, double x, double baseline, double size,
                          std::span<const FixtureGlyph> glyphs) {
  std::vector<bool> inside(drawing.values.size(), false);
  const double scale = size / 1000.0;
  for (const auto& glyph : glyphs) {
    const double left = x + glyph.advance / 10 * scale;
    const double right = x + (glyph.advance - glyph.advance / 10) * scale;
    const double height = glyph.height * scale;
    for (int py = std::max(0, static_cast<int>(std::floor(baseline - height)));
         py < std::min(drawing.height, static_cast<int>(std::ceil(baseline))); ++py) {
      // Each side is a quadratic curve from the base corner up to the middle of the top; at a fraction f
      // of the height it has come (1 - sqrt(1 - f))^2 of the half width inwards. Pixels a pixel clear of
      // the curve in the lower half are covered entirely.
      const double f = (baseline - py) / height;
      const double inset = f <= 0.5 ? std::pow(1 - std::sqrt(1 - f), 2) * (right - left) / 2 : -1;
      for (int px = std::max(0, static_cast<int>(std::floor(left)));
           px < std::min(drawing.width, static_cast<int>(std::ceil(right))); ++px) {
        inside[static_cast<std::size_t>(py * drawing.width + px)] = true;
        const bool core = inset >= 0 && px >= left + inset + 1 && px + 1 <= right - inset - 1;
        if (core && drawing.at(px, py) != 255) return false;
      }
    }
    x += glyph.advance * scale;
  }
  for (std::size_t i = 0; i < inside.size(); ++i)
    if (!inside[i] && drawing.values[i] != 0) return false;
  return true;
}

}  // namespace renderer_core::test_fonts
