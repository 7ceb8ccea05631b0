// Frames and scene trees of the current animation, through the router.

#include "server/service/frames.hpp"
#include "server/service/router.hpp"
#include "support/drive.hpp"
#include "support/runtime_fixture.hpp"
#include "support/streamed.hpp"
#include "support/undrawable_pictures.hpp"

#include "base/fs.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "renderer_core/resources.hpp"
#include "support/png_decode.hpp"
#include "test_paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/beast/http/field.hpp>

#include <string_view>

namespace {

namespace http = boost::beast::http;
using namespace server::service;

constexpr std::string_view kAnimation =
    R"({"scene":{"name":"A","frames":10,"width":320,"height":240,"fill_color":"#ffffff","cues":[5],"children":[1]},)"
    R"("nodes":[{"id":1,"kind":"rect","x":10,"y":10,"width":100,"height":50,"z_level":0,"fill_color":"#ff0000",)"
    R"("stroke_color":null,"stroke_width":0,"alpha":1}]})";

// Root 2, a path command, may not stand in a scene tree: frames 3 and 4, where it is shown, fail to build.
constexpr std::string_view kFailsInTheMiddle =
    R"({"scene":{"name":"B","frames":8,"width":40,"height":30,"fill_color":"#ffffff","children":[1,2]},)"
    R"("nodes":[{"id":1,"kind":"rect","x":2,"y":4,"width":10,"height":6,"z_level":0,"fill_color":"#ff0000",)"
    R"("stroke_color":null,"stroke_width":0,"alpha":1},{"id":2,"kind":"move","x":0,"y":0,"start":3,"end":5}]})";

// A group at (100, 20) holding a rect at (10, 5), and a rect shown only from frame 4.
constexpr std::string_view kBounds =
    R"({"scene":{"name":"C","frames":8,"width":320,"height":240,"fill_color":null,"children":[1,3]},)"
    R"("nodes":[{"id":1,"kind":"group","x":100,"y":20,"width":100,"height":100,"alpha":1,"rotation":0,)"
    R"("pivot_x":0,"pivot_y":0,"scale_x":1,"scale_y":1,"z_level":0,"clip_x":0,"clip_y":0,"clip_w":1,)"
    R"("clip_h":1,"layout":{"kind":"center"},"children":[2]},)"
    R"({"id":2,"kind":"rect","x":10,"y":5,"width":30,"height":40,"z_level":0,"fill_color":"#ff0000",)"
    R"("stroke_color":null,"stroke_width":0,"alpha":1},)"
    R"({"id":3,"kind":"rect","x":1,"y":2,"width":3,"height":4,"z_level":0,"fill_color":"#ff0000",)"
    R"("stroke_color":null,"stroke_width":0,"alpha":1,"start":4}]})";

// The pixels of a PNG: files of one frame may be compressed differently, never drawn so.
std::vector<std::uint8_t> pixels_of(const std::string& png) {
  auto decoded = renderer_skia::testing::decode_png(png);
  EXPECT_TRUE(decoded);
  return decoded ? decoded->rgba : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> pixels_of_base64(const std::string& text) {
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const auto at =
        std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c);
    if (at == std::string_view::npos) continue;  // padding
    bits = bits << 6 | static_cast<std::uint32_t>(at);
    if ((count += 6) >= 8) bytes.push_back(static_cast<char>(bits >> (count -= 8)));
  }
  return pixels_of(bytes);
}

// The "n" of every entry of a /frames or /trees answer, with the entry's other member as text.
std::vector<std::pair<std::uint64_t, std::string>> entries(const std::string& body) {
  auto parsed = base::json::parse(body);
  EXPECT_TRUE(parsed) << body;
  std::vector<std::pair<std::uint64_t, std::string>> out;
  if (!parsed || !parsed->as_array()) return out;
  for (const base::json::Value& entry : *parsed->as_array()) {
    const auto& members = *entry.as_object();
    EXPECT_EQ(members.size(), 2u);
    const std::string* text = members.at(1).value.as_string();
    out.emplace_back(*members.at(0).value.as_u64(), text ? *text : members.at(1).key);
  }
  return out;
}

class FrameRoutes : public server::testing::RuntimeTest {
 protected:
  void SetUp() override {
    renderer_core::Resources::init();
    RuntimeTest::SetUp();
  }

