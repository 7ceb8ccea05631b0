#include "renderer_core/image_cache.hpp"

#include "base/c_handle.hpp"
#include "gzip_check.hpp"
#include "image_limits.hpp"
#include "renderer_core/cairo_handles.hpp"
#include "renderer_core/resources.hpp"
#include "svg_embedded.hpp"
#include "svg_trial_impl.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <zlib.h>

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>

namespace renderer_core::image_cache {
namespace {

// CSS pixels per inch; librsvg's own default is 90.
constexpr double kDpi = 96.0;
// The size of a document that has neither an absolute width and height nor a viewBox.
constexpr ImageSize kFallbackSize{100.0f, 100.0f};

using HandlePtr = std::unique_ptr<RsvgHandle, base::CDeleter<g_object_unref>>;

std::string take_message(GError* error, std::string_view fallback) {
  std::string message = error && error->message ? error->message : std::string(fallback);
  g_clear_error(&error);
  return message;
}

base::Result<HandlePtr> parse_handle(const std::string& bytes) {
  GError* error = nullptr;
  HandlePtr handle(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), &error));
  if (!handle) return base::fail(take_message(error, "SVG data could not be parsed"));
  rsvg_handle_set_dpi(handle.get(), kDpi);
  return handle;
}

float size_component(double value) {
  if (!(value > 0)) return 0.0f;  // also NaN
  if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

ImageSize natural_size(RsvgHandle* handle) {
  double width = 0, height = 0;
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height))
    return {size_component(width), size_component(height)};
  gboolean has_width = false, has_height = false, has_viewbox = false;
  RsvgLength unused_width, unused_height;
  RsvgRectangle viewbox{};
  rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &unused_width, &has_height, &unused_height,
                                       &has_viewbox, &viewbox);
  if (has_viewbox) return {size_component(viewbox.width), size_component(viewbox.height)};
  return kFallbackSize;
}

enum class Inflated { complete, too_large, broken };

// Inflates every gzip member of `bytes`, appending the output to `out` when given.
Inflated inflate_members(std::string_view bytes, std::size_t cap, std::string* out) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return Inflated::broken;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max()));
  unsigned char scratch[1 << 16];
  std::size_t total = 0;
  Inflated result = Inflated::broken;
  for (;;) {
    stream.next_out = scratch;
    stream.avail_out = sizeof scratch;
    const int status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = sizeof scratch - stream.avail_out;
    total += produced;
    if (total > cap) {
      result = Inflated::too_large;
      break;
    }
    if (out) out->append(reinterpret_cast<const char*>(scratch), produced);
    if (status == Z_STREAM_END && stream.avail_in > 0) {
      inflateReset(&stream);  // another gzip member follows
      continue;
    }
    if (status == Z_STREAM_END) result = Inflated::complete;
    if (status != Z_OK) break;
  }
  inflateEnd(&stream);
  return result;
}

// Draws on a context of its own over the same target, clip and matrix: an error of the library (a matrix
// it cannot invert) then stays in that context, and the caller's goes on drawing the rest of the frame.
// A clip that cairo cannot list as rectangles is kept by drawing on the caller's context itself.
base::Status draw_isolated(RsvgHandle* handle, cairo_t* cr, const svg_trial::Conditions& conditions) {
  cairo::ContextPtr own;
  cairo_t* target = cr;
  if (conditions.clip_listed) {
    own.reset(cairo_create(cairo_get_group_target(cr)));
    target = own.get();
    svg_trial::apply(target, conditions);  // the caller's settings, clip and matrix
  }
  // librsvg lays text out with the thread's default font map (bound by the caller).
  const svg_trial::QuietText quiet;
  cairo_save(target);
  const RsvgRectangle viewport{0, 0, conditions.viewport_width, conditions.viewport_height};
  GError* error = nullptr;
  base::Status result;
  if (!rsvg_handle_render_document(handle, target, &viewport, &error))
    result = base::fail(take_message(error, "SVG rendering failed"));  // frees the error
  else if (const cairo_status_t status = cairo_status(target); status != CAIRO_STATUS_SUCCESS)
    result = base::fail(cairo_status_to_string(status));
  cairo_restore(target);
  return result;
}

base::Status left_out(svg_trial::Outcome outcome) {
  switch (outcome) {
    case svg_trial::Outcome::draws:
      break;
    case svg_trial::Outcome::fails:
      return base::fail("the SVG library cannot draw it here");
    case svg_trial::Outcome::crashes:
      return base::fail("the SVG library crashed drawing it here");
  }
  return {};
}

base::Status check_viewport(cairo_t* cr, double width, double height) {
  if (!cr) return base::fail("no cairo context");
  if (!std::isfinite(width) || !std::isfinite(height) || width < 0 || height < 0)
    return base::fail("invalid SVG viewport");
  return {};
}

}  // namespace

