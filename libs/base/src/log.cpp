/*
 * Filters log events by level and target and writes them to standard output through spdlog. A
 * directive string is parsed into one global filter, sorted longest target first, and enabled()
 * lets the first matching directive decide. Spans sit on a per-thread stack and prefix the lines
 * which that thread emits. While a Capture is alive, emitted events are also copied to a shared
 * vector. emit_fields does not consult the filter, so callers check enabled() first, and no line
 * is written before install() has made the logger.
 */
#include "base/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace base::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

struct Filter {
  std::vector<Directive> directives;  // most specific (longest target) first
  // The lowest level among the directives; anything below it can be rejected without looking at
  // targets.
  Level most_verbose = Level::debug;
};

struct SpanFrame {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Guards g_filter. g_most_verbose repeats the filter's lowest level as an atomic, so that
// enabled() can turn most disabled events away without this lock.
std::shared_mutex g_filter_mutex;
Filter g_filter{{Directive{"", Level::debug}}, Level::debug};
std::atomic<int> g_most_verbose{static_cast<int>(Level::debug)};

std::mutex g_capture_mutex;
std::vector<CapturedEvent>* g_capture = nullptr;  // owned by the live Capture
// Lets emit_fields skip copying the event when nobody captures; the pointer itself is read only
// under g_capture_mutex.
std::atomic<bool> g_capturing{false};

std::shared_ptr<spdlog::logger> g_logger;
std::once_flag g_logger_once;

// Per thread, so a span opened on one thread does not show in lines emitted by another.
thread_local std::vector<SpanFrame> t_spans;

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::error;
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// One malformed item rejects the whole text. "info,server=debug" yields server=debug, then the
// default info, with debug as the most verbose level.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  bool has_default = false;
  std::size_t start = 0;
  // The bound is inclusive because the last item sets start to size + 1, which ends the loop; a
  // trailing comma only adds an empty item, which is skipped.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      std::string_view target = trim(item.substr(0, eq));
      auto level = parse_level(trim(item.substr(eq + 1)));
      if (!level || !valid_target(target)) return std::nullopt;
      filter.directives.push_back(Directive{std::string(target), *level});
    } else if (auto level = parse_level(item)) {
      // Level names are tried before targets, so a bare "error" sets the default and does not name
      // a target.
      filter.directives.push_back(Directive{"", *level});
      has_default = true;
    } else if (valid_target(item)) {
      filter.directives.push_back(Directive{std::string(item), Level::trace});  // a bare target enables all
    } else {
      return std::nullopt;
    }
  }
  if (filter.directives.empty()) return std::nullopt;
  // Targets that no directive names are off unless a bare level says otherwise, as in the usual syntax;
  // an explicit default of "error" keeps warnings of unnamed targets quiet.
  if (!has_default) filter.directives.push_back(Directive{"", Level::error});
  // Longest first makes "server::render" win over "server", and puts the default, with its empty
  // target, last. Stability means that of two directives for the same target, the one written
  // first decides.
  std::stable_sort(filter.directives.begin(), filter.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  filter.most_verbose = Level::error;
  for (const auto& d : filter.directives) filter.most_verbose = std::min(filter.most_verbose, d.level);
  return filter;
}

// "server" matches "server" and "server::render", not "serverx".
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  // The directive must end at a "::" boundary or at the end of the target.
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

void install_filter(Filter filter) {
  std::unique_lock lock(g_filter_mutex);
  // enabled() reads this without the lock, so for a moment another thread may still test against
  // the old level.
  g_most_verbose.store(static_cast<int>(filter.most_verbose), std::memory_order_relaxed);
  g_filter = std::move(filter);
}

// With a span "request" holding id=7, the result looks like " INFO request{id=7}: server: started
// port=80". Spans run from outermost to innermost, and values are not quoted or escaped.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(64 + message.size());
  // Level names padded to five like the usual structured-logging output.
  constexpr std::string_view kLevels[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  // The level's number is the index, so the table must keep the order of the enum.
  line += kLevels[static_cast<int>(level)];
  line += ' ';
  for (const auto& span : t_spans) {
    line += span.name;
    if (!span.fields.empty()) {
      line += '{';
      for (std::size_t i = 0; i < span.fields.size(); ++i) {
        if (i) line += ' ';
        line += span.fields[i].first + "=" + span.fields[i].second;
      }
      line += '}';
    }
    line += ':';
  }
  if (!t_spans.empty()) line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  return line;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "trace";
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warn:
      return "warn";
    case Level::error:
      return "error";
  }
  return "info";
}

