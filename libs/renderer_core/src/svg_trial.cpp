#include "svg_trial_impl.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "renderer_core/cairo_handles.hpp"

#include <cairo-pdf.h>
#include <fmt/format.h>
#include <glib.h>
#include <librsvg/rsvg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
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

struct Key {
  std::uint64_t hash = 0;
  std::size_t length = 0;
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
  return count == 0 || read_exact(fd, c.clip.data(), count * sizeof(double));
}

// ---- the parent's side ----

struct Helper {
  base::process::Child child;
  base::process::OwnedFd to, from;
  std::optional<std::pair<std::uint64_t, std::size_t>> document;  // the one it holds
};

class Trials {
 public:
  void use(std::vector<std::string> argv) {
    std::lock_guard lock(mutex_);
    argv_ = std::move(argv);
  }

  Outcome outcome(const std::string& bytes, std::uint64_t hash, const Conditions& conditions) {
    Key key{hash, bytes.size(), conditions};
    {
      std::lock_guard lock(mutex_);
      if (argv_.empty()) return Outcome::draws;
      if (const auto found = known_.find(key); found != known_.end()) return found->second;
    }
    const Outcome found = trial(bytes, hash, conditions);
    std::lock_guard lock(mutex_);
    if (known_.size() >= kMaxRemembered) known_.clear();
    known_.emplace(std::move(key), found);
    return found;
  }

 private:
  Outcome trial(const std::string& bytes, std::uint64_t hash, const Conditions& conditions) {
    // A helper found dead before it got the request (ended between trials) is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::unique_ptr<Helper> helper = take();
      if (!helper) return Outcome::draws;  // no helper can be started: drawn as before
      const bool send_bytes = helper->document != std::pair{hash, bytes.size()};
      std::string request;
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
      if (!read_exact(helper->from.get(), &answer, 1)) {
        (void)helper->child.wait();
        return Outcome::crashes;
      }
      helper->document = std::pair{hash, bytes.size()};
      give_back(std::move(helper));
      return answer == static_cast<char>(Outcome::draws) ? Outcome::draws : Outcome::fails;
    }
    return Outcome::draws;
  }

  std::unique_ptr<Helper> take() {
    std::vector<std::string> argv;
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto helper = std::move(idle_.back());
        idle_.pop_back();
        return helper;
      }
      argv = argv_;
    }
    base::process::Command command;
    command.argv = std::move(argv);
    command.stdin_mode = base::process::Stdio::pipe;
    command.stdout_mode = base::process::Stdio::pipe;
    command.stderr_mode = base::process::Stdio::null;  // the library's panic report is no news of ours
    auto child = base::process::spawn(command);
    if (!child) {
      TV_WARN("renderer_core::svg",
              fmt::format("SVG drawing helper could not start: {}", child.error().message));
      std::lock_guard lock(mutex_);
      argv_.clear();  // drawn directly from now on
      return nullptr;
    }
    auto helper = std::make_unique<Helper>(Helper{std::move(*child), {}, {}, std::nullopt});
    helper->to = helper->child.take_stdin();
    helper->from = helper->child.take_stdout();
    return helper;
  }

  void give_back(std::unique_ptr<Helper> helper) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(helper));
  }

  std::mutex mutex_;
  std::vector<std::string> argv_;
  std::vector<std::unique_ptr<Helper>> idle_;
  std::map<Key, Outcome> known_;
};

// Never destroyed: a worker may still try a drawing while the program ends, and the helpers end with it.
Trials& trials() {
  static Trials* instance = new Trials;
  return *instance;
}

// ---- the helper's side ----

struct HandleUnref {
  void operator()(RsvgHandle* handle) const { g_object_unref(handle); }
};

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

Outcome draw_trial(RsvgHandle* handle, Surfaces& surfaces, const Conditions& c) {
  cairo_surface_t* surface = surfaces.like(c);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return Outcome::fails;
  cairo::ContextPtr cr{cairo_create(surface)};
  apply(cr.get(), c);
  const RsvgRectangle viewport{0, 0, c.viewport_width, c.viewport_height};
  GError* error = nullptr;
  const bool drawn = rsvg_handle_render_document(handle, cr.get(), &viewport, &error);
  g_clear_error(&error);
  return drawn && cairo_status(cr.get()) == CAIRO_STATUS_SUCCESS ? Outcome::draws : Outcome::fails;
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
    c.clip_listed = false;
    double x0, y0, x1, y1;
    cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
    c.clip = {x0, y0, x1 - x0, y1 - y0};
  }
  cairo_rectangle_list_destroy(list);
  cairo_restore(cr);
  return c;
}

void apply(cairo_t* cr, const Conditions& c) {
  if (!c.clip.empty()) {
    for (std::size_t i = 0; i + 3 < c.clip.size(); i += 4)
      cairo_rectangle(cr, c.clip[i], c.clip[i + 1], c.clip[i + 2], c.clip[i + 3]);
    cairo_clip(cr);
  }
  const cairo_matrix_t m{c.matrix[0], c.matrix[1], c.matrix[2], c.matrix[3], c.matrix[4], c.matrix[5]};
  cairo_set_matrix(cr, &m);
}

Outcome outcome(const std::string& bytes, std::uint64_t hash, const Conditions& conditions) {
  return trials().outcome(bytes, hash, conditions);
}

void use_helpers(std::vector<std::string> argv) {
  trials().use(std::move(argv));
}

int run_helper() {
  std::unique_ptr<RsvgHandle, HandleUnref> handle;
  Surfaces surfaces;
  for (;;) {
    std::uint8_t with_bytes = 0;
    std::uint64_t hash = 0, length = 0;
    if (!get(0, with_bytes)) return 0;  // the parent is done
    if (!get(0, hash) || !get(0, length) || length > kMaxTrialBytes) return 1;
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
    const Outcome found = handle ? draw_trial(handle.get(), surfaces, conditions) : Outcome::fails;
    const char answer = static_cast<char>(found);
    if (!base::fs::write_all(1, std::string_view(&answer, 1))) return 1;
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
