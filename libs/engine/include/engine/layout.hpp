#pragma once

// Layout: default sizes from content and default positions from the parent's row, column or centre layout
// (the `Node::default_*`, `get_outer_*` and `aabb_offset` operations, defined with this module), and the
// position of a span inside its text. Nothing is cached: every call walks and evaluates afresh.

#include "base/result.hpp"
#include "engine/basictypes.hpp"

#include <utility>

namespace engine::eval {
class EvalCtx;  // defined in engine/eval.hpp
}

namespace engine::layout {

/// The position of a t_group or t_span relative to the origin of its text node: the pen x of the first
/// glyph of the node's first span with a glyph, and the summed heights of the lines above it; (0, 0) when
/// no line holds such a glyph. Fails with "node NodeId(n) has no Text ancestor" when the parent links
/// reach no text node (or loop), and with the errors of evaluating the text's lines. Uses the calling
/// thread's text layout engine, which needs the process resources.
[[nodiscard]] base::Result<std::pair<float, float>> text_default_pos(eval::EvalCtx& ctx,
                                                                     basictypes::NodeId id);

}  // namespace engine::layout
