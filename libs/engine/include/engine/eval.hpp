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
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace engine::memo {
struct FrameMemo;
}  // namespace engine::memo

namespace engine::eval {

/// How deeply evaluations may nest (expressions inside expressions, calls into paths, transforms and layout
/// that evaluate further attributes, nested groups and text groups); each link of a chain of references,
/// groups or text groups takes a level. Evaluation moves to a larger stack of its own whenever the thread's
/// runs short, so the limit does not guard the stack: it bounds what a hostile animation makes one build
/// hold (a few hundred MiB of stack at the limit with the sanitizers on). Real animations nest a few dozen.
inline constexpr std::size_t kMaxEvalDepth = 20'000;

/// How many scene nodes (with text children, path commands and image layers) one build may put into its
/// tree. Far above any real animation; it stops a node listed twice at each of thirty levels (2^30 nodes).
inline constexpr std::size_t kMaxSceneNodes = 1'000'000;

/// How many steps layout may take in one context: children walked for sizes, siblings walked for
/// positions, text children evaluated to be measured, nodes measured for world bounds. A kept result is
/// not walked again and costs nothing more, so rows and columns cost steps linear in their children; the
/// limit stops walks that re-entered expressions keep from reusing, such as shared subtrees whose re-walks
/// double at every level.
inline constexpr std::size_t kMaxLayoutSteps = 10'000'000;

/// What one context may spend; the defaults suit every real animation.
struct Limits {
  std::size_t scene_nodes = kMaxSceneNodes;    ///< bounds `EvalCtx::count_scene_node`
  std::size_t layout_steps = kMaxLayoutSteps;  ///< bounds `EvalCtx::count_layout_step`
  std::size_t depth = kMaxEvalDepth;           ///< bounds `EvalCtx::enter`
};

/// Whether a context reuses results within its build: layout results, the evaluated lines of texts, path
/// geometry and group transforms. Reuse never changes a result; `off` evaluates everything afresh, for
/// comparisons.
enum class Reuse : std::uint8_t { on, off };

/// How deep a kept computation went, and what it met under way. A reused result is let through only where
/// the computation would fit in the depth limit from here, so the depth limit is met where a fresh
/// evaluation meets it; and only while the evaluations it re-entered are still under way (see
/// `EvalCtx::memo`).
struct MemoCost {
  std::size_t depth = 0;  ///< the most levels it entered below the depth it started at
  /// The number (`EvalCtx::open_item`) of the innermost evaluation under way outside it that it re-entered;
  /// 0 when it re-entered none.
  std::uint64_t reentered = 0;
  /// Set when it re-entered any evaluation: what it is kept by (see `EvalCtx::memo`).
  std::shared_ptr<const struct Visits> visited;
};

/// The expressions a kept computation visited (addresses, sorted): those it began, those it cut short
/// because they were under way outside it, and those the results it reused visited. It is reused where
/// exactly the ones it cut short are under evaluation (and `MemoCost::reentered` is under way).
struct Visits {
  std::vector<const void*> all;
  std::vector<const void*> cut;  ///< under way outside it, a part of `all`
  std::uint64_t bits = 0;        ///< one bit per address hash of `all`, as `EvalCtx` hashes them
};

class EvalCtx;

/// Measures how deep one computation goes, from construction until `cost` is asked; nests.
class [[nodiscard]] MemoProbe {
 public:
  explicit MemoProbe(EvalCtx& ctx);
  MemoProbe(const MemoProbe&) = delete;
  MemoProbe& operator=(const MemoProbe&) = delete;
  ~MemoProbe();

  /// The cost so far, or none when an evaluation that began after the probe was re-entered meanwhile (a
  /// cycle of its own, whose value depends on where the cycle was entered): it must not be reused.
  [[nodiscard]] std::optional<MemoCost> cost() const;
  /// The same, except that a computation that re-entered any evaluation gets its cost with the expressions
  /// it visited (`MemoCost::visited`); none only when it visited too many to list.
  [[nodiscard]] std::optional<MemoCost> cost_with_visits() const;

 private:
  EvalCtx& ctx_;
  std::size_t depth_;
  std::size_t outer_peak_;
  std::size_t first_attempt_;      // where its entries of `EvalCtx::attempts_` begin
  std::uint64_t first_inner_;      // the number the first evaluation begun inside it gets
  std::uint64_t outer_reentered_;  // the enclosing probe's, restored on destruction
  bool outer_reused_visits_;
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

