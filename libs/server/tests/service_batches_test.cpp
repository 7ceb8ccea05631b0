// Batches of frames over real loopback connections: what batches that nobody reads leave behind.

#include "eventually.hpp"
#include "server/service/service.hpp"
#include "support/runtime_fixture.hpp"

#include "base/fs.hpp"
#include "base/process.hpp"
#include "engine/animdef.hpp"
#include "renderer_core/resources.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARNIVOLK_THREAD_SANITIZER 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
using base::process::OwnedFd;
using namespace std::chrono_literals;
using base::testing::eventually;

// 2,000 frames of 1280x720: a rect and an ellipse that move, enough work per frame that batches nobody
// stops keep every render thread busy for minutes.
constexpr std::string_view kAnimation =
    R"({"scene":{"name":"A","frames":2000,"width":1280,"height":720,"fill_color":"#203040","children":[1,2]},)"
    R"("nodes":[{"id":1,"kind":"rect","x":{"values":[{"frame":0,"value":0,"tr":"S"},)"
    R"({"frame":2000,"value":1000,"tr":"L"}]},"y":100,"width":200,"height":300,"z_level":0,)"
    R"("fill_color":"#ff8000","stroke_color":"#ffffff","stroke_width":4,"alpha":0.8},)"
    R"({"id":2,"kind":"ellipse","x":300,"y":{"values":[{"frame":0,"value":0,"tr":"S"},)"
    R"({"frame":2000,"value":400,"tr":"L"}]},"width":500,"height":260,"z_level":1,)"
    R"("fill_color":"#0080ff80","stroke_color":"white","stroke_width":2,"alpha":1}]})";

// The resident memory of this process in bytes. Under AddressSanitizer, freed memory waits in its
// quarantine first, resident but no longer the program's: it is given back before the count.
std::uint64_t resident_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#endif
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

class Batches : public server::testing::RuntimeTest {
 protected:
  void SetUp() override {
    renderer_core::Resources::init();
    RuntimeTest::SetUp();
    dir_ = base::fs::TempDirGuard::create("tarnivolk-batches-").value();
    std::ofstream(dir_->path() / "index.html") << "<h1>front</h1>";
    previous_ = fs::current_path();
    fs::current_path(dir_->path());  // the project the listing shows
    auto animation = engine::animdef::AnimationDef::from_json(kAnimation);
    ASSERT_TRUE(animation) << animation.error().message;
    state_.animation->set(std::make_shared<const engine::animdef::AnimationDef>(std::move(*animation)));
    auto acceptor = server::service::bind_loopback(runtime_->workers(), 0);
    ASSERT_TRUE(acceptor) << acceptor.error().message;
    port_ = acceptor->local_endpoint().port();
    boost::asio::co_spawn(runtime_->workers(),
                          server::service::serve(std::move(*acceptor), state_, fs::canonical(dir_->path())),
                          boost::asio::detached);
  }

  void TearDown() override {
    fs::current_path(previous_);
    RuntimeTest::TearDown();
  }

  // A new connection with a GET of `target` sent on it.
  OwnedFd ask(const std::string& target) const {
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\nConnection: close\r\n\r\n", target, port_);
    EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    return fd;
  }

  // Everything that arrives on `fd` until the peer closes it or `patience` passes between two reads.
  static std::string read_all(const OwnedFd& fd, std::chrono::milliseconds patience) {
    std::string text;
    char buffer[65536];
    for (pollfd ready{fd.get(), POLLIN, 0}; ::poll(&ready, 1, static_cast<int>(patience.count())) > 0;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  // Whether a GET of `target` is answered whole with 200.
  bool answered(const std::string& target) const {
    const OwnedFd fd = ask(target);
    const std::string answer = read_all(fd, 20s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << target << ": " << answer.substr(0, 200);
    return answer.starts_with("HTTP/1.1 200 ");
  }

  server::service::AppState state_ = server::service::AppState::create({}, "tok");
  std::optional<base::fs::TempDirGuard> dir_;
  fs::path previous_;
  std::uint16_t port_ = 0;
};

// 32 clients ask for 1,000 frames each and stop reading once their answers have begun, so that their
// batches stall at the bound ahead of them: meanwhile the files, the listing and a frame asked for alone
// are answered, as they never wait behind the batches. Then the clients go away, half closing after
// reading what came, half resetting with the answer unread; their batches stop and the memory their
// answers took is given back.
TEST_F(Batches, AbandonedBatchesStopAndGiveTheirMemoryBack) {
  // What any batch leaves for the next: every render thread's frame memory, fonts and caches.
  for (std::size_t i = 0; i < 2 * runtime_->render().size(); ++i) {
    const OwnedFd warm = ask("/frames?token=tok&from=0&to=15");
    ASSERT_TRUE(read_all(warm, 20s).starts_with("HTTP/1.1 200 "));
  }
  const std::uint64_t before = resident_bytes();

  std::vector<OwnedFd> clients;
  for (int i = 0; i < 32; ++i) clients.push_back(ask("/frames?token=tok&from=0&to=999"));
  for (const OwnedFd& client : clients) {
    char head[12] = {};
    pollfd ready{client.get(), POLLIN, 0};
    ASSERT_GT(::poll(&ready, 1, 20000), 0) << "a batch never began its answer";
    ASSERT_EQ(::recv(client.get(), head, sizeof head, MSG_WAITALL), static_cast<ssize_t>(sizeof head));
    ASSERT_EQ(std::string_view(head, sizeof head), "HTTP/1.1 200");
  }
  for (const char* target : {"/index.html", "/ls?token=tok", "/frame/7?token=tok"})
    EXPECT_TRUE(answered(target)) << target;

  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i % 2 == 0) (void)read_all(clients[i], 1ms);
    clients[i].reset();
  }
  EXPECT_TRUE(answered("/frame/7?token=tok"));
#if defined(__SANITIZE_THREAD__) || defined(TARNIVOLK_THREAD_SANITIZER)
  // ThreadSanitizer's allocator keeps what is freed in caches of its own and cannot be told to give it back.
  return;
#endif
  std::uint64_t after = 0;
  EXPECT_TRUE(eventually(
      20s,
      [&] {
        after = resident_bytes();
        return after < before + before / 10;
      },
      50ms))
      << "resident memory " << before / 1024 << " KiB before, " << after / 1024 << " KiB after";
}

}  // namespace
