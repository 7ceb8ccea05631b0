// Its own executable: nothing here may initialise the process resources.

#include "engine/eval.hpp"
#include "engine/node_defs.hpp"
#include "support/anim_builder.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using engine_test::node;

TEST(LayoutWithoutResources, TextAndSvgSizesFailWithTheStartUpMessage) {
  const std::string svg = '"' + test_paths::test_data() + "/natural-200x100.svg\"";
  const auto def = engine_test::load(engine_test::scene(
      {node(2, "t_span", {{"text", R"("a")"}}), node(1, "text", {{"children", "[2]"}}),
       node(3, "image", {{"path", svg}}), node(4, "image", {{"path", R"("no-such-image.png")"}})},
      "[1,3]"));
  ASSERT_FALSE(def.scenes.empty());
  const auto& nodes = def.scenes.front().nodes;
  engine::eval::EvalCtx ctx(def.scenes.front(), 0);
  for (std::uint32_t id : {1u, 3u}) {
    const auto width = nodes.at(engine::basictypes::NodeId{id}).default_width(ctx);
    ASSERT_FALSE(width) << id;
    EXPECT_EQ(width.error().message, "renderer_core::Resources::init() must be called before rendering");
  }
  // An image that does not load needs no resources: its size is 0.
  EXPECT_EQ(nodes.at(engine::basictypes::NodeId{4}).default_width(ctx).value(), 0.0);
}

}  // namespace
