// Whole frames of an example animation whose positions and sizes are written out as numbers, against
// scene trees reviewed by hand. TARNIVOLK_UPDATE_GOLDEN=1 rewrites the golden files from the current output.

#include "support/golden.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct GoldenCase {
  const char* name;
  std::uint32_t frame;  // global frame of the sequence
};

class ExampleFrames : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(ExampleFrames, MatchGolden) {
  engine_test::expect_frame_matches_golden(test_paths::fixtures() + "/animations/example-fixed-layout.json",
                                           GetParam().frame, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Example, ExampleFrames,
                         ::testing::Values(GoldenCase{"example-frame-35", 35},
                                           GoldenCase{"example-frame-80", 80}),
                         [](const auto& info) { return engine_test::test_name_of(info.param.name); });

}  // namespace
