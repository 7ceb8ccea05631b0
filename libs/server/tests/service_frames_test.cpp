// Frames and scene trees of the current animation, through the router.

#include "support/runtime_fixture.hpp"
#include "server/service/frames.hpp"
#include "server/service/router.hpp"
#include "support/drive.hpp"

#include "renderer_core/resources.hpp"

#include <gtest/gtest.h>
#include <boost/beast/http/field.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace http = boost::beast::http;
using namespace server::service;

constexpr std::string_view kAnimation =
    R"({"scene":{"name":"A","frames":10,"width":320,"height":240,"fill_color":"#ffffff","cues":[5],"children":[1]},)"
    R"("nodes":[{"id":1,"kind":"rect","x":10,"y":10,"width":100,"height":50,"z_level":0,"fill_color":"#ff0000",)"
    R"("stroke_color":null,"stroke_width":0,"alpha":1}]})";

class FrameRoutes : public server::testing::RuntimeTest {
 protected:
  void SetUp() override {
    renderer_core::Resources::init();
    RuntimeTest::SetUp();
  }

  void load_animation() {
    auto animation = engine::animdef::AnimationDef::from_json(kAnimation);
    ASSERT_TRUE(animation) << animation.error().message;
    state_.animation->set(std::make_shared<const engine::animdef::AnimationDef>(std::move(*animation)));
  }

  Response get(std::string target) {
    target += (target.find('?') == std::string::npos ? "?" : "&") + std::string("token=t");
    auto outcome = server::testing::drive(route(state_, "/nonexistent", Request(http::verb::get, target, 11)));
    return std::get<Response>(std::move(outcome));
  }

  // The width and height in a PNG's header.
  static std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
    EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
    auto be32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png.at(at + i));
      return v;
    };
    return {be32(16), be32(20)};
  }

  AppState state_ = AppState::create({}, "t");
};

TEST_F(FrameRoutes, WithoutAnimationA404AfterThePathAndQueryChecks) {
  EXPECT_EQ(get("/frame/0").body(), "no animation");
  EXPECT_EQ(get("/frame/0").result(), http::status::not_found);
  EXPECT_EQ(get("/tree/3?scene=1").body(), "no animation");
  const Response bad_n = get("/frame/x");
  EXPECT_EQ(bad_n.result(), http::status::bad_request);
  EXPECT_EQ(bad_n.body(), "Invalid URL: Cannot parse `x` to a `u32`");
  EXPECT_EQ(get("/frame/4294967296").result(), http::status::bad_request);
  EXPECT_EQ(get("/frame/1?scale=big").body(), "Failed to deserialize query string: invalid float literal");
}

TEST_F(FrameRoutes, FramesArePngsAtTheClampedScale) {
  load_animation();
  const std::tuple<std::string, std::uint32_t, std::uint32_t> cases[] = {
      {"/frame/0", 320, 240},           {"/frame/3?scale=0.5", 160, 120}, {"/frame/3?scale=0", 3, 2},
      {"/frame/3?scale=-4", 3, 2},      {"/frame/999", 320, 240},         {"/frame/2?scene=7", 320, 240},
      {"/frame/4294967295", 320, 240},
  };
  for (const auto& [target, width, height] : cases) {
    const Response response = get(target);
    ASSERT_EQ(response.result(), http::status::ok) << target << ": " << response.body();
    EXPECT_EQ(response[http::field::content_type], "image/png");
    EXPECT_EQ(png_size(response.body()), std::make_pair(width, height)) << target;
  }
}

// 320 × 256 = 81,920 pixels a side: past the renderer's cap, so an error and never an allocation.
TEST_F(FrameRoutes, AHugeScaleFailsTheRenderInsteadOfExhaustingMemory) {
  load_animation();
  const Response response = get("/frame/0?scale=1000");
  EXPECT_EQ(response.result(), http::status::internal_server_error);
  EXPECT_EQ(response.body(), "render failed");
}

TEST_F(FrameRoutes, TreeIsTheScenesJson) {
  load_animation();
  const Response response = get("/tree/4");
  ASSERT_EQ(response.result(), http::status::ok) << response.body();
  EXPECT_EQ(response[http::field::content_type], "application/json");
  EXPECT_TRUE(response.body().starts_with(R"({"width":320.0,"height":240.0,"fill_color":"#ffffff","children":[)"))
      << response.body();
}

}  // namespace
