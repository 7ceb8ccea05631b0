#pragma once

// Frame jobs of the service's tasks: the pipeline on the runtime's render executor, awaited.

#include "base/result.hpp"
#include "engine/animdef.hpp"
#include "frames/pipeline.hpp"
#include "renderer_core/picture_warnings.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace server::runtime {

/// Runs a frame job on the render executor of the current runtime; the awaiting task resumes on its own
/// executor with the job's outcome once the sink has ended. A job made of several runs hands each the same
/// `pictures`, so a picture that cannot be drawn is named once; without, each run names its own.
[[nodiscard]] boost::asio::awaitable<base::Status> run_frames(
    std::shared_ptr<const engine::animdef::AnimationDef> animation, frames::FrameList frames,
    frames::Recipe recipe, std::shared_ptr<frames::Sink> sink, frames::Options options = {},
    std::shared_ptr<renderer_core::image_cache::PictureWarnings> pictures = nullptr);

}  // namespace server::runtime