bool is_gzip(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

// librsvg inflates gzip data itself, without a limit; measure the inflated size first so that a small
// file cannot expand into gigabytes of XML. Data that does not inflate is left for the parser to reject.
bool gzip_within_cap(std::string_view bytes, std::size_t cap) {
  return !is_gzip(bytes) || inflate_members(bytes, cap, nullptr) != Inflated::too_large;
}

std::optional<std::string> gunzip(std::string_view bytes, std::size_t cap) {
  std::string out;
  if (inflate_members(bytes, cap, &out) != Inflated::complete) return std::nullopt;
  return out;
}

struct SvgDocument::Impl {
  std::string bytes;
  ImageSize size;
  resources::FontDbHandle fonts;  // the font database at parse time, for the text of every drawing
  std::mutex mutex;
  std::vector<HandlePtr> idle;  // parsed handles that no thread is drawing with
  std::once_flag identity_once;
  DrawingIdentity identity;
};

SvgDocument::SvgDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SvgDocument::SvgDocument(SvgDocument&&) noexcept = default;
SvgDocument& SvgDocument::operator=(SvgDocument&&) noexcept = default;
SvgDocument::~SvgDocument() = default;

base::Result<SvgDocument> SvgDocument::parse(std::string bytes) {
  if (!gzip_within_cap(bytes, limits::kMaxSvgBytes)) return base::fail("compressed SVG data is too large");
  if (!embedded_images_within_cap(bytes, limits::kMaxPixels))
    return base::fail("the images embedded in the SVG data are too large");
  // Stops when the resources were never initialised. librsvg lays text out only when drawing, so the
  // database is bound to a thread there, not here.
  auto fonts = resources::GLOBAL->fontdb();
  auto handle = parse_handle(bytes);
  if (!handle) return tl::make_unexpected(std::move(handle).error());
  auto impl = std::make_unique<Impl>();
  impl->size = natural_size(handle->get());
  impl->bytes = std::move(bytes);
  impl->fonts = std::move(fonts);
  impl->idle.push_back(std::move(*handle));
  svg_trial::start_ahead(impl->fonts);  // its first drawing is tried there: it starts up meanwhile
  return SvgDocument(std::move(impl));
}

const std::string& SvgDocument::bytes() const {
  return impl_->bytes;
}

ImageSize SvgDocument::size() const {
  return impl_->size;
}

const SvgDocument::DrawingIdentity& SvgDocument::drawing_identity() const {
  std::call_once(impl_->identity_once, [impl = impl_.get()] {
    const std::string_view bytes = impl->bytes;
    impl->identity.hash = std::hash<std::string_view>{}(bytes);
    impl->identity.length = bytes.size();
    impl->identity.fonts = impl->fonts;
    // Compressed text is searched as it inflates; text that does not inflate was never parsed.
    const auto text = is_gzip(bytes) ? gunzip(bytes, limits::kMaxSvgBytes) : std::optional<std::string>();
    const std::string_view plain = text ? std::string_view(*text) : bytes;
    impl->identity.blends_with_backdrop = plain.find("mix-blend-mode") != std::string_view::npos;
  });
  return impl_->identity;
}

base::Status SvgDocument::render(cairo_t* cr, double width, double height) const {
  if (auto checked = check_viewport(cr, width, height); !checked) return checked;
  // Tried first where a crash of the library ends a helper, not this process; what fails there is not
  // drawn here, so it leaves nothing half drawn behind.
  const auto conditions = svg_trial::conditions_of(cr, width, height);
  if (auto tried =
          left_out(svg_trial::outcome(impl_->bytes, drawing_identity().hash, impl_->fonts, conditions));
      !tried)
    return tried;
  return draw_here(cr, conditions);
}

base::Status SvgDocument::render_blank(cairo_t* cr, double width, double height) const {
  if (auto checked = check_viewport(cr, width, height); !checked) return checked;
  const auto conditions = svg_trial::conditions_of(cr, width, height);
  cairo_surface_t* target = cairo_get_group_target(cr);
  if (conditions.surface_kind != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(target) != CAIRO_FORMAT_ARGB32 || conditions.device_x != 0 ||
      conditions.device_y != 0 || !conditions.clip_listed)
    return render(cr, width, height);
  const auto handed =
      svg_trial::fill(impl_->bytes, drawing_identity().hash, impl_->fonts, conditions, target);
  if (handed.made) return {};
  if (auto tried = left_out(handed.outcome); !tried) return tried;
  return draw_here(cr, conditions);
}

base::Result<SvgDocument::Extents> SvgDocument::recorded_ink_extents(double scale) const {
  cairo::SurfacePtr recording{cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr)};
  if (cairo_surface_status(recording.get()) != CAIRO_STATUS_SUCCESS)
    return base::fail("no recording surface");
  cairo::ContextPtr cr{cairo_create(recording.get())};
  cairo_scale(cr.get(), scale, scale);
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return base::fail("invalid scale");
  const auto conditions = svg_trial::conditions_of(cr.get(), impl_->size.width, impl_->size.height);
  double ink[4] = {0, 0, 0, 0};
  const auto handed =
      svg_trial::measure(impl_->bytes, drawing_identity().hash, impl_->fonts, conditions, ink);
  if (!handed.made) {
    if (auto tried = left_out(handed.outcome); !tried) return tl::make_unexpected(std::move(tried).error());
    if (auto drawn = draw_here(cr.get(), conditions); !drawn)
      return tl::make_unexpected(std::move(drawn).error());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
      return base::fail(cairo_status_to_string(cairo_status(cr.get())));
    cairo_recording_surface_ink_extents(recording.get(), &ink[0], &ink[1], &ink[2], &ink[3]);
  }
  return Extents{ink[0], ink[1], ink[2], ink[3]};
}

base::Status SvgDocument::draw_here(cairo_t* cr, const svg_trial::Conditions& conditions) const {
  // A handle is used by one thread at a time: take an idle one, or parse another from the same bytes.
  HandlePtr handle;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->idle.empty()) {
      handle = std::move(impl_->idle.back());
      impl_->idle.pop_back();
    }
  }
  if (!handle) {
    auto parsed = parse_handle(impl_->bytes);
    if (!parsed) return tl::make_unexpected(std::move(parsed).error());
    handle = std::move(*parsed);
  }

  resources::bind_fontdb_to_current_thread(impl_->fonts);
  base::Status result = draw_isolated(handle.get(), cr, conditions);
  std::lock_guard lock(impl_->mutex);
  impl_->idle.push_back(std::move(handle));
  return result;
}

}  // namespace renderer_core::image_cache
