// Its own executable: nothing here may initialise the process resources.

#include "renderer_pdf/pdf.hpp"
#include "support/test_scenes.hpp"

#include <gtest/gtest.h>

namespace renderer_pdf::testing {
namespace {

TEST(PdfTextWithoutResources, FailsWithTheStartUpMessage) {
  const scene::Scene s =
      make_scene(10, 10,
                 {rect_node(0, 0, 5, 5, filled(kRed)),
                  group_node(box(0, 0, 10, 10), {text_node(0, 0, {text_line({text_span("a", kRed)})})})});
  const auto result = render_to_pdf({&s, 1});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "renderer_core::Resources::init() must be called before rendering");
}

}  // namespace
}  // namespace renderer_pdf::testing