  void load_animation(std::string_view text = kAnimation) {
    auto animation = engine::animdef::AnimationDef::from_json(text);
    ASSERT_TRUE(animation) << animation.error().message;
    state_.animation->set(std::make_shared<const engine::animdef::AnimationDef>(std::move(*animation)));
  }

  Response get(std::string target) {
    target += (target.find('?') == std::string::npos ? "?" : "&") + std::string("token=t");
    auto outcome =
        server::testing::drive(route(state_, "/nonexistent", Request(http::verb::get, target, 11)));
    if (auto* streamed = std::get_if<server::service::Streamed>(&outcome)) {
      auto reply = server::testing::read_streamed(*streamed);
      EXPECT_TRUE(reply.response) << target << ": the answer was cut short";
      return reply.response ? std::move(*reply.response) : Response{};
    }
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
      {"/frame/0", 320, 240},          {"/frame/3?scale=0.5", 160, 120}, {"/frame/3?scale=0", 3, 2},
      {"/frame/3?scale=-4", 3, 2},     {"/frame/999", 320, 240},         {"/frame/2?scene=7", 320, 240},
      {"/frame/4294967295", 320, 240},
  };
  for (const auto& [target, width, height] : cases) {
    const Response response = get(target);
    ASSERT_EQ(response.result(), http::status::ok) << target << ": " << response.body();
    EXPECT_EQ(response[http::field::content_type], "image/png");
    EXPECT_EQ(png_size(response.body()), std::make_pair(width, height)) << target;
  }
}

// 320 × 256 = 81,920 pixels a side: past the renderer's cap, so an error and never an allocation. A batch
// that meets such a picture fails whole, also when its other frames could be drawn: after kAnimation's 10
// frames comes a scene of 20,000 × 20,000 pixels.
TEST_F(FrameRoutes, APictureTooLargeToDrawFailsTheRequestInsteadOfExhaustingMemory) {
  const std::string too_large_second_scene =
      fmt::format(R"([{},{{"scene":{{"name":"Huge","frames":2,"width":20000,"height":20000,)"
                  R"("fill_color":null,"children":[]}},)"
                  R"("nodes":[]}}])",
                  kAnimation);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {kAnimation, "/frame/0?scale=1000"},
      {kAnimation, "/frames?from=0&to=1&scale=1000"},
      {too_large_second_scene, "/frame/10"},
      {too_large_second_scene, "/frames?from=8&to=11"},
  };
  for (const auto& [animation, target] : cases) {
    load_animation(animation);
    const Response response = get(std::string(target));
    EXPECT_EQ(response.result(), http::status::internal_server_error) << target;
    EXPECT_EQ(response.body().substr(0, 40), "render failed") << target;
  }
  EXPECT_EQ(entries(get("/frames?from=0&to=9").body()).size(), 10u);
}

// A frame that once left its worker unable to draw (an ellipse stroked 1e14 wide) costs no later frame
// or batch anything.
TEST_F(FrameRoutes, AnExtremeFrameLeavesTheNextFramesWhole) {
  const auto text = base::fs::read_text_file(test_paths::fixtures() + "/animations/poison-stroke.json");
  ASSERT_TRUE(text) << text.error().message;
  load_animation(*text);
  for (const char* target : {"/frame/0", "/frame/1", "/frame/0", "/frame/1"}) {
    const Response response = get(target);
    EXPECT_EQ(response.result(), http::status::ok) << target << ": " << response.body();
  }
  EXPECT_EQ(entries(get("/frames?from=0&to=2").body()).size(), 3u);
  EXPECT_EQ(get("/frame/1").result(), http::status::ok);
}

TEST_F(FrameRoutes, EachJobNamesEachPictureThatCannotBeDrawnOnce) {
  const auto dir = base::fs::TempDirGuard::create("tarnivolk-frames-pictures-").value();
  const std::string folder = dir.path().string();
  const auto pictures = server::testing::write_undrawable_pictures(dir.path(), folder);
  load_animation(server::testing::animation_showing(pictures, folder));
  base::log::Capture capture("warn");
  const auto warnings = [&] {
    std::string text;
    for (const auto& event : capture.events()) text += event.message + "\n";
    return text;
  };
  // Each route a job of its own: the pictures are named again, once each.
  const char* jobs[] = {"/frames?from=0&to=2", "/frame/1", "/frames?from=0&to=2"};
  for (std::size_t job = 0; job < std::size(jobs); ++job) {
    const Response response = get(jobs[job]);
    ASSERT_EQ(response.result(), http::status::ok) << jobs[job] << ": " << response.body();
    for (const auto& picture : pictures)
      EXPECT_EQ(server::testing::warnings_naming(warnings(), picture), job + 1)
          << picture.path << " after " << jobs[job] << ":\n" << warnings();
  }
}

