#pragma once

// The answer of a /frames request, streamed from the render threads to its connection while later frames
// still render.

#include "engine/animdef.hpp"
#include "frames/pipeline.hpp"
#include "server/service/http.hpp"
#include "server/service/state.hpp"

#include <cstdint>
#include <memory>

namespace server::service {

/// Whether a frame that failed so is only left out of a batch: its scene or its PNG could not be made.
[[nodiscard]] bool left_out_of_batch(const frames::FrameError& error);

/// Starts the job of frames `from` to `from + count - 1` and gives the answer that sends them as
/// [{"n","png"}] while later frames render: 500 "render failed" when a picture is too large, else the
/// entries in chunks (to an HTTP/1.0 client, until the connection closes). A job that breaks off once the
/// answer has begun cuts the connection, so that no client takes a part of the answer for the whole.
/// The job makes at most one frame per render thread at once and keeps at most twice as many begun and
/// not yet sent; it stops once its client has gone, which the connection tells as soon as it happens.
[[nodiscard]] Streamed stream_frames(std::shared_ptr<const engine::animdef::AnimationDef> animation,
                                     std::uint64_t from, std::uint64_t count, frames::Recipe recipe,
                                     std::shared_ptr<RenderingJobs> rendering, Request request);

}  // namespace server::service
