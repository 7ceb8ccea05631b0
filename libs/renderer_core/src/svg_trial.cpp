#include "svg_trial_impl.hpp"

#include "base/allocator.hpp"
#include "base/c_handle.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "renderer_core/cairo_handles.hpp"

#include <cairo-pdf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <librsvg/rsvg.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

namespace renderer_core::svg_trial {
namespace {

// Outcomes remembered; past it the memory starts afresh (an animation that turns a picture every frame
// would otherwise grow it without end).
constexpr std::size_t kMaxRemembered = std::size_t{1} << 16;
constexpr std::size_t kMaxWarned = 4096;
// A helper refuses documents larger than the program parses at all.
constexpr std::uint64_t kMaxTrialBytes = std::uint64_t{1} << 31;
// A helper that waits this long for its next request hands the memory it keeps free back.
constexpr int kIdleMilliseconds = 1000;

struct Key {
  std::uint64_t hash = 0;
  std::size_t length = 0;
  const void* fonts = nullptr;
  Conditions conditions;
  friend auto operator<=>(const Key&, const Key&) = default;
};

// ---- the wire: the parent and the helper are the same program, so values travel in memory order ----

template <class T>
void put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

bool read_exact(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, p, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

template <class T>
bool get(int fd, T& value) {
  return read_exact(fd, &value, sizeof value);
}

void put_conditions(std::string& out, const Conditions& c) {
  put(out, c.surface_kind);
  put(out, c.surface_width);
  put(out, c.surface_height);
  put(out, c.device_x);
  put(out, c.device_y);
  for (double v : c.matrix) put(out, v);
  put(out, c.viewport_width);
  put(out, c.viewport_height);
  put(out, static_cast<std::uint8_t>(c.clip_listed));
  put(out, static_cast<std::uint32_t>(c.clip.size()));
  for (double v : c.clip) put(out, v);
  put(out, c.antialias);
  put(out, c.op);
  put(out, c.tolerance);
  for (std::int32_t v : c.font_options) put(out, v);
}

bool get_conditions(int fd, Conditions& c) {
  std::uint8_t listed = 0;
  std::uint32_t count = 0;
  if (!get(fd, c.surface_kind) || !get(fd, c.surface_width) || !get(fd, c.surface_height) ||
      !get(fd, c.device_x) || !get(fd, c.device_y))
    return false;
  for (double& v : c.matrix)
    if (!get(fd, v)) return false;
  if (!get(fd, c.viewport_width) || !get(fd, c.viewport_height) || !get(fd, listed) || !get(fd, count))
    return false;
  if (count > (1u << 20) || count % 4 != 0) return false;
  c.clip_listed = listed != 0;
  c.clip.resize(count);
  if (count > 0 && !read_exact(fd, c.clip.data(), count * sizeof(double))) return false;
  if (!get(fd, c.antialias) || !get(fd, c.op) || !get(fd, c.tolerance)) return false;
  for (std::int32_t& v : c.font_options)
    if (!get(fd, v)) return false;
  return true;
}

// ---- the parent's side ----

// What the helper is asked to do with a document: draw it and answer whether it drew, draw it into the
// shared pixels (descriptor 3), or draw it into a recording and answer with the recording's ink extents.
enum class Mode : std::uint8_t { trial = 0, fill = 1, measure = 2 };

// The helper's descriptors: the shared pixels, then the font files its database adds.
constexpr int kPixelsFd = 3;
constexpr int kFirstFontFd = 4;

struct Helper {
  base::process::Child child;
  base::process::OwnedFd to, from;
  base::process::OwnedFd pixels;                                  // a memory file the helper draws fills into
  resources::FontDbHandle fonts;                                  // the database its drawings use
  std::optional<std::pair<std::uint64_t, std::size_t>> document;  // the one it holds
};

std::size_t stride_of(std::int32_t width) {
  return static_cast<std::size_t>(cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width));
}

bool read_at(int fd, unsigned char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, data, size, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

// Copies the helper's fill into `target`, an image surface of the same size.
bool copy_pixels(int fd, const Conditions& c, cairo_surface_t* target) {
  cairo_surface_flush(target);
  unsigned char* data = cairo_image_surface_get_data(target);
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(target));
  const std::size_t row = std::size_t{4} * static_cast<std::size_t>(c.surface_width);
  const std::size_t shared = stride_of(c.surface_width);
  const auto height = static_cast<std::size_t>(c.surface_height);
  bool copied = true;
  if (stride == shared) {
    copied = read_at(fd, data, stride * height, 0);
  } else {
    for (std::size_t y = 0; y < height && copied; ++y)
      copied = read_at(fd, data + y * stride, row, static_cast<off_t>(y * shared));
  }
  cairo_surface_mark_dirty(target);
  return copied;
}

// Where a fill or a measure puts what the helper made.
struct Product {
  cairo_surface_t* target = nullptr;  // a fill's
  double* ink = nullptr;              // a measure's four values
};

class Trials {
 public:
  void use(std::vector<std::string> argv) {
    std::lock_guard lock(mutex_);
    argv_ = std::move(argv);
  }

