#pragma once

// Syntax highlighting of code text: token colours for a text, a language and a theme, over the built-in
// syntax definitions and themes.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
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

}  // namespace renderer_core::highlight
