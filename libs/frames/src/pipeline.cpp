#include "frames/pipeline.hpp"

#include "base/allocator.hpp"
#include "frames/panic.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_skia/render.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace frames {
namespace {

// Memory that drew a frame larger than this is freed after it, so one frame at a large scale cannot pin
// gigabytes for the life of a worker.
constexpr std::uint64_t kMaxKeptPixels = std::uint64_t{3840} * 2160;

}  // namespace

tl::expected<void, FrameError> make_frame(const engine::animdef::AnimationDef& animation,
                                          std::uint32_t number, const Recipe& recipe, Worker& worker,
                                          std::optional<renderer_core::scene::Scene>& scene,
                                          MadeFrame& made) {
  auto built = animation.build_scene(number, recipe.selector);
  if (!built) return tl::make_unexpected(FrameError{std::move(built).error().message, FrameFault::scene});
  scene = std::move(*built);
  made.number = number;
  made.scene = &*scene;
  if (!recipe.draw) return {};
  FrameMemory& memory = worker.memory;
  // The renderer refuses pictures past its pixel cap, so a huge scale fails here instead of exhausting
  // memory.
  auto pixmap = recipe.fit ? memory.pixmaps.render_scene_fitted(*scene, recipe.fit->width, recipe.fit->height)
                           : memory.pixmaps.render_scene(*scene, recipe.scale);
  if (!pixmap) {
    // Beyond the renderer's limits, or refused for want of memory: the callers answer the two apart.
    const bool in_range =
        recipe.fit ? renderer_skia::pixmap::size_in_range(recipe.fit->width, recipe.fit->height)
                   : renderer_skia::render::scene_size_in_range(scene->width, scene->height, recipe.scale);
    return tl::make_unexpected(FrameError{std::move(pixmap).error().message,
                                          in_range ? FrameFault::renderer : FrameFault::picture_size});
  }
  made.pixmap = *pixmap;
  if (recipe.encoding == Encoding::none) return {};
  auto encoded = recipe.encoding == Encoding::png_in_strips
                     ? memory.encoder.encode_in_strips(**pixmap, memory.encoded)
                     : memory.encoder.encode(**pixmap, memory.encoded);
  if (!encoded)
    return tl::make_unexpected(FrameError{std::move(encoded).error().message, FrameFault::encoder});
  made.encoded = &memory.encoded;
  return {};
}

Run::Run(Executor& executor, std::shared_ptr<const engine::animdef::AnimationDef> animation, FrameList frames,
         Recipe recipe, std::shared_ptr<Sink> sink, Options options)
    : executor_(executor),
      animation_(std::move(animation)),
      frames_(std::move(frames)),
      recipe_(recipe),
      sink_(std::move(sink)),
      options_(options),
      lanes_(options.lanes > 0 ? options.lanes : executor.size()),
      pictures_(renderer_core::image_cache::current_picture_warnings()) {
  if (!pictures_) pictures_ = std::make_shared<renderer_core::image_cache::PictureWarnings>();
}

std::shared_ptr<Run> Run::start(Executor& executor,
                                std::shared_ptr<const engine::animdef::AnimationDef> animation,
                                FrameList frames, Recipe recipe, std::shared_ptr<Sink> sink,
                                Options options) {
  auto run = std::make_shared<Run>(executor, std::move(animation), std::move(frames), recipe, std::move(sink),
                                   options);
  {
    const std::lock_guard lock(run->mutex_);
    run->running_ = 1;
  }
  executor.post([run](Worker&) { run->begin(); }, [run] { run->dropped(); });
  return run;
}

void Run::cancel() {
  {
    const std::lock_guard lock(mutex_);
    if (!failure_) failure_ = base::Error{std::string(kCancelled), base::ErrorKind::cancelled};
    stop_.store(true, std::memory_order_relaxed);
    ++running_;  // this call, as a task, so the end comes once and after it
  }
  finished_task();
}

void Run::release(std::size_t frames) {
  {
    const std::lock_guard lock(mutex_);
    released_ += frames;
  }
  pump();
}

void Run::stop_with(base::Error error) {
  const std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(error);
  stop_.store(true, std::memory_order_relaxed);
}

void Run::begin() {
  const renderer_core::image_cache::PictureWarningScope pictures(pictures_);
  auto begun = catch_panic(options_.task, [&]() -> base::Status {
    // Decoded images whose files are unchanged serve this job too; the others are read again.
    renderer_core::image_cache::revalidate_image_cache();
    return sink_->begin(*this);
  });
  if (begun) {
    const std::lock_guard lock(mutex_);
    begun_ = true;
  } else {
    stop_with(std::move(begun).error());
  }
  finished_task();
}