  Outcome outcome(const std::string& bytes, std::uint64_t hash, const resources::FontDbHandle& fonts,
                  const Conditions& conditions) {
    return run(Mode::trial, bytes, hash, fonts, conditions, {}).outcome;
  }

  // A trial, a fill or a measure: made by a helper unless none is used or its outcome is known already (a
  // fill or measure known to draw is then made by the caller, without a copy).
  Handed run(Mode mode, const std::string& bytes, std::uint64_t hash, const resources::FontDbHandle& fonts,
             const Conditions& conditions, const Product& product) {
    Key key{hash, bytes.size(), fonts.get(), conditions};
    {
      std::lock_guard lock(mutex_);
      if (argv_.empty()) return {};
      if (const auto found = known_.find(key); found != known_.end()) return {found->second.outcome, false};
    }
    const Handed found = request(mode, bytes, hash, fonts, conditions, product);
    std::lock_guard lock(mutex_);
    if (known_.size() >= kMaxRemembered) known_.clear();
    known_.insert_or_assign(std::move(key), Known{found.outcome, fonts});
    return found;
  }

  void start_ahead(const resources::FontDbHandle& fonts) {
    {
      std::lock_guard lock(mutex_);
      if (argv_.empty() || started_ahead_ == fonts.get()) return;
      started_ahead_ = fonts.get();
      for (const auto& helper : idle_)
        if (helper->fonts == fonts) return;
    }
    if (auto helper = start(fonts)) give_back(std::move(helper));
  }

 private:
  struct Known {
    Outcome outcome;
    resources::FontDbHandle fonts;  // keeps the key's database from being another's
  };

  Handed request(Mode mode, const std::string& bytes, std::uint64_t hash,
                 const resources::FontDbHandle& fonts, const Conditions& conditions, const Product& product) {
    // A helper found dead before it got the request (ended between trials) is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::unique_ptr<Helper> helper = take(fonts);
      if (!helper) return {};  // no helper can be started: drawn here as before
      Mode asked = mode;
      if (asked == Mode::fill) {
        // Emptied first, so the helper draws onto transparent pixels; emptied again once copied, so the
        // pixels of an idle helper hold no memory. Without room for them, the drawing is only tried.
        const auto size = static_cast<off_t>(stride_of(conditions.surface_width) *
                                             static_cast<std::size_t>(conditions.surface_height));
        if (::ftruncate(helper->pixels.get(), 0) != 0 || ::ftruncate(helper->pixels.get(), size) != 0)
          asked = Mode::trial;
      }
      const bool send_bytes = helper->document != std::pair{hash, bytes.size()};
      std::string request;
      put(request, static_cast<std::uint8_t>(asked));
      put(request, static_cast<std::uint8_t>(send_bytes));
      put(request, hash);
      put(request, static_cast<std::uint64_t>(bytes.size()));
      if (send_bytes) request += bytes;
      put_conditions(request, conditions);
      if (!base::fs::write_all(helper->to.get(), request)) {
        (void)helper->child.kill();
        continue;
      }
      char answer = 0;
      double ink[4] = {0, 0, 0, 0};
      const bool answered = read_exact(helper->from.get(), &answer, 1) &&
                            (asked != Mode::measure || answer != static_cast<char>(Outcome::draws) ||
                             read_exact(helper->from.get(), ink, sizeof ink));
      if (!answered) {
        (void)helper->child.wait();
        return {Outcome::crashes, false};
      }
      helper->document = std::pair{hash, bytes.size()};
      if (answer != static_cast<char>(Outcome::draws)) {
        give_back(std::move(helper));
        return {Outcome::fails, false};
      }
      bool made = false;
      if (asked == Mode::fill) {
        made = copy_pixels(helper->pixels.get(), conditions, product.target);
        (void)::ftruncate(helper->pixels.get(), 0);
      } else if (asked == Mode::measure) {
        std::copy(std::begin(ink), std::end(ink), product.ink);
        made = true;
      }
      give_back(std::move(helper));
      return {Outcome::draws, made};
    }
    return {};
  }

