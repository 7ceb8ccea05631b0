/*
 * Bridges a callback-driven frame run to a coroutine. The awaiting task suspends, the run starts
 * with a wrapper around the caller's sink, and the wrapper's end() delivers the outcome as the
 * value of the co_await. Until then every call passes straight through to the caller's sink, whose
 * status goes back to the run.
 */
#include "server/frame_jobs.hpp"

#include "server/runtime.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <utility>

namespace server::runtime {
namespace {

namespace net = boost::asio;

// Passes everything on to the job's own sink, then resumes the awaiting task with the outcome.
class Resuming final : public frames::Sink {
 public:
  Resuming(std::shared_ptr<frames::Sink> inner, std::function<void(base::Status)> resume)
      : inner_(std::move(inner)), resume_(std::move(resume)) {}

  base::Status begin(const frames::Run& run) override { return inner_->begin(run); }
  base::Status take(frames::Made& made) override { return inner_->take(made); }
  base::Status skip(std::size_t position, std::uint32_t number, frames::FrameError error) override {
    return inner_->skip(position, number, std::move(error));
  }
  void end(base::Status outcome) override {
    inner_->end(outcome);
    // The inner sink has already seen the end when the awaiting task continues. Taking resume_ out
    // releases the handler after this one call; a second end() would throw std::bad_function_call.
    std::exchange(resume_, nullptr)(std::move(outcome));
  }

 private:
  std::shared_ptr<frames::Sink> inner_;
  std::function<void(base::Status)> resume_;
};

}  // namespace

net::awaitable<base::Status> run_frames(std::shared_ptr<const engine::animdef::AnimationDef> animation,
                                        frames::FrameList frames, frames::Recipe recipe,
                                        std::shared_ptr<frames::Sink> sink, frames::Options options) {
  // The captured references name the coroutine's own parameters, which live in its frame while it
  // is suspended. They are moved from, so this can run only once.
  auto initiate = [&](auto handler) {
    // A std::function is copyable; the handler is not.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [shared](base::Status outcome) { resume_from_afar(shared, std::move(outcome)); };
    (void)frames::Run::start(current().render(), std::move(animation), std::move(frames), recipe,
                             std::make_shared<Resuming>(std::move(sink), std::move(resume)), options);
  };
  co_return co_await net::async_initiate<const net::use_awaitable_t<>&, void(base::Status)>(
      initiate, net::use_awaitable);
}

}  // namespace server::runtime
