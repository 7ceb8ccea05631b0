#include "renderer_core/highlight.hpp"

#include "base/text.hpp"
#include "renderer_core/text_spans.hpp"

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>
#include <QColor>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

// The resource macro declares a global function, so it must be used outside any namespace.
static void register_highlight_resources() {
  Q_INIT_RESOURCE(highlight);
}

namespace renderer_core::highlight {
namespace {

namespace ksh = KSyntaxHighlighting;

// Where highlight.qrc puts our theme inside the binary; the library looks in "<path>/themes".
constexpr const char* kDataSearchPath = ":/tarnivolk/highlight";

Rgba8 to_rgba8(QRgb c) {
  return {static_cast<std::uint8_t>(qRed(c)), static_cast<std::uint8_t>(qGreen(c)),
          static_cast<std::uint8_t>(qBlue(c)), static_cast<std::uint8_t>(qAlpha(c))};
}

std::string to_utf8(const QString& s) {
  const QByteArray bytes = s.toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

struct Syntax {
  std::string name;
  std::vector<std::string> extensions;  // the library's file patterns without their leading "*."
  ksh::Definition definition;           // invalid for the plain-text syntax, which needs no library work
};

struct ThemeEntry {
  std::string name;
  ksh::Theme theme;
  Rgba8 normal;  // taken once, so plain text never touches the library
};

// A line as the library wants it (UTF-16), with the byte offset in the line of every UTF-16 unit.
struct Utf16Line {
  QString text;
  std::vector<std::size_t> byte_at;
};

Utf16Line to_utf16(std::string_view line) {
  Utf16Line out;
  out.text.reserve(static_cast<int>(line.size()));
  out.byte_at.reserve(line.size());
  for (std::size_t pos = 0; pos < line.size();) {
    // Our own decoding keeps the offsets exact even for invalid bytes, which become U+FFFD.
    const auto [cp, length] = base::text::decode_utf8(line, pos);
    if (cp >= 0x10000) {
      out.text.append(QChar(QChar::highSurrogate(cp)));
      out.text.append(QChar(QChar::lowSurrogate(cp)));
      out.byte_at.push_back(pos);
      out.byte_at.push_back(pos);
    } else {
      out.text.append(QChar(static_cast<char16_t>(cp)));
      out.byte_at.push_back(pos);
    }
    pos += length;
  }
  return out;
}

// One run of a line as the library reports it, in UTF-16 units.
struct Run {
  int offset;
  int length;
  Rgba8 colour;
};

class LineHighlighter final : public ksh::AbstractHighlighter {
 public:
  LineHighlighter(const ksh::Definition& definition, const ksh::Theme& theme) : theme_(theme) {
    setDefinition(definition);
    setTheme(theme);
  }

  ksh::State highlight(QStringView line, const ksh::State& state, std::vector<Run>& runs) {
    runs.clear();
    runs_ = &runs;
    ksh::State next = highlightLine(line, state);
    runs_ = nullptr;
    return next;
  }

 protected:
  void applyFormat(int offset, int length, const ksh::Format& format) override {
    runs_->push_back(Run{offset, length, to_rgba8(format.textColor(theme_).rgba())});
  }

 private:
  ksh::Theme theme_;
  std::vector<Run>* runs_ = nullptr;
};

class Highlighting {
 public:
  Highlighting() {
    register_highlight_resources();
    repository_.addCustomSearchPath(QString::fromLatin1(kDataSearchPath));

    // Syntaxes in definition order, searched from the back: plain text first, then the library's by
    // ascending priority, so that where several claim an extension the library's preferred one wins.
    syntaxes_.push_back(Syntax{std::string(kPlainTextSyntax), {}, {}});
    const auto definitions = repository_.definitions();
    std::vector<ksh::Definition> ordered(definitions.begin(), definitions.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.priority() < b.priority(); });
    for (const ksh::Definition& definition : ordered) {
      Syntax syntax{to_utf8(definition.name()), {}, definition};
      for (const QString& pattern : definition.extensions()) {
        std::string extension = to_utf8(pattern);
        if (extension.starts_with("*.")) extension.erase(0, 2);
        syntax.extensions.push_back(std::move(extension));
      }
      syntaxes_.push_back(std::move(syntax));
    }

    for (const ksh::Theme& theme : repository_.themes()) {
      themes_.push_back(
          ThemeEntry{to_utf8(theme.name()), theme, to_rgba8(theme.textColor(ksh::Theme::Normal))});
    }
    std::sort(themes_.begin(), themes_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  }

  const Syntax& choose_syntax(std::string_view language) const {
    // An extension written in the same letter case wins over one that matches only ignoring case: the
    // library's C++ definition claims "*.C" and must not capture "c" from the C definition.
    for (const bool exact : {true, false}) {
      for (auto it = syntaxes_.rbegin(); it != syntaxes_.rend(); ++it) {
        for (const std::string& extension : it->extensions) {
          if (exact ? extension == language : equals_ignoring_ascii_case(extension, language)) return *it;
        }
      }
    }
    for (auto it = syntaxes_.rbegin(); it != syntaxes_.rend(); ++it) {
      if (equals_ignoring_ascii_case(it->name, language)) return *it;
    }
    return syntaxes_.front();
  }

  const ThemeEntry* choose_theme(std::string_view name) const {
    const ThemeEntry* fallback = themes_.empty() ? nullptr : &themes_.front();
    for (const ThemeEntry& entry : themes_) {
      if (entry.name == name) return &entry;
      if (entry.name == kDefaultTheme) fallback = &entry;
    }
    return fallback;
  }

  // The library's definitions load lazily and are not documented as safe to share between threads, so
  // every use of them is serialised (cheaper here than a repository per thread).
  std::mutex& library_lock() const { return library_lock_; }

 private:
  ksh::Repository repository_;
  std::vector<Syntax> syntaxes_;
  std::vector<ThemeEntry> themes_;  // in byte-wise name order
  mutable std::mutex library_lock_;
};

std::atomic<const Highlighting*> g_highlighting{nullptr};

// Calls `line(start, content)` for every line of `text`: `content` without its line feed.
template <class F>
void for_each_line(std::string_view text, F&& line) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    line(start, text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

void init() {
  static const Highlighting instance;  // function-local: concurrent first callers wait for it
  g_highlighting.store(&instance, std::memory_order_release);
}

base::Result<std::vector<Token>> highlight_text(std::string_view text, std::string_view language,
                                                std::string_view theme) {
  const Highlighting* highlighting = g_highlighting.load(std::memory_order_acquire);
  if (!highlighting) return base::fail("renderer_core::Resources::init() must be called before rendering");
  const ThemeEntry* chosen_theme = highlighting->choose_theme(theme);
  if (!chosen_theme) return base::fail("no highlighting themes are available");
  const Syntax& syntax = highlighting->choose_syntax(language);

  std::vector<Token> tokens;
  if (!syntax.definition.isValid()) {
    for_each_line(text, [&](std::size_t start, std::string_view) {
      tokens.push_back({start, chosen_theme->normal});
    });
    return tokens;
  }

  std::scoped_lock lock(highlighting->library_lock());
  LineHighlighter highlighter(syntax.definition, chosen_theme->theme);
  ksh::State state;  // carried through the lines, so comments and strings continue across them
  std::vector<Run> runs;
  for_each_line(text, [&](std::size_t start, std::string_view content) {
    // The line feed stays out of the library's view (it works on lines without one) and belongs to the
    // line's last token.
    const Utf16Line line = to_utf16(content);
    state = highlighter.highlight(line.text, state, runs);
    bool line_started = false;
    for (const Run& run : runs) {
      if (run.length <= 0 || run.offset < 0 || run.offset >= line.text.size()) continue;
      // The first token of a line starts the line, so every line is covered from its first byte.
      const std::size_t at =
          line_started ? start + line.byte_at[static_cast<std::size_t>(run.offset)] : start;
      if (!tokens.empty() && at <= tokens.back().offset) continue;  // a run that starts inside a code point
      tokens.push_back({at, run.colour});
      line_started = true;
    }
    if (!line_started) {
      // An empty line: the library reports the format of the context it is in with no length.
      tokens.push_back({start, runs.empty() ? chosen_theme->normal : runs.front().colour});
    }
  });
  return tokens;
}

base::Result<TextHighlight> TextHighlight::prepare(std::span<const scene::TextChild> lines,
                                                   std::optional<std::string_view> language,
                                                   std::optional<std::string_view> theme) {
  TextHighlight highlight;
  if (!language) return highlight;
  highlight.active_ = true;
  std::vector<const scene::TextSpanData*> spans;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) highlight.text_ += '\n';
    spans.clear();
    text_layout::collect_spans(lines[i], spans);
    auto& starts = highlight.span_starts_.emplace_back();
    for (const scene::TextSpanData* span : spans) {
      starts.push_back(highlight.text_.size());
      highlight.text_ += span->text.view();
    }
  }
  auto tokens = highlight_text(highlight.text_, *language, theme.value_or(kDefaultTheme));
  if (!tokens) return base::fail(std::move(tokens).error());
  highlight.tokens_ = std::move(*tokens);
  return highlight;
}

scene::OptColor TextHighlight::glyph_fill(std::size_t line, const text_layout::SpanRange& range,
                                          const scene::TextSpanData& span, std::size_t glyph_offset) const {
  const auto& own = span.style.fill_color;
  if (!active_ || !own.is_inherited()) return own.value;
  if (line >= span_starts_.size() || range.span_index >= span_starts_[line].size()) return own.value;
  // A glyph in the separator after its span counts as the end of the span's text.
  const std::size_t in_span =
      glyph_offset < range.start ? 0 : std::min(glyph_offset - range.start, span.text.size());
  const std::size_t at = span_starts_[line][range.span_index] + in_span;
  if (at >= text_.size() || tokens_.empty() || tokens_.front().offset > at) return own.value;
  const auto next = std::upper_bound(tokens_.begin(), tokens_.end(), at,
                                     [](std::size_t p, const Token& t) { return p < t.offset; });
  const Rgba8 c = std::prev(next)->colour;
  return scene::Color{c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f};
}

}  // namespace renderer_core::highlight
