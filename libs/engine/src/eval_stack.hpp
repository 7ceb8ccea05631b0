#pragma once

// Deep evaluations without a deep thread stack. Evaluation recurses: chains of references, nested groups
// and text groups are as deep as the animation makes them. Every recursion passes through `descend`, which
// takes one level of the context's depth and, when the thread's stack is running short, carries on on a
// thread of the engine's own with a large stack while the caller waits. The context is still used by one
// thread at a time.

#include "engine/eval.hpp"

#include "base/result.hpp"

#include <optional>
#include <type_traits>
#include <utility>

namespace engine::eval {
namespace stack {

/// True when the calling thread has less stack left than one more level of evaluation with whatever it
/// calls (text layout, image decoding) may need.
[[nodiscard]] bool running_short();

/// Runs `job(arg)` on a new thread with a large stack and waits for it; an exception it throws is thrown
/// here. Fails only when no thread could be started.
[[nodiscard]] base::Status run_on_large_stack(void (*job)(void*), void* arg);

}  // namespace stack

/// Runs `body` (which gives a base::Result) one level deeper in `ctx`: "evaluation nested too deeply" past
/// kMaxEvalDepth levels, on a large stack of its own when the thread's is running short.
template <class Body>
auto descend(EvalCtx& ctx, Body&& body) -> std::invoke_result_t<Body&> {
  auto level = ctx.enter();
  if (!level) return base::fail(std::move(level).error());
  if (!stack::running_short()) return body();
  std::optional<std::invoke_result_t<Body&>> out;
  auto run = [&] { out.emplace(body()); };
  TV_TRY_STATUS(stack::run_on_large_stack([](void* arg) { (*static_cast<decltype(run)*>(arg))(); }, &run));
  return std::move(*out);
}

}  // namespace engine::eval
