#include "renderer_core/text_layout.hpp"

#include "font_collection.hpp"
#include "font_handles.hpp"
#include "image_limits.hpp"
#include "raster_decode.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/resources.hpp"

#include <glib.h>
#include <hb-ot.h>
#include <hb.h>
#include <pango/pangofc-font.h>
#include <pango/pangofc-fontmap.h>
#include <pango/pangoft2.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace renderer_core::text_layout {
namespace {

using detail::GObjectPtr;
using detail::HbFontPtr;
using path_utils::Point;
using FontDescPtr = std::unique_ptr<PangoFontDescription, detail::CRelease<pango_font_description_free>>;
using AttrListPtr = std::unique_ptr<PangoAttrList, detail::CRelease<pango_attr_list_unref>>;

// Sizes beyond this are laid out at this size: Pango and HarfBuzz hold positions in 32-bit integers of
// 1/1024 units, and a line of larger glyphs would overflow them.
constexpr float kMaxFontSize = 10000.0f;
constexpr float kDefaultFontSize = 16.0f;

// The font size in Pango units, or 0 for a size that is not finite and positive: such a span draws
// nothing, takes no room and adds no height. Never casts an unchecked float.
int pango_size(double size) {
  const float value = static_cast<float>(size);
  if (!std::isfinite(value) || !(value > 0.0f)) return 0;
  return static_cast<int>(std::lround(std::min(value, kMaxFontSize) * PANGO_SCALE));
}

// What Pango is asked for: a size of 0 is never handed over (a colour bitmap font matched at it makes
// Pango fail an assertion on standard error), so a span without a size is laid out at the smallest one.
int requested_pango_size(double size) {
  return std::max(pango_size(size), 1);
}

// Pango measures each tab from the start of its line by adding up the line so far when the layout has no
// width, which costs time quadratic in the number of tabs; with a width it keeps a running sum. The width
// is Pango's whole range (2 million scene units) but for a margin, so a line wraps only where Pango's
// positions would overflow. Pango puts a tab on the first stop at least a space beyond the line so far;
// that stop must lie in the range (past it, Pango counts through every integer looking for it), also
// after a full line that ends in a glyph wider than the room left. So the margin is two tab widths and
// four ems of the largest size on the line (`em`, a space and a glyph with room to spare), and words
// longer than a line are broken between characters.
int tab_layout_width(int tab_width, int em) {
  return INT_MAX - 2 * std::clamp(tab_width, 0, INT_MAX / 8) - 4 * std::clamp(em, 0, INT_MAX / 16);
}

// The CSS weight, clamped to the range fontconfig maps (1..1000); not-a-number is the normal weight.
int pango_weight(double weight) {
  const float value = static_cast<float>(weight);
  if (std::isnan(value)) return PANGO_WEIGHT_NORMAL;
  return static_cast<int>(std::lround(std::clamp(value, 1.0f, 1000.0f)));
}

// Pango wants valid UTF-8 and would otherwise replace or drop bytes, shifting every byte offset after
// them; each byte of an invalid sequence (and each NUL) becomes '?' so the offsets stay those of the
// joined text.
void make_valid_utf8(std::string& text) {
  const char* begin = text.data();
  const char* end = nullptr;
  while (!g_utf8_validate(begin, static_cast<gssize>(text.data() + text.size() - begin), &end)) {
    text[static_cast<std::size_t>(end - text.data())] = '?';
    begin = end + 1;
  }
}

// Trailing whitespace does not count in a line's width. The span separator at the end of a line is
// skipped as well, so an empty last span does not make a trailing blank count.
std::size_t trailing_whitespace_start(const std::string& text, std::size_t start, std::size_t end) {
  while (end > start) {
    const char* prev = g_utf8_find_prev_char(text.data() + start, text.data() + end);
    if (!prev) break;
    const gunichar c = g_utf8_get_char(prev);
    if (!g_unichar_isspace(c) && c != 0x200C) break;
    end = static_cast<std::size_t>(prev - text.data());
  }
  return end;
}

double units(int pango_units) {
  return static_cast<double>(pango_units) / PANGO_SCALE;
}

// What the layout needs of one font of a run: an unscaled HarfBuzz font for outlines and metrics (font
// units, the run's variation coordinates), and the metrics at the run's size.
struct RunFont {
  PangoFont* font = nullptr;
  float requested = 0.0f;  // the size the run's span asks for
  HbFontPtr unit_font;
  hb_face_t* face = nullptr;     // held by the Pango font
  std::vector<int> coords;       // the variation of `unit_font`
  std::uint32_t shape_font = 0;  // the font's number in the thread's glyph shapes
  unsigned glyph_count = 0;
  float size = 0.0f;
  float scale = 0.0f;  // size / units per em
  double ascent = 0;   // rounded to whole units
  double descent = 0;  // rounded to whole units
  double line_gap = 0;
  // A colour bitmap font is matched at the size of its bitmaps (its only size), and the font
  // configuration may or may not scale it to the size asked for. Its runs are set at the requested size:
  // metrics and outlines at that size, the shaped positions scaled by `geometry`.
  bool colour_bitmaps = false;
  double geometry = 1.0;
  // The run of a span without a size: no outlines, no metrics, no advances but those of its tabs, which
  // Pango places on the line's tab stops whatever the size.
  [[nodiscard]] bool blank() const { return !(requested > 0.0f); }
};

hb_position_t metric(hb_font_t* font, hb_ot_metrics_tag_t tag) {
  hb_position_t value = 0;
  hb_ot_metrics_get_position_with_fallback(font, tag, &value);
  return value;
}

RunFont open_run_font(PangoFont* font, float requested) {
  RunFont run;
  run.font = font;
  run.requested = requested;
  if (run.blank()) run.geometry = 0.0;
  if (!font || run.blank()) return run;
  hb_font_t* shaped = pango_font_get_hb_font(font);  // owned by the Pango font
  if (!shaped) return run;
  hb_face_t* face = hb_font_get_face(shaped);
  const unsigned upem = hb_face_get_upem(face);
  run.glyph_count = hb_face_get_glyph_count(face);
  if (upem == 0 || run.glyph_count == 0) return run;

  const FontDescPtr described(pango_font_describe_with_absolute_size(font));
  run.size = static_cast<float>(units(pango_font_description_get_size(described.get())));
  run.colour_bitmaps = hb_ot_color_has_png(face);
  if (run.colour_bitmaps && requested > 0.0f) {
    int x_scale = 0, y_scale = 0;
    hb_font_get_scale(shaped, &x_scale, &y_scale);
    if (y_scale > 0) run.geometry = static_cast<double>(requested) / units(y_scale);
    run.size = requested;
  }
  if (!(run.size > 0.0f)) return run;

  run.unit_font.reset(hb_font_create(face));
  run.face = face;
  hb_font_set_scale(run.unit_font.get(), static_cast<int>(upem), static_cast<int>(upem));
  unsigned coord_count = 0;
  const int* coords = hb_font_get_var_coords_normalized(shaped, &coord_count);
  if (coord_count > 0) hb_font_set_var_coords_normalized(run.unit_font.get(), coords, coord_count);
  run.coords.assign(coords, coords + coord_count);

  run.scale = run.size / static_cast<float>(upem);
  const double per_unit = static_cast<double>(run.size) / upem;
  run.ascent = std::round(metric(run.unit_font.get(), HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER) * per_unit);
  run.descent = std::round(-metric(run.unit_font.get(), HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER) * per_unit);
  run.line_gap = metric(run.unit_font.get(), HB_OT_METRICS_TAG_HORIZONTAL_LINE_GAP) * per_unit;
  return run;
}

struct DrawTarget {
  GlyphPen* pen;
  float scale;
};

detail::HbDrawFuncsPtr create_draw_funcs() {
  detail::HbDrawFuncsPtr owned(hb_draw_funcs_create());
  hb_draw_funcs_t* funcs = owned.get();
  hb_draw_funcs_set_move_to_func(
      funcs,
      [](hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
        auto* t = static_cast<DrawTarget*>(data);
        t->pen->move_to(x * t->scale, y * t->scale);
      },
      nullptr, nullptr);
  hb_draw_funcs_set_line_to_func(
      funcs,
      [](hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
        auto* t = static_cast<DrawTarget*>(data);
        t->pen->line_to(x * t->scale, y * t->scale);
      },
      nullptr, nullptr);
  hb_draw_funcs_set_quadratic_to_func(
      funcs,
      [](hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx, float cy, float x, float y, void*) {
        auto* t = static_cast<DrawTarget*>(data);
        t->pen->quad_to(cx * t->scale, cy * t->scale, x * t->scale, y * t->scale);
      },
      nullptr, nullptr);
  hb_draw_funcs_set_cubic_to_func(
      funcs,
      [](hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx0, float cy0, float cx1, float cy1, float x,
         float y, void*) {
        auto* t = static_cast<DrawTarget*>(data);
        const float s = t->scale;
        t->pen->curve_to(cx0 * s, cy0 * s, cx1 * s, cy1 * s, x * s, y * s);
      },
      nullptr, nullptr);
  hb_draw_funcs_set_close_path_func(
      funcs,
      [](hb_draw_funcs_t*, void* data, hb_draw_state_t*, void*) {
        static_cast<DrawTarget*>(data)->pen->close();
      },
      nullptr, nullptr);
  hb_draw_funcs_make_immutable(funcs);
  return owned;
}

// Per layout line: what the width, the height and the start-edge offset need.
struct LineMetrics {
  std::int64_t advance = 0;   // Pango units
  std::int64_t trailing = 0;  // Pango units of trailing whitespace
  double ascent = 0;          // with half the line gap above it
  double height = 0;
};

std::int64_t scaled(int pango_units, double factor) {
  if (factor == 1.0) return pango_units;
  return std::llround(pango_units * factor);
}

// The advance of the glyph `i` of a run, in Pango units.
std::int64_t advance(const PangoGlyphItem& run, int i, const RunFont& font, const std::string& text) {
  const int width = run.glyphs->glyphs[i].geometry.width;
  if (font.blank() && text[static_cast<std::size_t>(run.item->offset)] == '\t') return width;
  return scaled(width, font.geometry);
}

// The colour bitmaps of the glyphs a thread lays out, each decoded once, by font file and glyph, however
// often the glyph occurs. Bounded: an engine that has seen many emoji starts afresh.
class ColourGlyphs {
 public:
  // The picture of `glyph` placed with its origin at (x, baseline), or null when the font has none
  // that decodes.
  std::shared_ptr<const GlyphBitmap> get(const RunFont& font, hb_codepoint_t glyph, float x, float baseline) {
    hb_glyph_extents_t extents{};
    if (!hb_font_get_glyph_extents(font.unit_font.get(), glyph, &extents)) return nullptr;
    auto bitmap = std::make_shared<GlyphBitmap>();
    bitmap->x = x + static_cast<float>(extents.x_bearing) * font.scale;
    bitmap->y = baseline - static_cast<float>(extents.y_bearing) * font.scale;
    bitmap->width = static_cast<float>(extents.width) * font.scale;
    bitmap->height = -static_cast<float>(extents.height) * font.scale;
    if (!(bitmap->width > 0.0f) || !(bitmap->height > 0.0f)) return nullptr;
    bitmap->pixels = picture(font, glyph);
    if (!bitmap->pixels) return nullptr;
    return bitmap;
  }