void install() {
  // Repeated calls keep the first logger and only read the environment again, replacing the
  // filter.
  std::call_once(g_logger_once, [] {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    g_logger = std::make_shared<spdlog::logger>("tarnivolk", sink);
    // The "Z" is literal text in the pattern; it is true only because the formatter is told to use
    // UTC.
    g_logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %v",
                                                                        spdlog::pattern_time_type::utc));
    // The logger lets every level through, since enabled() does the filtering; flushing at trace
    // means each line is written out at once.
    g_logger->set_level(spdlog::level::trace);
    g_logger->flush_on(spdlog::level::trace);
  });
  const char* env = std::getenv("TARNIVOLK_LOG");
  set_filter(env ? env : "debug");
}

// Text that does not parse still changes the filter: it falls back to "debug", and false reports
// it.
bool set_filter(std::string_view directives) {
  if (auto filter = parse_filter(directives)) {
    install_filter(std::move(*filter));
    return true;
  }
  install_filter(*parse_filter("debug"));
  return false;
}

std::string filter_text() {
  std::shared_lock lock(g_filter_mutex);
  std::string text;
  // Walks backwards so that the default comes first, as in "info,server=debug". Capture feeds this
  // text back to set_filter.
  for (auto it = g_filter.directives.rbegin(); it != g_filter.directives.rend(); ++it) {
    if (!text.empty()) text += ',';
    if (!it->target.empty()) text += it->target + "=";
    text += level_name(it->level);
  }
  return text;
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) < g_most_verbose.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(g_filter_mutex);
  for (const auto& d : g_filter.directives) {
    // The first match is final, even when it says no: under "info,server=error", an info event for
    // "server::render" is off although the default would allow it.
    if (target_matches(d.target, target)) return level >= d.level;
  }
  return false;
}

void emit_fields(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
  if (g_capturing.load(std::memory_order_acquire)) {
    // The copy is built before taking the lock, to keep the time under it short.
    CapturedEvent event{level, std::string(target), std::string(message), {}, {}};
    for (const auto& f : fields) event.fields.emplace_back(std::string(f.name), f.value);
    for (const auto& s : t_spans) event.spans.push_back(s.name);
    std::scoped_lock lock(g_capture_mutex);
    // The Capture may have ended between the flag check and the lock, so the pointer is tested
    // again.
    if (g_capture) g_capture->push_back(std::move(event));
  }
  if (g_logger) g_logger->log(to_spdlog(level), format_line(level, target, message, fields));
}

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  // The filter is asked once, here; entered_ remembers the answer, so a filter change during the
  // span cannot unbalance the stack.
  if (!enabled(level, target)) return;
  SpanFrame frame{std::string(name), {}};
  for (const auto& f : fields) frame.fields.emplace_back(std::string(f.name), f.value);
  t_spans.push_back(std::move(frame));
  entered_ = true;
}

Span::~Span() {
  // Removes the newest frame, whichever it is, so spans must end in reverse order and on the
  // thread that opened them.
  if (entered_ && !t_spans.empty()) t_spans.pop_back();
}

// Returns the first field of that name, or an empty string if there is none; has_field tells a
// missing field from an empty one.
std::string CapturedEvent::field(std::string_view name) const {
  for (const auto& [key, value] : fields)
    if (key == name) return value;
  return {};
}

bool CapturedEvent::has_field(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
}

// The current filter is saved before set_filter replaces it. The shared state has room for one
// Capture at a time.
Capture::Capture(std::string_view filter) : previous_filter_(filter_text()) {
  {
    std::scoped_lock lock(g_capture_mutex);
    g_capture = new std::vector<CapturedEvent>();
  }
  // Raised only once the vector exists, so emitters that see the flag find somewhere to store
  // events.
  g_capturing.store(true, std::memory_order_release);
  set_filter(filter);
}

Capture::~Capture() {
  // Lowered before the vector goes, so new events stop being copied; an emitter already past the
  // flag finds a null pointer under the lock.
  g_capturing.store(false, std::memory_order_release);
  {
    std::scoped_lock lock(g_capture_mutex);
    delete g_capture;
    g_capture = nullptr;
  }
  set_filter(previous_filter_);
}

std::vector<CapturedEvent> Capture::events() const {
  std::scoped_lock lock(g_capture_mutex);
  // A copy, so the caller can walk it while other threads go on emitting.
  return g_capture ? *g_capture : std::vector<CapturedEvent>{};
}

std::vector<CapturedEvent> Capture::with_message(std::string_view message) const {
  std::vector<CapturedEvent> out;
  // The loop runs over a private copy, so moving events out of it leaves the capture intact.
  for (auto& e : events())
    if (e.message == message) out.push_back(std::move(e));
  return out;
}

void Capture::clear() {
  std::scoped_lock lock(g_capture_mutex);
  if (g_capture) g_capture->clear();
}

}  // namespace base::log