  std::unique_ptr<Helper> take(const resources::FontDbHandle& fonts) {
    {
      std::lock_guard lock(mutex_);
      for (auto at = idle_.rbegin(); at != idle_.rend(); ++at) {
        if ((*at)->fonts != fonts) continue;
        auto helper = std::move(*at);
        idle_.erase(std::next(at).base());
        return helper;
      }
    }
    return start(fonts);
  }

  // A new helper drawing with `fonts`: the same font files, given to it as descriptors, so that its text
  // is laid out exactly as this process lays it out.
  std::unique_ptr<Helper> start(const resources::FontDbHandle& fonts) {
    std::vector<std::string> argv;
    std::vector<std::unique_ptr<Helper>> stale;  // helpers of older databases, ended outside the lock
    {
      std::lock_guard lock(mutex_);
      if (argv_.empty()) return nullptr;
      argv = argv_;
      for (auto& helper : idle_)
        if (helper->fonts != fonts) stale.push_back(std::move(helper));
      std::erase(idle_, nullptr);
    }
    stale.clear();
    base::process::OwnedFd pixels(::memfd_create("tarnivolk-svg-pixels", MFD_CLOEXEC));
    if (!pixels) return unavailable(base::text::os_error_text(errno));
    std::vector<base::process::OwnedFd> files;
    base::process::Command command;
    command.descriptors.push_back(pixels.get());
    if (fonts) {
      for (const auto& name : fonts->added_files()) {
        // A held copy that cannot be opened any more costs the helper that face, not its isolation.
        base::process::OwnedFd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) continue;
        command.descriptors.push_back(file.get());
        files.push_back(std::move(file));
      }
    }
    command.argv = std::move(argv);
    command.stdin_mode = base::process::Stdio::pipe;
    command.stdout_mode = base::process::Stdio::pipe;
    command.stderr_mode = base::process::Stdio::null;  // the library's panic report is no news of ours
    auto child = base::process::spawn(command);
    if (!child) return unavailable(child.error().message);
    auto helper =
        std::make_unique<Helper>(Helper{std::move(*child), {}, {}, std::move(pixels), fonts, std::nullopt});
    helper->to = helper->child.take_stdin();
    helper->from = helper->child.take_stdout();
    // The helper's first read: how many font files follow its pixels.
    std::string hello;
    put(hello, static_cast<std::uint32_t>(files.size()));
    if (!base::fs::write_all(helper->to.get(), hello)) return nullptr;
    return helper;
  }

  std::unique_ptr<Helper> unavailable(const std::string& reason) {
    TV_WARN("renderer_core::svg", fmt::format("SVG drawing helper could not start: {}", reason));
    std::lock_guard lock(mutex_);
    argv_.clear();  // drawn directly from now on
    return nullptr;
  }

  void give_back(std::unique_ptr<Helper> helper) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(helper));
  }

  std::mutex mutex_;
  std::vector<std::string> argv_;
  std::vector<std::unique_ptr<Helper>> idle_;
  std::map<Key, Known> known_;
  const void* started_ahead_ = nullptr;  // the database a helper was last started ahead for
};

// Never destroyed: a worker may still try a drawing while the program ends, and the helpers end with it.
Trials& trials() {
  static Trials* instance = new Trials;
  return *instance;
}

// ---- the helper's side ----

cairo_status_t discard(void*, const unsigned char*, unsigned int) {
  return CAIRO_STATUS_SUCCESS;
}

