/*
 * Evaluates expressions, mostly read from JSON, and checks the value or error they give, the trace
 * events they write and the state they leave in the context. An EvalCtx ties an evaluation to one
 * scene and one frame, and marks the attributes being evaluated so that a self-reference reads a
 * fixed value instead of recursing. Several tests check that these marks are gone after the
 * outermost evaluation, whether it succeeded or failed. Cases that need no nodes share one empty
 * scene, and the others load their own Animation. A log capture is opened before the evaluation
 * whose events it should hold.
 */
#include "engine/eval.hpp"

#include "engine/animdef.hpp"
#include "engine/node_defs.hpp"
#include "engine/values.hpp"
#include "support/anim_builder.hpp"
#include "support/worker_stack.hpp"

#include "base/json_reader.hpp"
#include "base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using engine::eval::EvalCtx;
using engine::values::Expr;
using engine::values::FloatCall;
using engine::values::FloatParamsPair;
using engine_test::node;
using engine_test::scene;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads a JSON expression of type T. Bad JSON is reported as a test failure, but the function
// still returns something usable, a constant T{}, so the test goes on without dereferencing an
// empty result.
template <class T>
Expr<T> expr(const std::string& json) {
  auto value = base::json::parse(json);
  EXPECT_TRUE(value) << json;
  auto e = engine::values::read_expr<T>(value ? *value : base::json::Value());
  EXPECT_TRUE(e) << json;
  return e ? std::move(*e) : Expr<T>{typename Expr<T>::Const{T{}}};
}

// An animation loaded once per test, with contexts over its first scene.
class Animation {
 public:
  // If the text gives no scene, an empty one is loaded in its place, because ctx() and node() both
  // call scenes.front(), which needs at least one.
  explicit Animation(const std::string& text) : def_(engine_test::load(text)) {
    if (def_.scenes.empty()) def_ = engine_test::load(scene({}, "[]"));
  }
  // Each call gives a new context, so marks and depth left in one can't affect another.
  [[nodiscard]] EvalCtx ctx(std::uint32_t frame = 0) const { return EvalCtx(def_.scenes.front(), frame); }
  // The reference points into def_, so the Animation must outlive it. An id that the scene lacks
  // makes at() throw.
  [[nodiscard]] const engine::nodes::Node& node(std::uint32_t id) const {
    return def_.scenes.front().nodes.at(engine::basictypes::NodeId{id});
  }

 private:
  engine::animdef::AnimationDef def_;
};

// Loaded on the first call and kept for the rest of the run. Sharing it between tests is possible
// because it is const and each test takes its own context.
const Animation& empty_scene() {
  static const Animation animation(scene({}, "[]"));
  return animation;
}

// An expression evaluated at a frame of the empty scene.
template <class T>
base::Result<T> eval_at(const Expr<T>& e, std::uint32_t frame) {
  auto ctx = empty_scene().ctx(frame);
  return e.eval(ctx);
}

// ---- Arithmetic calls -------------------------------------------------------------------------------------

enum class Op { add, sub, mul, div, norm };

Expr<double> constant(double v) {
  return Expr<double>{Expr<double>::Const{v}};
}

// Builds the call directly instead of through JSON, which has no way to write NaN, an operand that
// the table below needs.
Expr<double> call(Op op, double a, double b) {
  auto params = std::make_unique<FloatParamsPair>(FloatParamsPair{constant(a), constant(b)});
  switch (op) {
    case Op::add:
      return Expr<double>{FloatCall{FloatCall::Add{std::move(params)}}};
    case Op::sub:
      return Expr<double>{FloatCall{FloatCall::Sub{std::move(params)}}};
    case Op::mul:
      return Expr<double>{FloatCall{FloatCall::Mul{std::move(params)}}};
    case Op::div:
      return Expr<double>{FloatCall{FloatCall::Div{std::move(params)}}};
    // Norm leaves the switch and is built by the final return, so every path returns a value while
    // the switch still names each operation.
    case Op::norm:
      break;
  }
  return Expr<double>{FloatCall{FloatCall::Norm{std::move(params)}}};
}

