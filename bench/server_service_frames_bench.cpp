// The frame routes over loopback at 1920x1080: /frame/{n} latency (median, 95th percentile) with 1 and 8
// clients on keep-alive connections, and /frames throughput. Each run serves from an in-process service
// whose animation slot is seeded directly. png_bytes is the mean file size: a frame asked for alone is
// compressed in strips, one among others on one thread.

#include "server/runtime.hpp"
#include "server/service/service.hpp"
#include "server/service/state.hpp"

#include "base/fs.hpp"
#include "engine/animdef.hpp"
#include "renderer_core/resources.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// A full-HD scene of 60 shapes over a coloured background.
std::string full_hd_animation() {
  std::string nodes;
  std::string roots;
  // Appended piece by piece: GCC 12 misreads `"..." + std::string&&` chains as overlapping copies.
  for (int i = 1; i <= 60; ++i) {
    // Odd ids are rectangles, even ids ellipses. Each shape sits 30 by 15 units from the one
    // before; at 240 by 160 neighbours overlap, and the alpha of 0.7 makes the overlaps blend.
    const bool ellipse = i % 2 == 0;
    if (i > 1) nodes += ',';
    nodes.append(R"({"id":)").append(std::to_string(i)).append(R"(,"kind":")");
    nodes.append(ellipse ? "ellipse" : "rect").append(R"(","x":)").append(std::to_string(30 * i));
    nodes.append(R"(,"y":)").append(std::to_string(15 * i));
    nodes.append(R"(,"width":240,"height":160,"z_level":0,"fill_color":"#3366cc",)");
    nodes.append(R"("stroke_color":"#000000","stroke_width":4,"alpha":0.7})");
    if (i > 1) roots += ',';
    roots += std::to_string(i);
  }
  std::string animation =
      R"({"scene":{"name":"HD","frames":48,"width":1920,"height":1080,"fill_color":"#f0e0d0","children":[)";
  animation.append(roots).append(R"(]},"nodes":[)").append(nodes).append("]}");
  return animation;
}

// One server per process, built by the first get() and shared by both benchmarks, which call it
// before their timed loops.
class Service {
 public:
  static Service& get() {
    static Service service;
    return service;
  }
  std::uint16_t port() const { return port_; }

  // Runs before the members are destroyed, so the runtime is shut down while state_ and dir_ still
  // exist. The global pointer is cleared before runtime_ frees what it points to.
  ~Service() {
    runtime_->shutdown();
    server::runtime::set_current(nullptr);
  }

 private:
  Service() {
    renderer_core::Resources::init();
    runtime_ = server::runtime::Runtime::build().value();
    server::runtime::set_current(runtime_.get());
    auto animation = engine::animdef::AnimationDef::from_json(full_hd_animation());
    if (!animation) {
      std::fprintf(stderr, "animation: %s\n", animation.error().message.c_str());
      std::abort();
    }
    // The animation is in place before serve is started below, so the first request already finds
    // it.
    state_.animation->set(std::make_shared<const engine::animdef::AnimationDef>(std::move(*animation)));
    dir_ = base::fs::TempDirGuard::create("tarnivolk-bench-").value();
    // Port 0 lets the system pick a free port; the number is read back at once because the
    // acceptor is moved into serve afterwards.
    auto acceptor = server::service::bind_loopback(runtime_->workers(), 0).value();
    port_ = acceptor.local_endpoint().port();
    net::co_spawn(runtime_->workers(), server::service::serve(std::move(acceptor), state_, dir_->path()),
                  net::detached);
  }

  std::unique_ptr<server::runtime::Runtime> runtime_;
  // The text "b" is the token that Client::get puts in every request.
  server::service::AppState state_ = server::service::AppState::create({}, "b");
  std::optional<base::fs::TempDirGuard> dir_;
  std::uint16_t port_ = 0;
};

// One keep-alive client.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }

  // The body of a GET that must answer 200.
  std::size_t get(const std::string& target) {
    // The token is appended with &, so target must already carry a query string. Version 11 is
    // HTTP/1.1, where connections stay open by default, so one socket serves the client's
    // successive requests.
    http::request<http::string_body> request(http::verb::get, target + "&token=b", 11);
    request.set(http::field::host, "localhost");
    http::write(socket_, request);
    http::response<http::string_body> response;
    buffer_.clear();
    http::read(socket_, buffer_, response);
    if (response.result() != http::status::ok) {
      std::fprintf(stderr, "%s: %u %s\n", target.c_str(), response.result_int(), response.body().c_str());
      std::abort();
    }
    return response.body().size();
  }

 private:
  // Must be declared before socket_, which is constructed from it.
  net::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// Sorts the caller's vector in place and returns the element at the nearest rank; values must not
// be empty. With 48 values, p = 0.5 gives 0.5 * 47 + 0.5 = 24, and p = 0.95 gives 45.15, cut to
// index 45.
double percentile(std::vector<double>& values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

// Every client sends its requests back to back; the counters hold the latency of single requests.
void BM_FrameLatency(benchmark::State& state) {
  const auto clients = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kRequestsPerClient = 24;
  const std::uint16_t port = Service::get().port();
  std::vector<double> latencies;
  double seconds = 0;
  std::atomic<std::size_t> png_bytes{0};
  for (auto _ : state) {
    // Each thread appends only to its own vector, so the samples need no lock; png_bytes is shared
    // and therefore atomic.
    std::vector<std::vector<double>> per_client(clients);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (std::size_t c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        // Connecting happens inside the thread: it counts towards seconds but not towards a
        // latency, since the clock for a request starts later.
        Client client(port);
        for (std::size_t i = 0; i < kRequestsPerClient; ++i) {
          const auto sent = Clock::now();
          // Client c starts at frame c, so clients in step ask for different frames. The largest
          // number is 7 + 23 = 30, inside the animation's 48 frames.
          png_bytes += client.get("/frame/" + std::to_string((c + i) % 48) + "?scale=1");
          per_client[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& v : per_client) latencies.insert(latencies.end(), v.begin(), v.end());
  }
  state.counters["median_ms"] = percentile(latencies, 0.5);
  state.counters["p95_ms"] = percentile(latencies, 0.95);
  state.counters["frames_per_s"] = static_cast<double>(latencies.size()) / seconds;
  state.counters["png_bytes"] = static_cast<double>(png_bytes) / static_cast<double>(latencies.size());
}
// Two iterations give 2 * 24 = 48 samples for one client and 384 for eight. Real time is used
// because the benchmark thread mostly waits in join, which its CPU time would not show.
BENCHMARK(BM_FrameLatency)->Arg(1)->Arg(8)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// One client asking for 24 frames at a time.
void BM_FramesThroughput(benchmark::State& state) {
  Client client(Service::get().port());
  std::size_t frames = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.get("/frames?from=0&to=23"));
    frames += 24;
  }
  // kIsRate divides the total by the run's elapsed time, which is real time here because of
  // UseRealTime.
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FramesThroughput)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