 private:
  static constexpr std::size_t kMaxPictures = 512;
  using Key = std::tuple<std::string, int, hb_codepoint_t>;

  std::shared_ptr<const image_cache::RawPixmap> picture(const RunFont& font, hb_codepoint_t glyph) {
    // The font's file and face index name it across the font objects that load it.
    if (!PANGO_IS_FC_FONT(font.font)) return nullptr;
    FcPattern* pattern = pango_fc_font_get_pattern(PANGO_FC_FONT(font.font));
    FcChar8* file = nullptr;
    int index = 0;
    if (!pattern || FcPatternGetString(pattern, FC_FILE, 0, &file) != FcResultMatch) return nullptr;
    FcPatternGetInteger(pattern, FC_INDEX, 0, &index);
    Key key{reinterpret_cast<const char*>(file), index, glyph};
    if (const auto found = pictures_.find(key); found != pictures_.end()) return found->second;
    if (pictures_.size() >= kMaxPictures) pictures_.clear();
    auto decoded = decode(font.unit_font.get(), glyph);
    return pictures_.emplace(std::move(key), std::move(decoded)).first->second;
  }

  static std::shared_ptr<const image_cache::RawPixmap> decode(hb_font_t* font, hb_codepoint_t glyph) {
    hb_blob_t* blob = hb_ot_color_glyph_reference_png(font, glyph);
    unsigned length = 0;
    const char* data = hb_blob_get_data(blob, &length);
    const auto image = image_cache::decode_raster(std::string_view(data, length), image_cache::limits::kMaxPixels);
    hb_blob_destroy(blob);
    if (!image) return nullptr;
    auto pixels = image_cache::image_to_raw_pixmap(*image);
    if (!pixels) return nullptr;
    return std::make_shared<const image_cache::RawPixmap>(std::move(*pixels));
  }

