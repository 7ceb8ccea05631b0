#pragma once

// Child processes awaited from the asynchronous runtime: the exit is watched through the child's pidfd
// and its pipes are drained as descriptors of the awaiting task's executor, so no thread is held while
// the child runs (ffmpeg encodes take minutes; the web service may run several at once).

#include "base/process.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

namespace server::child_async {

/// Waits until `child` ends and reaps it. The child must stay alive (not moved) until this completes.
[[nodiscard]] boost::asio::awaitable<base::Result<base::process::ExitStatus>> wait(
    base::process::Child& child);

/// Starts `command` and waits for its exit; its standard streams are as the command says (a piped
/// standard input is closed at once, piped output is discarded).
[[nodiscard]] boost::asio::awaitable<base::Result<base::process::ExitStatus>> run(
    base::process::Command command);

/// Like base::process::run_capture: standard output and standard error are piped (whatever the command
/// says) and read to their end together with the wait for the exit, so a full pipe never stalls the child.
[[nodiscard]] boost::asio::awaitable<base::Result<base::process::Output>> run_capture(
    base::process::Command command);

}  // namespace server::child_async
