/*
 * Checks which log events pass the filter and what a Capture records of them. The filter is state
 * shared by the whole process, so tests that set it put "debug" back before they end.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using base::log::Level;

struct FilterCase {
  const char* name;
  // A filter is a comma-separated list of a bare default level and target=level pairs.
  const char* directives;  // nullptr: never set
  Level level;
  const char* target;
  bool enabled;
};

class LogFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilter, DecidesByTheMostSpecificDirective) {
  const auto& c = GetParam();
  // A null row leaves the filter as it is. That is either the initial one or the "debug" restored
  // by an earlier test, and both must let debug through and stop trace.
  if (c.directives) base::log::set_filter(c.directives);
  EXPECT_EQ(base::log::enabled(c.level, c.target), c.enabled);
  base::log::set_filter("debug");
}

// A target matches whole path segments: `server=trace` covers server::render but not serverx. The
// longest matching target wins even when it is stricter, so `server::render=warn` hides info there
// despite `server=trace`.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFilter,
    ::testing::Values(
        FilterCase{"absent_debug_on", nullptr, Level::debug, "engine::eval", true},
        FilterCase{"absent_trace_off", nullptr, Level::trace, "engine::eval", false},
        FilterCase{"invalid_falls_back_to_debug", "loud!!", Level::debug, "server", true},
        FilterCase{"invalid_trace_off", "=x,", Level::trace, "server", false},
        FilterCase{"info_hides_debug", "info", Level::debug, "server", false},
        FilterCase{"info_shows_warn", "info", Level::warn, "server", true},
        FilterCase{"per_target_trace", "info,server=trace", Level::trace, "server::render", true},
        FilterCase{"per_target_other_stays_info", "info,server=trace", Level::debug, "engine", false},
        FilterCase{"prefix_is_a_path_segment", "info,server=trace", Level::trace, "serverx", false},
        FilterCase{"longest_wins", "server=trace,server::render=warn", Level::info, "server::render", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogCapture, RecordsFieldsAndSpansFromAnyThread) {
  // Trace is off under the "debug" filter, yet the trace event below is expected, so a live
  // Capture has to let it through.
  base::log::Capture capture;
  {
    base::log::Span span(Level::trace, "engine::eval", "av.eval", {base::log::field("frame", 3)});
    TV_TRACE("engine::eval", "evaluated", base::log::field("frame", 3), base::log::field("value", 1.5));
  }
  // Joined at once, so the event is recorded before events() is read. The span ended with the
  // block above, hence the empty span list.
  std::thread([] { TV_WARN("server", "from a worker"); }).join();
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::trace);
  EXPECT_EQ(events[0].target, "engine::eval");
  EXPECT_EQ(events[0].field("value"), "1.5");
  EXPECT_EQ(events[0].spans, std::vector<std::string>{"av.eval"});
  EXPECT_EQ(events[1].message, "from a worker");
  EXPECT_TRUE(events[1].spans.empty());
}

TEST(LogCapture, DisabledEventsDoNotEvaluateTheirFields) {
  base::log::set_filter("info");
  int evaluated = 0;
  // Counts its calls. TV_TRACE has to test the filter before it evaluates its arguments, which a
  // plain function call could not do.
  auto costly = [&] {
    ++evaluated;
    return 1;
  };
  TV_TRACE("engine::eval", "skipped", base::log::field("x", costly()));
  EXPECT_EQ(evaluated, 0);
  base::log::set_filter("debug");
}

}  // namespace
