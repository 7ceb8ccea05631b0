#include "server/render.hpp"

#include "base/work_folders.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "pool_size.hpp"
#include "frames/pipeline.hpp"
#include "renderer_core/picture_warnings.hpp"
#include "renderer_core/resources.hpp"
#include "server/fonts.hpp"
#include "server/frame_outputs.hpp"
#include "server/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace server {
namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using engine::animdef::AnimationDef;
using engine::animdef::SceneSelector;

constexpr std::string_view kTarget = "server::render";

void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string error_text(const std::error_code& ec) {
  return base::text::os_error_text(ec.value());
}

}  // namespace

net::awaitable<std::optional<AnimationDef>> load_anim(fs::path path) {
  // Awaitables are made in one statement and awaited in the next throughout (see server/runtime.hpp).
  auto read = runtime::run_blocking([path] { return base::fs::read_text_file(path); });
  auto text = co_await std::move(read);
  if (!text) {
    print(stderr,
          fmt::format("error: failed to read {}: {}\n", base::fs::display(path), text.error().message));
    co_return std::nullopt;
  }
  auto anim = AnimationDef::from_json(*text);
  if (!anim) {
    print(stderr, fmt::format("error: failed to parse animation JSON: {}\n", anim.error().message));
    co_return std::nullopt;
  }
  co_return std::move(*anim);
}

}  // namespace server

namespace server::render {
namespace {

net::awaitable<base::Status> make_directories(fs::path dir) {
  auto made = runtime::run_blocking([dir]() -> base::Status {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::fail(error_text(ec));
    return {};
  });
  co_return co_await std::move(made);
}

// The given list unchanged (order and repetitions kept), else every frame of the whole sequence.
std::shared_ptr<const frames::FrameList> choose_frames(const AnimationDef& anim,
                                                       std::optional<std::vector<std::uint32_t>> frames) {
  frames::FrameList chosen;
  if (frames)
    chosen.listed = std::move(frames);
  else
    chosen.count = anim.frame_count(SceneSelector::sequence());
  return std::make_shared<const frames::FrameList>(std::move(chosen));
}

}  // namespace

net::awaitable<bool> render_anim_to_dir(AnimationDef anim, fs::path output_dir,
                                        std::optional<std::vector<std::uint32_t>> frames,
                                        std::optional<std::uint64_t> threads,
                                        std::optional<Resolution> target_resolution, bool write_tree) {
  auto make = make_directories(output_dir);
  if (auto created = co_await std::move(make); !created) {
    print(stderr, fmt::format("error: failed to create output directory {}: {}\n",
                              base::fs::display(output_dir), created.error().message));
    co_return false;
  }
  const auto list = choose_frames(anim, std::move(frames));
  TV_INFO(kTarget, "rendering frames", base::log::field("count", list->size()));
  const std::string shown = base::fs::display(output_dir);

  auto shared = std::make_shared<const AnimationDef>(std::move(anim));
  const std::size_t workers = std::min(pool_size(threads), std::max<std::size_t>(list->size(), 1));
  auto job = runtime::run_blocking(
      [shared, output_dir, list, workers, target_resolution, write_tree]() -> base::Status {
        // Per job, of the size asked for; its workers' memory is freed when the job ends.
        frames::Executor executor(workers);
        outputs::FrameFiles files(output_dir, {.write_tree = write_tree, .log = true});
        frames::Recipe recipe;
        if (target_resolution) recipe.fit = frames::Fit{target_resolution->width, target_resolution->height};
        return frames::run_and_wait(executor, *shared, *list, recipe, files);
      });
  auto status = co_await std::move(job);
  if (!status) {
    print(stderr, fmt::format("error: {}\n", status.error().message));
    co_return false;
  }
  print(stdout, fmt::format("rendered {} frame(s) to {}\n", list->size(), shown));
  co_return true;
}

net::awaitable<bool> render_anim_to_video(AnimationDef anim, fs::path output_file, std::string codec,
                                          EncodeRates rates, std::optional<std::uint64_t> threads,
                                          std::optional<Resolution> target_resolution) {
  if (!co_await ffmpeg_available()) {
    print(stderr, "error: ffmpeg is not installed or not in PATH\n");
    co_return false;
  }
  // A target that cannot take the video, or a size the encoder refuses, is found before any frame is
  // rendered, and leaves an existing video alone.
  auto check_target = runtime::run_blocking([output_file] { return check_video_target(output_file); });
  if (auto checked = co_await std::move(check_target); !checked) {
    print(stderr, fmt::format("error: {}\n", checked.error().message));
    co_return false;
  }
  std::optional<FrameSize> size;
  if (target_resolution) size = FrameSize{target_resolution->width, target_resolution->height};
  auto check = runtime::run_rendering([&anim, &codec, size](frames::Worker&) {
    return check_video_size(anim, 0, SceneSelector::sequence(), size, codec);
  });
  if (auto checked = co_await std::move(check); !checked) {
    print(stderr, fmt::format("error: {}\n", checked.error().message));
    co_return false;
  }

  // The frame directory: private (0700) and new. A name that is taken, by another run in the same
  // millisecond or by anyone else's file or link, is never reused: a suffix is added instead.
  const fs::path wanted = base::fs::stamped_temp_path(base::work_folders::kRenderVideo);
  auto make_temp = runtime::run_blocking([wanted] { return base::fs::create_temp_dir_at(wanted); });
  auto made = co_await std::move(make_temp);
  if (!made) {
    print(stderr, fmt::format("error: failed to create output directory {}: {}\n", base::fs::display(wanted),
                              made.error().message));
    co_return false;
  }
  // The guard removes the directory however this ends, and an interrupt removes it while it is registered.
  const base::fs::TempDirGuard guard = std::move(*made);
  const fs::path temp = guard.path();

  const std::optional<std::vector<std::uint32_t>> every_frame;
  auto render = render_anim_to_dir(std::move(anim), temp, every_frame, threads, target_resolution, false);
  if (!co_await std::move(render)) co_return false;
  if (const fs::path parent = output_file.parent_path(); !parent.empty()) {
    auto make = make_directories(parent);
    if (auto created = co_await std::move(make); !created) {
      print(stderr, fmt::format("error: failed to create output directory {}: {}\n", base::fs::display(parent),
                                created.error().message));
      co_return false;
    }
  }
  auto encode = run_ffmpeg(temp, output_file, std::move(codec), rates);
  auto encoded = co_await std::move(encode);
  if (!encoded) {
    print(stderr, fmt::format("error: {}\n", encoded.error().message));
    co_return false;
  }
  print(stdout, fmt::format("video written to {}\n", base::fs::display(output_file)));
  co_return true;
}

net::awaitable<bool> render_anim_to_pdf(AnimationDef anim, fs::path output_file,
                                        std::optional<std::vector<std::uint32_t>> frames) {
  const auto list = choose_frames(anim, std::move(frames));
  const std::string shown = base::fs::display(output_file);
  auto shared = std::make_shared<const AnimationDef>(std::move(anim));
  auto job = runtime::run_blocking([shared, list, output_file]() -> base::Status {
    // Building the pages and drawing them are one job: a picture is named once.
    const renderer_core::image_cache::PictureWarningScope pictures(
        std::make_shared<renderer_core::image_cache::PictureWarnings>());
    // One worker: the pages come in order, and the first frame that fails is the one reported.
    frames::Executor executor(1);
    outputs::Pages pages;
    pages.scenes.reserve(list->size());
    TV_TRY_STATUS(frames::run_and_wait(executor, *shared, *list, {.draw = false}, pages, {.task = "PDF task"}));
    // After the scenes are built and the glyph cache pruned, so the drawing may lay out again what the
    // prune let go.
    auto written = outputs::write_pdf_file(pages.scenes, output_file, "PDF task");
    if (!written) return base::fail(std::move(written).error().error);
    return {};
  });
  auto status = co_await std::move(job);
  if (!status) {
    print(stderr, fmt::format("error: {}\n", status.error().message));
    co_return false;
  }
  print(stdout, fmt::format("rendered {} frame(s) to PDF at {}\n", list->size(), shown));
  co_return true;
}

}  // namespace server::render