// A surface like the one the drawing lands on. Image surfaces of one size are kept from trial to trial.
class Surfaces {
 public:
  cairo_surface_t* like(const Conditions& c) {
    double x0 = 0, y0 = 0, x1 = 1, y1 = 1;
    extents(c, x0, y0, x1, y1);
    cairo::SurfacePtr made;
    switch (c.surface_kind) {
      case CAIRO_SURFACE_TYPE_IMAGE:
        if (!image_ || cairo_image_surface_get_width(image_.get()) != c.surface_width ||
            cairo_image_surface_get_height(image_.get()) != c.surface_height) {
          image_.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, c.surface_width, c.surface_height));
        }
        cairo_surface_set_device_offset(image_.get(), c.device_x, c.device_y);
        return image_.get();
      case CAIRO_SURFACE_TYPE_PDF:
        made.reset(
            cairo_pdf_surface_create_for_stream(discard, nullptr, std::max(x1, 1.0), std::max(y1, 1.0)));
        break;
      case CAIRO_SURFACE_TYPE_RECORDING:
        made.reset(cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr));
        break;
      default: {
        // Some other kind: an image of the clip's extents, in the same device space.
        const int w = static_cast<int>(std::min(std::ceil(x1 - x0), 32767.0));
        const int h = static_cast<int>(std::min(std::ceil(y1 - y0), 32767.0));
        made.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(w, 1), std::max(h, 1)));
        cairo_surface_set_device_offset(made.get(), -x0, -y0);
        other_ = std::move(made);
        return other_.get();
      }
    }
    cairo_surface_set_device_offset(made.get(), c.device_x, c.device_y);
    other_ = std::move(made);
    return other_.get();
  }

 private:
  static void extents(const Conditions& c, double& x0, double& y0, double& x1, double& y1) {
    if (c.clip.empty()) return;
    x0 = y0 = INFINITY;
    x1 = y1 = -INFINITY;
    for (std::size_t i = 0; i + 3 < c.clip.size(); i += 4) {
      x0 = std::min(x0, c.clip[i]);
      y0 = std::min(y0, c.clip[i + 1]);
      x1 = std::max(x1, c.clip[i] + c.clip[i + 2]);
      y1 = std::max(y1, c.clip[i + 1] + c.clip[i + 3]);
    }
  }
  cairo::SurfacePtr image_, other_;
};

Outcome draw_on(RsvgHandle* handle, cairo_surface_t* surface, const Conditions& c) {
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return Outcome::fails;
  cairo::ContextPtr cr{cairo_create(surface)};
  apply(cr.get(), c);
  const RsvgRectangle viewport{0, 0, c.viewport_width, c.viewport_height};
  GError* error = nullptr;
  const bool drawn = rsvg_handle_render_document(handle, cr.get(), &viewport, &error);
  g_clear_error(&error);
  return drawn && cairo_status(cr.get()) == CAIRO_STATUS_SUCCESS ? Outcome::draws : Outcome::fails;
}

// A fill: drawn straight into the shared pixels, which the parent made transparent and large enough.
Outcome draw_fill(RsvgHandle* handle, const Conditions& c) {
  if (c.surface_width <= 0 || c.surface_height <= 0) return Outcome::fails;
  const std::size_t size = stride_of(c.surface_width) * static_cast<std::size_t>(c.surface_height);
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, kPixelsFd, 0);
  if (mapped == MAP_FAILED) return Outcome::fails;
  Outcome found = Outcome::fails;
  {
    cairo::SurfacePtr surface{cairo_image_surface_create_for_data(
        static_cast<unsigned char*>(mapped), CAIRO_FORMAT_ARGB32, c.surface_width, c.surface_height,
        static_cast<int>(stride_of(c.surface_width)))};
    cairo_surface_set_device_offset(surface.get(), c.device_x, c.device_y);
    found = draw_on(handle, surface.get(), c);
    cairo_surface_finish(surface.get());
  }
  ::munmap(mapped, size);
  return found;
}

Outcome draw_measure(RsvgHandle* handle, const Conditions& c, double (&ink)[4]) {
  cairo::SurfacePtr recording{cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr)};
  cairo_surface_set_device_offset(recording.get(), c.device_x, c.device_y);
  const Outcome found = draw_on(handle, recording.get(), c);
  if (found == Outcome::draws)
    cairo_recording_surface_ink_extents(recording.get(), &ink[0], &ink[1], &ink[2], &ink[3]);
  return found;
}

