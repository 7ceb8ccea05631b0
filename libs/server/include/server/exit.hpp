#pragma once

namespace server {

/// Flushes standard output and standard error and ends the process with `status` at once, without
/// running static destructors, which could race worker threads that are still alive. A signal from the
/// moment of the call changes nothing (see base/interrupt.hpp).
[[noreturn]] void exit_process(int status);

}  // namespace server
