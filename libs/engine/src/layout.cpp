#include "engine/layout.hpp"

#include "engine/diagnostic.hpp"
#include "engine/eval.hpp"
#include "engine/node_defs.hpp"
#include "frame_memo.hpp"
#include "layout_math.hpp"

#include "base/overloaded.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_core/text_layout.hpp"
#include "renderer_core/text_spans.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace engine {
namespace {

using basictypes::NodeId;
using eval::EvalCtx;
using memo::LayoutKind;
using nodes::Node;
namespace scene = renderer_core::scene;
namespace text_layout = renderer_core::text_layout;

static_assert(alignof(Node) >= 4, "memo keys keep their kind in the low bits of a node's address");

// Width and height follow the same rules with the axes exchanged: a row is the main axis of x, a column
// that of y.
enum class Axis { x, y };

[[nodiscard]] Axis other(Axis axis) {
  return axis == Axis::x ? Axis::y : Axis::x;
}

[[nodiscard]] LayoutKind extent_kind(Axis axis) {
  return axis == Axis::x ? LayoutKind::width : LayoutKind::height;
}

[[nodiscard]] LayoutKind position_kind(Axis axis) {
  return axis == Axis::x ? LayoutKind::x : LayoutKind::y;
}

// The node's kept layout result of `kind`, or `compute`'s (see `memo::memoised`).
template <class Compute, class AlsoKeep = memo::KeepNothingElse>
base::Result<double> memoised(const Node& node, LayoutKind kind, EvalCtx& ctx, Compute&& compute,
                              AlsoKeep&& also_keep = {}) {
  return memo::memoised(
      ctx, [&](memo::FrameMemo & m) -> auto& { return m.layout(node, kind); }, compute, also_keep);
}

// The thread's text layout engine is borrowed for one measurement at a time. Lines are evaluated before
// the borrow, so no evaluation (which may itself measure text) runs while the engine is held.
class EngineBorrow {
 public:
  EngineBorrow() {
    assert(!held_ && "the thread's text layout engine is borrowed twice");
    held_ = true;
  }
  ~EngineBorrow() { held_ = false; }
  EngineBorrow(const EngineBorrow&) = delete;
  EngineBorrow& operator=(const EngineBorrow&) = delete;

  [[nodiscard]] text_layout::TextLayoutEngine& engine() const { return text_layout::LAYOUT_ENGINE.get(); }

