#pragma once

// Structured logging: events with a level, a target (a module path such as "server::render"), a message
// and named fields, optionally inside named spans. Output goes to standard output through spdlog; the
// filter comes from TARNIVOLK_LOG in directive syntax ("info", "info,server=trace"), "debug" by default.

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

[[nodiscard]] std::string_view level_name(Level level);

/// A named field of an event or span, its value already formatted.
struct Field {
  std::string_view name;
  std::string value;
};

/// `field("frame", 12)`: formats the value with fmt.
template <class T>
[[nodiscard]] Field field(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}

/// Installs the spdlog sink on standard output and the filter from TARNIVOLK_LOG. Call first in main.
void install();

/// Replaces the filter. Returns false (and installs "debug") when the directives are invalid.
bool set_filter(std::string_view directives);

/// The directives in force, normalised ("debug", "info,server=trace").
[[nodiscard]] std::string filter_text();

/// Cheap test whether an event of `level` for `target` would be recorded; one atomic load when the
/// level is below every directive.
[[nodiscard]] bool enabled(Level level, std::string_view target);

/// Records an event. Prefer the TV_LOG macro, which skips building the fields when disabled.
void emit_fields(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields);

template <class... Fields>
void emit(Level level, std::string_view target, std::string_view message, Fields&&... fields) {
  emit_fields(level, target, message, {std::forward<Fields>(fields)...});
}

/// A named span: entered on construction, exited on destruction. Events on the same thread while it is
/// entered carry its name and fields. Disabled spans cost one filter check.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  bool entered_ = false;
};

/// One recorded event, as the capture sink keeps it.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> spans;  // names of the entered spans, outermost first

  /// The value of a field, or an empty string when absent.
  [[nodiscard]] std::string field(std::string_view name) const;
  [[nodiscard]] bool has_field(std::string_view name) const;
};

/// Test helper: while alive, records every event of every thread that passes `filter` (default: all).
/// Restores the previous filter when it ends. One capture at a time.
class Capture {
 public:
  explicit Capture(std::string_view filter = "trace");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  [[nodiscard]] std::vector<CapturedEvent> events() const;
  /// Events whose message equals `message`.
  [[nodiscard]] std::vector<CapturedEvent> with_message(std::string_view message) const;
  void clear();

 private:
  std::string previous_filter_;
};

}  // namespace base::log

/// TV_LOG(base::log::Level::debug, "engine::eval", "message", base::log::field("frame", f), ...)
#define TV_LOG(level, target, ...)                                                                  \
  do {                                                                                              \
    if (::base::log::enabled((level), (target))) ::base::log::emit((level), (target), __VA_ARGS__); \
  } while (false)

#define TV_TRACE(target, ...) TV_LOG(::base::log::Level::trace, target, __VA_ARGS__)
#define TV_DEBUG(target, ...) TV_LOG(::base::log::Level::debug, target, __VA_ARGS__)
#define TV_INFO(target, ...) TV_LOG(::base::log::Level::info, target, __VA_ARGS__)
#define TV_WARN(target, ...) TV_LOG(::base::log::Level::warn, target, __VA_ARGS__)
