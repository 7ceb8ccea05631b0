#include "server/child_async.hpp"

#include "base/text.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <string>
#include <tuple>
#include <utility>

namespace server::child_async {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using base::process::Child;
using base::process::ExitStatus;
using base::process::OwnedFd;

base::Error system_error(const boost::system::error_code& ec) {
  return base::Error{ec.value() > 0 ? base::text::os_error_text(ec.value()) : ec.message()};
}

// Reads a pipe to its end. An empty descriptor (a stream that is not piped) reads as empty.
net::awaitable<base::Result<std::string>> read_to_end(OwnedFd fd) {
  std::string data;
  if (!fd) co_return data;
  net::posix::stream_descriptor stream(co_await net::this_coro::executor, fd.release());
  std::array<char, 65536> buffer{};
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await stream.async_read_some(net::buffer(buffer), net::redirect_error(net::use_awaitable, ec));
    data.append(buffer.data(), n);
    if (ec == net::error::eof) co_return data;
    if (ec) co_return base::fail(system_error(ec));
  }
}

// Both pipes and the exit, awaited together. The descriptors are named before the awaitables are made:
// a temporary that lives across a suspension is copied bitwise by g++ 12 (see server/runtime.hpp).
net::awaitable<std::tuple<base::Result<std::string>, base::Result<std::string>, base::Result<ExitStatus>>>
read_all_and_wait(Child& child) {
  OwnedFd out = child.take_stdout();
  OwnedFd err = child.take_stderr();
  auto read_out = read_to_end(std::move(out));
  auto read_err = read_to_end(std::move(err));
  auto reaped = wait(child);
  auto together = std::move(read_out) && std::move(read_err) && std::move(reaped);
  co_return co_await std::move(together);
}

}  // namespace

net::awaitable<base::Result<ExitStatus>> wait(Child& child) {
  auto pidfd = child.duplicate_pidfd();
  if (!pidfd) co_return base::fail(std::move(pidfd).error());
  // A pidfd becomes readable once the child has ended; only then does try_wait reap it.
  net::posix::stream_descriptor watch(co_await net::this_coro::executor, pidfd->release());
  for (;;) {
    auto status = child.try_wait();
    if (!status) co_return base::fail(std::move(status).error());
    if (*status) co_return **status;
    boost::system::error_code ec;
    co_await watch.async_wait(net::posix::stream_descriptor::wait_read,
                              net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return base::fail(system_error(ec));
  }
}

net::awaitable<base::Result<ExitStatus>> run(base::process::Command command) {
  auto child = base::process::spawn(command);
  if (!child) co_return base::fail(std::move(child).error());
  child->take_stdin().reset();  // end of input, so a child reading it does not wait for us
  // Output nobody reads is drained, so a child writing much of it never blocks on a full pipe.
  auto together = read_all_and_wait(*child);
  auto [out, err, status] = co_await std::move(together);
  (void)out;
  (void)err;
  co_return status;
}

net::awaitable<base::Result<base::process::Output>> run_capture(base::process::Command command) {
  command.stdout_mode = base::process::Stdio::pipe;
  command.stderr_mode = base::process::Stdio::pipe;
  auto child = base::process::spawn(command);
  if (!child) co_return base::fail(std::move(child).error());
  child->take_stdin().reset();
  auto together = read_all_and_wait(*child);
  auto [out, err, status] = co_await std::move(together);
  if (!out) co_return base::fail(std::move(out).error());
  if (!err) co_return base::fail(std::move(err).error());
  if (!status) co_return base::fail(std::move(status).error());
  co_return base::process::Output{*status, std::move(*out), std::move(*err)};
}

}  // namespace server::child_async
