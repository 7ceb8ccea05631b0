#pragma once

// The frame pipeline: a list of frames of an animation turned into scenes, pixmaps and encoded bytes on
// the render executor, each worker drawing into the memory it kept from its previous frame, and handed
// to a sink. Every command, route, export and the player that makes frames makes them here.
//
// A job has the image cache check its files before its first frame (so that it sees the image files as
// they are now, decoding again only those that changed) and prunes the glyph cache once it ends, however it
// ends. An exception escaping a frame ends the job with "{task} panicked: task {id} panicked with message
// \"...\"" (frames::catch_panic).

#include "base/result.hpp"
#include "engine/animdef.hpp"
#include "frames/executor.hpp"
#include "renderer_core/picture_warnings.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_skia/pixmap.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace frames {

/// The frames of a job: the listed ones, or `first` to `first + count - 1` without storing them, since an
/// animation may claim billions of frames.
struct FrameList {
  std::optional<std::vector<std::uint32_t>> listed{};
  std::uint32_t count = 0;  // when nothing is listed
  std::uint32_t first = 0;

  [[nodiscard]] std::size_t size() const { return listed ? listed->size() : count; }
  [[nodiscard]] std::uint32_t operator[](std::size_t i) const {
    return listed ? (*listed)[i] : static_cast<std::uint32_t>(first + i);
  }
};

/// How the pixels of a frame are compressed.
enum class Encoding {
  none,           // the pixmap is what the sink wants
  png,            // on the worker's own thread
  png_in_strips,  // in strips across the processors: one frame sooner, more processor time in all
};

/// A box a frame is drawn into, letterboxed.
struct Fit {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// What the pipeline makes of each frame.
struct Recipe {
  engine::animdef::SceneSelector selector = engine::animdef::SceneSelector::sequence();
  bool draw = true;    // false: the scene is all
  float scale = 1.0f;  // when no fit is given
  std::optional<Fit> fit{};
  Encoding encoding = Encoding::png;
};

/// Why a frame failed, for a sink that answers each cause in its own way.
enum class FrameFault {
  scene,         // its scene could not be built
  picture_size,  // the renderer refused the size of its picture
  renderer,      // the renderer failed otherwise (memory ran out, say)
  encoder,       // its PNG could not be encoded
  crashed,       // an exception escaped it: the message is the task's crash report
};

struct FrameError {
  std::string message;
  FrameFault fault = FrameFault::scene;
};

/// A frame as made, for the sink, on the worker that made it. The pixmap and the bytes are the worker's
/// memory, good until the sink returns; the sink may move the scene and swap the bytes out.
struct MadeFrame {
  std::size_t position = 0;  // in the job's list
  std::uint32_t number = 0;  // the frame
  renderer_core::scene::Scene* scene = nullptr;
  const renderer_skia::pixmap::Pixmap* pixmap = nullptr;  // when drawn
  std::string* encoded = nullptr;                         // when encoded
};

/// Builds, draws and encodes one frame as `recipe` says, into `made` with `worker`'s memory. The caches
/// are the job's to clear and prune. Never fails as `crashed`: an exception passes through.
[[nodiscard]] tl::expected<void, FrameError> make_frame(const engine::animdef::AnimationDef& animation,
                                                        std::uint32_t number, const Recipe& recipe,
                                                        Worker& worker,
                                                        std::optional<renderer_core::scene::Scene>& scene,
                                                        MadeFrame& made);

class Run;

/// The message of a job that was cancelled; callers tell one by its kind, `base::ErrorKind::cancelled`.
inline constexpr std::string_view kCancelled = "cancelled";

/// Where a job's frames go. Its calls come from render threads, several at once, in any frame order.
class Sink {
 public:
  virtual ~Sink() = default;
  /// Before any frame, once the image cache has been told to check its files; an error ends the job before
  /// its first frame. A long look ahead gives up once `run.stopping()`.
  [[nodiscard]] virtual base::Status begin(const Run& run) {
    (void)run;
    return {};
  }
  /// A frame made; an error ends the job: frames not yet begun are skipped, those being made finish.
  [[nodiscard]] virtual base::Status take(MadeFrame& made) = 0;
  /// A frame that failed; an error (the default: the frame's own) ends the job, success leaves it out.
  [[nodiscard]] virtual base::Status skip(std::size_t position, std::uint32_t number, FrameError error) {
    (void)position;
    (void)number;
    return base::fail(std::move(error.message));
  }
  /// Once, after every frame: success, the first error, or kCancelled.
  virtual void end(base::Status outcome) = 0;
};

/// Passes every call on to `inner`, then does what `ended` adds (waking whoever waits for the job).
class ForwardingSink final : public Sink {
 public:
  ForwardingSink(std::shared_ptr<Sink> inner, std::function<void(const base::Status&)> ended)
      : inner_(std::move(inner)), ended_(std::move(ended)) {}

