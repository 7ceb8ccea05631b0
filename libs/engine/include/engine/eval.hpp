#pragma once

// The evaluation context of one frame build, and the node transforms that map points between the
// coordinate frames of two nodes. A context belongs to one thread and one build; it refers to the loaded,
// immutable animation without owning it.

#include "engine/animdef.hpp"
#include "engine/basictypes.hpp"

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace engine::layout {
struct Memo;
}  // namespace engine::layout

namespace engine::eval {

/// How deeply evaluations may nest (expressions inside expressions, calls into paths, transforms and layout
/// that evaluate further attributes, nested groups and text groups). The deepest allowed chain of path
/// calls takes under 1 MiB of stack with the sanitizers on, a quarter of a render worker's 4 MiB; real
/// animations nest a few dozen levels.
inline constexpr std::size_t kMaxEvalDepth = 256;

/// How many scene nodes (with text children, path commands and image layers) one build may produce. Far
/// above any real animation; it stops a node listed twice at each of thirty levels (2^30 nodes).
inline constexpr std::size_t kMaxSceneNodes = 1'000'000;

/// How many nodes the layout walks (sizes from children, positions from siblings, world bounds) may visit in
/// one context. Steps count as if every default position re-walked its siblings (n² for rows of n), also
/// when a result is reused, so a scene meets the limit exactly where it always has; the limit stops shared
/// subtrees whose re-walks double at every level.
inline constexpr std::size_t kMaxLayoutSteps = 10'000'000;

/// Whether a context reuses layout results (default sizes and positions, sibling offsets) within its build.
/// Reuse never changes a result; `off` evaluates everything afresh, for comparisons.
enum class LayoutReuse : std::uint8_t { on, off };

/// What a computation consumed of its context's budgets. A reused result counts it again, so every limit
/// and its error stay where a fresh computation would meet them.
struct MemoCost {
  std::size_t layout_steps = 0;
  std::size_t scene_nodes = 0;
  std::size_t depth = 0;  ///< the most levels it entered below the depth it started at
};

class EvalCtx;

/// Measures what one computation consumes, from construction until `cost` is asked; nests.
class [[nodiscard]] MemoProbe {
 public:
  explicit MemoProbe(EvalCtx& ctx);
  MemoProbe(const MemoProbe&) = delete;
  MemoProbe& operator=(const MemoProbe&) = delete;
  ~MemoProbe();

  /// What was consumed so far, or none when an evaluation was re-entered meanwhile: the result then
  /// depends on what else was under evaluation and must not be reused.
  [[nodiscard]] std::optional<MemoCost> cost() const;

 private:
  EvalCtx& ctx_;
  std::size_t layout_steps_;
  std::size_t scene_nodes_;
  std::size_t depth_;
  std::size_t outer_peak_;
  std::size_t reentries_;
};

/// One level of evaluation depth, held while a nested evaluation runs.
class [[nodiscard]] DepthGuard {
 public:
  DepthGuard(DepthGuard&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
  DepthGuard& operator=(DepthGuard&&) = delete;
  inline ~DepthGuard();

 private:
  friend class EvalCtx;
  explicit DepthGuard(EvalCtx* ctx) : ctx_(ctx) {}
  EvalCtx* ctx_;
};

/// The context of one evaluation run: one scene, one local frame. Evaluations read the scene through it and
/// change only its bookkeeping: the expressions under evaluation, the depth, the counts and kept results.
class EvalCtx {
 public:
  using NodeMap = animdef::NodeMap;

  /// `max_scene_nodes` bounds `count_scene_node` and `max_layout_steps` bounds `count_layout_step`; the
  /// defaults suit every real animation.
  EvalCtx(const animdef::SingleScene& scene, std::uint32_t frame,
          std::size_t max_scene_nodes = kMaxSceneNodes, std::size_t max_layout_steps = kMaxLayoutSteps,
          LayoutReuse reuse = LayoutReuse::on);
  EvalCtx(const EvalCtx&) = delete;
  EvalCtx& operator=(const EvalCtx&) = delete;
  ~EvalCtx();

  [[nodiscard]] const animdef::SingleScene& scene() const { return scene_; }
  [[nodiscard]] const NodeMap& nodes() const { return nodes_; }
  /// The local frame of the scene.
  [[nodiscard]] std::uint32_t frame() const { return frame_; }

  /// The node with that id, or "node NodeId(7) not found".
  [[nodiscard]] base::Result<const nodes::Node*> node(basictypes::NodeId id) const;

  /// Marks the expression at this address as under evaluation; false when it already was (the caller must
  /// then not evaluate it and must not call `end_eval`). Text groups mark their node the same way while
  /// their children are evaluated, so that a loop of them ends with an error.
  [[nodiscard]] bool begin_eval(const void* expr);
  /// Ends what a successful `begin_eval` started; called exactly once for each.
  void end_eval(const void* expr);
  /// For an expression whose evaluation evaluates nothing else: what `begin_eval` and, if it succeeds, an
  /// immediate `end_eval` would do, without marking it.
  [[nodiscard]] bool check_eval(const void* expr);
  /// How many expressions are under evaluation; 0 whenever the outermost evaluation has returned.
  [[nodiscard]] std::size_t evaluating_count() const { return evaluating_.size(); }