  std::map<Key, std::shared_ptr<const image_cache::RawPixmap>> pictures_;
};

// The contours of the glyphs a thread lays out, drawn once per font face, variation, size and glyph and
// shared by every line that holds them. Each face seen is held, so no later face takes its address.
class GlyphShapes {
 public:
  // Between line builds only: the fonts of a build keep their numbers while it runs.
  void trim() {
    if (shapes_.size() < kMaxShapes) return;
    shapes_.clear();
    fonts_.clear();
  }

  std::uint32_t font_number(const RunFont& font) {
    FontKey key{font.face, font.coords, std::bit_cast<std::uint32_t>(font.scale)};
    if (const auto found = fonts_.find(key); found != fonts_.end()) return found->second.number;
    const auto number = static_cast<std::uint32_t>(fonts_.size());
    fonts_.emplace(std::move(key), FontEntry{number, HbFacePtr(hb_face_reference(font.face))});
    return number;
  }

  // Null for a glyph without contours.
  std::shared_ptr<const GlyphShape> get(const RunFont& font, hb_codepoint_t glyph, hb_draw_funcs_t* funcs) {
    const std::uint64_t key = std::uint64_t{font.shape_font} << 32 | glyph;
    if (const auto found = shapes_.find(key); found != shapes_.end()) return found->second;
    GlyphPen pen;  // at the origin: the glyph's own frame
    DrawTarget target{&pen, font.scale};
    hb_font_get_glyph_shape(font.unit_font.get(), glyph, funcs, &target);
    std::shared_ptr<const GlyphShape> shape;
    if (!pen.verbs.empty()) shape = std::make_shared<const GlyphShape>(GlyphShape{std::move(pen.verbs)});
    return shapes_.emplace(key, std::move(shape)).first->second;
  }

