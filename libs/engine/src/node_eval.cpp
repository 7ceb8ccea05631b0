// Node evaluation: one frame of a loaded animation into its scene tree. Every attribute goes through the
// guarded evaluation of the context; the first error ends the build and travels up unchanged.

#include "engine/animdef.hpp"
#include "engine/diagnostic.hpp"
#include "engine/eval.hpp"
#include "engine/node_defs.hpp"
#include "eval_stack.hpp"

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/scene.hpp"

#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace engine {
namespace {

namespace scene = renderer_core::scene;
using basictypes::NodeId;
using eval::EvalCtx;

// Log target shared by the two spans of this unit: "frame" at debug level around a whole scene and
// "node.eval" at trace level around one node.
constexpr std::string_view kTarget = "engine::eval";

// Evaluates attributes in the order given, stopping at the first error.
template <class... Out, class... Attr>
base::Status eval_into(EvalCtx& ctx, std::pair<Out&, const Attr&>... fields) {
  // A default status means success. The comma fold below runs strictly left to right and still
  // calls `one` for every field after an error, but `one` then returns before evaluating, so the
  // first error is kept and the later attributes are never touched. Outputs written before the
  // error keep their new values; callers drop the whole result.
  base::Status status;
  auto one = [&](auto& out, const auto& attr) {
    if (!status) return;
    auto value = attr.eval(ctx);
    if (!value) {
      status = base::fail(std::move(value).error());
      return;
    }
    // The conversion is picked by the type the attribute evaluates to, not by the type of the
    // output field, so a new attribute type needs its own `SceneValue` before it can be used here.
    out = nodes::SceneValue<std::decay_t<decltype(*value)>>::convert(std::move(*value));
  };
  (one(fields.first, fields.second), ...);
  return status;
}

// Names the pair type explicitly because `std::make_pair` would decay both sides to copies, and
// the results would then be written to a temporary. The pair holds plain references, so both
// arguments must outlive the `eval_into` call it is passed to.
template <class Out, class Attr>
std::pair<Out&, const Attr&> into(Out& out, const Attr& attr) {
  return {out, attr};
}

enum class Visibility { all, visible_only };

// Looks every id up in order (an unknown id fails even where its node would be skipped), skips the nodes not
// visible at the frame when asked to, and appends what `eval` makes of the others.
template <class Out, class Eval>
base::Status append_children(std::span<const NodeId> ids, EvalCtx& ctx, Visibility which,
                             std::vector<Out>& out, Eval eval) {
  // An upper bound: ids skipped as invisible are counted too. Elements already in `out` stay in
  // front of the new ones.
  out.reserve(out.size() + ids.size());
  for (const NodeId id : ids) {
    auto child = ctx.node(id);
    if (!child) return base::fail(std::move(child).error());
    if (which == Visibility::visible_only && !(*child)->is_visible(ctx.frame())) continue;
    auto evaluated = eval(**child);
    if (!evaluated) return base::fail(std::move(evaluated).error());
    out.push_back(std::move(*evaluated));
  }
  return {};
}

// Kept apart from `eval_into` because it asks the attribute for its inheritable form, which is
// assigned as it is, without a `SceneValue` conversion.
base::Status eval_z_level(EvalCtx& ctx, const nodes::NumberAttr& attr, scene::Inheritable<double>& out) {
  auto value = attr.eval_as_inheritable(ctx);
  if (!value) return base::fail(std::move(value).error());
  out = *value;
  return {};
}

// Turns one child of a path into its scene command. The node is counted as soon as it is found, so
// a child of the wrong kind is counted before the visit rejects it. Commands have no children,
// hence no `descend` here.
base::Result<scene::PathCommand> eval_path_command(NodeId id, EvalCtx& ctx) {
  auto child = ctx.node(id);
  if (!child) return base::fail(std::move(child).error());
  TV_TRY_STATUS(ctx.count_scene_node());
  const std::uint64_t wide_id = id.value;
  return std::visit(
      base::Overloaded{
          [&](const nodes::Move& move) -> base::Result<scene::PathCommand> {
            scene::MoveCommand out{wide_id};
            TV_TRY_STATUS(eval_into(ctx, into(out.x, move.position.x), into(out.y, move.position.y)));
            return out;
          },
          [&](const nodes::Line& line) -> base::Result<scene::PathCommand> {
            scene::LineCommand out{wide_id};
            TV_TRY_STATUS(eval_into(ctx, into(out.x, line.position.x), into(out.y, line.position.y)));
            return out;
          },
          [&](const nodes::Cubic& cubic) -> base::Result<scene::PathCommand> {
            scene::CubicCommand out{wide_id};
            // Control points leave here as the offsets the node holds. `paths::build_segments` is
            // where the first is added to the segment's start and the second to its end, so
            // whoever draws these commands must treat them as relative too.
            TV_TRY_STATUS(eval_into(ctx, into(out.x, cubic.position.x), into(out.y, cubic.position.y),
                                    into(out.c1_x, cubic.c1_x), into(out.c1_y, cubic.c1_y),
                                    into(out.c2_x, cubic.c2_x), into(out.c2_y, cubic.c2_y)));
            return out;
          },
          [&](const nodes::Close&) -> base::Result<scene::PathCommand> {
            return scene::CloseCommand{wide_id};
          },
          [&](const auto&) -> base::Result<scene::PathCommand> {
            // The generic lambda takes whatever has no exact overload above. A node kind added
            // later therefore still compiles and ends up as this error at run time.
            return base::fail("expected path command node, got " + diagnostic_text(id));
          },
      },
      (*child)->kind);
}

// The group's own attributes come first, then its z level, then its children, so an error in the
// group itself is reported ahead of one further down.
base::Result<scene::Group> eval_group(const nodes::Group& g, EvalCtx& ctx) {
  scene::Group out;
  TV_TRY_STATUS(
      eval_into(ctx, into(out.x, g.position.x), into(out.y, g.position.y), into(out.width, g.size.width),
                into(out.height, g.size.height), into(out.alpha, g.alpha), into(out.rotation, g.rotation),
                into(out.pivot_x, g.pivot_x), into(out.pivot_y, g.pivot_y), into(out.scale_x, g.scale_x),
                into(out.scale_y, g.scale_y), into(out.clip_x, g.clip_x), into(out.clip_y, g.clip_y),
                into(out.clip_w, g.clip_w), into(out.clip_h, g.clip_h)));
  TV_TRY_STATUS(eval_z_level(ctx, g.z_level, out.z_level));
  // Each visible child goes back through `Node::eval`, which makes this the recursive step of the
  // tree. A hidden child is dropped with its whole subtree: nothing below it is evaluated or
  // counted, and errors in there do not surface at this frame.
  TV_TRY_STATUS(append_children(g.children, ctx, Visibility::visible_only, out.children,
                                [&ctx](const nodes::Node& child) { return child.eval(ctx); }));
  return out;
}

// Shared by rectangles and ellipses. `Def` needs `position`, `size`, `style` and `z_level`;
// `Shape` needs `x`, `y`, `width`, `height`, `style` and `z_level`. A kind with further attributes
// needs its own function, as those would be left at their defaults here.
template <class Shape, class Def>
base::Result<Shape> eval_shape(const Def& def, EvalCtx& ctx) {
  Shape out;
  TV_TRY_STATUS(eval_into(ctx, into(out.x, def.position.x), into(out.y, def.position.y),
                          into(out.width, def.size.width), into(out.height, def.size.height)));
  auto style = def.style.eval(ctx);
  if (!style) return base::fail(std::move(style).error());
  out.style = std::move(*style);
  TV_TRY_STATUS(eval_z_level(ctx, def.z_level, out.z_level));
  return out;
}

// Style, z level and crop range are evaluated before the commands, so their errors win over those
// of the outline. The crop values are passed on as evaluated, with no clamping or ordering of
// start against end.
base::Result<scene::Path> eval_path(const nodes::Path& p, EvalCtx& ctx) {
  scene::Path out;
  auto style = p.style.eval(ctx);
  if (!style) return base::fail(std::move(style).error());
  out.style = std::move(*style);
  TV_TRY_STATUS(eval_z_level(ctx, p.z_level, out.z_level));
  TV_TRY_STATUS(eval_into(ctx, into(out.crop_start, p.crop_start), into(out.crop_end, p.crop_end)));
  out.children.reserve(p.children.size());
  // Every command counts at every frame: a path's outline does not depend on its commands' visibility.
  for (const NodeId id : p.children) {
    auto command = eval_path_command(id, ctx);
    if (!command) return base::fail(std::move(command).error());
    out.children.push_back(std::move(*command));
  }
  return out;
}

// The text's style keeps its inheritable form, like that of the lines below it; no value is merged
// between parent and child here.
base::Result<scene::Text> eval_text(const nodes::Text& t, EvalCtx& ctx) {
  scene::Text out;
  TV_TRY_STATUS(eval_into(ctx, into(out.x, t.position.x), into(out.y, t.position.y)));
  auto style = t.text_style.eval_as_inheritable(ctx);
  if (!style) return base::fail(std::move(style).error());
  out.style = std::move(*style);
  TV_TRY_STATUS(eval_z_level(ctx, t.z_level, out.z_level));
  // Plain values rather than attributes: they are copied without evaluation and are the same at
  // every frame.
  out.sh_language = t.sh_language;
  out.sh_theme = t.sh_theme;
  // Every line counts at every frame, like the commands of a path.
  TV_TRY_STATUS(append_children(t.children, ctx, Visibility::all, out.children,
                                [&ctx](const nodes::Node& child) { return child.eval_as_text_child(ctx); }));
  return out;
}

// Layers end up in three lists: those visible at the frame, fully evaluated; the names of those
// hidden at it; and the names found in the file itself.
base::Result<scene::Image> eval_image(const nodes::Image& im, EvalCtx& ctx) {
  scene::Image out;
  TV_TRY_STATUS(eval_into(ctx, into(out.x, im.position.x), into(out.y, im.position.y),
                          into(out.width, im.size.width), into(out.height, im.size.height)));
  TV_TRY_STATUS(eval_z_level(ctx, im.z_level, out.z_level));
  TV_TRY_STATUS(eval_into(ctx, into(out.alpha, im.alpha), into(out.path, im.path),
                          into(out.keep_aspect, im.keep_aspect)));

  TV_TRY_STATUS(append_children(im.children, ctx, Visibility::visible_only, out.layers,
                                [&ctx](const nodes::Node& child) { return child.eval_as_image_layer(ctx); }));
  // Second pass over the same ids, for the children the first one skipped. With layers A and C
  // visible and B hidden, `layers` holds A and C and `hidden_layers` holds B's name. A hidden
  // child that is no layer is passed over here, while a visible one has already failed in
  // `eval_as_image_layer`.
  for (const NodeId id : im.children) {
    auto child = ctx.node(id);
    if (!child) return base::fail(std::move(child).error());
    if ((*child)->is_visible(ctx.frame())) continue;
    if (const auto* layer = std::get_if<nodes::Layer>(&(*child)->kind))
      out.hidden_layers.push_back(layer->layer_name);
  }
  // The path is evaluated again, as every attribute evaluation stands on its own; the cache loads the file
  // on first use and gives an empty list for a file it cannot read.
  auto path = im.path.eval(ctx);
  if (!path) return base::fail(std::move(path).error());
  out.all_svg_layers = renderer_core::image_cache::svg_image_layers(path->view());
  return out;
}

}  // namespace

