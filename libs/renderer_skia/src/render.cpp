#include "renderer_skia/render.hpp"

#include "base/overloaded.hpp"
#include "base/pages.hpp"
#include "base/text.hpp"
#include "canvas.hpp"
#include "images.hpp"
#include "pixmap_impl.hpp"
#include "renderer_core/render_rules.hpp"
#include "renderer_core/scene_walk.hpp"
#include "renderer_core/text_spans.hpp"
#include "shapes.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace renderer_skia::render {

namespace render_rules = renderer_core::render_rules;
namespace scene = renderer_core::scene;
namespace scene_walk = renderer_core::scene_walk;
using render_rules::Point;

namespace {

constexpr float kMinClipExtent = 1.0f / 4096.0f;

// A clip met while drawing ring cells this deep (clips whose edges lie within a pixel or so of each other's)
// goes through an offscreen of its rows instead: each cell is a walk on the call stack, and cells of cells
// multiply.
constexpr std::size_t kMaxRingDepth = 4;

// Nodes drawn again for ring cells, in one picture, past which clips go through offscreens of their rows:
// clips nested with their edges on the same pixels draw all that lies inside them once more for each, so
// deep nests of them would cost time in the square of their depth.
constexpr std::size_t kMaxRingVisits = std::size_t{1} << 16;

// Columns either side of a column cell's offscreen: without them the rasteriser cuts shapes right next to
// the cell and may draw its pixels a level off.
constexpr std::int32_t kSpareColumns = 1;

std::uint32_t pixel_extent(double extent, float scale) {
  const float scaled = std::round(static_cast<float>(extent) * scale);
  const auto pixels = base::text::saturating_cast<std::uint32_t>(static_cast<double>(scaled));
  return std::max<std::uint32_t>(pixels, 1);
}

std::uint8_t channel_byte(float v) {
  const float scaled = std::clamp(v * 255.0f + 0.5f, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(scaled);  // in range: truncation is defined
}

pixmap::Rgba8 background_pixel(const scene::Color& fill) {
  scene::Color c = checked_color(fill);
  if (c.a != 1.0f) {
    for (float* v : {&c.r, &c.g, &c.b}) {
      const float product = *v * c.a;
      *v = std::isfinite(product) ? std::clamp(product, 0.0f, 1.0f) : 0.0f;
    }
  }
  return {channel_byte(c.r), channel_byte(c.g), channel_byte(c.b), channel_byte(c.a)};
}

// A clipped group draws into an offscreen of the rows of the picture its clip covers; when its children
// are done the offscreen is composited onto the canvas below through the group's clip quadrilateral.
struct Offscreen {
  Pixmap* pixmap = nullptr;  // null: a clip on whole pixels, drawn onto the canvas below
  std::optional<Canvas> canvas;
  std::array<Point, 4> quad;
  std::size_t bytes = 0;
};

using OffscreenPool = std::deque<OffscreenMemory>;

// Memory that all offscreens of one picture may take at once, the size of the largest pixmap: deeper clips
// past it fail their frame rather than the process.
constexpr std::size_t kMaxOffscreenBytes = std::size_t{4} * pixmap::kMaxPixels;

// `slot` keeps its pixmap when it already has the wanted size; the caller overwrites every pixel.
base::Status reuse_or_create(std::optional<Pixmap>& slot, std::uint32_t width, std::uint32_t height) {
  // A pixmap the rasteriser gave up on can draw nothing more: it is made again.
  if (slot && slot->width() == width && slot->height() == height &&
      cairo_surface_status(slot->impl().get()) == CAIRO_STATUS_SUCCESS)
    return {};
  slot.reset();  // the old pixels go before the new ones are had, so peak memory stays one pixmap
  auto created = Pixmap::create_for_reuse(width, height);
  if (!created) return base::fail(std::move(created).error());
  slot.emplace(std::move(*created));
  return {};
}

// A pixmap of `width` x `height` pixels over the memory of nesting depth `depth`, which grows as needed
// and is kept; null when the memory cannot be had.
Pixmap* pooled_offscreen(OffscreenPool& pool, std::size_t depth, std::uint32_t width, std::uint32_t height) {
  if (depth >= pool.size()) pool.resize(depth + 1);
  OffscreenMemory& slot = pool[depth];
  slot.view.reset();
  const std::size_t bytes = Pixmap::Impl::stride(width) * height;
  if (slot.memory.size() < bytes) {
    slot.memory = base::pages::PageBuffer{};  // the old memory goes before the new is had
    slot.memory = base::pages::PageBuffer{bytes};
    if (!slot.memory.data()) return nullptr;
  }
  auto view = Pixmap::Impl::view(slot.memory.data(), width, height);
  if (!view) return nullptr;
  slot.view.emplace(std::move(*view));
  return &*slot.view;
}

// Whole pixels, in the picture's coordinates.
struct PixelBox {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  [[nodiscard]] bool empty() const { return right <= left || bottom <= top; }
};

PixelBox pixel_box(const render_rules::DeviceArea& area) {
  return {static_cast<std::int32_t>(area.left), static_cast<std::int32_t>(area.top),
          static_cast<std::int32_t>(area.right), static_cast<std::int32_t>(area.bottom)};
}

// The whole pixels the quad touches (`outward`) or covers entirely, within `within`; the second only for
// an upright rectangle.
PixelBox quad_pixels(const std::array<Point, 4>& quad, const PixelBox& within, bool outward) {
  const auto [min_x, max_x] = std::minmax({quad[0].x, quad[1].x, quad[2].x, quad[3].x});
  const auto [min_y, max_y] = std::minmax({quad[0].y, quad[1].y, quad[2].y, quad[3].y});
  const auto clamp = [](double v, std::int32_t lo, std::int32_t hi) {
    return static_cast<std::int32_t>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
  };
  const auto low = [&](double v) { return outward ? std::floor(v) : std::ceil(v); };
  const auto high = [&](double v) { return outward ? std::ceil(v) : std::floor(v); };
  return {clamp(low(min_x), within.left, within.right), clamp(low(min_y), within.top, within.bottom),
          clamp(high(max_x), within.left, within.right), clamp(high(max_y), within.top, within.bottom)};
}

PixelBox covered_pixels(const std::array<Point, 4>& quad, const PixelBox& within) {
  return quad_pixels(quad, within, true);
}

PixelBox inner_pixels(const std::array<Point, 4>& quad, const PixelBox& within) {
  return quad_pixels(quad, within, false);
}

// Limits what `cr` draws to `box`, in the picture's coordinates, with the rasteriser's own clip.
void clip_to(cairo_t* cr, const PixelBox& box) {
  cairo_identity_matrix(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, box.left, box.top, box.right - box.left, box.bottom - box.top);
  cairo_clip(cr);
}

// Whether the clip is a rectangle on whole pixels: the rasteriser's own clip then cuts exactly there, with
// no partly covered pixel.
bool on_whole_pixels(const std::array<Point, 4>& quad, const AffineTransform& n) {
  if (n.b != 0 || n.c != 0) return false;
  for (const Point& p : quad)
    if (std::floor(p.x) != p.x || std::floor(p.y) != p.y) return false;
  return true;
}

// Whether anything under a group is drawn by sampling a picture under a transform: an image, or text that
// may hold a colour glyph (a character beyond ASCII). The rasteriser rounds the positions it samples a
// picture at by the origin of the pixmap it draws into, so such a group's offscreen starts at the top of
// the picture. Each group is looked at once per picture.
class PictureSampling {
 public:
  bool under(const scene::Group& root) {
    if (const auto it = memo_.find(&root); it != memo_.end()) return it->second;
    struct Level {
      const scene::Group* group;
      std::size_t next;
      bool found;
    };
    std::vector<Level> stack{{&root, 0, false}};  // on the heap: groups nest as deep as memory allows
    bool result = false;
    while (!stack.empty()) {
      Level& level = stack.back();
      if (level.found || level.next == level.group->children.size()) {
        const bool found = level.found;
        memo_[level.group] = found;
        stack.pop_back();
        (stack.empty() ? result : stack.back().found) |= found;
        continue;
      }
      const scene::Node& child = level.group->children[level.next++];
      if (const auto* group = std::get_if<scene::Group>(&child.kind)) {
        if (const auto it = memo_.find(group); it != memo_.end())
          level.found = it->second;
        else
          stack.push_back({group, 0, false});  // `level` is not used past this
      } else if (std::holds_alternative<scene::Image>(child.kind)) {
        level.found = true;
      } else if (const auto* text = std::get_if<scene::Text>(&child.kind)) {
        level.found = beyond_ascii(*text);
      }
    }
    return result;
  }

 private:
  static bool beyond_ascii(const scene::Text& text) {
    std::vector<const scene::TextSpanData*> spans;
    for (const scene::TextChild& line : text.children) renderer_core::text_layout::collect_spans(line, spans);
    for (const scene::TextSpanData* span : spans)
      for (const char c : span->text.view())
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
  }

  std::unordered_map<const scene::Group*, bool> memo_;
};

// Makes the whole offscreen transparent through the rasteriser, which then treats it as a new pixmap: it
// draws the first shape onto a clear pixmap differently (by a rounding step at antialiased edges) than onto
// one that merely holds zeros, so clearing only the pixels the clip shows would change the picture.
void clear_offscreen(Canvas& canvas) {
  renderer_core::cairo::SaveGuard save(canvas.cr());
  cairo_set_operator(canvas.cr(), CAIRO_OPERATOR_CLEAR);
  cairo_paint(canvas.cr());
}

// How a clipped group reaches the canvas below.
enum class ClipRoute {
  straight,       // an upright clip on whole pixels: the rasteriser's own clip cuts exactly there
  ring_cells,     // an upright clip off the grid: pixels covered whole straight, the ring through cells
  row_offscreen,  // anything else: an offscreen of the rows the clip covers, composited through the clip
};

// What decides a clipped group's route.
struct ClipFacts {
  bool upright = false;          // the clip is an axis-aligned rectangle on the picture
  bool on_whole_pixels = false;  // ... whose edges lie on pixel boundaries
  bool ring_allowed = false;     // ring cells are not nested too deep, nor drawn too often, yet
};

// The one choice of route. Nested upright clips intersect in one rectangle, so each draws onto the canvas
// below through its ring alone, and a nest of them costs no more offscreen memory than one clip.
ClipRoute clip_route(const ClipFacts& facts) {
  if (!facts.upright) return ClipRoute::row_offscreen;
  if (facts.on_whole_pixels) return ClipRoute::straight;
  if (facts.ring_allowed) return ClipRoute::ring_cells;
  return ClipRoute::row_offscreen;
}

// The clip rectangle mapped into pixel space, when it encloses more than a sliver.
std::optional<std::array<Point, 4>> device_clip_quad(const scene::Group& group,
                                                     const render_rules::AffineTransform& n) {
  const auto rect = render_rules::clip_rect(group);
  if (!rect) return std::nullopt;
  std::array<Point, 4> quad = {Point{rect->left, rect->top}, Point{rect->right, rect->top},
                               Point{rect->right, rect->bottom}, Point{rect->left, rect->bottom}};
  for (Point& p : quad) {
    p = render_rules::apply(n, p);
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
  }
  const auto [min_x, max_x] = std::minmax({quad[0].x, quad[1].x, quad[2].x, quad[3].x});
  const auto [min_y, max_y] = std::minmax({quad[0].y, quad[1].y, quad[2].y, quad[3].y});
  if (!(max_x - min_x > kMinClipExtent) || !(max_y - min_y > kMinClipExtent)) return std::nullopt;
  return quad;
}

void composite_through_quad(const Offscreen& offscreen, Canvas& target) {
  namespace pu = renderer_core::path_utils;
  const auto& q = offscreen.quad;
  const render_rules::PathVerb verbs[] = {pu::MoveVerb{q[0]}, pu::LineVerb{q[1]}, pu::LineVerb{q[2]},
                                          pu::LineVerb{q[3]}, pu::CloseVerb{}};
  const auto quad = render_rules::build_path(verbs);
  if (!quad) return;
  const AffineTransform identity = AffineTransform::identity();
  const auto plan = render_rules::plan_fill(*quad, identity, target.area());
  if (plan.kind == render_rules::DrawPlan::Kind::nothing) return;
  cairo_t* cr = target.cr();
  cairo_identity_matrix(cr);
  append_path(cr, plan.kind == render_rules::DrawPlan::Kind::as_is ? *quad : plan.device_path);
  cairo_set_source_surface(cr, offscreen.pixmap->impl().get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);  // lets go of the offscreen
}

// A drawing the rasteriser gave up on (for want of memory) leaves its context, and often its surface, in
// an error state for good: the picture is not whole, and that pixmap can draw nothing more.
base::Status drawing_status(cairo_t* cr) {
  cairo_status_t status = cairo_status(cr);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(cairo_get_target(cr));
  if (status == CAIRO_STATUS_SUCCESS) return {};
  return base::fail(std::string("drawing failed: ") + cairo_status_to_string(status));
}

// The raster side of the scene walk. A clipped group whose clip is an upright rectangle draws the pixels
// the clip covers whole straight onto the canvas below, inside the rasteriser's clip (which composites its
// children one by one: where translucent ones overlap, a pixel may come out a level or so off an
// offscreen's), and the ring of pixels it covers in part through small offscreens composited through the
// clip: the rasteriser's own clip off the grid would weigh each child by the clip's coverage in turn, and
// where children overlap on the ring that comes out far from the group weighed once. Over images or colour
// glyphs the ring's offscreens reach up and left to the picture's corner. A turned clip, and one met past
// the ring's limits, draws into an offscreen of the rows its clip covers, composited through the clip when
// the group is done (clip_route chooses). A group whose clip encloses no more than a sliver, whose clip
// rectangle is unusable, or whose clip lies outside what the clips around it show draws nothing.
class RasterScene final : public scene_walk::SceneVisitor {
 public:
  RasterScene(Canvas& root, OffscreenPool& pool) : root_(root), pool_(pool) {}

  base::Result<std::optional<AffineTransform>> enter_group(const scene::Group& group,
                                                           const AffineTransform& n, float opacity) override {
    // A singular or non-finite transform (a group at scale 0) has nothing to show.
    if (!render_rules::is_invertible(n)) return std::nullopt;
    if (!render_rules::wants_clip(group)) {
      clipped_.push_back(false);
      return n;
    }
    const auto quad = device_clip_quad(group, n);
    if (!quad) return std::nullopt;
    const PixelBox shown = covered_pixels(*quad, visible());
    if (shown.empty()) return std::nullopt;
    if (ring_depth_ > 0) ++ring_visits_;
    const bool upright = n.b == 0 && n.c == 0;
    const bool whole_pixels = upright && on_whole_pixels(*quad, n);
    const bool ring_allowed = ring_depth_ < kMaxRingDepth && ring_visits_ < kMaxRingVisits;
    const ClipRoute route = clip_route({upright, whole_pixels, ring_allowed});
    if (route != ClipRoute::row_offscreen) {
      if (route == ClipRoute::ring_cells) TV_TRY_STATUS(draw_ring(group, n, opacity, *quad, shown));
      const PixelBox whole = inner_pixels(*quad, shown);
      if (whole.empty()) return std::nullopt;
      cairo_t* cr = canvas().cr();
      cairo_save(cr);
      clip_to(cr, whole);
      clips_.push_back(Offscreen{nullptr, std::nullopt, *quad, 0});
      visible_.push_back(whole);
      clipped_.push_back(true);
      return n;
    }
    // The offscreen holds the rows the clip covers, and one more either way, in the picture's full width:
    // the rasteriser's coverage of a row changes where a shape is cut at a side of the pixmap, or starts in
    // that row, so a narrower offscreen, or one without the spare rows, would draw other pixels.
    const PixelBox picture = pixel_box(root_.area());
    const std::int32_t top = sampling_.under(group) ? picture.top : std::max(picture.top, shown.top - 1);
    TV_TRY_STATUS(open_offscreen(
        *quad, {picture.left, top, picture.right, std::min(picture.bottom, shown.bottom + 1)}));
    clipped_.push_back(true);
    return n;
  }

  void leave_group() override {
    const bool clipped = clipped_.back();
    clipped_.pop_back();
    if (!clipped) return;
    if (!clips_.back().pixmap) {
      clips_.pop_back();
      visible_.pop_back();
      return cairo_restore(canvas().cr());
    }
    close_offscreen();
  }

  /// The first failure of an offscreen's drawing, or empty.
  [[nodiscard]] const std::string& failure() const { return failure_; }

  base::Status draw_leaf(const scene::Node& node, const AffineTransform& n, float opacity) override {
    if (ring_depth_ > 0) ++ring_visits_;
    Canvas& target = canvas();
    return std::visit(base::Overloaded{[](const scene::Group&) -> base::Status { return {}; },
                                       [&](const scene::Rect& rect) -> base::Status {
                                         draw_rect(rect, target, n, opacity);
                                         return {};
                                       },
                                       [&](const scene::Ellipse& ellipse) -> base::Status {
                                         draw_ellipse(ellipse, target, n, opacity);
                                         return {};
                                       },
                                       [&](const scene::Path& path) -> base::Status {
                                         draw_path(path, target, n, opacity);
                                         return {};
                                       },
                                       [&](const scene::Text& text) {
                                         return draw_text_lines(text.children, target, n,
                                                                highlight_request(text), opacity);
                                       },
                                       [&](const scene::Image& image) -> base::Status {
                                         draw_image(image, target, n, opacity);
                                         return {};
                                       }},
                      node.kind);
  }

 private:
  // Opens an offscreen over `box` of the picture for the clip `quad`: drawing goes there until
  // close_offscreen.
  base::Status open_offscreen(const std::array<Point, 4>& quad, const PixelBox& box) {
    const auto width = static_cast<std::uint32_t>(box.right - box.left);
    const auto height = static_cast<std::uint32_t>(box.bottom - box.top);
    const std::size_t bytes = Pixmap::Impl::stride(width) * height;
    if (offscreen_bytes_ + bytes > kMaxOffscreenBytes) return base::fail("offscreen pixmap");
    Pixmap* off = pooled_offscreen(pool_, depth_, width, height);
    if (!off) return base::fail("offscreen pixmap");
    auto off_canvas = Canvas::create_part(*off, box.left, box.top, root_.picture());
    if (!off_canvas) return base::fail("offscreen pixmap");
    clear_offscreen(*off_canvas);
    clips_.push_back(Offscreen{off, std::move(*off_canvas), quad, bytes});
    offscreen_bytes_ += bytes;
    ++depth_;
    visible_.push_back(covered_pixels(quad, box));
    return {};
  }

  // Composites the innermost offscreen onto the canvas below through its clip, only within `within` when
  // given.
  void close_offscreen(const PixelBox* within = nullptr) {
    Offscreen done = std::move(clips_.back());
    clips_.pop_back();
    visible_.pop_back();
    --depth_;
    offscreen_bytes_ -= done.bytes;
    if (auto status = drawing_status(done.canvas->cr()); !status && failure_.empty())
      failure_ = std::move(status).error().message;
    cairo_t* cr = canvas().cr();
    if (!within) return composite_through_quad(done, canvas());
    cairo_save(cr);
    clip_to(cr, *within);
    composite_through_quad(done, canvas());
    cairo_restore(cr);
  }

  // The pixels an upright clip covers in part, the ring around those it covers whole, drawn cell by cell:
  // the rows above and below, then the columns left and right, each into an offscreen around the cell
  // that is composited through the clip within the cell. A row cell's offscreen has the picture's full
  // width and a spare row either way, where the rasteriser draws the same pixels as on the whole picture.
  base::Status draw_ring(const scene::Group& group, const AffineTransform& n, float opacity,
                         const std::array<Point, 4>& quad, const PixelBox& shown) {
    const PixelBox whole = inner_pixels(quad, shown);
    std::array<PixelBox, 4> cells{};
    if (whole.empty())
      cells[0] = shown;
    else if (whole.left != shown.left || whole.top != shown.top || whole.right != shown.right ||
             whole.bottom != shown.bottom)
      cells = {PixelBox{shown.left, shown.top, shown.right, whole.top},
               PixelBox{shown.left, whole.bottom, shown.right, shown.bottom},
               PixelBox{shown.left, whole.top, whole.left, whole.bottom},
               PixelBox{whole.right, whole.top, shown.right, whole.bottom}};
    const PixelBox picture = pixel_box(root_.area());
    // Pictures sampled under a transform (images, colour glyphs) take their sampling positions from the
    // origin of the pixmap drawn into: such a group's cells start at the picture's top left corner.
    const bool from_origin = sampling_.under(group);
    ++ring_depth_;
    base::Status status;
    for (const PixelBox& cell : cells) {
      if (cell.empty()) continue;
      const bool row = cell.bottom - cell.top <= cell.right - cell.left;
      const std::int32_t spare = row ? 0 : kSpareColumns;
      const PixelBox box{row || from_origin ? picture.left : std::max(picture.left, cell.left - spare),
                         from_origin ? picture.top : std::max(picture.top, cell.top - 1),
                         row ? picture.right : std::min(picture.right, cell.right + spare),
                         std::min(picture.bottom, cell.bottom + 1)};
      status = open_offscreen(quad, box);
      if (!status) break;
      visible_.back() = cell;
      status = scene_walk::walk(group.children, n, opacity, *this);
      close_offscreen(&cell);
      if (!status) break;
    }
    --ring_depth_;
    return status;
  }

  // The canvas of the innermost offscreen, or the root.
  Canvas& canvas() {
    for (auto it = clips_.rbegin(); it != clips_.rend(); ++it)
      if (it->canvas) return *it->canvas;
    return root_;
  }
  // What the innermost clip lets show.
  PixelBox visible() const { return visible_.empty() ? pixel_box(root_.area()) : visible_.back(); }

  Canvas& root_;
  OffscreenPool& pool_;
  std::vector<Offscreen> clips_;   // of the clipped groups entered, innermost last
  std::vector<PixelBox> visible_;  // per clipped group entered
  std::vector<bool> clipped_;      // per group entered
  std::size_t depth_ = 0;          // offscreens in use
  std::size_t offscreen_bytes_ = 0;
  std::size_t ring_depth_ = 0;   // ring cells being drawn, each a walk of its own on the call stack
  std::size_t ring_visits_ = 0;  // nodes met while drawing ring cells
  PictureSampling sampling_;
  std::string failure_;
};

// As RasterRenderer::render_children, with the offscreens of clipped groups taken from `pool`.
base::Status draw_children(std::span<const scene::Node> nodes, Pixmap& pixmap,
                           const render_rules::AffineTransform& transform, float opacity,
                           OffscreenPool& pool) {
  if (nodes.empty()) return {};
  auto canvas = Canvas::create(pixmap);
  if (!canvas) return base::fail(std::move(canvas).error());
  RasterScene visitor(*canvas, pool);
  auto status = scene_walk::walk(nodes, transform, opacity, visitor);
  cairo_surface_flush(pixmap.impl().get());
  if (!status) return status;
  if (!visitor.failure().empty()) return base::fail(visitor.failure());
  return drawing_status(canvas->cr());
}

base::Status draw_scene(const scene::Scene& scene, float scale, std::optional<Pixmap>& slot,
                        OffscreenPool& pool) {
  if (!reuse_or_create(slot, pixel_extent(scene.width, scale), pixel_extent(scene.height, scale)))
    return base::fail("invalid scene dimensions");
  // Written directly rather than painted, so the bytes are exactly the ones computed here.
  slot->fill(background_pixel(scene.fill_color));
  return draw_children(scene.children, *slot, {scale, 0, 0, scale, 0, 0}, 1.0f, pool);
}

// The scene fitted into width x height: the scene's own pixmap in `scene_slot` when it has that size,
// else `canvas_slot` with the scene centred on black.
base::Result<const Pixmap*> draw_fitted(const scene::Scene& scene, std::uint32_t width, std::uint32_t height,
                                        std::optional<Pixmap>& scene_slot, std::optional<Pixmap>& canvas_slot,
                                        OffscreenPool& pool) {
  const float sx = static_cast<float>(width) / static_cast<float>(scene.width);
  const float sy = static_cast<float>(height) / static_cast<float>(scene.height);
  TV_TRY_STATUS(draw_scene(scene, std::fmin(sx, sy), scene_slot, pool));
  const Pixmap& fitted = *scene_slot;
  if (fitted.width() == width && fitted.height() == height) return &fitted;

  if (!reuse_or_create(canvas_slot, width, height)) return base::fail("invalid target resolution");
  Pixmap& canvas = *canvas_slot;
  canvas.fill({0, 0, 0, 255});
  renderer_core::cairo::ContextPtr cr{cairo_create(canvas.impl().get())};
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return base::fail("invalid target resolution");
  // Signed, so a scene pixmap that came out larger than the canvas still lands centred.
  const auto dx = (std::int64_t{width} - std::int64_t{fitted.width()}) / 2;
  const auto dy = (std::int64_t{height} - std::int64_t{fitted.height()}) / 2;
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
  cairo_set_source_surface(cr.get(), fitted.impl().get(), static_cast<double>(dx), static_cast<double>(dy));
  cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_NEAREST);
  cairo_paint(cr.get());
  cr.reset();
  return &canvas;
}

}  // namespace

