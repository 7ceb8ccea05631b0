#pragma once

// Fonts for tests: fontconfig limited to the fixture fonts, so layouts are exact and independent of the
// fonts installed on the machine.

#include <filesystem>

namespace renderer_core::test_fonts {

/// tests/fixtures/fonts: "Tarni Sans" (regular and bold, TrueType), "Tarni Serif" (CFF) and
/// "Tarni Extra" (the only one with U+2605); their metrics are listed in make_fonts.py there.
[[nodiscard]] std::filesystem::path fixture_dir();

/// Points fontconfig at a configuration without system fonts and with a private cache directory. Call
/// before anything uses fontconfig (before `Resources::init`); later calls do nothing.
void isolate_fontconfig();

/// isolate_fontconfig, `Resources::init` and the fixture folder registered as a font directory.
void init_with_fixture_fonts();

}  // namespace renderer_core::test_fonts