  [[nodiscard]] base::Status begin(const Run& run) override { return inner_->begin(run); }
  [[nodiscard]] base::Status take(MadeFrame& made) override { return inner_->take(made); }
  [[nodiscard]] base::Status skip(std::size_t position, std::uint32_t number, FrameError error) override {
    return inner_->skip(position, number, std::move(error));
  }
  void end(base::Status outcome) override {
    inner_->end(outcome);
    std::exchange(ended_, nullptr)(outcome);
  }

 private:
  std::shared_ptr<Sink> inner_;
  std::function<void(const base::Status&)> ended_;
};

struct Options {
  std::size_t lanes = 0;                  // frames made at once; 0: one per worker of the executor
  std::size_t ahead = 0;                  // frames begun and not yet released (Run::release); 0: no bound
  std::string_view task = "render task";  // its name in a crash report
};

/// A job on its way: frames begin in list order, at most `lanes` at once and no more than `ahead` past
/// those released, until every frame is taken, one fails, or cancel(). A job whose executor is shut down
/// before it ends ends "cancelled" once its running frames are done.
class Run : public std::enable_shared_from_this<Run> {
 public:
  /// Starts the job. The animation and the sink live as long as the run needs them.
  static std::shared_ptr<Run> start(Executor& executor,
                                    std::shared_ptr<const engine::animdef::AnimationDef> animation,
                                    FrameList frames, Recipe recipe, std::shared_ptr<Sink> sink,
                                    Options options = {});

  /// Nobody wants the frames any more: frames not yet begun are skipped, those being made finish, and the
  /// sink ends with "cancelled".
  void cancel();
  /// The consumer is done with `frames` more frames, making room ahead.
  void release(std::size_t frames);
  [[nodiscard]] bool stopping() const { return stop_.load(std::memory_order_relaxed); }
  /// The frames taken by the sink so far.
  [[nodiscard]] std::uint64_t done() const { return done_.load(std::memory_order_relaxed); }
  [[nodiscard]] const FrameList& frames() const { return frames_; }
  [[nodiscard]] const engine::animdef::AnimationDef& animation() const { return *animation_; }
  [[nodiscard]] const Recipe& recipe() const { return recipe_; }

  Run(Executor& executor, std::shared_ptr<const engine::animdef::AnimationDef> animation, FrameList frames,
      Recipe recipe, std::shared_ptr<Sink> sink, Options options);

 private:
  void begin();
  void pump();
  void make(std::size_t position, Worker& worker);
  // A task of the job that the executor, shut down, will never run: the job ends "cancelled".
  void dropped();
  // One task less: ends the job when it was the last and nothing more will begin.
  void finished_task();
  // Records the first failure and stops the job.
  void stop_with(base::Error error);

  Executor& executor_;
  const std::shared_ptr<const engine::animdef::AnimationDef> animation_;
  const FrameList frames_;
  const Recipe recipe_;
  const std::shared_ptr<Sink> sink_;
  const Options options_;
  const std::size_t lanes_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> done_{0};
  std::mutex mutex_;
  bool begun_ = false;  // begin() succeeded: frames may start
  std::size_t started_ = 0;
  std::size_t released_ = 0;
  std::size_t running_ = 0;  // tasks queued or running
  std::size_t finished_ = 0;
  bool ended_ = false;
  std::optional<base::Error> failure_;
  // Pictures warned about once each in this job: the scope's around Run::start, if any, else its own.
  std::shared_ptr<renderer_core::image_cache::PictureWarnings> pictures_;
};

/// Runs a job to its end on `executor` and gives its outcome; the calling thread, which must not be one
/// of the executor's, waits for it.
[[nodiscard]] base::Status run_and_wait(Executor& executor, const engine::animdef::AnimationDef& animation,
                                        FrameList frames, Recipe recipe, Sink& sink, Options options = {});

}  // namespace frames
