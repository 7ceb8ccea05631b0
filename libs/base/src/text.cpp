/*
 * Checks, repairs, decodes and builds UTF-8, trims Unicode white space and encodes Base64. The
 * rules for well-formed UTF-8 sit in sequence_length; checking, repairing and decoding all ask it
 * about one position and step on by the length it reports. Trimming matches encoded bytes
 * directly, without decoding them. The functions share no state, and the view that trim returns
 * points into the caller's bytes.
 */
#include "base/text.hpp"

#include <cstring>

namespace base::text {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 when the bytes there are not one. `maximal`
// receives the length of the maximal subpart to replace with one U+FFFD.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& maximal) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  maximal = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // After E0, a second byte below A0 would spell a code point under U+0800, which fits in two
    // bytes; after ED, one above 9F would give a surrogate. The F0 and F4 limits below keep out
    // values under U+10000 and over U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Counts the bytes accepted so far. For E2 82 41, 82 passes and sets this to 2, then 41 fails:
    // one U+FFFD stands for E2 82, and the 41 is read again as a letter.
    maximal = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t maximal;
    if (std::size_t n = sequence_length(bytes, i, maximal)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // At least 1 even for a bad lead byte, so the loop moves on whatever the input.
      i += maximal;
    }
  }
  return out;
}

// `pos` must lie inside `bytes`, as the lead byte is read without a check. Malformed input yields
// U+FFFD and the length to skip, so a caller's loop advances as lossy_utf8 does.
Utf8Step decode_utf8(std::string_view bytes, std::size_t pos) {
  std::size_t maximal;
  const std::size_t n = sequence_length(bytes, pos, maximal);
  if (!n) return {U'\uFFFD', maximal};
  const auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[pos + k]));
  };
  constexpr char32_t kLeadMask[] = {0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = byte(0) & kLeadMask[n - 1];
  // E2 82 AC: the lead leaves 2, then 2 << 6 | 02 is 0x82, and 0x82 << 6 | 2C is 0x20AC.
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
  return {cp, n};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t maximal;
    std::size_t n = sequence_length(bytes, i, maximal);
    if (!n) return false;
    i += n;
  }
  return true;
}

Result<std::string> require_utf8(std::string bytes) {
  if (!is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

std::string os_error_text(int errnum) {
  char buffer[256];
  // The GNU variant may return a static string instead of filling the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

namespace {

// White_Space code points outside ASCII, by their UTF-8 encodings.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x8A)
    return 3;  // U+2000..U+200A
  return 0;
}

// Length of the white space that ends at `end` (exclusive), or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // The match must be exactly `len` long, so that it ends at `end`. For C2 A0, length 1 sees a
  // lone A0 and finds nothing; length 2 starts at C2 and matches.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (white_space_at(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = white_space_at(text, begin);
    if (!n) break;
    begin += n;
  }
  std::size_t end = text.size();
  // Stops at `begin`, so text of white space alone gives an empty view.
  while (end > begin) {
    std::size_t n = white_space_before(text, end);
    if (!n) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(bytes, out);
  return out;
}

void base64_append(std::string_view bytes, std::string& out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Output goes after what `out` already holds. The resize may move the buffer, so `to` is taken
  // after it, and `bytes` must not point into `out`.
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* to = out.data() + start;
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *to++ = kAlphabet[group >> 18];
    *to++ = kAlphabet[(group >> 12) & 0x3F];
    *to++ = kAlphabet[(group >> 6) & 0x3F];
    *to++ = kAlphabet[group & 0x3F];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // A lone 'M' (0x4D) gives the group 0x4D0000, whose top two sextets are 19 and 16: "TQ==".
    const std::uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    *to++ = kAlphabet[group >> 18];
    *to++ = kAlphabet[(group >> 12) & 0x3F];
    *to++ = rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    *to = '=';
  }
}

}  // namespace base::text
