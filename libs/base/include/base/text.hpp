#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace base::text {

/// Decodes UTF-8, replacing each invalid sequence (maximal subpart) with U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

/// One step of UTF-8 decoding: the code point at a position and the bytes it spans. An invalid sequence
/// decodes as U+FFFD spanning its maximal subpart, exactly as lossy_utf8 replaces it.
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
};

/// Decodes the code point that starts at `pos`; requires pos < bytes.size().
[[nodiscard]] Utf8Step decode_utf8(std::string_view bytes, std::size_t pos);

/// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

/// `bytes` as text when they are well-formed UTF-8, else the error "stream did not contain valid UTF-8":
/// the one check of every text read from a file or an archive.
[[nodiscard]] Result<std::string> require_utf8(std::string bytes);

/// "No such file or directory (os error 2)" for an errno value.
[[nodiscard]] std::string os_error_text(int errnum);

/// Trims characters with the Unicode White_Space property from both ends (UTF-8 input).
[[nodiscard]] std::string_view trim(std::string_view text);

/// Float-to-integer conversions that never invoke undefined behaviour: NaN becomes 0, values below the
/// range become its minimum (0 for unsigned), values above it its maximum; the fraction is truncated.
template <class Int>
[[nodiscard]] constexpr Int saturating_cast(double value) {
  static_assert(std::numeric_limits<Int>::is_integer);
  if (value != value) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  // The maximum of a 64-bit type is not a double; 2^bits is, and anything at or above it saturates.
  constexpr double hi_exclusive = static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1) * 2.0;
  if (value <= lo) return std::numeric_limits<Int>::min();
  if (value >= hi_exclusive) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

/// Appends the UTF-8 encoding of a code point (U+FFFD for surrogates or values beyond U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

/// Base64 in the standard alphabet, padded with '=' to a multiple of four characters.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

/// As base64_encode, appended to `out`, so that a caller building one large text copies nothing twice.
void base64_append(std::string_view bytes, std::string& out);

}  // namespace base::text
