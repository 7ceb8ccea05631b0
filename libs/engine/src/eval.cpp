/*
 * Evaluates attribute expressions for one frame, cutting cycles short, limiting depth and size,
 * and deciding when a kept result may stand in for a new evaluation. AttrExpr::eval registers its
 * expression with EvalCtx, and Expr::eval then computes it, often by way of nodes and paths that
 * evaluate further attributes on the same context. An expression met again while under way yields
 * a recursive value and leaves a mark. MemoProbe brackets a computation and turns the marks it
 * left into a MemoCost, which EvalCtx::replay later checks against the state of that moment. Begin
 * and end calls, and probes, must nest.
 */
#include "engine/eval.hpp"

#include "engine/animdef.hpp"
#include "engine/diagnostic.hpp"
#include "engine/nodes.hpp"
#include "engine/paths.hpp"
#include "engine/values.hpp"
#include "eval_stack.hpp"
#include "frame_memo.hpp"

#include "base/log.hpp"
#include "base/overloaded.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

namespace engine {
namespace eval {
namespace {

// Maps an address to one of 64 bits: the multiplication mixes the address upwards and the top six
// bits give a shift from 0 to 63. Different expressions can share a bit, so a set bit means
// "perhaps" and only a clear one is proof of absence.
std::uint64_t address_bit(const void* expr) {
  return std::uint64_t{1} << ((reinterpret_cast<std::uintptr_t>(expr) * 0x9E3779B97F4A7C15u) >> 58);
}

}  // namespace

// Saves the context's marks and resets them, so that until the probe ends they describe this
// computation alone. `first_inner_` is the next number to be given out: with last_item_ at 7 it is
// 8, so re-entering item 5 reaches something begun outside the probe, while item 9 is a cycle
// within it.
MemoProbe::MemoProbe(EvalCtx& ctx)
    : ctx_(ctx),
      depth_(ctx.depth_),
      outer_peak_(ctx.peak_depth_),
      first_attempt_(ctx.attempts_.size()),
      first_inner_(ctx.last_item_ + 1),
      outer_reentered_(ctx.reentered_),
      outer_reused_visits_(ctx.reused_visits_) {
  ctx.peak_depth_ = ctx.depth_;
  ctx.reentered_ = 0;
  ctx.reused_visits_ = false;
  ++ctx.probes_;
}

// An inner computation is part of the outer one, so its marks are merged into the saved ones and
// not dropped. This works only if probes are destroyed in the reverse order of their creation.
MemoProbe::~MemoProbe() {
  ctx_.peak_depth_ = std::max(ctx_.peak_depth_, outer_peak_);
  ctx_.reentered_ = std::max(ctx_.reentered_, outer_reentered_);
  ctx_.reused_visits_ = ctx_.reused_visits_ || outer_reused_visits_;
  // The log is read only through probes, so the last one to go empties it. Until then an outer
  // probe still needs the entries, and only this probe's own run is shortened.
  if (--ctx_.probes_ == 0) {
    ctx_.attempts_.clear();
    ctx_.attempt_lists_.clear();
    ctx_.attempts_full_ = false;
  } else {
    ctx_.compact_attempts(first_attempt_);
  }
}

// To be asked after the computation and before the probe goes. There is no cost when the highest
// number re-entered lies inside the probe, or when a reused result brought a list of visits, as
// this form has no room for one. Keeping only the highest outside number is enough: items nest, so
// while that one is open the lower ones are open too.
std::optional<MemoCost> MemoProbe::cost() const {
  if (ctx_.reentered_ >= first_inner_ || ctx_.reused_visits_) return std::nullopt;
  return MemoCost{ctx_.peak_depth_ - depth_, ctx_.reentered_, nullptr};
}

namespace {

// How many expressions one kept result may list; a computation that visited more is not kept when it has
// a cycle of its own.
constexpr std::size_t kMaxVisited = std::size_t{1} << 14;

}  // namespace

std::optional<MemoCost> MemoProbe::cost_with_visits() const {
  // Without any re-entry or reused list the result does not depend on what is under way, so the
  // plain cost is enough.
  if (ctx_.reentered_ == 0 && !ctx_.reused_visits_) return cost();
  // The clamp keeps the offset within the log, since a subspan starting past the end is undefined.
  const std::span<const EvalCtx::Attempt> mine =
      std::span(ctx_.attempts_).subspan(std::min(first_attempt_, ctx_.attempts_.size()));
  // A full log has dropped entries, so its list of visits would be incomplete.
  if (ctx_.attempts_full_ || mine.size() > kMaxVisited) return std::nullopt;
  std::uint64_t outside = 0;
  auto visits = std::make_shared<Visits>();
  std::unordered_set<const Visits*> lists;  // a result reused again adds nothing new
  for (const EvalCtx::Attempt& attempt : mine) {
    if (attempt.expr) {
      visits->all.push_back(attempt.expr);
      // Cut short by an evaluation begun outside the probe, so the result holds only while that
      // expression is under way. With `first_inner_` at 8, an entry with item 5 goes into both
      // lists, while item 9 is a cycle of the computation's own and goes into `all` alone.
      if (attempt.item != 0 && attempt.item < first_inner_) visits->cut.push_back(attempt.expr);
    } else if (attempt.item != 0 && attempt.item < first_inner_) {
      outside = std::max(outside, attempt.item);
    }
    // List numbers are one-based, with 0 for none. The `cut` part of a reused list is not merged
    // here, because replay has already logged those expressions as attempts with their current
    // numbers.
    if (attempt.list != 0) {
      const Visits* reused = ctx_.attempt_lists_[attempt.list - 1].get();
      if (!lists.insert(reused).second) continue;
      if (visits->all.size() + reused->all.size() > kMaxVisited) return std::nullopt;
      visits->all.insert(visits->all.end(), reused->all.begin(), reused->all.end());
    }
  }
  // visits_match searches `all` by bisection and compares a count with the size of `cut`, so both
  // lists must be sorted and free of duplicates.
  for (auto* list : {&visits->all, &visits->cut}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  for (const void* expr : visits->all) visits->bits |= address_bit(expr);
  return MemoCost{ctx_.peak_depth_ - depth_, outside, std::move(visits)};
}

namespace {

// Trace events tell every evaluation; reused results would leave some of them out.
bool tracing_evaluation() {
  using base::log::Level;
  return base::log::enabled(Level::trace, "engine::eval") ||
         base::log::enabled(Level::trace, "engine::avalue") ||
         base::log::enabled(Level::trace, "renderer_core::glyph_cache");
}

}  // namespace

// Whether results are reused is settled here once; a change of log level afterwards does not
// affect this context.
EvalCtx::EvalCtx(const animdef::SingleScene& scene, std::uint32_t frame, const Limits& limits, Reuse reuse)
    : scene_(scene),
      nodes_(scene.nodes),
      frame_(frame),
      limits_(limits),
      reuse_(reuse == Reuse::on && !tracing_evaluation()) {}

// Defined here because destroying the owned memo needs the complete type from frame_memo.hpp.
EvalCtx::~EvalCtx() = default;

base::Result<const nodes::Node*> EvalCtx::node(basictypes::NodeId id) const {
  const auto found = nodes_.find(id);
  if (found == nodes_.end()) return base::fail(node_not_found(id));
  return &found->second;
}

// Gives the number under which the expression is being evaluated, or 0 if it is not. The innermost
// entry's mask combines the bits of the whole stack, so a clear bit answers without a search.
// Otherwise the first kScanned entries are scanned, and anything above them is looked up in
// `deep_`.
std::uint64_t EvalCtx::under_way(const void* expr, std::uint64_t bit) const {
  if (evaluating_.empty() || (evaluating_.back().below_and_self & bit) == 0) return 0;
  const auto scanned =
      evaluating_.begin() + static_cast<std::ptrdiff_t>(std::min(evaluating_.size(), kScanned));
  const auto found =
      std::find_if(evaluating_.begin(), scanned, [&](const Evaluating& e) { return e.expr == expr; });
  if (found != scanned) return found->item;
  if (evaluating_.size() <= kScanned) return 0;
  const auto deep = deep_.find(expr);
  return deep == deep_.end() ? 0 : deep->second;
}

// True means the expression is now on the stack and the caller owes an end_eval. False means it
// was already under way: nothing was pushed, so end_eval must not follow.
bool EvalCtx::begin_eval(const void* expr) {
  const std::uint64_t bit = address_bit(expr);
  if (const std::uint64_t item = under_way(expr, bit)) {
    reentered_ = std::max(reentered_, item);
    note_attempt({expr, item, 0});
    return false;
  }
  const std::uint64_t below = evaluating_.empty() ? 0 : evaluating_.back().below_and_self;
  note_attempt({expr, 0, 0});
  const std::uint64_t item = open_item();
  evaluating_.push_back({expr, below | bit, item});
  // The size is taken after the push, so exactly the entries from index kScanned upwards are in
  // `deep_`. end_eval tests before its pop for the same reason.
  if (evaluating_.size() > kScanned) deep_.emplace(expr, item);
  return true;
}

// The cycle test of begin_eval without the push, so no end_eval follows. Success leaves no entry
// in the log either.
bool EvalCtx::check_eval(const void* expr) {
  if (const std::uint64_t item = under_way(expr, address_bit(expr))) {
    reentered_ = std::max(reentered_, item);
    note_attempt({expr, item, 0});
    return false;
  }
  return true;
}

void EvalCtx::end_eval(const void* expr) {
  // Evaluations nest, so the expression is the innermost one; the search only guards a misuse.
  if (!evaluating_.empty() && evaluating_.back().expr == expr) {
    if (evaluating_.size() > kScanned) deep_.erase(expr);
    close_item(evaluating_.back().item);
    evaluating_.pop_back();
  } else if (const auto found = std::find_if(evaluating_.begin(), evaluating_.end(),
                                             [&](const Evaluating& e) { return e.expr == expr; });
             found != evaluating_.end()) {
    close_item(found->item);
    // The entries above the removed one still carry its bit, so their masks are rebuilt from the
    // bottom up. They have also moved down by one, which changes who belongs in `deep_`, so that
    // is refilled. An expression not found at all changes nothing.
    for (auto it = evaluating_.erase(found); it != evaluating_.end(); ++it) {
      it->below_and_self =
          (it == evaluating_.begin() ? 0 : std::prev(it)->below_and_self) | address_bit(it->expr);
    }
    deep_.clear();
    for (std::size_t i = kScanned; i < evaluating_.size(); ++i)
      deep_.emplace(evaluating_[i].expr, evaluating_[i].item);
  }
}

// For a re-entered item that has no expression to name: the log entry has a null expression, and
// cost_with_visits takes its number into `outside`.
void EvalCtx::note_reentry(std::uint64_t item) {
  reentered_ = std::max(reentered_, item);
  if (item != 0) note_attempt({nullptr, item, 0});
}

// Raises the mark only; the log, and so the list of visits, gets no entry.
void EvalCtx::note_computation_reentry(std::uint64_t item) {
  reentered_ = std::max(reentered_, item);
}

void EvalCtx::compact_attempts(std::size_t from) {
  // What the enclosing probes read of a finished computation's entries: the expressions it visited, the
  // ones it cut short and the numbers it re-entered. A long run of entries becomes one list and those.
  constexpr std::size_t kLongRun = 256;
  // Adding to `from` avoids the unsigned wrap that subtracting it could cause. With `from` at 100,
  // nothing happens until the log holds 356 entries.
  if (attempts_full_ || attempts_.size() < from + kLongRun) return;
  auto visits = std::make_shared<Visits>();
  std::vector<Attempt> kept;
  std::unordered_set<const Visits*> lists;
  for (std::size_t i = from; i < attempts_.size(); ++i) {
    const Attempt& attempt = attempts_[i];
    if (attempt.expr) visits->all.push_back(attempt.expr);
    // Entries with a number stay separate, because each enclosing probe has to compare that number
    // with its own `first_inner_`.
    if (attempt.item != 0) kept.push_back({attempt.expr, attempt.item, 0});
    if (attempt.list != 0) {
      const Visits* reused = attempt_lists_[attempt.list - 1].get();
      if (lists.insert(reused).second)
        visits->all.insert(visits->all.end(), reused->all.begin(), reused->all.end());
    }
  }
  std::sort(visits->all.begin(), visits->all.end());
  visits->all.erase(std::unique(visits->all.begin(), visits->all.end()), visits->all.end());
  const auto order = [](const Attempt& a, const Attempt& b) {
    return std::pair(a.expr, a.item) < std::pair(b.expr, b.item);
  };
  std::sort(kept.begin(), kept.end(), order);
  kept.erase(
      std::unique(kept.begin(), kept.end(),
                  [](const Attempt& a, const Attempt& b) { return a.expr == b.expr && a.item == b.item; }),
      kept.end());
  // The run can be dropped only now that `visits` and `kept` hold copies of what matters. The list
  // is pushed before its entry, so the size afterwards is its one-based number.
  attempts_.resize(from);
  attempt_lists_.push_back(std::move(visits));
  attempts_.push_back({nullptr, 0, attempt_lists_.size()});
  attempts_.insert(attempts_.end(), kept.begin(), kept.end());
}

// Nothing is logged without a probe to read it. Once full, the log stays closed until the last
// probe goes, so a gap cannot be mistaken for a complete record.
void EvalCtx::note_attempt(const Attempt& attempt) {
  if (probes_ == 0 || attempts_full_) return;
  if (attempts_.size() >= kMaxAttempts) {
    attempts_full_ = true;
    return;
  }
  attempts_.push_back(attempt);
}

// Numbers only grow, so `open_items_` stays sorted, which the binary searches in close_item and
// replay rely on. Incrementing first leaves 0 free to mean "none".
std::uint64_t EvalCtx::open_item() {
  open_items_.push_back(++last_item_);
  return last_item_;
}

void EvalCtx::close_item(std::uint64_t item) {
  if (!open_items_.empty() && open_items_.back() == item) {
    open_items_.pop_back();
  } else if (const auto found = std::lower_bound(open_items_.begin(), open_items_.end(), item);
             found != open_items_.end() && *found == item) {
    open_items_.erase(found);
  }
}

// Meeting an open group again is a cycle only if no evaluation has begun since its walk did;
// otherwise the new walk hides the older one until it ends. On failure nothing is pushed, so
// end_children must not follow.
base::Status EvalCtx::begin_children(const nodes::Node& group) {
  std::optional<std::size_t> hidden;
  if (const auto open = open_groups_.find(&group); open != open_groups_.end()) {
    const GroupWalk& walk = group_walks_[open->second];
    // Walks nest, so an equal size means that no attribute began between the two.
    if (walk.evaluating == evaluating_.size()) {
      // The path runs from the first visit to the innermost walk, without repeating the group: 3
      // containing 5 containing 3 gives `[NodeId(3), NodeId(5)]`.
      std::vector<basictypes::NodeId> path;
      for (std::size_t i = open->second; i < group_walks_.size(); ++i)
        path.push_back(group_walks_[i].group->id);
      return base::fail("text group " + diagnostic_text(group.id) +
                        " contains itself: its children form a cycle; path: " +
                        diagnostic_text(std::span<const basictypes::NodeId>(path)));
    }
    hidden = open->second;
  }
  open_groups_[&group] = group_walks_.size();
  group_walks_.push_back({&group, evaluating_.size(), hidden});
  return {};
}

// Needs an open walk. The entry is copied before the pop, and a hidden outer walk of the same
// group gets its index back.
void EvalCtx::end_children() {
  const GroupWalk walk = group_walks_.back();
  group_walks_.pop_back();
  if (walk.hidden) {
    open_groups_[walk.group] = *walk.hidden;
  } else {
    open_groups_.erase(walk.group);
  }
}

// The context owns the memo; a second call destroys the first one and leaves earlier pointers to
// it dangling.
memo::FrameMemo* EvalCtx::create_memo() {
  memo_ = std::make_unique<memo::FrameMemo>();
  return memo_.get();
}

// True when, of the expressions the kept computation visited, exactly those it cut short are under
// way now. Take `all` as A, B, C and `cut` as A: if C is under way too, a fresh evaluation would
// cut C short as well, so the kept result does not fit.
bool EvalCtx::visits_match(const Visits& visits) const {
  for (const void* expr : visits.cut) {
    if (!under_way(expr, address_bit(expr))) return false;
  }
  if (evaluating_.empty() || (evaluating_.back().below_and_self & visits.bits) == 0)
    return visits.cut.empty();
  // No other expression it visited may be under way: count those that are.
  std::size_t visited_under_way = 0;
  // Both branches give the same count; the walk goes over the shorter side.
  if (evaluating_.size() <= visits.all.size()) {
    for (const Evaluating& e : evaluating_)
      visited_under_way += std::binary_search(visits.all.begin(), visits.all.end(), e.expr) ? 1 : 0;
  } else {
    for (const void* expr : visits.all) visited_under_way += under_way(expr, address_bit(expr)) != 0 ? 1 : 0;
  }
  // The loop above has shown that every `cut` expression is under way, and they are all in `all`,
  // so equal counts leave no room for another one.
  return visited_under_way == visits.cut.size();
}

// The checks come first and change nothing, so after a false the caller can simply evaluate. On
// success the context is left with the marks that a real evaluation would have made.
bool EvalCtx::replay(const MemoCost& cost) {
  // At depth 90 with a cost of 20 and a limit of 100 the result is refused, so reuse does not hide
  // a nesting that a fresh evaluation would report.
  if (depth_ + cost.depth > limits_.depth) return false;
  if (cost.reentered != 0 && !std::binary_search(open_items_.begin(), open_items_.end(), cost.reentered))
    return false;
  if (cost.visited) {
    if (!visits_match(*cost.visited)) return false;
    if (probes_ != 0 && !attempts_full_) {
      attempt_lists_.push_back(cost.visited);
      note_attempt({nullptr, 0, attempt_lists_.size()});
      // What it cut short is cut short here too, under the numbers it is under way as here.
      for (const void* expr : cost.visited->cut) {
        const std::uint64_t item = under_way(expr, address_bit(expr));
        reentered_ = std::max(reentered_, item);
        note_attempt({expr, item, 0});
      }
    }
    // Makes the plain cost() of an enclosing probe decline, because its result now depends on this
    // list too.
    reused_visits_ = true;
  }
  peak_depth_ = std::max(peak_depth_, depth_ + cost.depth);
  note_reentry(cost.reentered);
  return true;
}

base::Result<double> EvalCtx::scene_width() {
  return scene_.scene.size.width.eval(*this);
}

base::Result<double> EvalCtx::scene_height() {
  return scene_.scene.size.height.eval(*this);
}

base::Error EvalCtx::too_deep() const {
  return {fmt::format("evaluation nested too deeply (more than {} levels)", limits_.depth)};
}

// The test comes before the count, so a limit of 1000 admits the thousandth node and fails on the
// next.
base::Status EvalCtx::count_scene_node() {
  if (scene_nodes_ >= limits_.scene_nodes) {
    return base::fail(fmt::format("scene too large: more than {} nodes in one frame", limits_.scene_nodes));
  }
  ++scene_nodes_;
  return {};
}

base::Status EvalCtx::count_layout_step() {
  if (layout_steps_ >= limits_.layout_steps) {
    return base::fail(
        fmt::format("layout too large: more than {} layout steps in one frame", limits_.layout_steps));
  }
  ++layout_steps_;
  return {};
}

}  // namespace eval

namespace values {
namespace {

constexpr std::string_view kTarget = "engine::eval";

// The four arithmetic calls share their shape: entry event, operands in order, result event.
template <class Op>
base::Result<double> arithmetic(std::string_view entry, std::string_view done, const FloatParamsPair& params,
                                eval::EvalCtx& ctx, Op op) {
  // A failed operand returns at once, so after a failing `a` the operand `b` is not evaluated and
  // no result event appears.
  TV_TRACE(kTarget, entry);
  auto a = params.a.eval(ctx);
  if (!a) return a;
  auto b = params.b.eval(ctx);
  if (!b) return b;
  const double result = op(*a, *b);
  TV_TRACE(kTarget, done, base::log::field("a", *a), base::log::field("b", *b),
           base::log::field("result", result));
  return result;
}

base::Result<double> transform_call(std::string_view entry, bool want_x,
                                    const CallParamsNodeTransform& params, eval::EvalCtx& ctx) {
  // Both coordinates are evaluated even though one is returned, since the transform works on a
  // whole point. A failure in the unused one therefore fails the call too.
  TV_TRACE(kTarget, entry, base::log::field("source", std::uint64_t{params.source.value}),
           base::log::field("target", std::uint64_t{params.target.value}));
  auto x = params.x.eval(ctx);
  if (!x) return x;
  auto y = params.y.eval(ctx);
  if (!y) return y;
  auto point = eval::node_transform(ctx, params.source, params.target, *x, *y);
  if (!point) return base::fail(std::move(point).error());
  return want_x ? point->first : point->second;
}

base::Result<double> path_point(bool want_x, const CallParamsPathPoint& params, eval::EvalCtx& ctx) {
  auto t = params.t.eval(ctx);
  if (!t) return t;
  auto point = paths::point_in_path(ctx, params.node, *t);
  if (!point) return base::fail(std::move(point).error());
  return want_x ? point->x : point->y;
}

// The layout calls look their node up first; the node then computes its default size or position.
template <class Member>
base::Result<double> layout_call(basictypes::NodeId id, eval::EvalCtx& ctx, Member member) {
  auto node = ctx.node(id);
  if (!node) return base::fail(std::move(node).error());
  return ((**node).*member)(ctx);
}

}  // namespace

// Div gives 0.0 for a divisor of magnitude below 1e-6, so 5 / 0 is 0 and not infinity.
base::Result<double> FloatCall::eval(eval::EvalCtx& ctx) const {
  using nodes::Node;
  return std::visit(
      base::Overloaded{
          [&](const NodeTransformX& c) {
            return transform_call("Call::NodeTransformX", true, *c.params, ctx);
          },
          [&](const NodeTransformY& c) {
            return transform_call("Call::NodeTransformY", false, *c.params, ctx);
          },
          [&](const Add& c) {
            return arithmetic("Call::Add", "Call::Add result", *c.params, ctx,
                              [](double a, double b) { return a + b; });
          },
          [&](const Sub& c) {
            return arithmetic("Call::Sub", "Call::Sub result", *c.params, ctx,
                              [](double a, double b) { return a - b; });
          },
          [&](const Mul& c) {
            return arithmetic("Call::Mul", "Call::Mul result", *c.params, ctx,
                              [](double a, double b) { return a * b; });
          },
          [&](const Div& c) {
            // A NaN divisor fails the test and divides, giving NaN.
            return arithmetic("Call::Div", "Call::Div result", *c.params, ctx,
                              [](double a, double b) { return std::abs(b) < 1e-6 ? 0.0 : a / b; });
          },
          [&](const Norm& c) {
            // Gives `a` divided by the length of (a, b): 3 and 4 give 3 / 5 = 0.6. Lengths below
            // 0.01 give 0.0, which keeps the division away from zero.
            return arithmetic("Call::Norm", "Call::Norm result", *c.params, ctx, [](double a, double b) {
              const double s = b * b + a * a;
              return s < 1e-4 ? 0.0 : a / std::sqrt(s);
            });
          },
          [&](const DefaultWidth& c) { return layout_call(c.node, ctx, &Node::default_width); },
          [&](const DefaultHeight& c) { return layout_call(c.node, ctx, &Node::default_height); },
          // The position looks its node up first and fails with "node ... not found" like the size calls.
          [&](const DefaultX& c) { return Node::default_x(c.node, ctx); },
          [&](const DefaultY& c) { return Node::default_y(c.node, ctx); },
          [&](const PathLength& c) { return paths::path_length(ctx, c.node); },
          [&](const PathX& c) { return path_point(true, *c.params, ctx); },
          [&](const PathY& c) { return path_point(false, *c.params, ctx); },
      },
      call);
}

template <class T>
base::Result<T> Expr<T>::eval(eval::EvalCtx& ctx) const {
  // The whole chain of inherited layers is stepped through before a level is taken, so inheritance
  // adds no depth.
  const Expr* e = this;
  while (auto* wrapper = std::get_if<Inherited>(&e->form)) e = wrapper->expr.get();
  return eval::descend(ctx, [&] {
    return std::visit(base::Overloaded{
                          [](const Const& c) -> base::Result<T> { return c.value; },
                          [&](const Call& c) -> base::Result<T> {
                            if constexpr (std::is_same_v<T, double>) {
                              return c.eval(ctx);
                            } else {
                              (void)c;
                              return T{};  // NoCall has no values: never reached
                            }
                          },
                          [&](const AnimValue& a) { return a.eval(ctx); },
                          [](const Inherited&) -> base::Result<T> { return T{}; },  // stepped through above
                      },
                      e->form);
  });
}

template struct Expr<double>;
template struct Expr<bool>;
template struct Expr<SharedStr>;
template struct Expr<OptColor>;

}  // namespace values

namespace nodes {

template <class T>
base::Result<T> AttrExpr<T>::eval(eval::EvalCtx& ctx) const {
  // A constant evaluates nothing else, so nothing can come back to it while it is under way: marking it
  // would only push and pop. Most attributes are constants.
  if (const T* constant = expr.constant()) {
    // A constant still passes the cycle test and takes a depth level, so it fails at the same
    // depth as any other expression. `depth` is a named variable so that the level is held until
    // the return.
    if (!ctx.check_eval(&expr)) return values::Value<T>::recursive_value();
    auto depth = ctx.enter();  // the level `Expr::eval` would take
    if (!depth) return base::fail(std::move(depth).error());
    return *constant;
  }
  // The address of `expr` is its identity on the stack, so the attribute must not move while it is
  // evaluated. A re-entry returns the type's recursive value and not an error.
  if (!ctx.begin_eval(&expr)) return values::Value<T>::recursive_value();
  // The result is held and not returned directly, so that end_eval also runs after a failure.
  auto result = expr.eval(ctx);
  ctx.end_eval(&expr);
  return result;
}

template <class T>
base::Result<renderer_core::scene::Inheritable<typename SceneValue<T>::type>>
AttrExpr<T>::eval_as_inheritable(eval::EvalCtx& ctx) const {
  using Out = renderer_core::scene::Inheritable<typename SceneValue<T>::type>;
  // Only the tag differs between the two outcomes; the value is evaluated and converted alike. A
  // failed evaluation passes through transform without the conversion being called.
  const bool inherited = is_inherited();
  return eval(ctx).transform([inherited](T&& value) {
    auto converted = SceneValue<T>::convert(std::move(value));
    return inherited ? Out::inherited(std::move(converted)) : Out::set(std::move(converted));
  });
}

template struct AttrExpr<double>;
template struct AttrExpr<bool>;
template struct AttrExpr<values::SharedStr>;
template struct AttrExpr<values::OptColor>;

}  // namespace nodes
}  // namespace engine