 private:
  static thread_local bool held_;
};
thread_local bool EngineBorrow::held_ = false;

// Text layout needs the process resources and throws without them; the caller gets an error value.
base::Status need_resources() {
  if (renderer_core::Resources::is_initialized()) return {};
  return base::fail("renderer_core::Resources::init() must be called before rendering");
}

// Only SVG images need the resources (their font database); loading one without them throws.
template <class Load>
auto load_without_throwing(Load&& load) -> base::Result<decltype(load())> {
  try {
    return load();
  } catch (const std::logic_error& e) {
    return base::fail(e.what());
  }
}

base::Result<text_layout::TextSize> measure(std::span<const scene::TextChild> lines) {
  TV_TRY_STATUS(need_resources());
  const EngineBorrow borrow;
  return text_layout::measure_text(lines);
}

// Every child of a text node as one line, no visibility test; evaluated once per context for its size and
// the positions of all its spans.
base::Result<memo::SharedLines> text_lines(const Node& node, const nodes::Text& text, EvalCtx& ctx) {
  return memo::memoised(
      ctx, [&](memo::FrameMemo & m) -> auto& { return m.lines(node); },
      [&]() -> base::Result<memo::SharedLines> {
        auto lines = std::make_shared<std::vector<scene::TextChild>>();
        lines->reserve(text.children.size());
        for (const NodeId id : text.children) {
          TV_TRY_ASSIGN(child, ctx.node(id));
          TV_TRY_ASSIGN(line, child->eval_as_text_child(ctx, Node::TextChildUse::measurement));
          lines->push_back(std::move(line));
        }
        return lines;
      });
}

const nodes::Size* box_size(const nodes::NodeKind& kind) {
  return std::visit(
      [](const auto& k) -> const nodes::Size* {
        if constexpr (requires { k.size; }) {
          return &k.size;
        } else {
          return nullptr;
        }
      },
      kind);
}

const nodes::NumberAttr& along(const nodes::Size& size, Axis axis) {
  return axis == Axis::x ? size.width : size.height;
}

// The layout's main axis: a row lays its children out along x, a column along y.
bool is_main_axis(const nodes::Layout& layout, Axis axis) {
  return axis == Axis::x ? std::holds_alternative<nodes::Layout::Row>(layout.value)
                         : std::holds_alternative<nodes::Layout::Column>(layout.value);
}

const nodes::NumberAttr& gap_of(const nodes::Layout& layout) {
  if (const auto* row = std::get_if<nodes::Layout::Row>(&layout.value)) return row->gap;
  return std::get<nodes::Layout::Column>(layout.value).gap;
}

const nodes::NumberAttr& align_of(const nodes::Layout& layout) {
  if (const auto* row = std::get_if<nodes::Layout::Row>(&layout.value)) return row->align;
  return std::get<nodes::Layout::Column>(layout.value).align;
}

base::Result<double> default_extent(const Node& node, Axis axis, EvalCtx& ctx);

// The size a node declares: its attribute where the kind has one, else its default size.
base::Result<double> declared(const Node& node, Axis axis, EvalCtx& ctx) {
  if (const nodes::Size* size = box_size(node.kind)) return along(*size, axis).eval(ctx);
  return default_extent(node, axis, ctx);
}

base::Result<double> group_extent(const nodes::Group& group, Axis axis, EvalCtx& ctx) {
  if (is_main_axis(group.layout, axis)) {
    double sum = 0.0;
    std::uint32_t count = 0;
    for (const NodeId id : group.children) {
      TV_TRY_ASSIGN(child, ctx.node(id));
      TV_TRY_STATUS(ctx.count_layout_step());
      if (!child->is_visible(ctx.frame())) continue;
      TV_TRY_ASSIGN(extent, declared(*child, axis, ctx));
      sum += extent;
      ++count;
    }
    if (count == 0) return 0.0;  // the gap is not even evaluated then
    TV_TRY_ASSIGN(gap, gap_of(group.layout).eval(ctx));
    return layout::math::row_extent(sum, count, gap);
  }
  // The cross axis (and a centre layout) spans the largest child, visible or not.
  double largest = 0.0;
  for (const NodeId id : group.children) {
    TV_TRY_ASSIGN(child, ctx.node(id));
    TV_TRY_STATUS(ctx.count_layout_step());
    TV_TRY_ASSIGN(extent, declared(*child, axis, ctx));
    largest = layout::math::max_extent(largest, extent);
  }
  return largest;
}

// True when the attribute is, as written, "default_width" (x) or "default_height" (y) naming `self`: an
// image then takes its natural size along the other axis instead of scaling to that attribute.
bool is_own_default_call(const nodes::NumberAttr& attr, Axis attr_axis, NodeId self) {
  const auto* call = std::get_if<values::FloatCall>(&attr.expr.form);
  if (!call) return false;
  if (attr_axis == Axis::x) {
    const auto* c = std::get_if<values::FloatCall::DefaultWidth>(&call->call);
    return c && c->node == self;
  }
  const auto* c = std::get_if<values::FloatCall::DefaultHeight>(&call->call);
  return c && c->node == self;
}

// The natural size along `axis`, or the other attribute's value scaled by the natural aspect ratio.
base::Result<double> image_extent(const Node& node, const nodes::Image& image, Axis axis, EvalCtx& ctx) {
  TV_TRY_ASSIGN(path, image.path.eval(ctx));
  TV_TRY_ASSIGN(loaded,
                load_without_throwing([&] { return renderer_core::image_cache::load_image(path.view()); }));
  if (!loaded) return 0.0;
  const float own = axis == Axis::x ? loaded->size.width : loaded->size.height;
  const float across = axis == Axis::x ? loaded->size.height : loaded->size.width;
  const nodes::NumberAttr& across_attr = along(image.size, other(axis));
  if (is_own_default_call(across_attr, other(axis), node.id)) return static_cast<double>(own);
  TV_TRY_ASSIGN(across_value, across_attr.eval(ctx));
  if (across == 0.0f) return 0.0;
  return (static_cast<double>(own) * across_value) / static_cast<double>(across);
}

base::Result<double> layer_extent(const Node& node, Axis axis, EvalCtx& ctx) {
  if (!node.parent) return 0.0;
  TV_TRY_ASSIGN(parent, ctx.node(*node.parent));
  const auto* image = std::get_if<nodes::Image>(&parent->kind);
  if (!image) return 0.0;
  TV_TRY_ASSIGN(path, image->path.eval(ctx));
  TV_TRY_ASSIGN(
      size, load_without_throwing([&] { return renderer_core::image_cache::measure_image(path.view()); }));
  if (!size) return 0.0;
  return static_cast<double>(axis == Axis::x ? size->width : size->height);
}

double along(const text_layout::TextSize& size, Axis axis) {
  return static_cast<double>(axis == Axis::x ? size.width : size.height);
}

// The lines of a text, or the one line of a t_group or t_span, measured.
base::Result<text_layout::TextSize> measure_text_node(const Node& node, EvalCtx& ctx) {
  if (const auto* text = std::get_if<nodes::Text>(&node.kind)) {
    TV_TRY_ASSIGN(lines, text_lines(node, *text, ctx));
    return measure(*lines);
  }
  TV_TRY_ASSIGN(line, node.eval_as_text_child(ctx, Node::TextChildUse::measurement));
  return measure(std::span(&line, 1));
}

bool is_text_kind(const nodes::NodeKind& kind) {
  return std::holds_alternative<nodes::Text>(kind) || std::holds_alternative<nodes::TextGroup>(kind) ||
         std::holds_alternative<nodes::TextSpan>(kind);
}

// Text gives both extents from one measurement. Asking for the other axis would evaluate the same lines at
// the same cost and measure them alike, so its result is kept too, unless that slot is in use already.
base::Result<double> text_extent(const Node& node, Axis axis, EvalCtx& ctx) {
  std::optional<text_layout::TextSize> size;
  const auto compute = [&]() -> base::Result<double> {
    TV_TRY_ASSIGN(measured, measure_text_node(node, ctx));
    size = measured;
    return along(measured, axis);
  };
  const auto keep_across = [&](memo::FrameMemo& memo, double, const eval::MemoCost& cost) {
    memo::Slot<double>& across = memo.layout(node, extent_kind(other(axis)));
    if (across.state == memo::Slot<double>::State::empty) {
      across = {memo::Slot<double>::State::kept, along(*size, other(axis)), cost};
    }
  };
  return memoised(node, extent_kind(axis), ctx, compute, keep_across);
}

base::Result<double> compute_default_extent(const Node& node, Axis axis, EvalCtx& ctx) {
  return std::visit(base::Overloaded{
                        [&](const nodes::Group& group) { return group_extent(group, axis, ctx); },
                        [&](const nodes::Image& image) { return image_extent(node, image, axis, ctx); },
                        [&](const nodes::Layer&) { return layer_extent(node, axis, ctx); },
                        [](const auto&) -> base::Result<double> { return 0.0; },
                    },
                    node.kind);
}

// Shapes, paths and path commands have no content to measure.
bool has_content_extent(const nodes::NodeKind& kind) {
  return !std::holds_alternative<nodes::Rect>(kind) && !std::holds_alternative<nodes::Ellipse>(kind) &&
         !std::holds_alternative<nodes::Path>(kind) && !std::holds_alternative<nodes::Move>(kind) &&
         !std::holds_alternative<nodes::Line>(kind) && !std::holds_alternative<nodes::Cubic>(kind) &&
         !std::holds_alternative<nodes::Close>(kind);
}

base::Result<double> default_extent(const Node& node, Axis axis, EvalCtx& ctx) {
  if (!has_content_extent(node.kind)) return 0.0;
  if (is_text_kind(node.kind)) return text_extent(node, axis, ctx);
  return memoised(node, extent_kind(axis), ctx, [&] { return compute_default_extent(node, axis, ctx); });
}

// The extent a node takes in its parent's layout: the declared one along the axis first, then for a group
// its scales, rotation and the declared extent across.
base::Result<double> outer_extent(const Node& node, Axis axis, EvalCtx& ctx) {
  TV_TRY_ASSIGN(own, declared(node, axis, ctx));
  const auto* group = std::get_if<nodes::Group>(&node.kind);
  if (!group) return own;
  TV_TRY_ASSIGN(scale_x, group->scale_x.eval(ctx));
  TV_TRY_ASSIGN(scale_y, group->scale_y.eval(ctx));
  TV_TRY_ASSIGN(rotation, group->rotation.eval(ctx));
  TV_TRY_ASSIGN(across, declared(node, other(axis), ctx));
  const layout::math::GroupFrame frame{scale_x, scale_y, rotation};
  return axis == Axis::x ? layout::math::outer_width(frame, own, across)
                         : layout::math::outer_height(frame, across, own);
}

bool is_laid_out(const nodes::NodeKind& kind) {
  return std::holds_alternative<nodes::Group>(kind) || std::holds_alternative<nodes::Rect>(kind) ||
         std::holds_alternative<nodes::Ellipse>(kind) || std::holds_alternative<nodes::Text>(kind) ||
         std::holds_alternative<nodes::Image>(kind);
}

// Walks `children` from index `from` with the running sum `sum`, adding (outer extent + gap) of each visible
// child, up to the first `id`; none when the list ends first. With `keep`, whose entries reach `from`, every
// child walked without a re-entry extends its entries.
base::Result<std::optional<double>> walk_siblings(std::span<const NodeId> children, NodeId id, Axis axis,
                                                  double gap, EvalCtx& ctx, std::size_t from, double sum,
                                                  memo::ChildOffsets* keep) {
  std::optional<eval::MemoProbe> probe;
  eval::MemoCost reached;
  if (keep) {
    reached = keep->before[from].cost;
    probe.emplace(ctx);
  }
  for (std::size_t i = from; i < children.size(); ++i) {
    if (children[i] == id) return sum;
    TV_TRY_ASSIGN(sibling, ctx.node(children[i]));
    TV_TRY_STATUS(ctx.count_layout_step());
    if (sibling->is_visible(ctx.frame())) {
      TV_TRY_ASSIGN(outer, outer_extent(*sibling, axis, ctx));
      sum += outer + gap;
    }
    if (!keep) continue;
    const std::optional<eval::MemoCost> walked = probe->cost();
    if (!walked) {
      keep = nullptr;  // this sum depends on what else is under evaluation
      continue;
    }
    keep->before.push_back(
        {sum,
         {std::max(reached.depth, walked->depth), std::max(reached.reentered, walked->reentered), nullptr}});
  }
  return std::nullopt;
}

// The index of the first `id` in `children`, or the list's size.
std::size_t first_index(memo::ChildOffsets& offsets, std::span<const NodeId> children, NodeId id) {
  auto& index = offsets.first_index;
  if (index.empty()) {
    index.reserve(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
      index.emplace_back(children[i], static_cast<std::uint32_t>(i));
    }
    std::sort(index.begin(), index.end());
    offsets.distinct = std::adjacent_find(index.begin(), index.end(), [](const auto& a, const auto& b) {
                         return a.first == b.first;
                       }) == index.end();
  }
  // Children are mostly placed in list order: the one asking is where the walk stopped last, or the next.
  // With no id listed twice, that index is the first of its id.
  if (offsets.distinct) {
    const std::size_t reached = offsets.before.size() - 1;
    for (std::size_t i = reached; i < std::min(reached + 2, children.size()); ++i) {
      if (children[i] == id) return i;
    }
  }
  const auto found = std::lower_bound(index.begin(), index.end(), std::pair{id, std::uint32_t{0}});
  return found != index.end() && found->first == id ? found->second : children.size();
}

// The main-axis sum before the first `id` among the group's children (see `walk_siblings`). The sums of a
// parent's walk are kept and extended, so a row of n children costs n outer extents instead of n².
base::Result<std::optional<double>> sum_before(const Node& parent, const nodes::Group& group, NodeId id,
                                               Axis axis, double gap, EvalCtx& ctx) {
  const std::span<const NodeId> children = group.children;
  memo::FrameMemo* memo = ctx.memo();
  if (!memo) return walk_siblings(children, id, axis, gap, ctx, 0, 0.0, nullptr);
  memo::ChildOffsets& offsets = memo->offsets(parent, position_kind(axis));
  const auto gap_bits = std::bit_cast<std::uint64_t>(gap);
  if (offsets.before.empty()) {
    offsets.before.reserve(children.size() + 1);
    offsets.before.emplace_back();
    offsets.gap_bits = gap_bits;
  } else if (offsets.gap_bits != gap_bits) {
    return walk_siblings(children, id, axis, gap, ctx, 0, 0.0, nullptr);
  }
  const std::size_t target = first_index(offsets, children, id);
  const std::size_t from = std::min(target, offsets.before.size() - 1);
  const memo::ChildOffsets::Entry reached = offsets.before[from];
  if (!ctx.replay(reached.cost)) return walk_siblings(children, id, axis, gap, ctx, 0, 0.0, nullptr);
  if (from == target) return target < children.size() ? std::optional(reached.sum) : std::nullopt;
  // A sibling's outer extent may ask for another sibling's position: that walk reads what is kept but
  // leaves extending it to this one.
  if (offsets.running) return walk_siblings(children, id, axis, gap, ctx, from, reached.sum, nullptr);
  offsets.running = true;
  auto sum = walk_siblings(children, id, axis, gap, ctx, from, reached.sum, &offsets);
  offsets.running = false;
  return sum;
}

base::Result<double> laid_out_position(const Node& node, Axis axis, EvalCtx& ctx) {
  TV_TRY_ASSIGN(offset_xy, node.aabb_offset(ctx));
  const double offset = axis == Axis::x ? offset_xy.first : offset_xy.second;
  if (!node.parent) {
    TV_TRY_ASSIGN(scene_extent, axis == Axis::x ? ctx.scene_width() : ctx.scene_height());
    TV_TRY_ASSIGN(outer, outer_extent(node, axis, ctx));
    return (scene_extent - outer) * 0.5 - offset;
  }
  TV_TRY_ASSIGN(parent, ctx.node(*node.parent));
  const auto* group = std::get_if<nodes::Group>(&parent->kind);
  if (!group) return base::fail("the parent of node " + diagnostic_text(node.id) + " is not a group");

  if (is_main_axis(group->layout, axis)) {
    TV_TRY_ASSIGN(gap, gap_of(group->layout).eval(ctx));
    TV_TRY_ASSIGN(sum, sum_before(*parent, *group, node.id, axis, gap, ctx));
    // Absent: the parent link came from an earlier node of this id that a later one replaced.
    return sum ? *sum - offset : 0.0;
  }
  TV_TRY_ASSIGN(parent_extent, along(group->size, axis).eval(ctx));
  TV_TRY_ASSIGN(outer, outer_extent(node, axis, ctx));
  if (std::holds_alternative<nodes::Layout::Center>(group->layout.value)) {
    return (parent_extent - outer) * 0.5 - offset;
  }
  TV_TRY_ASSIGN(align, align_of(group->layout).eval(ctx));
  return (parent_extent - outer) * align - offset;
}

base::Result<double> default_position(NodeId id, Axis axis, EvalCtx& ctx) {
  TV_TRY_ASSIGN(node, ctx.node(id));
  if (std::holds_alternative<nodes::TextGroup>(node->kind) ||
      std::holds_alternative<nodes::TextSpan>(node->kind)) {
    return memoised(*node, position_kind(axis), ctx, [&]() -> base::Result<double> {
      TV_TRY_ASSIGN(pos, layout::text_default_pos(ctx, id));
      return static_cast<double>(axis == Axis::x ? pos.first : pos.second);
    });
  }
  if (!is_laid_out(node->kind)) return 0.0;  // paths, path commands and layers
  return memoised(*node, position_kind(axis), ctx, [&] { return laid_out_position(*node, axis, ctx); });
}

}  // namespace