struct ArithmeticCase {
  const char* name;
  Op op;
  double a;
  double b;
  double expected;
};

class Arithmetic : public ::testing::TestWithParam<ArithmeticCase> {};

// NanSensitiveDoubleEq takes two NaNs as equal, which a plain comparison would not, and allows a
// few units in the last place for results such as 0.6.
TEST_P(Arithmetic, MatchesTable) {
  const auto& c = GetParam();
  auto ctx = empty_scene().ctx();
  auto result = call(c.op, c.a, c.b).eval(ctx);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_THAT(*result, ::testing::NanSensitiveDoubleEq(c.expected));
}

// Division gives 0 when the divisor's magnitude is below 1e-6 and divides from exactly 1e-6 on,
// with either sign; a NaN divisor still gives NaN. Norm gives a over the length of (a, b), so 3
// and 4 give 3 / 5 = 0.6. It gives 0 for very short vectors: (0.005, 0.005) has length of about
// 0.0071 and yields 0, while -0.0101 alone is long enough and yields -1.
INSTANTIATE_TEST_SUITE_P(
    Calls, Arithmetic,
    ::testing::Values(
        ArithmeticCase{"add", Op::add, 1.5, 2.0, 3.5}, ArithmeticCase{"sub", Op::sub, 5.0, 7.0, -2.0},
        ArithmeticCase{"mul", Op::mul, 2.0, -3.0, -6.0}, ArithmeticCase{"div", Op::div, 6.0, 3.0, 2.0},
        ArithmeticCase{"div_by_tiny", Op::div, 1.0, 1e-7, 0.0},
        ArithmeticCase{"div_by_tiny_negative", Op::div, 1.0, -1e-7, 0.0},
        ArithmeticCase{"div_by_zero", Op::div, 1.0, 0.0, 0.0},
        ArithmeticCase{"div_just_below_threshold", Op::div, 1.0, std::nextafter(1e-6, 0.0), 0.0},
        ArithmeticCase{"div_at_threshold_divides", Op::div, 2.0, 1e-6, 2.0 / 1e-6},
        ArithmeticCase{"div_at_negative_threshold_divides", Op::div, 2.0, -1e-6, -2.0 / 1e-6},
        ArithmeticCase{"div_by_nan", Op::div, 1.0, kNaN, kNaN},
        ArithmeticCase{"norm", Op::norm, 3.0, 4.0, 0.6},
        ArithmeticCase{"norm_of_short_vector", Op::norm, 0.005, 0.005, 0.0},
        ArithmeticCase{"norm_just_below_threshold", Op::norm, 0.0099, 0.0, 0.0},
        ArithmeticCase{"norm_just_above_threshold", Op::norm, -0.0101, 0.0, -1.0},
        ArithmeticCase{"norm_first_component_zero", Op::norm, 0.0, 1.0, 0.0},
        ArithmeticCase{"norm_nan", Op::norm, kNaN, 1.0, kNaN}),
    [](const auto& info) { return std::string(info.param.name); });

// The divisor 1e-9 is under the threshold, so the recorded result is 0. Numbers in event fields
// have their own format, "4" and "1e-09", unlike the "4.0" and "1e-9" layout of diagnostic text.
TEST(ArithmeticTrace, EntryAndResultEventsCarryOperands) {
  base::log::Capture capture;
  auto ctx = empty_scene().ctx();
  ASSERT_TRUE(call(Op::div, 4.0, 1e-9).eval(ctx));
  // The message is matched whole: the result event starts with the same words but isn't counted
  // here.
  const auto entry = capture.with_message("Call::Div");
  const auto done = capture.with_message("Call::Div result");
  ASSERT_EQ(entry.size(), 1u);
  EXPECT_EQ(entry[0].target, "engine::eval");
  EXPECT_EQ(entry[0].level, base::log::Level::trace);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("a"), "4");
  EXPECT_EQ(done[0].field("b"), "1e-09");
  EXPECT_EQ(done[0].field("result"), "0");
}

