// Node transforms: a point in one node's frame expressed in another's, through the chains of group
// ancestors of both.

#include "engine/animdef.hpp"
#include "engine/diagnostic.hpp"
#include "engine/eval.hpp"
#include "engine/node_defs.hpp"
#include "frame_memo.hpp"

#include "base/log.hpp"

#include <cmath>
#include <optional>
#include <unordered_set>

namespace engine::eval {
namespace {

// Pi divided by 180: a rotation of 90 becomes about 1.5708.
constexpr double kDegreesToRadians = 0.017453292519943295;

// Applies one group's transform to a point, looked up by id. A group's transform is evaluated once per
// context: chains of groups placed by the transforms of others ask for the same groups again and again.
template <class Apply>
base::Status map_through(EvalCtx& ctx, basictypes::NodeId id, std::pair<double, double>& point, Apply apply) {
  TV_TRY_ASSIGN(node, ctx.node(id));
  // The first lambda names the slot that belongs to this node, the second fills it when it has no
  // value yet. The value depends on the group and the frame only, never on `point`, which is why
  // it can be shared between calls.
  auto transform = memo::memoised(
      ctx, [&](memo::FrameMemo & m) -> auto& { return m.transform(*node); },
      [&] { return group_transform(*node, ctx); });
  if (!transform) return base::fail(std::move(transform).error());
  point = apply(*transform, point);
  return {};
}

}  // namespace

// Scales and rotates about the pivot, then adds the position. With pivot (50, 50), scale 2,
// rotation 90 and position (10, 0), the point (60, 50) has dx 10 and dy 0 and lands on (60, 70).
std::pair<double, double> GroupTransform::forward(double px, double py) const {
  const double dx = px - pivot_x;
  const double dy = py - pivot_y;
  return {(((cos * scale_x) * dx - (sin * scale_y) * dy) + pivot_x) + x,
          (((cos * scale_y) * dy + (sin * scale_x) * dx) + pivot_y) + y};
}

// Undoes `forward` in reverse order: position and pivot off, rotate back, then divide by the
// scale. For the same group, (60, 70) gives ex 0 and ey 20, and so (60, 50) again. Any change to
// `forward` needs its mirror here.
std::pair<double, double> GroupTransform::inverse(double px, double py) const {
  const double ex = (px - pivot_x) - x;
  const double ey = (py - pivot_y) - y;
  return {((cos * ex) + (sin * ey)) / scale_x + pivot_x, ((cos * ey) - (sin * ex)) / scale_y + pivot_y};
}

// Lists the groups from the inside out, starting with the node itself if it is a group. Ancestors
// of other kinds are walked through but not listed.
base::Result<std::vector<basictypes::NodeId>> ancestor_chain(const EvalCtx& ctx, basictypes::NodeId id) {
  std::vector<basictypes::NodeId> chain;
  // Parent links may loop among nodes that no root reaches; the visited set stops such a walk.
  std::unordered_set<basictypes::NodeId> visited;
  std::optional<basictypes::NodeId> current = id;
  while (current) {
    if (!visited.insert(*current).second) {
      return base::fail("the parent links of node " + diagnostic_text(id) + " form a cycle");
    }
    const auto found = ctx.nodes().find(*current);
    // An id without a node ends the walk quietly, so an unknown start gives an empty chain and not
    // an error.
    if (found == ctx.nodes().end()) break;
    const nodes::Node& node = found->second;
    if (std::holds_alternative<nodes::Group>(node.kind)) chain.push_back(*current);
    current = node.parent;
  }
  return chain;
}

base::Result<GroupTransform> group_transform(const nodes::Node& group, EvalCtx& ctx) {
  const auto* group_kind = std::get_if<nodes::Group>(&group.kind);
  if (!group_kind) return base::fail("node " + diagnostic_text(group.id) + " is not a group");
  const nodes::Group& g = *group_kind;
  // The order fixes the indices used below: 0 and 1 position, 2 and 3 scale, 4 rotation, 5 and 6
  // size, 7 and 8 pivot.
  const nodes::NumberAttr* attrs[] = {&g.position.x, &g.position.y,  &g.scale_x, &g.scale_y, &g.rotation,
                                      &g.size.width, &g.size.height, &g.pivot_x, &g.pivot_y};
  double v[9];
  for (std::size_t i = 0; i < 9; ++i) {
    auto value = attrs[i]->eval(ctx);
    if (!value) return base::fail(std::move(value).error());
    v[i] = *value;
  }
  const double theta = v[4] * kDegreesToRadians;
  GroupTransform t;
  t.x = v[0];
  t.y = v[1];
  t.scale_x = v[2];
  t.scale_y = v[3];
  // The pivot attributes are fractions of the size: 0.5 with a width of 200 puts the pivot at 100.
  t.pivot_x = v[7] * v[5];
  t.pivot_y = v[8] * v[6];
  t.cos = std::cos(theta);
  t.sin = std::sin(theta);
  return t;
}

base::Result<std::pair<double, double>> node_transform(EvalCtx& ctx, basictypes::NodeId source,
                                                       basictypes::NodeId target, double x, double y) {
  std::optional<base::log::Span> span;
  if (base::log::enabled(base::log::Level::trace, "engine::eval")) {
    span.emplace(
        base::log::Level::trace, "engine::eval", "node_transform",
        std::initializer_list<base::log::Field>{base::log::field("source", std::uint64_t{source.value}),
                                                base::log::field("target", std::uint64_t{target.value}),
                                                base::log::field("x", x), base::log::field("y", y)});
  }
  // Returns before any lookup or evaluation, so no group of the node has to evaluate for this
  // answer.
  if (source == target) return std::pair{x, y};

  auto from = ancestor_chain(ctx, source);
  if (!from) return base::fail(std::move(from).error());
  auto to = ancestor_chain(ctx, target);
  if (!to) return base::fail(std::move(to).error());
  // Groups above the lowest shared one cancel out.
  while (!from->empty() && !to->empty() && from->back() == to->back()) {
    // Chains end with the outermost group, so shared ones are dropped from the back. For chains
    // [c, b, a] and [d, a], a goes, and the point passes forward through c and b, then inversely
    // through d. Dropped groups are not evaluated, so their errors do not surface.
    from->pop_back();
    to->pop_back();
  }

  std::pair<double, double> point{x, y};
  for (const basictypes::NodeId id : *from) {
    TV_TRY_STATUS(map_through(ctx, id, point, [](const GroupTransform& t, std::pair<double, double> p) {
      return t.forward(p.first, p.second);
    }));
  }
  // Walks the target's chain backwards, since entering nested groups means undoing the outermost
  // transform first.
  for (auto it = to->rbegin(); it != to->rend(); ++it) {
    TV_TRY_STATUS(map_through(ctx, *it, point, [](const GroupTransform& t, std::pair<double, double> p) {
      return t.inverse(p.first, p.second);
    }));
  }
  return point;
}

}  // namespace engine::eval