TEST_F(FrameRoutes, TreeIsTheScenesJson) {
  load_animation();
  const Response response = get("/tree/4");
  ASSERT_EQ(response.result(), http::status::ok) << response.body();
  EXPECT_EQ(response[http::field::content_type], "application/json");
  EXPECT_TRUE(
      response.body().starts_with(R"({"width":320.0,"height":240.0,"fill_color":"#ffffff","children":[)"))
      << response.body();
}

TEST_F(FrameRoutes, RangeRoutesCheckTheQueryThenTheAnimationThenTheRange) {
  const std::tuple<std::string, http::status, std::string> without_animation[] = {
      {"/frames?from=1", http::status::bad_request, "Failed to deserialize query string: missing field `to`"},
      {"/trees?from=x&to=1", http::status::bad_request,
       "Failed to deserialize query string: invalid digit found in string"},
      {"/frames?from=5&to=1", http::status::not_found, "no animation"},
      {"/trees?from=0&to=4294967295", http::status::not_found, "no animation"},
      {"/node-bounds", http::status::not_found, "no animation"},
      {"/node-bounds?frame=-1", http::status::bad_request,
       "Failed to deserialize query string: invalid digit found in string"},
  };
  for (const auto& [target, status, body] : without_animation) {
    const Response response = get(target);
    EXPECT_EQ(response.result(), status) << target;
    EXPECT_EQ(response.body(), body) << target;
  }

  load_animation();
  const std::string too_many = "too many frames: one request may ask for at most 1000 frames";
  const std::tuple<std::string, std::string> refused[] = {
      {"/frames?from=5&to=1", "invalid range"},
      {"/trees?from=4294967295&to=0", "invalid range"},
      {"/frames?from=0&to=1000", too_many},
      {"/frames?from=0&to=4294967295", too_many},
      {"/trees?from=4294966295&to=4294967295", too_many},
  };
  for (const auto& [target, body] : refused) {
    const Response response = get(target);
    EXPECT_EQ(response.result(), http::status::bad_request) << target;
    EXPECT_EQ(response.body(), body) << target;
  }
}

TEST_F(FrameRoutes, FramesHoldThePicturesOfTheSingleFramesInOrder) {
  load_animation();
  const Response response = get("/frames?from=2&to=4&scale=0.5");
  ASSERT_EQ(response.result(), http::status::ok) << response.body();
  EXPECT_EQ(response[http::field::content_type], "application/json");
  const auto frames = entries(response.body());
  ASSERT_EQ(frames.size(), 3u) << response.body();
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].first, 2 + i);
    EXPECT_EQ(pixels_of_base64(frames[i].second),
              pixels_of(get(fmt::format("/frame/{}?scale=0.5", 2 + i)).body()));
  }

  // One frame when the ends meet, also at the largest frame number (past the end: the last frame).
  for (const std::string n : {"0", "4294967295"}) {
    const auto one = entries(get(fmt::format("/frames?from={0}&to={0}", n)).body());
    ASSERT_EQ(one.size(), 1u) << n;
    EXPECT_EQ(std::to_string(one[0].first), n);
    EXPECT_EQ(pixels_of_base64(one[0].second), pixels_of(get("/frame/" + n).body()));
  }
}

TEST_F(FrameRoutes, FramesThatFailAreLeftOut) {
  load_animation(kFailsInTheMiddle);
  std::vector<std::uint64_t> numbers;
  for (const auto& [n, png] : entries(get("/frames?from=0&to=7").body())) numbers.push_back(n);
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0, 1, 2, 5, 6, 7}));

  // Many more frames than workers, finishing in any order: each comes once, in its place (past the end,
  // the last frame's picture, which builds).
  std::vector<std::uint64_t> expected{0, 1, 2};
  for (std::uint64_t n = 5; n < 300; ++n) expected.push_back(n);
  numbers.clear();
  for (const auto& [n, png] : entries(get("/frames?from=0&to=299&scale=0.5").body())) numbers.push_back(n);
  EXPECT_EQ(numbers, expected);
  const Response none = get("/frames?from=3&to=4");
  EXPECT_EQ(none.result(), http::status::ok);
  EXPECT_EQ(none.body(), "[]");

  // A frame that cannot be built has no picture, so none too large either: it is left out, while a frame
  // that builds at that size fails the batch.
  std::string huge(kFailsInTheMiddle);
  huge.replace(huge.find(R"("width":40,"height":30)"), 22, R"("width":20000,"height":20000)");
  load_animation(huge);
  EXPECT_EQ(get("/frames?from=3&to=4").body(), "[]");
  EXPECT_EQ(get("/frames?from=2&to=4").result(), http::status::internal_server_error);
}