// The left operand asks for a node that the empty scene lacks. Its error comes out unchanged, and
// the multiplication stops before it writes a result event.
TEST(ArithmeticTrace, FailingOperandWritesOnlyTheEntryEvent) {
  base::log::Capture capture;
  auto ctx = empty_scene().ctx();
  auto result = expr<double>(R"({"fn":"*","a":{"fn":"default_width","node":9},"b":2})").eval(ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "node NodeId(9) not found");
  EXPECT_EQ(capture.with_message("Call::Mul").size(), 1u);
  EXPECT_TRUE(capture.with_message("Call::Mul result").empty());
}

// Source and target are the same node, so the point comes back unchanged and y stays 2. The empty
// scene has no node 3, which shows that this case succeeds without the node existing.
TEST(ArithmeticTrace, NodeTransformEntryEventNamesBothNodes) {
  base::log::Capture capture;
  auto ctx = empty_scene().ctx();
  auto result = expr<double>(R"({"fn":"node_transform_y","source":3,"target":3,"x":1,"y":2})").eval(ctx);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 2.0);
  const auto entry = capture.with_message("Call::NodeTransformY");
  ASSERT_EQ(entry.size(), 1u);
  EXPECT_EQ(entry[0].field("source"), "3");
  EXPECT_EQ(entry[0].field("target"), "3");
}

// ---- Guarded evaluation -----------------------------------------------------------------------------------

TEST(GuardedEvaluation, SelfReferenceReadsAsZero) {
  // The group's x maps a point through the group itself, which needs the group's x again.
  const Animation animation(
      scene({node(1, "group", {{"x", R"({"fn":"node_transform_x","source":1,"target":2,"x":5,"y":0})"}}),
             node(2, "rect")},
            "[1, 2]"));
  auto ctx = animation.ctx();
  const auto& x = std::get<engine::nodes::Group>(animation.node(1).kind).position.x;
  auto value = x.eval(ctx);
  ASSERT_TRUE(value) << value.error().message;
  // The inner read of x gives 0, so the group counts as placed at 0 and the point (5, 0) lands at
  // 0 + 5 = 5.
  EXPECT_EQ(*value, 5.0);
  EXPECT_EQ(ctx.evaluating_count(), 0u);
}

// Marks three attributes by hand as being evaluated, then evaluates them, which stands for a
// re-entry without needing a cyclic scene. Each type has its own recursive value: an empty string,
// false and no colour.
TEST(GuardedEvaluation, ReEnteredAttributeReadsTheRecursiveValueOfItsType) {
  const Animation animation(scene({node(1, "text")}, "[]"));
  auto ctx = animation.ctx();
  const auto& style = std::get<engine::nodes::Text>(animation.node(1).kind).text_style;
  // The address of the attribute's inner expression identifies the mark, so begin_eval has to get
  // the same address that the attribute's own eval uses. A true result means that it wasn't marked
  // before.
  ASSERT_TRUE(ctx.begin_eval(&style.font.expr));
  ASSERT_TRUE(ctx.begin_eval(&style.italic.expr));
  ASSERT_TRUE(ctx.begin_eval(&style.style.fill_color.expr));
  EXPECT_EQ(style.font.eval(ctx).value(), "");
  EXPECT_EQ(style.italic.eval(ctx).value(), false);
  EXPECT_EQ(style.style.fill_color.eval(ctx).value(), std::nullopt);
  EXPECT_EQ(ctx.evaluating_count(), 3u);  // the re-entries left the outer evaluations' marks alone
}

TEST(GuardedEvaluation, GuardIsReleasedAfterAnError) {
  const Animation animation(
      scene({node(1, "rect", {{"x", R"({"fn":"+","a":1,"b":{"fn":"path_length","node":99}})"}})}, "[1]"));
  auto ctx = animation.ctx();
  const auto& x = std::get<engine::nodes::Rect>(animation.node(1).kind).position.x;
  // Both attempts use the same context. If the first failure left its mark behind, the second
  // would count as a re-entry and read 0 instead of failing again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto value = x.eval(ctx);
    ASSERT_FALSE(value) << "attempt " << attempt << " read " << *value;
    EXPECT_EQ(value.error().message, "node NodeId(99) not found");
    EXPECT_EQ(ctx.evaluating_count(), 0u);
  }
}

