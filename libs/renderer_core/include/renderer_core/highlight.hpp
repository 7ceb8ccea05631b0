#pragma once

// Syntax highlighting of code text: token colours for a text, a language and a theme, over the built-in
// syntax definitions and themes.

#include "base/result.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_core/text_spans.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace renderer_core::highlight {

/// The theme used when a text node names none, and the fallback for a theme name that matches nothing.
inline constexpr std::string_view kDefaultTheme = "InspiredGitHub";
/// The syntax that leaves text in the theme's normal colour, one token per line.
inline constexpr std::string_view kPlainTextSyntax = "Plain Text";

/// A colour as four bytes, not premultiplied.
struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

/// One token: the byte offset in the text where it starts and the theme's foreground colour for it. The
/// colour runs up to the next token's offset, the last one's to the end of the text.
struct Token {
  std::size_t offset = 0;
  Rgba8 colour;
  friend bool operator==(const Token&, const Token&) = default;
};

/// Loads the syntax definitions and themes into the process-wide highlighting set. The first call builds
/// it; every later call, from any thread, returns at once (concurrent first callers wait).
void init();

/// Tokenises `text` from scratch (nothing is cached). `language` is a file extension or a syntax name,
/// both ignoring ASCII case, extensions first; anything else gives "Plain Text". `theme` is a theme name
/// (exact); anything else gives "InspiredGitHub". Offsets are UTF-8 byte offsets into `text`, strictly
/// increasing; every line has at least one token, and a non-empty text starts with a token at 0. Any
/// number of threads may call it at once. Fails only when `init` has not run, or when no theme exists.
[[nodiscard]] base::Result<std::vector<Token>> highlight_text(std::string_view text,
                                                              std::string_view language,
                                                              std::string_view theme);

/// The syntax colours of one text node for one drawing, as both renderers apply them. The highlight text is
/// the node's lines joined by "\n", each line its span texts without separators (a line without spans is
/// empty); it is tokenised once, and each glyph then looks its colour up.
class TextHighlight {
 public:
  /// `lines` are the node's top-level children. Without a language nothing is highlighted and every
  /// glyph keeps its span's fill; without a theme kDefaultTheme is used. Fails as highlight_text does.
  [[nodiscard]] static base::Result<TextHighlight> prepare(std::span<const scene::TextChild> lines,
                                                           std::optional<std::string_view> language,
                                                           std::optional<std::string_view> theme);

  /// The fill of a glyph whose cluster starts at byte `glyph_offset` of its line's layout text, in the
  /// span at `range` (from text_layout::build_span_text over the spans of line `line`, an index into the
  /// node's lines). A span whose fill is set keeps it; a span whose fill is inherited (whatever its value,
  /// none included) takes the colour of the token at the glyph, or keeps its own fill where no token
  /// applies. Strokes are not the highlighter's concern.
  [[nodiscard]] scene::OptColor glyph_fill(std::size_t line, const text_layout::SpanRange& range,
                                           const scene::TextSpanData& span, std::size_t glyph_offset) const;

  [[nodiscard]] bool active() const { return active_; }
  /// The text handed to the highlighter (empty when not active).
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  bool active_ = false;
  std::string text_;
  std::vector<std::vector<std::size_t>> span_starts_;  // per line, per span: its start in text_
  std::vector<Token> tokens_;
};

}  // namespace renderer_core::highlight
