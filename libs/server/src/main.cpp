#include "server/main.hpp"

#include "base/allocator.hpp"
#include "base/interrupt.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "player/open.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_core/svg_trial.hpp"
#include "server/args.hpp"
#include "server/exit.hpp"
#include "server/init.hpp"
#include "server/render.hpp"
#include "server/runtime.hpp"
#include "server/serve.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <string>
#include <variant>
#include <vector>

namespace server {
namespace {

namespace net = boost::asio;

// What a subcommand leaves main to do.
struct Ending {
  int status = 0;
  // Threads the subcommand started may still run (the player's cache thread finishing a batch): the
  // process must end at once, without static destructors.
  bool threads_live = false;
};

// The player runs its window on this thread, the main one.
Ending run_play(const cmd::Play& play) {
  const auto played = player::open::open_player(play.package, play.lookahead, play.lookback);
  if (!played) std::fputs(fmt::format("error: {}\n", played.error().message).c_str(), stderr);
  return {played ? 0 : 1, true};
}

// One branch per subcommand, each giving its exit status.
net::awaitable<Ending> dispatch(Cmd cmd) {
  const auto status = [](net::awaitable<int> run) -> net::awaitable<Ending> {
    co_return Ending{co_await std::move(run)};
  };
  co_return co_await std::visit(
      base::Overloaded{
          [&](cmd::Open& open) {
            return status(run_serve(open.port, std::move(open.token), std::move(open.directory)));
          },
          [&](cmd::RenderPng& png) { return status(run_render_png(std::move(png))); },
          [&](cmd::RenderVideo& video) { return status(run_render_video(std::move(video))); },
          [&](cmd::RenderPdf& pdf) { return status(run_render_pdf(std::move(pdf))); },
          [&](cmd::Init& init) { return status(run_init(std::move(init.directory))); },
          [](cmd::Play& play) -> net::awaitable<Ending> { co_return run_play(play); },
      },
      cmd);
}

net::awaitable<Ending> main_task(int argc, char** argv) {
  base::log::install();  // first, so every later event passes through it
  // For every invocation, before the command line is examined: help and rejected arguments included.
  renderer_core::Resources::init();
  auto parsed = Args::try_parse(std::vector<std::string>(argv, argv + argc));
  if (auto* printed = std::get_if<ParseExit>(&parsed)) {
    std::FILE* stream = printed->status == 0 ? stdout : stderr;
    std::fwrite(printed->output.data(), 1, printed->output.size(), stream);
    co_return Ending{printed->status};
  }
  auto& cmd = std::get<Args>(parsed).cmd;
  // Commands that draw and then end, and the player, keep their workers' memory from frame to frame. The
  // service lives on among many threads, where kept memory fragments and its footprint creeps up batch
  // after batch; it keeps the allocator's own adaptive thresholds, and repeated SVG drawings come from
  // the SVG raster cache there.
  if (!std::holds_alternative<cmd::Open>(cmd) && !std::holds_alternative<cmd::Init>(cmd))
    base::allocator::keep_freed_memory();
  co_return co_await dispatch(std::move(cmd));
}

}  // namespace

int main(int argc, char** argv) {
  // The same program, started by itself to try SVG drawings; nothing else of it runs there.
  if (argc == 2 && argv[1] == renderer_core::svg_trial::kHelperArgument)
    return renderer_core::svg_trial::run_helper();
  renderer_core::svg_trial::use_helpers({"/proc/self/exe", std::string(renderer_core::svg_trial::kHelperArgument)});
  // Before any file is opened: one could take the number of a closed stdout and receive its lines.
  base::interrupt::guard_standard_streams();
  base::interrupt::install();  // before the first thread, so every thread keeps the signals blocked
  auto runtime = runtime::Runtime::build();
  if (!runtime) {
    std::fputs(fmt::format("Failed building the Runtime: {}\n", runtime.error().message).c_str(), stderr);
    return 1;
  }
  runtime::set_current(runtime->get());

  // The main thread drives the main task itself; spawned tasks run on the runtime's workers.
  net::io_context main_context(1);
  std::exception_ptr failure;
  Ending ending;
  net::co_spawn(main_context, main_task(argc, argv), [&](std::exception_ptr error, Ending ended) {
    failure = error;
    ending = ended;
  });
  main_context.run();
  if (failure) {
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      text = base::current_exception_text();
    }
    std::fputs(fmt::format("error: {}\n", text).c_str(), stderr);
    exit_process(1);
  }
  // A failed command may leave threads running (a service that could not start); so may the player.
  if (ending.status != 0 || ending.threads_live) exit_process(ending.status);
  base::interrupt::finish();  // the command is done: a signal from now on leaves its status alone

  (*runtime)->shutdown();
  runtime::set_current(nullptr);
  return 0;
}

}  // namespace server