TEST(GuardedEvaluation, InheritedWrapperEvaluatesToTheWrappedExpression) {
  auto ctx = empty_scene().ctx();
  EXPECT_EQ(expr<double>(R"({"expr":{"expr":{"fn":"+","a":1,"b":2}}})").eval(ctx).value(), 3.0);
}

TEST(EvalCtx, NodeLookupNamesTheMissingId) {
  auto ctx = empty_scene().ctx();
  auto node = ctx.node(engine::basictypes::NodeId{7});
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().message, "node NodeId(7) not found");
}

// The scene's size can be an expression like any attribute: the width is 2 * 60 = 120, and the
// height is a wrapped constant.
TEST(EvalCtx, SceneSizeIsAGuardedEvaluation) {
  const Animation animation(
      scene({}, "[]", {{"width", R"({"fn":"*","a":2,"b":60})"}, {"height", "{\"expr\":40}"}}));
  auto ctx = animation.ctx();
  EXPECT_EQ(ctx.scene_width().value(), 120.0);
  EXPECT_EQ(ctx.scene_height().value(), 40.0);
}

// Takes the limit from the engine's constant, so the expected text follows when the limit changes.
std::string too_deep_message() {
  return "evaluation nested too deeply (more than " + std::to_string(engine::eval::kMaxEvalDepth) +
         " levels)";
}

// Each path's first point is a point of the next path: a chain of references one level deep per path. Long
// chains evaluate on a render worker's stack, and chains past the depth limit fail with its error.
TEST(EvalCtx, DeepChainOfCallsEvaluatesOrFailsWithTheDepthLimit) {
  // The first length has to stay below kMaxEvalDepth to test a chain that succeeds; the second
  // equals the limit, which is already too long.
  for (const std::uint32_t paths : {10'000u, std::uint32_t{engine::eval::kMaxEvalDepth}}) {
    SCOPED_TRACE(paths);
    std::vector<std::string> nodes;
    for (std::uint32_t i = 0; i < paths; ++i) {
      // Path i has the odd id 2i + 1 and its move the even id after it, so path + 2 is the next
      // path in the chain. For i = 0 these are 1, 2 and 3.
      const std::uint32_t path = 2 * i + 1;
      nodes.push_back(node(path, "path", {{"children", "[" + std::to_string(path + 1) + "]"}}));
      // Only the last move holds a number. The 7 has to come back through every link, so it proves
      // that the whole chain was walked.
      const std::string x =
          i + 1 < paths ? R"({"fn":"path_x","t":0,"node":)" + std::to_string(path + 2) + "}" : "7";
      nodes.push_back(node(path + 1, "move", {{"x", x}}));
    }
    const Animation animation(scene(nodes, "[]"));
    auto ctx = animation.ctx();
    // Loading and checking stay on the test's own stack, and only the deep recursion runs on the
    // worker's. A failed ASSERT inside the lambda leaves just the lambda, so the checks on the
    // context still run.
    engine_test::run_on_worker_stack([&] {
      auto value = expr<double>(R"({"fn":"path_x","node":1,"t":0})").eval(ctx);
      if (paths < engine::eval::kMaxEvalDepth) {
        EXPECT_EQ(value.value(), 7.0);
      } else {
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().message, too_deep_message());
      }
    });
    // When the limit is hit, thousands of evaluations are open at once, and each must remove its
    // mark and its level while the error passes through.
    EXPECT_EQ(ctx.evaluating_count(), 0u);
    EXPECT_EQ(ctx.depth(), 0u);
  }
}

// ---- Key-framed values ------------------------------------------------------------------------------------