namespace nodes {

// x goes to `first` and y to `second`; `eval_point` in the path code relies on that order.
base::Result<std::pair<double, double>> Position::eval(EvalCtx& ctx) const {
  std::pair<double, double> out;
  TV_TRY_STATUS(eval_into(ctx, into(out.first, x), into(out.second, y)));
  return out;
}

// Width goes to `first`, height to `second`. If both attributes fail, the error of the width is
// the one returned.
base::Result<std::pair<double, double>> Size::eval(EvalCtx& ctx) const {
  std::pair<double, double> out;
  TV_TRY_STATUS(eval_into(ctx, into(out.first, width), into(out.second, height)));
  return out;
}

// Uses the plain evaluation of each attribute, unlike `TextStyle::eval_as_inheritable`, which
// keeps the inheritable form.
base::Result<scene::Style> Style::eval(EvalCtx& ctx) const {
  scene::Style out;
  TV_TRY_STATUS(eval_into(ctx, into(out.fill_color, fill_color), into(out.stroke_color, stroke_color),
                          into(out.stroke_width, stroke_width), into(out.alpha, alpha)));
  return out;
}

base::Result<scene::TextStyle> TextStyle::eval_as_inheritable(EvalCtx& ctx) const {
  scene::TextStyle out;
  // Stands in for `eval_into`, which would call the plain `eval` of the attributes. The macro
  // after each call does the stopping at the first error.
  auto one = [&ctx](auto& field, const auto& attr) -> base::Status {
    auto value = attr.eval_as_inheritable(ctx);
    if (!value) return base::fail(std::move(value).error());
    field = std::move(*value);
    return {};
  };
  // The first four fields come from the nested `style`, the last four from the text style itself.
  TV_TRY_STATUS(one(out.fill_color, style.fill_color));
  TV_TRY_STATUS(one(out.stroke_color, style.stroke_color));
  TV_TRY_STATUS(one(out.stroke_width, style.stroke_width));
  TV_TRY_STATUS(one(out.alpha, style.alpha));
  TV_TRY_STATUS(one(out.font_family, font));
  TV_TRY_STATUS(one(out.font_size, font_size));
  TV_TRY_STATUS(one(out.font_weight, font_weight));
  TV_TRY_STATUS(one(out.italic, italic));
  return out;
}

base::Result<scene::Node> Node::eval(EvalCtx& ctx) const {
  // Built only when trace logging is on, so a normal run skips making the fields. Being a local of
  // the function, the span stays open until the node's whole subtree is done, which nests the
  // spans of children inside their parent's.
  std::optional<base::log::Span> span;
  if (base::log::enabled(base::log::Level::trace, kTarget)) {
    span.emplace(
        base::log::Level::trace, kTarget, "node.eval",
        std::initializer_list<base::log::Field>{base::log::field("node_id", std::uint64_t{id.value})});
  }
  // Children of a group re-enter this function, so every level of nesting adds one `descend` call
  // around the work below it.
  return eval::descend(ctx, [&]() -> base::Result<scene::Node> {
    // Counted before any attribute is evaluated, so that a refused count ends the build without
    // further work on this node.
    TV_TRY_STATUS(ctx.count_scene_node());
    // Puts the node's id around the evaluated kind and lets an error through untouched, so the
    // evaluators above need not know the id.
    auto wrap = [this](auto&& kind) -> base::Result<scene::Node> {
      if (!kind) return base::fail(std::move(kind).error());
      return scene::Node(id.value, std::move(*kind));
    };
    return std::visit(
        base::Overloaded{
            [&](const Group& g) { return wrap(eval_group(g, ctx)); },
            [&](const Rect& r) { return wrap(eval_shape<scene::Rect>(r, ctx)); },
            [&](const Ellipse& e) { return wrap(eval_shape<scene::Ellipse>(e, ctx)); },
            [&](const Path& p) { return wrap(eval_path(p, ctx)); },
            [&](const Text& t) { return wrap(eval_text(t, ctx)); },
            [&](const Image& im) { return wrap(eval_image(im, ctx)); },
            [](const auto&) -> base::Result<scene::Node> {
              return base::fail("path command / text-internal nodes cannot appear as scene tree nodes");
            },
        },
        kind);
  });
}

// A t_span is a leaf; a t_group evaluates its children through this same function. `use` is handed
// down unchanged, so a whole subtree is counted either as scene nodes or as layout steps, never as
// a mix.
base::Result<scene::TextChild> Node::eval_as_text_child(EvalCtx& ctx, TextChildUse use) const {
  // Lines evaluated to be measured are layout work; only the tree's own count as its nodes.
  const auto count = [&] {
    return use == TextChildUse::scene_tree ? ctx.count_scene_node() : ctx.count_layout_step();
  };
  return eval::descend(ctx, [&]() -> base::Result<scene::TextChild> {
    if (const auto* span = std::get_if<TextSpan>(&kind)) {
      TV_TRY_STATUS(count());
      scene::TextSpanData out;
      out.id = id.value;
      TV_TRY_STATUS(eval_into(ctx, into(out.text, span->text)));  // a re-entered text reads as ""
      auto style = span->text_style.eval_as_inheritable(ctx);
      if (!style) return base::fail(std::move(style).error());
      out.style = std::move(*style);
      return out;
    }
    const auto* group = std::get_if<TextGroup>(&kind);
    if (!group) return base::fail("expected t_group or t_span node, got " + diagnostic_text(id));
    TV_TRY_STATUS(count());
    scene::TextGroup out;
    out.id = id.value;
    auto style = group->text_style.eval_as_inheritable(ctx);
    if (!style) return base::fail(std::move(style).error());
    out.style = std::move(*style);

    // Loops of t_group children can exist among nodes that no root reaches (the load-time cycle check does
    // not walk them) and be met through text measurement.
    TV_TRY_STATUS(ctx.begin_children(*this));
    // The status is held instead of returned at once because `end_children` has to run on failure
    // too. Keep early returns out of the stretch between `begin_children` and `end_children`, or
    // the node would stay marked as begun.
    const base::Status status =
        append_children(group->children, ctx, Visibility::all, out.children,
                        [&ctx, use](const Node& child) { return child.eval_as_text_child(ctx, use); });
    ctx.end_children();
    if (!status) return base::fail(std::move(status).error());
    return out;
  });
}

// Unlike path commands, the kind is checked before the node is counted. Nothing below a layer is
// evaluated, so there is no `descend`.
base::Result<scene::ImageLayer> Node::eval_as_image_layer(EvalCtx& ctx) const {
  const auto* layer = std::get_if<Layer>(&kind);
  if (!layer) return base::fail("expected layer node, got " + diagnostic_text(id));
  TV_TRY_STATUS(ctx.count_scene_node());
  scene::ImageLayer out;
  out.id = id.value;
  out.layer_name = layer->layer_name;
  TV_TRY_STATUS(eval_into(ctx, into(out.x, layer->position.x), into(out.y, layer->position.y),
                          into(out.width, layer->size.width), into(out.height, layer->size.height)));
  TV_TRY_STATUS(eval_z_level(ctx, layer->z_level, out.z_level));
  TV_TRY_STATUS(eval_into(ctx, into(out.alpha, layer->alpha)));
  return out;
}

base::Result<scene::Scene> SceneDef::eval(EvalCtx& ctx) const {
  std::optional<base::log::Span> span;
  if (base::log::enabled(base::log::Level::debug, kTarget)) {
    span.emplace(base::log::Level::debug, kTarget, "frame",
                 std::initializer_list<base::log::Field>{base::log::field("frame", ctx.frame())});
  }
  scene::Scene out;
  auto background = fill_color.eval(ctx);
  if (!background) return base::fail(std::move(background).error());
  // A scene without a background colour gets opaque black.
  out.fill_color = *background ? (*background)->color : scene::Color{0.0f, 0.0f, 0.0f, 1.0f};

  // The roots are evaluated before the scene's size, so an error in a node hides one in the size.
  TV_TRY_STATUS(append_children(children, ctx, Visibility::visible_only, out.children,
                                [&ctx](const Node& root) { return root.eval(ctx); }));
  TV_TRY_STATUS(eval_into(ctx, into(out.width, size.width), into(out.height, size.height)));
  return out;
}

}  // namespace nodes

namespace animdef {

base::Result<renderer_core::scene::Scene> AnimationDef::build_scene(std::uint32_t frame,
                                                                    SceneSelector selector) const {
  const ResolvedFrame resolved = resolve(frame, selector);
  // The context takes the frame that `resolve` returned, not the `frame` argument. It is made anew
  // for each call, so results memoised per context cannot leak into another frame. `resolved` is
  // declared first and so outlives it.
  EvalCtx ctx(resolved.scene, resolved.frame);
  return resolved.scene.scene.eval(ctx);
}

}  // namespace animdef
}  // namespace engine