  /// The guarded evaluation of the scene definition's width and height.
  [[nodiscard]] base::Result<double> scene_width();
  [[nodiscard]] base::Result<double> scene_height();

  /// One level deeper; fails with "evaluation nested too deeply" past kMaxEvalDepth levels.
  [[nodiscard]] base::Result<DepthGuard> enter() {
    if (depth_ >= kMaxEvalDepth) return base::fail(too_deep());
    ++depth_;
    if (depth_ > peak_depth_) peak_depth_ = depth_;
    return DepthGuard(this);
  }
  [[nodiscard]] std::size_t depth() const { return depth_; }

  /// Counts one produced scene node; fails with "scene too large" past the build's limit.
  [[nodiscard]] base::Status count_scene_node();

  /// Counts one node visited by a layout walk; fails with "layout too large" past the context's limit.
  [[nodiscard]] base::Status count_layout_step();

  // ---- Reuse of layout results within the build ----
  // A result may be reused only where computing it afresh would give the same: it was computed without
  // meeting a re-entered expression (see `MemoProbe::cost`), and nothing met a re-entered expression since
  // the outermost evaluation began. Then no expression under evaluation now can be one it depends on.

  /// The layout results kept so far; null when the context does not reuse them.
  [[nodiscard]] layout::Memo* layout_memo() { return memo_ || !reuse_ ? memo_.get() : create_memo(); }
  /// True when a kept result may be reused now.
  [[nodiscard]] bool may_reuse() const { return !reuse_blocked_; }
  /// Counts a reused result's cost as if it had been computed here. False, with nothing counted, when that
  /// computation would run out of depth or budget: the caller computes it afresh to meet the error.
  [[nodiscard]] bool replay(const MemoCost& cost);
  /// Records that a kept computation was asked for while it was under way, which is a re-entry as well.
  void note_reentry();

 private:
  friend class DepthGuard;
  friend class MemoProbe;

  [[nodiscard]] static base::Error too_deep();
  [[nodiscard]] layout::Memo* create_memo();
  /// True when `expr`, whose address hashes to `bit`, is under evaluation.
  [[nodiscard]] bool under_way(const void* expr, std::uint64_t bit) const;

  const animdef::SingleScene& scene_;
  const NodeMap& nodes_;
  std::uint32_t frame_;
  std::size_t max_scene_nodes_;
  std::size_t max_layout_steps_;
  bool reuse_;
  // The expressions under evaluation, innermost last. Their addresses are inside the loaded animation,
  // which never moves while a context lives. Evaluations nest, so the guard is a stack whose depth is
  // bounded by kMaxEvalDepth. Each entry also holds one bit per address hash of itself and every entry
  // below it, so most evaluations learn from one test that they are not on the stack.
  struct Evaluating {
    const void* expr;
    std::uint64_t below_and_self;
  };
  std::vector<Evaluating> evaluating_;
  std::size_t depth_ = 0;
  std::size_t peak_depth_ = 0;  // the deepest level since the innermost MemoProbe began
  std::size_t scene_nodes_ = 0;
  std::size_t layout_steps_ = 0;
  std::size_t reentries_ = 0;
  // Set by a re-entry, cleared when `evaluating_` empties: the re-entry may lie on a path from any
  // expression under evaluation to a kept result, which a fresh computation would then meet as well.
  bool reuse_blocked_ = false;
  std::unique_ptr<layout::Memo> memo_;
};

inline DepthGuard::~DepthGuard() {
  if (ctx_) --ctx_->depth_;
}

/// The transform of one group at the context's frame, double precision.
struct GroupTransform {
  double x = 0.0;
  double y = 0.0;
  double scale_x = 1.0;
  double scale_y = 1.0;
  double pivot_x = 0.0;  ///< the pivot point: pivot_x × width
  double pivot_y = 0.0;  ///< pivot_y × height
  double cos = 1.0;
  double sin = 0.0;

  /// From the group's content frame into its parent's frame: scale and rotate about the pivot, translate.
  [[nodiscard]] std::pair<double, double> forward(double px, double py) const;
  /// The reverse of `forward`; a zero scale gives infinities or NaN.
  [[nodiscard]] std::pair<double, double> inverse(double px, double py) const;
};

/// The groups met from the node (included when it is a group) up through the parent links, innermost
/// first. An id the scene does not hold ends the walk; a loop of parent links is an error naming `id`.
[[nodiscard]] base::Result<std::vector<basictypes::NodeId>> ancestor_chain(const EvalCtx& ctx,
                                                                           basictypes::NodeId id);

/// Evaluates x, y, scale_x, scale_y, rotation, width, height, pivot_x and pivot_y of a group node, guarded,
/// in this order. Asked only for group nodes.
[[nodiscard]] base::Result<GroupTransform> group_transform(const nodes::Node& group, EvalCtx& ctx);

/// Maps the point (x, y) from the frame of `source` to the frame of `target`, through the groups below
/// their lowest shared group. Traced in the span "node_transform".
[[nodiscard]] base::Result<std::pair<double, double>> node_transform(EvalCtx& ctx,
                                                                     basictypes::NodeId source,
                                                                     basictypes::NodeId target, double x,
                                                                     double y);

}  // namespace engine::eval
