#pragma once

// Whole frames of an animation file against scene trees reviewed by hand, and readable names for the rows
// of parameterised tables.

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

namespace engine_test {

/// Builds the global frame of the animation file (as a sequence) and compares its scene tree JSON with
/// tests/data/golden/<golden_name>.json. TARNIVOLK_UPDATE_GOLDEN=1 rewrites the golden file instead.
void expect_frame_matches_golden(const std::filesystem::path& animation, std::uint32_t frame,
                                 const std::string& golden_name);

/// A test name from a golden file name: dashes become underscores.
[[nodiscard]] std::string test_name_of(std::string golden_name);

/// Table rows print as their names, which keeps the test names short. Bring it in with
/// `using engine_test::PrintTo;` in the namespace of the row types.
template <class Case>
requires requires(const Case& c) {
  c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace engine_test