 private:
  static constexpr std::size_t kMaxShapes = 4096;
  using HbFacePtr = std::unique_ptr<hb_face_t, detail::CRelease<hb_face_destroy>>;
  using FontKey = std::tuple<hb_face_t*, std::vector<int>, std::uint32_t>;
  struct FontEntry {
    std::uint32_t number;
    HbFacePtr face;
  };

  std::map<FontKey, FontEntry> fonts_;
  std::unordered_map<std::uint64_t, std::shared_ptr<const GlyphShape>> shapes_;
};

SharedLine empty_line() {
  return std::make_shared<const CachedLine>();
}

}  // namespace

void GlyphPen::move_to(float x, float y) {
  verbs.emplace_back(path_utils::MoveVerb{{origin_x + x, origin_y - y}});
}

void GlyphPen::line_to(float x, float y) {
  verbs.emplace_back(path_utils::LineVerb{{origin_x + x, origin_y - y}});
}

void GlyphPen::quad_to(float cx, float cy, float x, float y) {
  verbs.emplace_back(path_utils::QuadVerb{{origin_x + cx, origin_y - cy}, {origin_x + x, origin_y - y}});
}

void GlyphPen::curve_to(float cx0, float cy0, float cx1, float cy1, float x, float y) {
  verbs.emplace_back(path_utils::CubicVerb{
      {origin_x + cx0, origin_y - cy0}, {origin_x + cx1, origin_y - cy1}, {origin_x + x, origin_y - y}});
}

void GlyphPen::close() {
  verbs.emplace_back(path_utils::CloseVerb{});
}