struct KeyFrameCase {
  // The values are spliced into a "values" list, and the frame is the one at which that list is
  // evaluated.
  const char* name;
  std::string values;  // the records of the "values" list
  std::uint32_t frame;
  double expected;
  const char* event;  // "" when no event is written
};

class KeyFrames : public ::testing::TestWithParam<KeyFrameCase> {};

TEST_P(KeyFrames, EvaluateAtTheLocalFrame) {
  const auto& c = GetParam();
  base::log::Capture capture;
  auto ctx = empty_scene().ctx(c.frame);
  auto value = expr<double>(R"({"values":[)" + c.values + "]}").eval(ctx);
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, c.expected);
  // Only events from the key-frame code are kept, as calls and other parts log under other
  // targets. The exact match then also catches an event written twice.
  std::vector<std::string> messages;
  for (const auto& event : capture.events()) {
    if (event.target == "engine::avalue") messages.push_back(event.message);
  }
  // Tests the first character, so an empty string means that no event may appear.
  if (*c.event) {
    EXPECT_THAT(messages, ::testing::ElementsAre(c.event));
  } else {
    EXPECT_THAT(messages, ::testing::IsEmpty());
  }
}

const std::string kSingle = R"({"frame":10,"value":5,"tr":"S"})";
// The transition belongs to the key frame being approached, not the one being left. With the
// linear key on the right, frame 5 is halfway and gives 50; in the swapped list below, the step on
// the right keeps the value at 0 until frame 10.
const std::string kStepThenLinear = R"({"frame":0,"value":0,"tr":"S"},{"frame":10,"value":100,"tr":"L"})";
const std::string kLinearThenStep = R"({"frame":0,"value":0,"tr":"L"},{"frame":10,"value":100,"tr":"S"})";
// A hold repeats the value before it and becomes the new starting point. At frame 15 the value
// runs from 10 at frame 10 to 30 at frame 20, giving 20; starting from frame 0 would give 25.
const std::string kHoldInMiddle =
    R"({"frame":0,"value":10,"tr":"S"},{"frame":10,"op":"hold"},{"frame":20,"value":30,"tr":"L"})";
// The right key frame's value is itself key-framed, over 20 frames instead of 10, so the two
// levels are at different points of their ranges at the same frame.
const std::string kNested = R"({"frame":0,"value":0,"tr":"S"},{"frame":10,"tr":"L","value":{"values":[)"
                            R"({"frame":0,"value":0,"tr":"S"},{"frame":20,"value":40,"tr":"L"}]}})";