// A batch goes out while it renders, in chunks, and its connection stays open for the next request unless
// the client asked to close it; an HTTP/1.0 client, which knows no chunks, reads it until the connection
// closes.
TEST_F(FrameRoutes, ABatchIsSentWhileItRenders) {
  load_animation();
  const struct {
    unsigned version;
    bool keep_alive;
    bool chunked;
  } cases[] = {{11, true, true}, {11, false, true}, {10, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("HTTP/{}.{}, keep-alive {}", c.version / 10, c.version % 10, c.keep_alive));
    Request request(http::verb::get, "/frames?from=0&to=5&token=t", c.version);
    request.keep_alive(c.keep_alive);
    auto outcome = server::testing::drive(route(state_, "/nonexistent", std::move(request)));
    ASSERT_TRUE(std::holds_alternative<server::service::Streamed>(outcome));
    const auto reply = server::testing::read_streamed(std::get<server::service::Streamed>(outcome));
    ASSERT_TRUE(reply.response);
    EXPECT_EQ(reply.response->result(), http::status::ok);
    EXPECT_EQ((*reply.response)[http::field::content_type], "application/json");
    EXPECT_EQ(reply.response->chunked(), c.chunked);
    EXPECT_EQ(reply.keep_going, c.keep_alive);
    EXPECT_EQ(entries(reply.response->body()).size(), 6u);
  }
}

TEST_F(FrameRoutes, TreesAreTheScenesOfTheRangeAndOneFailureFailsThemAll) {
  load_animation(kFailsInTheMiddle);
  const Response trees = get("/trees?from=1&to=2");
  ASSERT_EQ(trees.result(), http::status::ok) << trees.body();
  EXPECT_EQ(trees.body(), R"([{"n":1,"scene":)" + get("/tree/1").body() + R"(},{"n":2,"scene":)" +
                              get("/tree/2").body() + "}]");

  const Response failed = get("/trees?from=0&to=7");
  EXPECT_EQ(failed.result(), http::status::internal_server_error);
  EXPECT_EQ(failed.body(), get("/tree/3").body());
  EXPECT_NE(failed.body().find("cannot appear"), std::string::npos) << failed.body();

  // Exactly as many frames as one request may ask for, ending at the largest frame number.
  const auto last = entries(get("/trees?from=4294966296&to=4294967295").body());
  ASSERT_EQ(last.size(), 1000u);
  EXPECT_EQ(last.front().first, 4294966296u);
  EXPECT_EQ(last.back().first, 4294967295u);
}

TEST_F(FrameRoutes, NodeBoundsAreWorldBoxesOfTheFrame) {
  load_animation(kBounds);
  const std::string group = R"("1":{"x":100.0,"y":20.0,"width":100.0,"height":100.0})";
  const std::string child = R"("2":{"x":110.0,"y":25.0,"width":30.0,"height":40.0})";
  const std::string late = R"("3":{"x":1.0,"y":2.0,"width":3.0,"height":4.0})";
  // Nodes not shown yet are measured too; frame 0 is the default; frames and scenes past the end are the
  // last.
  EXPECT_EQ(get("/node-bounds").body(), "{" + group + "," + child + "," + late + "}");
  EXPECT_EQ(get("/node-bounds?frame=6&scene=7").body(), get("/node-bounds?frame=0").body());

  load_animation(
      R"({"scene":{"name":"E","frames":1,"width":10,"height":10,"fill_color":null,"children":[]},"nodes":[]})");
  const Response empty = get("/node-bounds?frame=3");
  EXPECT_EQ(empty.result(), http::status::ok);
  EXPECT_EQ(empty[http::field::content_type], "application/json");
  EXPECT_EQ(empty.body(), "{}");
}

}  // namespace