namespace server {
namespace {

// The steps every rendering command shares: the animation loaded, the font options applied, then the job
// that `render` starts from the animation and the command; the exit status.
template <class Command, class Render>
net::awaitable<int> run_render(Command cmd, Render render) {
  auto load = load_anim(cmd.json_path);
  auto anim = co_await std::move(load);
  if (!anim) co_return 1;
  renderer_core::resources::GLOBAL->apply_fonts(cmd.font_dirs, font_alias_map(cmd.font_aliases));
  auto rendered = render(std::move(*anim), cmd);
  co_return co_await std::move(rendered) ? 0 : 1;
}

}  // namespace

net::awaitable<int> run_render_png(cmd::RenderPng cmd) {
  return run_render(std::move(cmd), [](AnimationDef anim, cmd::RenderPng& c) {
    return render::render_anim_to_dir(std::move(anim), std::move(c.output_dir), std::move(c.frames), c.threads,
                                      c.target_resolution, c.write_tree);
  });
}

net::awaitable<int> run_render_video(cmd::RenderVideo cmd) {
  return run_render(std::move(cmd), [](AnimationDef anim, cmd::RenderVideo& c) {
    return render::render_anim_to_video(std::move(anim), std::move(c.output_file), std::move(c.codec),
                                        render::EncodeRates{.fps = c.fps, .crf = c.crf}, c.threads,
                                        c.target_resolution);
  });
}

net::awaitable<int> run_render_pdf(cmd::RenderPdf cmd) {
  return run_render(std::move(cmd), [](AnimationDef anim, cmd::RenderPdf& c) {
    return render::render_anim_to_pdf(std::move(anim), std::move(c.output_file), std::move(c.frames));
  });
}

}  // namespace server