// Before the first key frame its value applies and no event is written. When two records name the
// same frame, the later one replaces the earlier. A key frame far beyond the end still sets the
// slope: 9 of 1000 frames towards 1000 gives 9.
INSTANTIATE_TEST_SUITE_P(
    Numbers, KeyFrames,
    ::testing::Values(
        KeyFrameCase{"before_single_key", kSingle, 0, 5.0, ""},
        KeyFrameCase{"at_single_key", kSingle, 10, 5.0, "exact keyframe"},
        KeyFrameCase{"after_single_key", kSingle, 20, 5.0, "holding (no right keyframe)"},
        KeyFrameCase{"step_then_linear_between", kStepThenLinear, 5, 50.0, "interpolating"},
        KeyFrameCase{"step_then_linear_at_end", kStepThenLinear, 10, 100.0, "exact keyframe"},
        KeyFrameCase{"linear_then_step_between", kLinearThenStep, 5, 0.0, "sharp or hold, no interpolation"},
        KeyFrameCase{"linear_then_step_at_end", kLinearThenStep, 10, 100.0, "exact keyframe"},
        KeyFrameCase{"before_hold", kHoldInMiddle, 5, 10.0, "sharp or hold, no interpolation"},
        KeyFrameCase{"at_hold", kHoldInMiddle, 10, 10.0, "exact keyframe"},
        KeyFrameCase{"after_hold_interpolates_from_it", kHoldInMiddle, 15, 20.0, "interpolating"},
        KeyFrameCase{"later_record_of_a_frame_wins",
                     R"({"frame":0,"value":1,"tr":"S"},{"frame":0,"value":2,"tr":"S"})", 0, 2.0,
                     "exact keyframe"},
        KeyFrameCase{"key_frame_past_the_scene_shapes_the_frames_before",
                     R"({"frame":0,"value":0,"tr":"S"},{"frame":1000,"value":1000,"tr":"L"})", 9, 9.0,
                     "interpolating"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyFramesNested, InnerValueIsEvaluatedAtTheSameLocalFrame) {
  // At frame 15 the inner value itself is the left value, held: 15 of 0..40 over 20 frames.
  EXPECT_EQ(eval_at(expr<double>(R"({"values":[)" + kNested + "]}"), 15).value(), 30.0);

  // Opened only after the evaluation at frame 15, whose inner value also interpolates and would
  // add a third event to the two counted below.
  base::log::Capture capture;
  // At frame 5 the right key frame's own value is 10 (frame 5 of 0..40 over 20 frames): half of that.
  auto value = eval_at(expr<double>(R"({"values":[)" + kNested + "]}"), 5);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 5.0);

  const auto outer = capture.with_message("interpolating");
  ASSERT_EQ(outer.size(), 2u);  // the inner one first, written inside its own nested span
  EXPECT_THAT(outer[0].spans, ::testing::ElementsAre("av.eval", "av.eval"));
  EXPECT_THAT(outer[1].spans, ::testing::ElementsAre("av.eval"));
  EXPECT_EQ(outer[1].field("frame"), "5");
  EXPECT_EQ(outer[1].field("left_f"), "0");
  EXPECT_EQ(outer[1].field("right_f"), "10");
  EXPECT_EQ(outer[1].field("t"), "0.5");
}

// Past the last key frame there is no right side, so the event names only the current frame and
// the frame of the key being held.
TEST(KeyFramesTrace, HoldingEventNamesTheLeftFrame) {
  base::log::Capture capture;
  ASSERT_TRUE(eval_at(expr<double>(R"({"values":[)" + kSingle + "]}"), 20));
  const auto events = capture.with_message("holding (no right keyframe)");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("frame"), "20");
  EXPECT_EQ(events[0].field("left_f"), "10");
  EXPECT_EQ(events[0].level, base::log::Level::trace);
}

struct KeyFrameErrorCase {
  const char* name;
  std::string values;
  std::uint32_t frame;
  const char* message;  // empty: the frame evaluates
};

class KeyFrameErrors : public ::testing::TestWithParam<KeyFrameErrorCase> {};

// An empty message marks a frame that must evaluate; then only success is checked, not the value.
// The text streamed after ASSERT_FALSE is evaluated only when the assertion fails, that is, when
// there is a value to print.
TEST_P(KeyFrameErrors, FailWithTheirMessage) {
  const auto& c = GetParam();
  auto ctx = empty_scene().ctx(c.frame);
  auto value = expr<double>(R"({"values":[)" + c.values + "]}").eval(ctx);
  if (*c.message) {
    ASSERT_FALSE(value) << *value;
    EXPECT_EQ(value.error().message, c.message);
  } else {
    EXPECT_TRUE(value) << value.error().message;
  }
}

// The leading hold has nothing to repeat, and the later key at frame 10 doesn't fill the gap:
// frames 0 and 9 fail, while frame 10 has a value of its own.
const std::string kHoldFirst = R"({"frame":0,"op":"hold"},{"frame":10,"value":7,"tr":"L"})";
// Only the middle key frame fails. Frame 5 needs it as the right value and frame 15 as the left
// one, but frame 20 falls exactly on the last key and never evaluates it, so that frame succeeds.
const std::string kMissingNode =
    R"({"frame":0,"value":1,"tr":"S"},{"frame":10,"value":{"fn":"default_x","node":9},"tr":"L"},)"
    R"({"frame":20,"value":2,"tr":"S"})";