namespace nodes {

base::Result<double> Node::default_width(eval::EvalCtx& ctx) const {
  return default_extent(*this, Axis::x, ctx);
}

base::Result<double> Node::default_height(eval::EvalCtx& ctx) const {
  return default_extent(*this, Axis::y, ctx);
}

base::Result<double> Node::default_x(NodeId id, eval::EvalCtx& ctx) {
  return default_position(id, Axis::x, ctx);
}

base::Result<double> Node::default_y(NodeId id, eval::EvalCtx& ctx) {
  return default_position(id, Axis::y, ctx);
}

base::Result<double> Node::get_outer_width(eval::EvalCtx& ctx) const {
  return outer_extent(*this, Axis::x, ctx);
}

base::Result<double> Node::get_outer_height(eval::EvalCtx& ctx) const {
  return outer_extent(*this, Axis::y, ctx);
}

base::Result<std::pair<double, double>> Node::aabb_offset(eval::EvalCtx& ctx) const {
  const auto* group = std::get_if<Group>(&kind);
  if (!group) return std::pair{0.0, 0.0};
  TV_TRY_ASSIGN(width, group->size.width.eval(ctx));
  TV_TRY_ASSIGN(height, group->size.height.eval(ctx));
  TV_TRY_ASSIGN(scale_x, group->scale_x.eval(ctx));
  TV_TRY_ASSIGN(scale_y, group->scale_y.eval(ctx));
  TV_TRY_ASSIGN(rotation, group->rotation.eval(ctx));
  TV_TRY_ASSIGN(pivot_x, group->pivot_x.eval(ctx));
  TV_TRY_ASSIGN(pivot_y, group->pivot_y.eval(ctx));
  return layout::math::aabb_offset({scale_x, scale_y, rotation}, width, height, pivot_x, pivot_y);
}

}  // namespace nodes