bool scene_size_in_range(double width, double height, float scale) {
  return pixmap::size_in_range(pixel_extent(width, scale), pixel_extent(height, scale));
}

std::pair<std::uint32_t, std::uint32_t> scene_pixel_size(double width, double height, float scale) {
  return {pixel_extent(width, scale), pixel_extent(height, scale)};
}

base::Result<Pixmap> RasterRenderer::render_scene(const scene::Scene& scene, float scale) {
  std::optional<Pixmap> pixmap;
  OffscreenPool pool;
  TV_TRY_STATUS(draw_scene(scene, scale, pixmap, pool));
  return std::move(*pixmap);
}

base::Status RasterRenderer::render_children(std::span<const scene::Node> nodes, Pixmap& pixmap,
                                             const renderer_core::transform::AffineTransform& transform,
                                             float opacity) {
  OffscreenPool pool;
  return draw_children(nodes, pixmap, transform, opacity, pool);
}

base::Result<Pixmap> render_scene_fitted(const scene::Scene& scene, std::uint32_t width,
                                         std::uint32_t height) {
  std::optional<Pixmap> scene_pixmap;
  std::optional<Pixmap> canvas;
  OffscreenPool pool;
  auto fitted = draw_fitted(scene, width, height, scene_pixmap, canvas, pool);
  if (!fitted) return base::fail(std::move(fitted).error());
  return std::move(canvas ? *canvas : *scene_pixmap);
}

base::Result<const Pixmap*> FrameBuffers::render_scene(const scene::Scene& scene, float scale) {
  if (auto drawn = draw_scene(scene, scale, scene_, offscreens_); !drawn) {
    clear();
    return base::fail(std::move(drawn).error());
  }
  return &*scene_;
}

base::Result<const Pixmap*> FrameBuffers::render_scene_fitted(const scene::Scene& scene, std::uint32_t width,
                                                              std::uint32_t height) {
  auto drawn = draw_fitted(scene, width, height, scene_, fitted_, offscreens_);
  if (!drawn) clear();
  return drawn;
}

void FrameBuffers::clear() {
  scene_.reset();
  fitted_.reset();
  offscreens_.clear();
}

}  // namespace renderer_skia::render