// The helper draws with the database its parent's drawing uses: the system fonts and the same font files.
void use_fonts(std::uint32_t count) {
  std::vector<std::string> files;
  for (std::uint32_t i = 0; i < count; ++i)
    files.push_back(fmt::format("/proc/self/fd/{}", kFirstFontFd + i));
  resources::bind_fontdb_to_current_thread(resources::FontDbState::build_with_files(files));
}

// ---- quiet text ----

thread_local int quiet_depth = 0;

// Pango logs through GLib's structured logging (which handlers set per domain never see) and through
// g_log (whose default handler hands its messages to the same writer), so one writer sees them all.
GLogWriterOutput text_log_writer(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  if (quiet_depth > 0 && (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
    for (gsize i = 0; i < count; ++i)
      if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
        const auto* value = static_cast<const char*>(fields[i].value);
        const std::string_view domain =
            fields[i].length < 0 ? std::string_view(value) : std::string_view(value, fields[i].length);
        if (domain == "Pango") return G_LOG_WRITER_HANDLED;
      }
  }
  return g_log_writer_default(level, fields, count, data);
}

}  // namespace

Conditions conditions_of(cairo_t* cr, double width, double height) {
  Conditions c;
  cairo_surface_t* target = cairo_get_group_target(cr);
  c.surface_kind = cairo_surface_get_type(target);
  if (c.surface_kind == CAIRO_SURFACE_TYPE_IMAGE) {
    c.surface_width = cairo_image_surface_get_width(target);
    c.surface_height = cairo_image_surface_get_height(target);
  }
  cairo_surface_get_device_offset(target, &c.device_x, &c.device_y);
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  c.matrix[0] = m.xx, c.matrix[1] = m.yx, c.matrix[2] = m.xy, c.matrix[3] = m.yy, c.matrix[4] = m.x0,
  c.matrix[5] = m.y0;
  c.viewport_width = width;
  c.viewport_height = height;
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
  if (list->status == CAIRO_STATUS_SUCCESS) {
    for (int i = 0; i < list->num_rectangles; ++i) {
      const cairo_rectangle_t& r = list->rectangles[i];
      c.clip.insert(c.clip.end(), {r.x, r.y, r.width, r.height});
    }
  } else {
    double x0, y0, x1, y1;
    cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
    // Without bound: an unbounded surface without a clip, which a fresh context on it has as well.
    if (std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1)) {
      c.clip_listed = false;
      c.clip = {x0, y0, x1 - x0, y1 - y0};
    }
  }
  cairo_rectangle_list_destroy(list);
  cairo_restore(cr);
  c.antialias = cairo_get_antialias(cr);
  c.op = cairo_get_operator(cr);
  c.tolerance = cairo_get_tolerance(cr);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_get_font_options(cr, options);
  c.font_options[0] = cairo_font_options_get_antialias(options);
  c.font_options[1] = cairo_font_options_get_subpixel_order(options);
  c.font_options[2] = cairo_font_options_get_hint_style(options);
  c.font_options[3] = cairo_font_options_get_hint_metrics(options);
  cairo_font_options_destroy(options);
  return c;
}

void apply(cairo_t* cr, const Conditions& c) {
  cairo_set_antialias(cr, static_cast<cairo_antialias_t>(c.antialias));
  cairo_set_operator(cr, static_cast<cairo_operator_t>(c.op));
  cairo_set_tolerance(cr, c.tolerance);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, static_cast<cairo_antialias_t>(c.font_options[0]));
  cairo_font_options_set_subpixel_order(options, static_cast<cairo_subpixel_order_t>(c.font_options[1]));
  cairo_font_options_set_hint_style(options, static_cast<cairo_hint_style_t>(c.font_options[2]));
  cairo_font_options_set_hint_metrics(options, static_cast<cairo_hint_metrics_t>(c.font_options[3]));
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
  if (!c.clip.empty()) {
    for (std::size_t i = 0; i + 3 < c.clip.size(); i += 4)
      cairo_rectangle(cr, c.clip[i], c.clip[i + 1], c.clip[i + 2], c.clip[i + 3]);
    cairo_clip(cr);
  }
  const cairo_matrix_t m{c.matrix[0], c.matrix[1], c.matrix[2], c.matrix[3], c.matrix[4], c.matrix[5]};
  cairo_set_matrix(cr, &m);
}

