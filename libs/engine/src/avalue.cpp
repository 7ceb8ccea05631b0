/*
 * Computes a key-framed attribute at the context's frame. `eval` finds the entries on either side
 * of that frame by binary search, so they must be ordered by frame; it resolves holds backwards,
 * evaluates the chosen expressions and passes both results to the type's `interpolate`. The blend
 * for optional colours is defined here as well.
 */
#include "engine/avalue.hpp"

#include "engine/eval.hpp"
#include "engine/nodes.hpp"
#include "engine/values.hpp"

#include "base/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace engine {
namespace values {

OptColor Value<OptColor>::interpolate(const OptColor& left, const OptColor& right, double t) {
  if (!left && !right) return std::nullopt;
  const float tf = static_cast<float>(t);
  // A missing side is the other colour made transparent: the colour fades in or out without changing hue.
  renderer_core::scene::Color from = left ? left->color : right->color;
  renderer_core::scene::Color to = right ? right->color : left->color;
  if (!left) from.a = 0.0f;
  if (!right) to.a = 0.0f;
  // With no left colour, opaque red on the right and t = 0.25, the result is red with alpha 0.25.
  return Color{{from.r + (to.r - from.r) * tf, from.g + (to.g - from.g) * tf, from.b + (to.b - from.b) * tf,
                from.a + (to.a - from.a) * tf}};
}

}  // namespace values

namespace avalue {
namespace {

constexpr std::string_view kTarget = "engine::avalue";

}  // namespace

template <class T>
base::Result<T> AnimatedValue<T>::eval(eval::EvalCtx& ctx) const {
  base::log::Span span(base::log::Level::trace, kTarget, "av.eval");
  const std::uint32_t f = ctx.frame();
  if (values.empty()) return base::fail("animated value has no key frames");
  auto no_source = [f] {
    return base::fail(fmt::format("animated value has no key frame with a value at or before frame {}", f));
  };

  // The first entry after f; the entry before it (if any) is the left key frame.
  const auto right =
      std::upper_bound(values.begin(), values.end(), f,
                       [](std::uint32_t frame, const auto& entry) { return frame < entry.first.value; });
  // Before the first entry, that entry's value applies unblended; a hold there has nothing earlier
  // to repeat and is an error.
  if (right == values.begin()) {
    const auto* first = std::get_if<KeyFrame<T>>(&values.front().second);
    if (!first) return no_source();
    return first->value.eval(ctx);
  }
  const auto left = std::prev(right);
  const std::uint32_t left_f = left->first.value;

  // A hold keeps the value of the nearest earlier key frame.
  auto source = left;
  // With a key at 0 and holds at 10 and 20, frame 25 walks back to the key at 0.
  while (std::holds_alternative<Hold>(source->second)) {
    if (source == values.begin()) return no_source();
    --source;
  }
  auto left_value = std::get<KeyFrame<T>>(source->second).value.eval(ctx);
  if (!left_value) return left_value;

  if (f == left_f) {
    TV_TRACE(kTarget, "exact keyframe", base::log::field("frame", f));
    return left_value;
  }
  if (right == values.end()) {
    TV_TRACE(kTarget, "holding (no right keyframe)", base::log::field("frame", f),
             base::log::field("left_f", left_f));
    return left_value;
  }
  // The right entry's transition governs the whole gap; a hold there brings no new value to move
  // towards.
  const auto* right_key = std::get_if<KeyFrame<T>>(&right->second);
  if (!right_key || right_key->tr == nodes::Transition::Step) {
    TV_TRACE(kTarget, "sharp or hold, no interpolation", base::log::field("frame", f));
    return left_value;
  }
  auto right_value = right_key->value.eval(ctx);
  if (!right_value) return right_value;
  const std::uint32_t right_f = right->first.value;
  // Here left_f < f < right_f, so the divisor is not zero and t stays between 0 and 1: frame 15
  // between 10 and 20 gives 0.5. After a hold, t counts from the hold's frame.
  const double t = static_cast<double>(f - left_f) / static_cast<double>(right_f - left_f);
  TV_TRACE(kTarget, "interpolating", base::log::field("frame", f), base::log::field("left_f", left_f),
           base::log::field("right_f", right_f), base::log::field("t", t));
  return values::Value<T>::interpolate(*left_value, *right_value, t);
}

// `eval` is defined in this source file, so a further value type needs its own line here to link.
template struct AnimatedValue<double>;
template struct AnimatedValue<bool>;
template struct AnimatedValue<values::SharedStr>;
template struct AnimatedValue<values::OptColor>;

}  // namespace avalue
}  // namespace engine
