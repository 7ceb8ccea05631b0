// Generated scenes that once failed, each minimised to a small animation (tests/data/faults, and those in
// tests/fixtures/animations, which the command's tests draw too): a span sized by its own text, a loop of
// text groups, a group's pivot that maps a point into the group itself (beside a chain of path queries, or
// over one), spans without a size, a span of many tabs, and one of huge heavy italic tabs among emoji.
// Each builds what a fresh evaluation of every query builds, or fails with an error that names what
// depends on what, and the libraries say nothing on standard error.

#include "engine/animdef.hpp"
#include "engine/eval.hpp"
#include "support/anim_builder.hpp"
#include "support/golden.hpp"

#include "base/fs.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_core/scene_json.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>

namespace {

namespace sc = renderer_core::scene;
using engine::eval::Reuse;
using engine_test::node;
using engine_test::PrintTo;

// What the process writes to its standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(fileno(file_), STDERR_FILENO);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }

  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

  std::FILE* file_;
  int saved_;
};

std::string read(const std::string& path) {
  auto text = base::fs::read_regular_file(path);
  EXPECT_TRUE(text) << path;
  return text ? *text : std::string();
}

std::string fault(const char* name) {
  return read(test_paths::test_data() + "/faults/" + name);
}

std::string generated(const char* name) {
  return read(test_paths::fixtures() + "/animations/generated/" + name);
}

std::string built_json(const engine::animdef::AnimationDef& def, Reuse reuse) {
  engine::eval::EvalCtx ctx(def.scenes.front(), 0, {}, reuse);
  auto built = def.scenes.front().scene.eval(ctx);
  EXPECT_EQ(ctx.evaluating_count(), 0u);
  return built ? sc::to_json(*built) : "error: " + built.error().message;
}

// A JSON string: "a", `tabs` tabs, "b".
std::string tabs_between_letters(std::size_t tabs) {
  std::string out = "\"a";
  for (std::size_t i = 0; i < tabs; ++i) out += "\\t";
  return out + "b\"";
}

const sc::Node& root(const sc::Scene& s, std::size_t i) {
  return s.children.at(i);
}

struct FaultCase {
  const char* name;
  std::string animation;
  // Checks the built scene, or the error.
  void (*check)(const base::Result<sc::Scene>& built);
  // Whether a fresh evaluation of every query is compared too: one re-walks a chain of n queries 2^n
  // times.
  bool compare_fresh = true;
};

class ExtremeScene : public testing::TestWithParam<FaultCase> {
 protected:
  // The colour emoji font is a system font: no isolated fontconfig here.
  static void SetUpTestSuite() { renderer_core::Resources::init(); }
};