struct TextLayoutEngine::Impl {
  resources::FontCollection& collection;
  std::shared_ptr<const resources::CollectionSnapshot> fonts;  // this thread's copy
  GObjectPtr<PangoFontMap> font_map;
  GObjectPtr<PangoContext> context;
  GObjectPtr<PangoLayout> layout;  // the reusable layout state, cleared by each build
  detail::HbDrawFuncsPtr draw_funcs = create_draw_funcs();
  ColourGlyphs bitmaps;
  GlyphShapes shapes;
  // The distance between Pango's tab stops (8 spaces of the layout's default font), measured once for
  // each generation of the fonts.
  std::optional<std::uint64_t> tab_generation;
  int tab_width = 0;

  explicit Impl(resources::Resources& resources) : collection(resources.font_collection()) {
    {
      std::scoped_lock lock(resources.font_context_mutex());
      fonts = collection.snapshot();
    }
    font_map.reset(pango_ft2_font_map_new());
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(font_map.get()), fonts->config.get());
    context.reset(pango_font_map_create_context(font_map.get()));
    // Positions stay in exact 1/1024 units instead of whole pixels.
    pango_context_set_round_glyph_positions(context.get(), FALSE);
    layout.reset(pango_layout_new(context.get()));
    pango_layout_set_alignment(layout.get(), PANGO_ALIGN_LEFT);
    pango_layout_set_auto_dir(layout.get(), TRUE);
  }

  // The copy notices a new generation of the collection at its next query and rebinds.
  void sync_fonts() {
    if (collection.generation() == fonts->generation) return;
    auto next = collection.snapshot();
    if (next->config != fonts->config) {
      pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(font_map.get()), next->config.get());
      pango_layout_context_changed(layout.get());
    }
    fonts = std::move(next);
  }

  // The size the span asks the layout for, in scene units (0 when it cannot be laid out).
  static float requested_size(const scene::TextSpanData& span) {
    return static_cast<float>(units(pango_size(span.style.font_size.value)));
  }

  FontDescPtr describe(const scene::TextSpanData& span) const {
    FontDescPtr desc(pango_font_description_new());
    const std::string families =
        resources::pango_family_list(span.style.font_family.value.view(), fonts->aliases);
    pango_font_description_set_family(desc.get(), families.c_str());
    pango_font_description_set_absolute_size(desc.get(), requested_pango_size(span.style.font_size.value));
    pango_font_description_set_weight(desc.get(),
                                      static_cast<PangoWeight>(pango_weight(span.style.font_weight.value)));
    if (span.style.italic.value) pango_font_description_set_style(desc.get(), PANGO_STYLE_ITALIC);
    return desc;
  }

  // The width of a lone tab, which reaches the first stop.
  int measure_tab_width() {
    if (tab_generation == fonts->generation) return tab_width;
    GObjectPtr<PangoLayout> probe(pango_layout_new(context.get()));
    pango_layout_set_font_description(probe.get(), pango_layout_get_font_description(layout.get()));
    pango_layout_set_text(probe.get(), "\t", 1);
    PangoLayoutLine* line = pango_layout_get_line_readonly(probe.get(), 0);
    tab_width = 0;
    if (line && line->runs) {
      const auto* run = static_cast<PangoGlyphItem*>(line->runs->data);
      if (run->glyphs->num_glyphs > 0) tab_width = run->glyphs->glyphs[0].geometry.width;
    }
    tab_generation = fonts->generation;
    return tab_width;
  }

  void set_attributes(std::span<const scene::TextSpanData* const> spans,
                      const std::vector<SpanRange>& ranges) {
    const FontDescPtr base(pango_font_description_new());
    const std::string default_family = resources::pango_family_list("", fonts->aliases);
    pango_font_description_set_family(base.get(), default_family.c_str());
    pango_font_description_set_absolute_size(base.get(), kDefaultFontSize * PANGO_SCALE);
    pango_font_description_set_weight(base.get(), PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(layout.get(), base.get());

    const AttrListPtr attrs(pango_attr_list_new());
    for (const auto& range : ranges) {
      const FontDescPtr desc = describe(*spans[range.span_index]);
      PangoAttribute* attr = pango_attr_font_desc_new(desc.get());  // owned by the list from here
      attr->start_index = static_cast<guint>(range.start);
      attr->end_index = static_cast<guint>(range.end);
      pango_attr_list_insert(attrs.get(), attr);
    }
    pango_layout_set_attributes(layout.get(), attrs.get());
  }

  // The index of the span whose range holds `offset` (ranges tile the text), clamped to the last span.
  static std::size_t span_at(const std::vector<SpanRange>& ranges, std::size_t offset) {
    const auto it = std::upper_bound(ranges.begin(), ranges.end(), offset,
                                     [](std::size_t value, const SpanRange& r) { return value < r.end; });
    return it == ranges.end() ? ranges.size() - 1 : it->span_index;
  }

  // One font may serve spans of several sizes (a bitmap font matched at its only size), so the opened
  // fonts are told apart by the requested size as well.
  RunFont& run_font(std::vector<RunFont>& opened, PangoFont* font, float requested) {
    for (auto& run : opened) {
      if (run.font == font && run.blank() == !(requested > 0.0f) &&
          (run.requested == requested || !run.colour_bitmaps))
        return run;
    }
    opened.push_back(open_run_font(font, requested));
    if (opened.back().face) opened.back().shape_font = shapes.font_number(opened.back());
    return opened.back();
  }

  float run_request(const PangoGlyphItem* run, const std::vector<SpanRange>& ranges,
                    std::span<const scene::TextSpanData* const> spans) const {
    return requested_size(*spans[span_at(ranges, static_cast<std::size_t>(run->item->offset))]);
  }

  SharedLine build(std::span<const scene::TextSpanData* const> spans) {
    SpanText joined = build_span_text(spans);
    if (joined.text.empty() || joined.text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    make_valid_utf8(joined.text);
    set_attributes(spans, joined.ranges);
    const bool has_tabs = joined.text.find('\t') != std::string::npos;
    int em = 0;
    if (has_tabs) {
      for (const scene::TextSpanData* span : spans)
        em = std::max(em, requested_pango_size(span->style.font_size.value));
    }
    pango_layout_set_width(layout.get(), has_tabs ? tab_layout_width(measure_tab_width(), em) : -1);
    pango_layout_set_wrap(layout.get(), has_tabs ? PANGO_WRAP_WORD_CHAR : PANGO_WRAP_WORD);
    pango_layout_set_text(layout.get(), joined.text.data(), static_cast<int>(joined.text.size()));

    shapes.trim();
    std::vector<RunFont> opened;
    std::vector<PangoLayoutLine*> lines;
    std::vector<LineMetrics> metrics;
    for (GSList* l = pango_layout_get_lines_readonly(layout.get()); l; l = l->next) {
      auto* line = static_cast<PangoLayoutLine*>(l->data);
      LineMetrics m;
      const std::size_t line_start = static_cast<std::size_t>(line->start_index);
      const std::size_t trailing_from = trailing_whitespace_start(
          joined.text, line_start, line_start + static_cast<std::size_t>(line->length));
      auto add_font = [&](const RunFont& font) {
        m.ascent = std::max(m.ascent, font.ascent + font.line_gap / 2);
        m.height = std::max(m.height, font.ascent + font.descent + font.line_gap);
      };
      for (GSList* r = line->runs; r; r = r->next) {
        const auto* run = static_cast<PangoGlyphItem*>(r->data);
        const RunFont& font =
            run_font(opened, run->item->analysis.font, run_request(run, joined.ranges, spans));
        for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
          const std::int64_t width = advance(*run, i, font, joined.text);
          m.advance += width;
          if (static_cast<std::size_t>(run->item->offset + run->glyphs->log_clusters[i]) >= trailing_from) {
            m.trailing += width;
          }
        }
        add_font(font);
      }
      if (!line->runs) {
        // An empty line (after a final line break) is as tall as the font at its position.
        const auto& span = *spans[span_at(joined.ranges, std::min(line_start, joined.text.size() - 1))];
        const FontDescPtr desc = describe(span);
        GObjectPtr<PangoFont> font(pango_font_map_load_font(font_map.get(), context.get(), desc.get()));
        add_font(open_run_font(font.get(), requested_size(span)));
      }
      lines.push_back(line);
      metrics.push_back(m);
    }

    auto result = std::make_shared<CachedLine>();
    double layout_width = 0;
    for (const auto& m : metrics) {
      layout_width = std::max(layout_width, static_cast<double>(m.advance - m.trailing) / PANGO_SCALE);
    }
    result->width = static_cast<float>(layout_width);

    double top = 0;
    for (std::size_t n = 0; n < lines.size(); ++n) {
      PangoLayoutLine* line = lines[n];
      const LineMetrics& m = metrics[n];
      const float baseline = static_cast<float>(std::round(top + m.ascent));
      // In a right-to-left paragraph each line ends at the layout's width.
      std::int64_t x = line->resolved_dir == PANGO_DIRECTION_RTL
                           ? static_cast<std::int64_t>(std::llround(layout_width * PANGO_SCALE)) - m.advance
                           : 0;
      for (GSList* r = line->runs; r; r = r->next) {
        const auto* run = static_cast<PangoGlyphItem*>(r->data);
        const RunFont& font =
            run_font(opened, run->item->analysis.font, run_request(run, joined.ranges, spans));
        for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
          const PangoGlyphInfo& info = run->glyphs->glyphs[i];
          const std::int64_t glyph_x = x + scaled(info.geometry.x_offset, font.geometry);
          x += advance(*run, i, font, joined.text);
          if (!font.unit_font) continue;
          const bool invisible = info.glyph == PANGO_GLYPH_EMPTY;
          if (!invisible && ((info.glyph & PANGO_GLYPH_UNKNOWN_FLAG) || info.glyph >= font.glyph_count))
            continue;

          const auto offset = static_cast<std::uint32_t>(run->item->offset + run->glyphs->log_clusters[i]);
          CachedGlyph glyph;
          glyph.span_index = span_at(joined.ranges, offset);
          glyph.x = static_cast<float>(static_cast<double>(glyph_x) / PANGO_SCALE);
          glyph.text_offset = offset;
          // Pango's invisible glyph (default ignorables such as the span separator) stands for an
          // empty glyph of the font, like a space.
          if (!invisible) {
            glyph.origin = {
                glyph.x, baseline + static_cast<float>(units(scaled(info.geometry.y_offset, font.geometry)))};
            glyph.shape = shapes.get(font, info.glyph, draw_funcs.get());
            if (glyph.shape)
              glyph.outline = path_utils::translated(glyph.shape->verbs, glyph.origin);
            else if (font.colour_bitmaps)
              glyph.bitmap = bitmaps.get(font, info.glyph, glyph.x, glyph.origin.y);
          }
          result->glyphs.push_back(std::move(glyph));
        }
      }
      top += m.height;
    }
    result->height = static_cast<float>(top);
    return result;
  }
};

