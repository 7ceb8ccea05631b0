#pragma once

namespace player::open {

/// Makes an event sent to a window that has already been destroyed harmless instead of fatal; every
/// other X error goes to the handler that was there before. Call before SDL opens its connections, so
/// SDL's own handler passes errors on to this one.
void ignore_events_sent_to_gone_windows();

}  // namespace player::open
