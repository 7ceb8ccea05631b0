#include "server/runtime_frames.hpp"

#include "server/runtime.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <optional>
#include <utility>

namespace server::runtime {
namespace {

namespace net = boost::asio;

}  // namespace

net::awaitable<base::Status> run_frames(std::shared_ptr<const engine::animdef::AnimationDef> animation,
                                        frames::FrameList frames, frames::Recipe recipe,
                                        std::shared_ptr<frames::Sink> sink, frames::Options options,
                                        std::shared_ptr<renderer_core::image_cache::PictureWarnings> pictures) {
  auto initiate = [&](auto handler) {
    // A std::function is copyable; the handler is not.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [shared](const base::Status& outcome) { resume_from_afar(shared, outcome); };
    // The run takes the warnings of the scope it starts in; the scope ends before this thread moves on.
    std::optional<renderer_core::image_cache::PictureWarningScope> scope;
    if (pictures) scope.emplace(std::move(pictures));
    (void)frames::Run::start(current().render(), std::move(animation), std::move(frames), recipe,
                             std::make_shared<frames::ForwardingSink>(std::move(sink), std::move(resume)),
                             options);
  };
  co_return co_await net::async_initiate<const net::use_awaitable_t<>&, void(base::Status)>(
      initiate, net::use_awaitable);
}

}  // namespace server::runtime