Outcome outcome(const std::string& bytes, std::uint64_t hash, const resources::FontDbHandle& fonts,
                const Conditions& conditions) {
  return trials().outcome(bytes, hash, fonts, conditions);
}

Handed fill(const std::string& bytes, std::uint64_t hash, const resources::FontDbHandle& fonts,
            const Conditions& conditions, cairo_surface_t* target) {
  return trials().run(Mode::fill, bytes, hash, fonts, conditions, Product{target, nullptr});
}

Handed measure(const std::string& bytes, std::uint64_t hash, const resources::FontDbHandle& fonts,
               const Conditions& conditions, double (&ink)[4]) {
  return trials().run(Mode::measure, bytes, hash, fonts, conditions, Product{nullptr, ink});
}

void start_ahead(const resources::FontDbHandle& fonts) {
  trials().start_ahead(fonts);
}

void use_helpers(std::vector<std::string> argv) {
  trials().use(std::move(argv));
}

int run_helper() {
  // A drawing process: filtered elements make and free surfaces as large as the target, so the memory it
  // frees is kept for the next one rather than mapped afresh each time.
  base::allocator::keep_freed_memory();
  std::uint32_t font_files = 0;
  if (!get(0, font_files) || font_files > (1u << 20)) return 1;
  use_fonts(font_files);
  std::unique_ptr<RsvgHandle, base::CDeleter<g_object_unref>> handle;
  Surfaces surfaces;
  for (;;) {
    // The memory kept between the drawings of a burst goes back to the system once the parent pauses
    // (a service between previews), so an idle helper holds no more than its own footprint.
    pollfd input{0, POLLIN, 0};
    if (::poll(&input, 1, kIdleMilliseconds) == 0) {
      base::allocator::release_freed_memory(0);
      (void)::poll(&input, 1, -1);
    }
    std::uint8_t mode = 0, with_bytes = 0;
    std::uint64_t hash = 0, length = 0;
    if (!get(0, mode)) return 0;  // the parent is done
    if (!get(0, with_bytes) || !get(0, hash) || !get(0, length) || length > kMaxTrialBytes) return 1;
    if (with_bytes) {
      std::string bytes(length, '\0');
      if (!read_exact(0, bytes.data(), bytes.size())) return 1;
      GError* error = nullptr;
      handle.reset(
          rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), &error));
      g_clear_error(&error);
      if (handle) rsvg_handle_set_dpi(handle.get(), 96.0);
    }
    Conditions conditions;
    if (!get_conditions(0, conditions)) return 1;
    double ink[4] = {0, 0, 0, 0};
    Outcome found = Outcome::fails;
    if (handle) {
      switch (static_cast<Mode>(mode)) {
        case Mode::trial:
          found = draw_on(handle.get(), surfaces.like(conditions), conditions);
          break;
        case Mode::fill:
          found = draw_fill(handle.get(), conditions);
          break;
        case Mode::measure:
          found = draw_measure(handle.get(), conditions, ink);
          break;
        default:
          return 1;
      }
    }
    std::string answer(1, static_cast<char>(found));
    if (static_cast<Mode>(mode) == Mode::measure && found == Outcome::draws)
      for (const double v : ink) put(answer, v);
    if (!base::fs::write_all(1, answer)) return 1;
  }
}

void warn_skipped(std::string_view target, std::string_view path, const base::Error& error) {
  static std::mutex mutex;
  static std::set<std::string>* warned = new std::set<std::string>;
  {
    std::string key = fmt::format("{}\n{}", path, error.message);
    std::lock_guard lock(mutex);
    if (warned->size() >= kMaxWarned) warned->clear();
    if (!warned->insert(std::move(key)).second) return;
  }
  TV_WARN(target, fmt::format("SVG picture {} left out: {}", path, error.message));
}

QuietText::QuietText() {
  static std::once_flag installed;
  std::call_once(installed, [] { g_log_set_writer_func(text_log_writer, nullptr, nullptr); });
  ++quiet_depth;
}

QuietText::~QuietText() {
  --quiet_depth;
}

}  // namespace renderer_core::svg_trial