  EvalCtx(const animdef::SingleScene& scene, std::uint32_t frame, const Limits& limits = {},
          Reuse reuse = Reuse::on);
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
  /// then not evaluate it and must not call `end_eval`).
  [[nodiscard]] bool begin_eval(const void* expr);
  /// Ends what a successful `begin_eval` started; called exactly once for each.
  void end_eval(const void* expr);
  /// For an expression whose evaluation evaluates nothing else: what `begin_eval` and, if it succeeds, an
  /// immediate `end_eval` would do, without marking it.
  [[nodiscard]] bool check_eval(const void* expr);
  /// How many expressions are under evaluation; 0 whenever the outermost evaluation has returned.
  [[nodiscard]] std::size_t evaluating_count() const { return evaluating_.size(); }

  /// Marks a text group while its children are evaluated. A group met again while its children are
  /// evaluated, with no attribute under evaluation since, lists itself among its descendants: "text group
  /// NodeId(2) contains itself: its children form a cycle; path: [NodeId(2), NodeId(5)]" names the groups
  /// from it down to the one that lists it. Met again through an attribute (a span's size asking for the
  /// size of its own text), the group is walked again, and the attribute reads its recursive value.
  [[nodiscard]] base::Status begin_children(const nodes::Node& group);
  /// Ends what a successful `begin_children` started, innermost first.
  void end_children();

  /// The guarded evaluation of the scene definition's width and height.
  [[nodiscard]] base::Result<double> scene_width();
  [[nodiscard]] base::Result<double> scene_height();

  /// One level deeper; fails with "evaluation nested too deeply" past the context's depth limit.
  /// Evaluations that recurse take their level through `eval::descend` (eval_stack.hpp), which also sees to
  /// the stack.
  [[nodiscard]] base::Result<DepthGuard> enter() {
    if (depth_ >= limits_.depth) return base::fail(too_deep());
    ++depth_;
    if (depth_ > peak_depth_) peak_depth_ = depth_;
    return DepthGuard(this);
  }
  [[nodiscard]] std::size_t depth() const { return depth_; }

  /// Counts one scene node put into the tree; fails with "scene too large" past the build's limit.
  [[nodiscard]] base::Status count_scene_node();

  /// Counts one layout step; fails with "layout too large" past the context's limit.
  [[nodiscard]] base::Status count_layout_step();

  // ---- Reuse of results within the build ----
  // Every evaluation under way (an expression, a kept computation) has a number, larger than those of all
  // begun before it. A result is kept unless it re-entered an evaluation begun inside its own computation
  // (see `MemoProbe::cost`); it then depends on what else is under evaluation only through the evaluations
  // under way outside it that it re-entered, the innermost of which, X, it records.
  // - With no X, it is the value that a computation with nothing else under evaluation gives. Reusing it is
  //   exact wherever none of the expressions it depends on is under evaluation, and that holds wherever it
  //   is asked for: an expression under evaluation that it depends on leads to it, and would have led to it
  //   inside its own computation as well (what an expression calls does not depend on what else is under
  //   evaluation; an image path read as empty only calls less), where it would have met itself, a
  //   re-entry, and not been kept.
  // - With X, it is reused only while X is still under way, so that everything under evaluation up to X is
  //   as it was. An evaluation E under way above X that the computation began itself would lead to it
  //   through evaluations above X, none of which it re-entered (all it re-entered lies at or below X), so
  //   inside its own computation E would have led to itself: a re-entry of its own, and nothing kept.
  //   Reusing it then re-enters X, and what encloses it depends on X as well.
  // So chained queries evaluated while a group's transform is under way (a pivot that maps a point into
  // the group itself) are each computed once.
  // That holds for results that re-entered nothing. Any other result (one that re-entered an evaluation
  // begun inside it, such as a pivot mapping a point into its own group met while computing a path that
  // reads that group's transform, or one computed while such a cycle is under way) is kept by what it
  // visited instead (`Visits`). A computation's steps depend on what else is under evaluation only where
  // it meets an expression: one under way is cut short, one that is not is evaluated. A kept computation
  // asked for again is computed again inside, as it would be without keeping, and cuts nothing; a reused
  // result is exact where it is reused. So a fresh computation takes the same steps, and gives the same
  // value, wherever of the expressions it visited exactly those it cut short are under evaluation: it is
  // reused there, whichever evaluations those are. A result reused inside it adds what it visited and
  // cut short; one reused by the rule above (kept with an X) makes it kept with that X as well.
  // So chained queries that meet such cycles are each computed once per set of expressions they cut
  // short, rather than once per query that reaches them.