namespace layout {

base::Result<std::pair<float, float>> text_default_pos(eval::EvalCtx& ctx, NodeId id) {
  const auto no_ancestor = [&] {
    return base::fail("node " + diagnostic_text(id) + " has no Text ancestor");
  };
  TV_TRY_ASSIGN(start, ctx.node(id));
  const Node* current = start;
  const nodes::Text* text = nullptr;
  std::unordered_set<NodeId> passed{id};
  while (!text) {
    if (!current->parent) return no_ancestor();
    TV_TRY_ASSIGN(parent, ctx.node(*current->parent));
    current = parent;
    text = std::get_if<nodes::Text>(&current->kind);
    if (!text && !passed.insert(current->id).second) return no_ancestor();
  }

  TV_TRY_ASSIGN(kept_lines, text_lines(*current, *text, ctx));
  const std::vector<scene::TextChild>& lines = *kept_lines;
  if (lines.empty()) return std::pair{0.0f, 0.0f};
  TV_TRY_STATUS(need_resources());
  const EngineBorrow borrow;
  text_layout::TextLayoutEngine& engine = borrow.engine();

  float top = 0.0f;
  std::vector<std::pair<bool, const scene::TextSpanData*>> tagged;
  std::vector<const scene::TextSpanData*> spans;
  for (const scene::TextChild& line : lines) {
    tagged.clear();
    text_layout::collect_spans_tagged(line, id.value, false, tagged);
    if (tagged.empty()) continue;
    spans.clear();
    for (const auto& entry : tagged) spans.push_back(entry.second);
    const text_layout::SharedLine laid_out = engine.get_or_build_line(spans);
    const auto flagged = std::find_if(tagged.begin(), tagged.end(), [](const auto& e) { return e.first; });
    if (flagged != tagged.end()) {
      const auto index = static_cast<std::size_t>(flagged - tagged.begin());
      const auto glyph = std::find_if(laid_out->glyphs.begin(), laid_out->glyphs.end(),
                                      [&](const auto& g) { return g.span_index == index; });
      if (glyph != laid_out->glyphs.end()) return std::pair{glyph->x, top};
    }
    top += laid_out->height;
  }
  return std::pair{0.0f, 0.0f};
}

}  // namespace layout
}  // namespace engine