TEST_P(ExtremeScene, BuildsWhatAFreshEvaluationBuildsAndPrintsNothing) {
  const engine::animdef::AnimationDef def = engine_test::load(GetParam().animation);
  ASSERT_FALSE(def.scenes.empty());
  StderrCapture err;
  const auto built = def.build_scene(0, engine::animdef::SceneSelector::sequence());
  const std::string reused = built_json(def, Reuse::on);
  const std::string fresh = GetParam().compare_fresh ? built_json(def, Reuse::off) : reused;
  EXPECT_EQ(err.text(), "");
  GetParam().check(built);
  EXPECT_EQ(reused, fresh);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ExtremeScene,
    testing::Values(
        // The span's size asks for its text's place, which measures the span again: there the size reads
        // 0, so the text is measured 0 high and placed in the middle of the scene, 50 down. No cycle.
        FaultCase{"SpanSizedByItsOwnText", fault("span-sized-by-its-own-text.json"),
                  [](const base::Result<sc::Scene>& built) {
                    ASSERT_TRUE(built) << built.error().message;
                    const auto& text = std::get<sc::Text>(root(*built, 0).kind);
                    const auto& group = std::get<sc::TextGroup>(text.children.at(0).value);
                    const auto& span = std::get<sc::TextSpanData>(group.children.at(0).value);
                    EXPECT_EQ(span.style.font_size.value, 50.0);
                  }},
        // Text groups 10 and 11 list each other; no root reaches them, but a rect measures one.
        FaultCase{"TextGroupsListingEachOther", fault("text-group-loop.json"),
                  [](const base::Result<sc::Scene>& built) {
                    ASSERT_FALSE(built);
                    EXPECT_EQ(built.error().message,
                              "text group NodeId(10) contains itself: its children form a cycle; path: "
                              "[NodeId(10), NodeId(11)]");
                  }},
        // A chain of paths, a group turned by the last one whose pivot maps a point into the group itself,
        // and a rect placed in that group: the pivot reads 0 where it re-enters, and reusing the chain's
        // geometry there changes nothing.
        FaultCase{"PivotMappingIntoItsOwnGroup", fault("pivot-reading-its-own-group.json"),
                  [](const base::Result<sc::Scene>& built) {
                    ASSERT_TRUE(built) << built.error().message;
                    const double c = std::cos(3.0 * 0.017453292519943295);
                    EXPECT_EQ(std::get<sc::Group>(root(*built, 3).kind).pivot_y, c);
                  }},
        // Spans of size 0 and -5 lay out nothing, take no room and leave Pango silent.
        FaultCase{"EmojiWithoutASize", read(test_paths::fixtures() + "/animations/emoji-without-a-size.json"),
                  [](const base::Result<sc::Scene>& built) {
                    ASSERT_TRUE(built) << built.error().message;
                    const auto& rect = std::get<sc::Rect>(root(*built, 1).kind);
                    EXPECT_EQ(rect.width, 0.0);
                    EXPECT_EQ(rect.height, 0.0);
                  }},
        // The chain again, inside the group: every path is placed under the transform being computed,
        // and each is evaluated once there instead of once per query that reaches it. Finishes.
        FaultCase{"ChainedPathsInsideAPivotingGroup", generated("chained-paths-in-a-pivoting-group.json"),
                  [](const base::Result<sc::Scene>& built) {
                    ASSERT_TRUE(built) << built.error().message;
                    const auto& group = std::get<sc::Group>(root(*built, 0).kind);
                    EXPECT_EQ(group.children.size(), 37u);
                    EXPECT_EQ(group.rotation, 36.0);
                  },
                  false},
        // Generated scenes whose paths read transforms through groups scaled or turned by those paths: a
        // result computed while such a cycle is under way is kept by the expressions it visited, so each
        // is computed once per set of expressions it cut short. Both finish.
        FaultCase{
            "QueriesThroughGroupsScaledByAPath", generated("queries-through-groups-scaled-by-a-path.json"),
            [](const base::Result<sc::Scene>& built) { ASSERT_TRUE(built) << built.error().message; }, false},
        FaultCase{"QueriesThroughManyGroupsAndPaths", generated("queries-through-many-groups-and-paths.json"),
                  [](const base::Result<sc::Scene>& built) { ASSERT_TRUE(built) << built.error().message; },
                  false},
        // 3,000 tabs among emoji and Hebrew words in one heavy italic span at the largest size: every tab
        // stop lies in Pango's range, so it finishes and Pango says nothing.
        FaultCase{"HugeItalicTabsAmongEmojiAndHebrew", generated("italic-tabs-emoji-hebrew.json"),
                  [](const base::Result<sc::Scene>& built) {
                    ASSERT_TRUE(built) << built.error().message;
                    EXPECT_EQ(std::get<sc::Text>(root(*built, 0).kind).children.size(), 1u);
                  }},
        // 40,000 tabs between two letters, measured in time linear in their number.
        FaultCase{"ManyTabsInOneSpan",
                  engine_test::scene({node(1, "text", {{"children", "[2]"}}),
                                      node(2, "t_span", {{"text", tabs_between_letters(40'000)}}),
                                      node(3, "rect", {{"width", R"({"fn":"default_width","node":1})"}})},
                                     "[1,3]"),
                  [](const base::Result<sc::Scene>& built) {
                    ASSERT_TRUE(built) << built.error().message;
                    EXPECT_GT(std::get<sc::Rect>(root(*built, 1).kind).width, 0.0);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