void Run::pump() {
  std::vector<std::size_t> starting;
  {
    const std::lock_guard lock(mutex_);
    const std::size_t ahead = options_.ahead > 0 ? options_.ahead : std::numeric_limits<std::size_t>::max();
    while (begun_ && !stopping() && started_ < frames_.size() && running_ < lanes_ &&
           started_ - std::min(started_, released_) < ahead) {
      starting.push_back(started_++);
      ++running_;
    }
  }
  for (const std::size_t position : starting)
    executor_.post([self = shared_from_this(), position](Worker& worker) { self->make(position, worker); },
                   [self = shared_from_this()] { self->dropped(); });
}

void Run::dropped() {
  stop_with(base::Error{std::string(kCancelled), base::ErrorKind::cancelled});
  finished_task();
}

void Run::make(std::size_t position, Worker& worker) {
  const renderer_core::image_cache::PictureWarningScope pictures(pictures_);
  if (!stopping()) {
    // The worker's memory is made afresh after a frame larger than 4K, and after a frame whose drawing
    // failed or threw: whatever went wrong stays with that frame, not with the worker's next.
    bool keep_memory = false;
    auto taken = catch_panic(options_.task, [&]() -> base::Status {
      std::optional<renderer_core::scene::Scene> scene;
      MadeFrame made{.position = position};
      const std::uint32_t number = frames_[position];
      // A crash of the frame itself is one of its failures, which the sink answers as it answers the others.
      tl::expected<void, FrameError> frame;
      const std::uint64_t id = next_task_id();
      try {
        frame = make_frame(*animation_, number, recipe_, worker, scene, made);
      } catch (...) {
        frame = tl::make_unexpected(FrameError{panic_report(options_.task, id), FrameFault::crashed});
      }
      const bool broke = !frame && (frame.error().fault == FrameFault::renderer ||
                                    frame.error().fault == FrameFault::crashed);
      keep_memory = !broke && !(made.pixmap &&
                                std::uint64_t{made.pixmap->width()} * made.pixmap->height() > kMaxKeptPixels);
      return frame ? sink_->take(made) : sink_->skip(position, number, std::move(frame).error());
    });
    if (!keep_memory) worker.memory = FrameMemory{};  // however the sink ended
    if (taken) {
      done_.fetch_add(1, std::memory_order_relaxed);
    } else {
      stop_with(std::move(taken).error());
    }
  }
  {
    const std::lock_guard lock(mutex_);
    ++finished_;
  }
  finished_task();
}

void Run::finished_task() {
  bool over = false;
  base::Status outcome;
  {
    const std::lock_guard lock(mutex_);
    --running_;
    const bool all_begun = begun_ && started_ == frames_.size();
    over = !ended_ && running_ == 0 && (stopping() || (all_begun && finished_ == started_));
    if (over) {
      ended_ = true;
      if (failure_) outcome = base::fail(*failure_);
    }
  }
  if (!over) return pump();  // its lane is free for the next frame, if one may begin
  renderer_core::glyph_cache::prune_text_cache();
  const renderer_core::image_cache::PictureWarningScope pictures(pictures_);
  sink_->end(std::move(outcome));
  // What the workers kept free for this job's frames, once the job is answered.
  base::allocator::release_freed_memory(frames_.size());
}

base::Status run_and_wait(Executor& executor, const engine::animdef::AnimationDef& animation,
                          FrameList frames, Recipe recipe, Sink& sink, Options options) {
  // The caller's animation and sink outlive the run: it is waited for here.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<base::Status> status;
  };
  auto outcome = std::make_shared<Outcome>();
  const std::shared_ptr<Sink> borrowed_sink(std::shared_ptr<void>{}, &sink);
  auto waiting = std::make_shared<ForwardingSink>(borrowed_sink, [outcome](const base::Status& status) {
    const std::lock_guard lock(outcome->mutex);
    outcome->status = status;
    outcome->changed.notify_all();
  });
  const std::shared_ptr<const engine::animdef::AnimationDef> borrowed(std::shared_ptr<void>{}, &animation);
  auto job = Run::start(executor, borrowed, std::move(frames), recipe, waiting, options);
  std::unique_lock lock(outcome->mutex);
  outcome->changed.wait(lock, [&] { return outcome->status.has_value(); });
  return std::move(*outcome->status);
}

}  // namespace frames