TextLayoutEngine::TextLayoutEngine() : impl_(std::make_unique<Impl>(resources::Resources::get())) {}

TextLayoutEngine::~TextLayoutEngine() = default;

SharedLine TextLayoutEngine::get_or_build_line(std::span<const scene::TextSpanData* const> spans) {
  if (spans.empty()) return empty_line();
  impl_->sync_fonts();
  glyph_cache::LineKey key;
  key.font_generation = impl_->fonts->generation;
  key.spans.reserve(spans.size());
  for (const auto* span : spans) key.spans.push_back(glyph_cache::SpanKey::of(*span));
  SharedLine line = glyph_cache::find_or_build(key, [&] { return impl_->build(spans); });
  return line ? line : empty_line();  // an empty joined text is not cached
}

TextLayoutEngine& ThreadLayoutEngine::get() const {
  // Built at the thread's first use (which throws before Resources::init); dies with its thread.
  thread_local TextLayoutEngine engine;
  return engine;
}

TextSize measure_text(std::span<const scene::TextChild> lines) {
  TextLayoutEngine& engine = LAYOUT_ENGINE.get();
  TextSize size;
  std::vector<const scene::TextSpanData*> spans;
  for (const auto& line : lines) {
    spans.clear();
    collect_spans(line, spans);
    if (spans.empty()) continue;
    const SharedLine laid_out = engine.get_or_build_line(spans);
    size.height += laid_out->height;
    if (!std::isnan(laid_out->width)) size.width = std::max(size.width, laid_out->width);
  }
  return size;
}

}  // namespace renderer_core::text_layout
