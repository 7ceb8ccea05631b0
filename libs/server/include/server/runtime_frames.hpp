#pragma once

// Frame jobs of the service's tasks: the pipeline on the runtime's render executor, awaited.

#include "base/result.hpp"
#include "engine/animdef.hpp"
#include "frames/pipeline.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace server::runtime {

/// Runs a frame job on the render executor of the current runtime; the awaiting task resumes on its own
/// executor with the job's outcome once the sink has ended.
[[nodiscard]] boost::asio::awaitable<base::Status> run_frames(
    std::shared_ptr<const engine::animdef::AnimationDef> animation, frames::FrameList frames,
    frames::Recipe recipe, std::shared_ptr<frames::Sink> sink, frames::Options options = {});

}  // namespace server::runtime
