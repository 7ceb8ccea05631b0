#pragma once

// Pictures that cannot be drawn are left out of the frame; the user hears of each once per job, with the
// path as the animation names it and the reason, as a warning of the image cache's target.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace renderer_core::image_cache {

/// Why a picture could not be drawn.
enum class LoadFault {
  not_found,     // no file at the path
  unreadable,    // a file that cannot be read (permissions, a directory, a FIFO, ...)
  damaged,       // the data does not decode
  unsupported,   // valid data of a kind or variant the decoders do not draw
  refused_size,  // more pixels or bytes than a picture may have
};

struct LoadFailure {
  LoadFault fault = LoadFault::damaged;
  std::string detail;  // more for the user, may be empty: "12-bit JPEG", "Permission denied (os error 13)"

  /// "not found", "damaged", "unsupported: 12-bit JPEG", ...
  [[nodiscard]] std::string text() const;
};

/// The pictures one job has warned about. Shared by every thread working for the job.
class PictureWarnings {
 public:
  /// True the first time a path is offered.
  bool first(std::string_view path);

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> warned_;
};

/// While alive, failures reported on this thread count against `warnings` (the job being worked for);
/// scopes nest, the inner one holding. Outside every scope they count against one process-wide set that
/// starts afresh at each revalidate_image_cache.
class PictureWarningScope {
 public:
  explicit PictureWarningScope(std::shared_ptr<PictureWarnings> warnings);
  ~PictureWarningScope();
  PictureWarningScope(const PictureWarningScope&) = delete;
  PictureWarningScope& operator=(const PictureWarningScope&) = delete;

 private:
  std::shared_ptr<PictureWarnings> warnings_;
  const std::shared_ptr<PictureWarnings>* previous_;
};

/// The warnings of the innermost scope on this thread; null outside every scope. A job made of several
/// frame runs (the pages of a document, drawn after all are built) opens one scope around them all, and
/// each run it starts counts against it.
[[nodiscard]] std::shared_ptr<PictureWarnings> current_picture_warnings();

}  // namespace renderer_core::image_cache
