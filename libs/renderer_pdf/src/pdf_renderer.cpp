#include "pdf_renderer.hpp"

#include "base/overloaded.hpp"
#include "renderer_core/path.hpp"
#include "renderer_core/render_rules.hpp"
#include "shapes.hpp"
#include "text.hpp"

#include <cstddef>
#include <vector>

namespace renderer_pdf {

namespace render_rules = renderer_core::render_rules;
namespace scene = renderer_core::scene;

namespace {

// One group being drawn: its children in z order, and what it pushed (popped when the level ends, the clip
// before the transform).
struct Level {
  const std::vector<scene::Node>* nodes;
  std::vector<std::size_t> order;
  std::size_t next = 0;
  float opacity = 1.0f;
  PopGuard transform;
  PopGuard clip;
};

std::optional<DrawablePath> clip_path(const render_rules::ClipRect& r) {
  namespace pu = renderer_core::path_utils;
  const render_rules::PathVerb verbs[] = {pu::MoveVerb{{r.left, r.top}}, pu::LineVerb{{r.right, r.top}},
                                          pu::LineVerb{{r.right, r.bottom}}, pu::LineVerb{{r.left, r.bottom}},
                                          pu::CloseVerb{}};
  return render_rules::build_path(verbs);
}

}  // namespace

base::Status PdfRenderer::render_node(PageSurface& surface, const scene::Node& node,
                                      const AffineTransform& transform, float opacity) {
  std::vector<Level> stack;
  const auto enter = [&](const scene::Node& n, const AffineTransform& t, float inherited) -> base::Status {
    const auto* group = std::get_if<scene::Group>(&n.kind);
    if (!group) return draw_leaf(surface, n, t, inherited);
    PopGuard pushed = push_transform_guarded(surface, render_rules::group_transform(*group, t));
    if (!pushed) return {};
    PopGuard clipped;
    // An unusable clip rectangle leaves the children unclipped (the raster renderer draws none of them).
    if (render_rules::wants_clip(*group)) {
      if (const auto rect = render_rules::clip_rect(*group)) {
        if (const auto path = clip_path(*rect)) {
          surface.push_clip(*path);
          clipped = PopGuard{surface};
        }
      }
    }
    // No clamping and no skipping at alpha 0: the children of a transparent group are still written.
    stack.push_back(Level{&group->children, render_rules::z_order(group->children), 0,
                          inherited * static_cast<float>(group->alpha), std::move(pushed),
                          std::move(clipped)});
    return {};
  };

  TV_TRY_STATUS(enter(node, transform, opacity));
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.order.size()) {
      stack.pop_back();
      continue;
    }
    const scene::Node& child = (*level.nodes)[level.order[level.next++]];
    // `level` may dangle from here on. On failure the levels pop what they pushed as the stack unwinds.
    TV_TRY_STATUS(enter(child, AffineTransform::identity(), level.opacity));
  }
  return {};
}

base::Status PdfRenderer::draw_leaf(PageSurface& surface, const scene::Node& node,
                                    const AffineTransform& transform, float opacity) {
  base::Status status;
  std::visit(
      base::Overloaded{
          [](const scene::Group&) {},
          [&](const scene::Rect& rect) {
            const auto pushed =
                push_transform_guarded(surface, render_rules::offset_transform(rect.x, rect.y, transform));
            const float w = static_cast<float>(rect.width);
            const float h = static_cast<float>(rect.height);
            if (!pushed || !render_rules::is_drawable_extent(w) || !render_rules::is_drawable_extent(h))
              return;
            // A zero-sized rectangle is still drawn: its stroke can show.
            if (const auto path = render_rules::rect_path(w, h))
              fill_and_stroke(surface, *path, rect.style, opacity);
          },
          [&](const scene::Ellipse& ellipse) {
            const auto pushed = push_transform_guarded(
                surface, render_rules::offset_transform(ellipse.x, ellipse.y, transform));
            if (!pushed) return;
            // No sign test: a negative size draws the mirrored ellipse.
            const auto path = render_rules::ellipse_path(static_cast<float>(ellipse.width),
                                                         static_cast<float>(ellipse.height));
            if (path) fill_and_stroke(surface, *path, ellipse.style, opacity);
          },
          [&](const scene::Path& p) {
            const auto verbs =
                renderer_core::path_utils::build_cropped_path_verbs(p.children, p.crop_start, p.crop_end);
            const auto path = render_rules::build_path(verbs);
            if (!path) return;
            if (const auto pushed = push_transform_guarded(surface, transform))
              fill_and_stroke(surface, *path, p.style, opacity);
          },
          [&](const scene::Text& text) {
            const auto pushed =
                push_transform_guarded(surface, render_rules::offset_transform(text.x, text.y, transform));
            if (!pushed) return;
            const auto optional_view = [](const std::optional<scene::SharedStr>& s) {
              return s ? std::optional<std::string_view>(s->view()) : std::nullopt;
            };
            status = render_text_lines(surface, text.children, optional_view(text.sh_language),
                                       optional_view(text.sh_theme), opacity, glyph_images);
          },
          [&](const scene::Image& image) { draw_image(surface, image, transform, opacity); }},
      node.kind);
  return status;
}

}  // namespace renderer_pdf
