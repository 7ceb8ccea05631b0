/*
 * Draws scene nodes onto a page surface. render_children runs the shared scene walk with a
 * PageScene as its visitor, and render_node does the same for a single node. The walk calls back
 * into enter_group, which pushes a group's transform and clip, into draw_leaf for the nodes that
 * paint, and into leave_group, which pops. Opacity travels as a number down to each leaf, and no
 * transparency group is pushed for a scene group. Guards hold the pushes, so the surface's stack
 * returns to its starting depth even when a failing text node ends the walk early.
 */
#include "pdf_renderer.hpp"

#include "base/overloaded.hpp"
#include "renderer_core/path.hpp"
#include "renderer_core/render_rules.hpp"
#include "renderer_core/scene_walk.hpp"
#include "shapes.hpp"
#include "text.hpp"

#include <vector>

namespace renderer_pdf {

namespace render_rules = renderer_core::render_rules;
namespace scene = renderer_core::scene;
namespace scene_walk = renderer_core::scene_walk;

namespace {

std::optional<DrawablePath> clip_path(const render_rules::ClipRect& r) {
  namespace pu = renderer_core::path_utils;
  const render_rules::PathVerb verbs[] = {pu::MoveVerb{{r.left, r.top}}, pu::LineVerb{{r.right, r.top}},
                                          pu::LineVerb{{r.right, r.bottom}}, pu::LineVerb{{r.left, r.bottom}},
                                          pu::CloseVerb{}};
  return render_rules::build_path(verbs);
}

}  // namespace

// The PDF side of the scene walk: a group's transform and clip are pushed onto the surface, so its
// children are drawn under the identity. An unusable clip rectangle leaves the children unclipped (the
// raster renderer draws none of them).
class PdfRenderer::PageScene final : public scene_walk::SceneVisitor {
 public:
  PageScene(PdfRenderer& renderer, PageSurface& surface) : renderer_(renderer), surface_(surface) {}

  // The returned identity replaces `n` for the children because the surface already holds `n`.
  // With a group moved by 10 and a child by 5, the child lands at 15; handing `n` on as well would
  // count the 10 twice.
  base::Result<std::optional<AffineTransform>> enter_group(const scene::Group& group,
                                                           const AffineTransform& n, float) override {
    PopGuard pushed = push_transform_guarded(surface_, n);
    // Nothing was pushed and no level is recorded here, so a refused group must not be followed by
    // a leave_group, which would pop its parent's level.
    if (!pushed) return std::nullopt;
    PopGuard clipped;
    // The clip comes after the transform because push_clip reads its path in the surface's current
    // coordinates, which must be the group's own.
    if (render_rules::wants_clip(group)) {
      if (const auto rect = render_rules::clip_rect(group)) {
        if (const auto path = clip_path(*rect)) {
          surface_.push_clip(*path);
          // push_clip adds a stack entry even when the path misses the page, so it is guarded
          // without a test.
          clipped = PopGuard{surface_};
        }
      }
    }
    // No clamping and no skipping at alpha 0: the children of a transparent group are still written.
    levels_.push_back(Level{std::move(pushed), std::move(clipped)});
    return AffineTransform::identity();
  }

  void leave_group() override { levels_.pop_back(); }

  base::Status draw_leaf(const scene::Node& node, const AffineTransform& n, float opacity) override {
    return renderer_.draw_leaf(surface_, node, n, opacity);
  }

 private:
  // What an entered group pushed, popped when it is left: the clip before the transform.
  struct Level {
    // Members are destroyed in reverse order of declaration, so the clip, declared last, is popped
    // first.
    PopGuard transform;
    PopGuard clip;
  };

  PdfRenderer& renderer_;
  PageSurface& surface_;
  // Levels still open when the walk stops on an error are popped as this vector is destroyed. A
  // guard pops whatever entry is on top, so the order in which the vector destroys its elements
  // does not matter. Growth is harmless too, since a moved-from guard is empty.
  std::vector<Level> levels_;
};

base::Status PdfRenderer::render_node(PageSurface& surface, const scene::Node& node,
                                      const AffineTransform& transform, float opacity) {
  return render_children(surface, {&node, 1}, transform, opacity);
}

base::Status PdfRenderer::render_children(PageSurface& surface, std::span<const scene::Node> nodes,
                                          const AffineTransform& transform, float opacity) {
  PageScene page(*this, surface);
  return scene_walk::walk(nodes, transform, opacity, page);
}

base::Status PdfRenderer::draw_leaf(PageSurface& surface, const scene::Node& node, const AffineTransform& n,
                                    float opacity) {
  // Starts as success, and only the text case assigns it; the other kinds skip what they cannot
  // draw without reporting it.
  base::Status status;
  std::visit(base::Overloaded{[](const scene::Group&) {},
                              [&](const scene::Rect& rect) {
                                // The guard lives to the end of the lambda, so the transform is
                                // popped after the drawing and on the early return alike.
                                const auto pushed = push_transform_guarded(surface, n);
                                const float w = static_cast<float>(rect.width);
                                const float h = static_cast<float>(rect.height);
                                if (!pushed || !render_rules::is_drawable_extent(w) ||
                                    !render_rules::is_drawable_extent(h))
                                  return;
                                // A zero-sized rectangle is still drawn: its stroke can show.
                                if (const auto path = render_rules::rect_path(w, h))
                                  fill_and_stroke(surface, *path, rect.style, opacity);
                              },
                              [&](const scene::Ellipse& ellipse) {
                                const auto pushed = push_transform_guarded(surface, n);
                                if (!pushed) return;
                                // No sign test: a negative size draws the mirrored ellipse.
                                const auto path = render_rules::ellipse_path(
                                    static_cast<float>(ellipse.width), static_cast<float>(ellipse.height));
                                if (path) fill_and_stroke(surface, *path, ellipse.style, opacity);
                              },
                              [&](const scene::Path& p) {
                                // Cropping and building need no surface state, so a path that
                                // comes out empty returns before anything is pushed.
                                const auto verbs = renderer_core::path_utils::build_cropped_path_verbs(
                                    p.children, p.crop_start, p.crop_end);
                                const auto path = render_rules::build_path(verbs);
                                if (!path) return;
                                if (const auto pushed = push_transform_guarded(surface, n))
                                  fill_and_stroke(surface, *path, p.style, opacity);
                              },
                              [&](const scene::Text& text) {
                                const auto pushed = push_transform_guarded(surface, n);
                                if (!pushed) return;
                                // The views point into the scene's own strings, which must stay
                                // alive during the call; an absent string stays absent instead of
                                // becoming an empty one.
                                const auto optional_view = [](const std::optional<scene::SharedStr>& s) {
                                  return s ? std::optional<std::string_view>(s->view()) : std::nullopt;
                                };
                                // The lambda's parameter hides the member of the same name, so
                                // `this->text` is what reaches the document-wide glyph state.
                                status =
                                    render_text_lines(surface, text.children, optional_view(text.sh_language),
                                                      optional_view(text.sh_theme), opacity, this->text);
                              },
                              [&](const scene::Image& image) { draw_image(surface, image, n, opacity); }},
             node.kind);
  return status;
}

}  // namespace renderer_pdf