  /// The results kept so far; null when the context does not reuse them.
  [[nodiscard]] memo::FrameMemo* memo() { return memo_ || !reuse_ ? memo_.get() : create_memo(); }
  /// Takes a reused result's depth into account as if it had been computed here. False when that
  /// computation would run out of depth: the caller computes it afresh to meet the error.
  [[nodiscard]] bool replay(const MemoCost& cost);
  /// Records that the evaluation numbered `item` was asked for while it was under way.
  void note_reentry(std::uint64_t item);
  /// The same for a kept computation asked for while it runs. It is computed again inside, as it would be
  /// without keeping, so nothing is cut short: a result it leads to does not depend on it being under way.
  void note_computation_reentry(std::uint64_t item);
  /// A kept computation begins: its number, under way until `close_item`. Items nest with expressions.
  [[nodiscard]] std::uint64_t open_item();
  void close_item(std::uint64_t item);

 private:
  friend class DepthGuard;
  friend class MemoProbe;

  [[nodiscard]] base::Error too_deep() const;
  [[nodiscard]] memo::FrameMemo* create_memo();
  /// The number of `expr`, whose address hashes to `bit`, when it is under evaluation; otherwise 0.
  [[nodiscard]] std::uint64_t under_way(const void* expr, std::uint64_t bit) const;

  const animdef::SingleScene& scene_;
  const NodeMap& nodes_;
  std::uint32_t frame_;
  Limits limits_;
  bool reuse_;
  // The expressions under evaluation, innermost last. Their addresses are inside the loaded animation,
  // which never moves while a context lives. Evaluations nest, so the guard is a stack whose depth is
  // bounded by the depth limit. Each entry also holds one bit per address hash of itself and every entry
  // below it, so most evaluations learn from one test that they are not on the stack. Past the first
  // kScanned entries, where every bit is soon set, the entries are also kept in a hash set, so that a deep
  // stack is searched in constant time.
  struct Evaluating {
    const void* expr;
    std::uint64_t below_and_self;
    std::uint64_t item;
  };
  static constexpr std::size_t kScanned = 64;
  std::vector<Evaluating> evaluating_;
  std::unordered_map<const void*, std::uint64_t> deep_;  // expression -> its number
  // The numbers of the evaluations under way, expressions and kept computations, in ascending order.
  std::vector<std::uint64_t> open_items_;
  std::uint64_t last_item_ = 0;
  std::size_t depth_ = 0;
  std::size_t peak_depth_ = 0;  // the deepest level since the innermost MemoProbe began
  std::size_t scene_nodes_ = 0;
  std::size_t layout_steps_ = 0;
  std::uint64_t reentered_ = 0;  // the largest number re-entered since the innermost MemoProbe began
  // While a MemoProbe lives, in order: every expression begun (item 0) or cut short (with the number it
  // is under way as), every X of a result reused by it (a null expression) and the visits of every result
  // reused by them (by index in `attempt_lists_`, plus 1), so that a probe lists what its computation
  // visited. Emptied when the outermost probe ends; past kMaxAttempts nothing more is listed until then.
  struct Attempt {
    const void* expr;
    std::uint64_t item;
    std::size_t list;
  };
  std::vector<std::shared_ptr<const Visits>> attempt_lists_;
  /// Whether reusing a result kept by `visits` is exact here (see `EvalCtx::memo`).
  [[nodiscard]] bool visits_match(const Visits& visits) const;
  static constexpr std::size_t kMaxAttempts = std::size_t{1} << 20;
  std::vector<Attempt> attempts_;
  std::size_t probes_ = 0;
  bool reused_visits_ = false;  // a result kept by its visits was reused since the innermost probe began
  bool attempts_full_ = false;
  void note_attempt(const Attempt& attempt);
  /// Shortens the entries of `attempts_` from `from` on, those of a computation just finished.
  void compact_attempts(std::size_t from);
  // The text groups whose children are under evaluation, innermost last, each with the size of
  // `evaluating_` when its walk began and the entry of the same group that it hides in `open_groups_`.
  struct GroupWalk {
    const nodes::Node* group;
    std::size_t evaluating;
    std::optional<std::size_t> hidden;
  };
  std::vector<GroupWalk> group_walks_;
  std::unordered_map<const nodes::Node*, std::size_t> open_groups_;  // group -> its innermost walk
  std::unique_ptr<memo::FrameMemo> memo_;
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
[[nodiscard]] base::Result<std::pair<double, double>> node_transform(EvalCtx& ctx, basictypes::NodeId source,
                                                                     basictypes::NodeId target, double x,
                                                                     double y);

}  // namespace engine::eval