INSTANTIATE_TEST_SUITE_P(
    Failures, KeyFrameErrors,
    ::testing::Values(KeyFrameErrorCase{"empty_map", "", 3, "animated value has no key frames"},
                      KeyFrameErrorCase{"hold_before_any_value", kHoldFirst, 0,
                                        "animated value has no key frame with a value at or before frame 0"},
                      KeyFrameErrorCase{"hold_before_any_value_later_frame", kHoldFirst, 9,
                                        "animated value has no key frame with a value at or before frame 9"},
                      KeyFrameErrorCase{"value_after_leading_hold", kHoldFirst, 10, ""},
                      KeyFrameErrorCase{"failing_right_value", kMissingNode, 5, "node NodeId(9) not found"},
                      KeyFrameErrorCase{"failing_left_value", kMissingNode, 15, "node NodeId(9) not found"},
                      KeyFrameErrorCase{"failing_value_not_reached", kMissingNode, 20, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyFramesOtherTypes, ColoursFadeToAndFromNone) {
  using renderer_core::scene::Color;
  // Fading to None keeps the colour and lowers only its alpha: a quarter of the way, 1 becomes
  // 0.75, while the green channel stays at 128/255.
  const auto opaque_to_none = expr<engine::values::OptColor>(
      R"({"values":[{"frame":0,"value":"#ff8000","tr":"S"},{"frame":4,"value":{"expr":null},"tr":"L"}]})");
  auto faded = eval_at(opaque_to_none, 1);  // t = 0.25
  ASSERT_TRUE(faded && *faded);
  EXPECT_EQ((*faded)->color, (Color{1.0f, 128.0f / 255.0f, 0.0f, 0.75f}));

  // In the other direction the colour is the coming one from the start, and alpha grows with t, so
  // blue at half time has alpha 0.5 and no darker channels.
  const auto none_to_opaque = expr<engine::values::OptColor>(
      R"({"values":[{"frame":0,"value":{"expr":null},"tr":"S"},{"frame":10,"value":"#0000ff","tr":"L"}]})");
  auto appearing = eval_at(none_to_opaque, 5);  // t = 0.5
  ASSERT_TRUE(appearing && *appearing);
  EXPECT_EQ((*appearing)->color, (Color{0.0f, 0.0f, 1.0f, 0.5f}));

  // Between two colours each channel is mixed separately. Alpha is 1 on both sides and stays 1.
  const auto both = expr<engine::values::OptColor>(
      R"({"values":[{"frame":0,"value":"#000000","tr":"S"},{"frame":10,"value":"#ffffff","tr":"L"}]})");
  auto grey = eval_at(both, 5);
  ASSERT_TRUE(grey && *grey);
  EXPECT_EQ((*grey)->color, (Color{0.5f, 0.5f, 0.5f, 1.0f}));

  // With None on both sides there is no colour to fade, so the result is None and not a
  // transparent colour.
  const auto none = expr<engine::values::OptColor>(
      R"({"values":[{"frame":0,"value":{"expr":null},"tr":"S"},{"frame":10,"value":{"expr":null},"tr":"L"}]})");
  EXPECT_EQ(eval_at(none, 5).value(), std::nullopt);
}

// These types have no values in between, so even a linear transition keeps the left value through
// frame 9 and switches exactly at frame 10.
TEST(KeyFramesOtherTypes, StringsAndBooleansChangeAtTheRightKeyFrame) {
  const auto text = expr<engine::values::SharedStr>(
      R"({"values":[{"frame":0,"value":"a","tr":"S"},{"frame":10,"value":"b","tr":"L"}]})");
  EXPECT_EQ(eval_at(text, 9).value(), "a");
  EXPECT_EQ(eval_at(text, 10).value(), "b");
  const auto flag =
      expr<bool>(R"({"values":[{"frame":0,"value":false,"tr":"S"},{"frame":10,"value":true,"tr":"L"}]})");
  EXPECT_EQ(eval_at(flag, 9).value(), false);
  EXPECT_EQ(eval_at(flag, 10).value(), true);
}

}  // namespace
