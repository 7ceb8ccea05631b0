#include "renderer_core/highlight.hpp"

#include <gtest/gtest.h>

namespace {

// Its own executable, so that nothing in the process has initialised the highlighting set.
TEST(HighlightUninitialised, FailsWithTheStartUpOrderMessage) {
  const auto result = renderer_core::highlight::highlight_text("int a;", "cpp", "InspiredGitHub");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "renderer_core::Resources::init() must be called before rendering");
}

}  // namespace
