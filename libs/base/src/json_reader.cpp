/*
 * Reads JSON text by recursive descent over a single cursor, `pos_`, either pulling typed values
 * straight from the text or building a `Value` tree. The value readers first take a colon still
 * owed by a preceding key, then look past white space and choose a path by the next byte; the scan
 * functions consume the tokens. For containers, `next_key` and `next_element` stop in front of the
 * closing bracket, and `close_object` or `close_array` must then run to consume it and lower
 * `depth_`. Decoded strings may view the shared `scratch_`, so callers copy them before another
 * string is scanned. Errors carry a line and column worked out from a byte offset.
 */
#include "base/json_reader.hpp"

#include "base/json_writer.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

namespace base::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";

// JSON knows only these four white space characters; form feed and vertical tab are not among
// them, so std::isspace would accept too much.
bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for a character that is no hex digit, which lets `read_hex` check and convert in one
// call.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string integer_text(std::uint64_t value) {
  return "integer `" + std::to_string(value) + "`";
}
std::string integer_text(std::int64_t value) {
  return "integer `" + std::to_string(value) + "`";
}
std::string float_text(double value) {
  return "floating point `" + format_f64(value) + "`";
}

// std::from_chars reports underflow and overflow alike; JSON reading turns underflow into zero. The number
// text is already known to be well-formed, so the magnitude of its leading digit decides.
bool is_underflow(std::string_view number) {
  // The sign plays no part in the magnitude, and with it gone the comparison of `whole` with "0"
  // also holds for negative numbers.
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  const auto e_pos = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e_pos);
  const auto dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  long long lead = 0;  // decimal exponent of the leading non-zero digit
  // A well-formed whole part other than "0" starts with a non-zero digit, so its length gives the
  // exponent: "123" has lead 2.
  if (whole != "0") {
    lead = static_cast<long long>(whole.size()) - 1;
  } else if (dot != std::string_view::npos) {
    const std::string_view fraction = mantissa.substr(dot + 1);
    const auto first = fraction.find_first_not_of('0');
    if (first == std::string_view::npos) return false;  // zero never leaves the range
    // Counts the zeros after the point: in "0.001", `first` is 2 and the leading digit stands at
    // 10^-3.
    lead = -static_cast<long long>(first) - 1;
  }
  long long exponent = 0;
  if (e_pos != std::string_view::npos) {
    std::string_view digits = number.substr(e_pos + 1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // The cap keeps a very long exponent from overflowing `long long`; a capped value still lies
    // far beyond the range of a double.
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  // Called only for numbers outside the range of a double, so the sign of the sum is enough:
  // "0.001e-400" gives -403, an underflow, while "123e400" gives 402, an overflow.
  return lead + exponent < 0;
}

}  // namespace

// ---- Value

std::optional<double> Value::number() const {
  // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
  if (auto* u = as_u64()) return static_cast<double>(*u);
  if (auto* i = as_i64()) return static_cast<double>(*i);
  if (auto* f = as_f64()) return *f;
  return std::nullopt;
}

// ---- Messages

std::string unexpected_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (char ch : text) {
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed; they
    // would pass the `c < 0x20` test and index `kHex` out of bounds.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string unexpected_text(const Value& value) {
  // The fixed words for null, booleans and containers also stand in `Reader::invalid_type_here`,
  // which describes a value without building it; change both together, or the same mismatch reads
  // differently by path.
  struct Describe {
    std::string operator()(Value::Null) const { return "null"; }
    std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(std::uint64_t u) const { return integer_text(u); }
    std::string operator()(std::int64_t i) const { return integer_text(i); }
    std::string operator()(double f) const { return float_text(f); }
    std::string operator()(const std::string& s) const { return unexpected_string(s); }
    std::string operator()(const Value::Array&) const { return "sequence"; }
    std::string operator()(const Value::Object&) const { return "map"; }
  };
  return std::visit(Describe{}, value.data);
}

std::string missing_field(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

std::string duplicate_field(std::string_view field) {
  return "duplicate field `" + std::string(field) + "`";
}

// For a value of the wrong kind, such as a string where a number is wanted. A value of a fitting
// kind but outside the range goes through `invalid_value`.
std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// The wording follows the number of names: "expected `a`", "expected `a` or `b`", "expected one of
// `a`, `b`, `c`".
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `";
  out.append(variant).append("`, ");
  if (expected.empty()) return out.append("there are no variants");
  out.append("expected ");
  if (expected.size() > 2) out.append("one of ");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) out.append(expected.size() == 2 ? " or " : ", ");
    out.append("`").append(expected[i]).append("`");
  }
  return out;
}

std::string untagged_mismatch(std::string_view enum_name) {
  return "data did not match any variant of untagged enum " + std::string(enum_name);
}

// ---- Tree-level conversions

Result<std::uint32_t> to_u32(const Value& value) {
  constexpr std::string_view kExpected = "u32";
  // 4294967295 passes and 4294967296 is an invalid value; the check has to come before the cast,
  // which would otherwise wrap to 0.
  if (auto* u = value.as_u64()) {
    if (*u > std::numeric_limits<std::uint32_t>::max())
      return fail(invalid_value(integer_text(*u), kExpected));
    return static_cast<std::uint32_t>(*u);
  }
  // `scan_number` stores integers without a minus sign as unsigned, so a signed value from parsed
  // text is negative and cannot fit.
  if (auto* i = value.as_i64()) return fail(invalid_value(integer_text(*i), kExpected));
  return fail(invalid_type(unexpected_text(value), kExpected));
}

// Integers are accepted as well as floats, with the rounding of `Value::number` for large ones.
Result<double> to_f64(const Value& value) {
  if (auto n = value.number()) return *n;
  return fail(invalid_type(unexpected_text(value), "f64"));
}

Result<bool> to_bool(const Value& value) {
  if (auto* b = value.as_bool()) return *b;
  return fail(invalid_type(unexpected_text(value), "a boolean"));
}

// The result views the string inside `value`, so it must not outlive that value or a change to it.
Result<std::string_view> to_str(const Value& value) {
  if (auto* s = value.as_string()) return std::string_view(*s);
  return fail(invalid_type(unexpected_text(value), "a string"));
}

// ---- Reader: positions and white space

std::string Reader::at(std::size_t offset, std::string_view message) const {
  // The position is recounted from the start of the text on each call, a cost paid only when an
  // error is made.
  const std::string_view before = text_.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto last_lf = before.rfind('\n');
  const auto column = last_lf == std::string_view::npos ? offset : offset - last_lf - 1;
  return std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

ReadError Reader::error_at(std::size_t offset, std::string_view message) const {
  return ReadError(at(offset, message), true);
}

// Adds the cursor's place to an error that has none yet and keeps its kind. An error already
// positioned passes unchanged, so passing through several enclosing containers does not append a
// second position.
ReadError Reader::positioned(ReadError error) const {
  if (error.positioned) return error;
  return ReadError(at(pos_, error.message), true, error.kind);
}

// Moves the cursor past white space but does not consume the byte it returns. Bytes come back as 0
// to 255, so -1 can only mean the end of the text.
int Reader::peek_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// A key leaves its colon unread and `pending_colon_` set; whichever reader takes the value
// collects it here. With nothing pending, as for array elements and the top-level value, no colon
// is looked for.
ReadStatus Reader::take_colon() {
  value_pending_ = false;
  if (!pending_colon_) return {};
  pending_colon_ = false;
  const int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return {};
  }
  return tl::make_unexpected(error_next(c < 0 ? kEofObject : "expected `:`"));
}

// Meant for after the outermost value: only white space may remain, so "1 2" fails at the 2.
ReadStatus Reader::finish() {
  if (peek_ws() >= 0) return tl::make_unexpected(error_next(kTrailingCharacters));
  return {};
}

// ---- Reader: tokens

// An unsigned, signed or float value, by the rules of `Value`.
ReadResult<Value> Reader::scan_number() {
  // The caller must have seen a '-' or a digit at the cursor, since the first byte is read without
  // a bounds check.
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == n) return tl::make_unexpected(error_here(kEofValue));
  const char lead = text_[pos_++];
  bool is_integer = true;
  bool overflow = false;
  std::uint64_t significand = 0;
  if (lead == '0') {
    // A leading zero must stand alone before the point or exponent: "0.5" and "0e1" go on, "01" is
    // refused.
    if (pos_ < n && is_digit(text_[pos_])) return tl::make_unexpected(error_next(kInvalidNumber));
  } else if (lead >= '1' && lead <= '9') {
    significand = static_cast<std::uint64_t>(lead - '0');
    while (pos_ < n && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, so the arithmetic never wraps. With 1844674407370955161 read so
      // far, a further 5 gives exactly the u64 maximum, while a 6 exceeds the bound. From then on
      // the digits are only consumed, and the number is converted as a float below.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return tl::make_unexpected(error_here(kInvalidNumber));
  }
  if (pos_ < n && text_[pos_] == '.') {
    is_integer = false;
    ++pos_;
    if (pos_ == n) return tl::make_unexpected(error_next(kEofValue));
    if (!is_digit(text_[pos_])) return tl::make_unexpected(error_next(kInvalidNumber));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_integer = false;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ == n) return tl::make_unexpected(error_here(kEofValue));
    if (!is_digit(text_[pos_++])) return tl::make_unexpected(error_here(kInvalidNumber));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }

  // Integers that fit are finished from `significand` alone; those with a fraction, an exponent or
  // too many digits are converted again from their text.
  Value number;
  if (is_integer && !overflow) {
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // |i64 min|
    if (!negative) {
      number.data = significand;
    } else if (significand == 0) {
      number.data = -0.0;  // "-0" is a float, like every negative integer that i64 cannot hold
    } else if (significand <= kMinMagnitude) {
      // 2^63 has no positive int64 counterpart to negate, so the minimum is given directly.
      number.data = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(significand);
    } else {
      // Reached for magnitudes above 2^63 that still fit u64; -9223372036854775809 becomes a
      // float.
      number.data = -static_cast<double>(significand);
    }
    return number;
  }
  // The token includes the minus sign. Its grammar has been checked above, so from_chars can only
  // fail on range and `end` needs no test.
  const std::string_view token = text_.substr(start, pos_ - start);
  double parsed = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), parsed);
  if (ec == std::errc::result_out_of_range) {
    if (!is_underflow(token)) return tl::make_unexpected(error_here("number out of range"));
    parsed = negative ? -0.0 : 0.0;
  }
  number.data = parsed;
  return number;
}

// The caller has consumed the first letter and passes the others. What follows the word is not
// looked at: "nullx" succeeds here, and the x is left for the next read to refuse.
ReadStatus Reader::scan_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == text_.size()) return tl::make_unexpected(error_here(kEofValue));
    if (text_[pos_++] != expected) return tl::make_unexpected(error_here(kExpectedIdent));
  }
  return {};
}

// After the opening quote. The result views the text when the string has no escapes, else `storage`.
ReadResult<std::string_view> Reader::scan_string(std::string& storage) {
  // `storage` is cleared on every call, so a view returned earlier with the same `storage` no
  // longer holds.
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  bool copied = false;
  bool high = false;  // a byte >= 0x80 was seen: UTF-8 must be checked
  storage.clear();
  auto read_hex = [&]() -> ReadResult<std::uint32_t> {
    // The cursor never passes `n`, so the subtraction cannot wrap. A cut-off escape moves it to
    // the end of the text, where the error belongs.
    if (n - pos_ < 4) {
      pos_ = n;
      return tl::make_unexpected(error_here(kEofString));
    }
    std::uint32_t unit = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(text_[pos_++]);
      if (digit < 0) return tl::make_unexpected(error_here(kInvalidEscape));
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return unit;
  };
  for (;;) {
    // Each round scans a run of plain bytes from `pos_` up to a quote, a backslash or a control
    // character, so ordinary text is handled in one piece.
    std::size_t i = pos_;
    while (i < n) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c >= 0x80;
      ++i;
    }
    if (i == n) {
      pos_ = n;
      return tl::make_unexpected(error_here(kEofString));
    }
    const char c = text_[i];
    // Once an escape has been met, the run before this delimiter must be added first, to keep the
    // text in order.
    if (copied) storage.append(text_.substr(pos_, i - pos_));
    if (c == '"') {
      pos_ = i + 1;
      std::string_view result = copied ? std::string_view(storage) : text_.substr(start, i - start);
      // Only raw bytes need the check, as escapes are turned into UTF-8 by `append_utf8`. It waits
      // for the closing quote, so earlier syntax errors are reported first.
      if (high && !text::is_valid_utf8(result))
        return tl::make_unexpected(error_here("invalid unicode code point"));
      return result;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      pos_ = i + 1;
      return tl::make_unexpected(
          error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // A backslash: from here on the string is built in `storage`.
    if (!copied) {
      // No escape came before, so start to `i` is the whole string so far. For a\nb this takes
      // "a", the escape adds a line feed, and the next round appends "b".
      storage.assign(text_.substr(start, i - start));
      copied = true;
    }
    pos_ = i + 1;
    if (pos_ == n) return tl::make_unexpected(error_here(kEofString));
    const char escape = text_[pos_++];
    switch (escape) {
      case '"':
        storage.push_back('"');
        break;
      case '\\':
        storage.push_back('\\');
        break;
      case '/':
        storage.push_back('/');
        break;
      case 'b':
        storage.push_back('\b');
        break;
      case 'f':
        storage.push_back('\f');
        break;
      case 'n':
        storage.push_back('\n');
        break;
      case 'r':
        storage.push_back('\r');
        break;
      case 't':
        storage.push_back('\t');
        break;
      case 'u': {
        auto unit = read_hex();
        if (!unit) return tl::make_unexpected(std::move(unit).error());
        std::uint32_t code = *unit;
        // The second half of a surrogate pair may not come first.
        if (code >= 0xDC00 && code <= 0xDFFF)
          return tl::make_unexpected(error_here("lone leading surrogate in hex escape"));
        if (code >= 0xD800 && code <= 0xDBFF) {
          for (char expected : std::string_view("\\u")) {
            if (pos_ == n) return tl::make_unexpected(error_here(kEofString));
            if (text_[pos_++] != expected)
              return tl::make_unexpected(error_here("unexpected end of hex escape"));
          }
          auto low = read_hex();
          if (!low) return tl::make_unexpected(std::move(low).error());
          if (*low < 0xDC00 || *low > 0xDFFF)
            return tl::make_unexpected(error_here("lone leading surrogate in hex escape"));
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        text::append_utf8(storage, static_cast<char32_t>(code));
        break;
      }
      default:
        return tl::make_unexpected(error_here(kInvalidEscape));
    }
  }
}

// The message for a value of the wrong kind. Scalars are consumed first (their own syntax errors win), so the
// error stands after them; a container is not entered and the error stands before it.
ReadError Reader::invalid_type_here(std::string_view expected) {
  const int c = peek_ws();
  switch (c) {
    case 'n':
    case 't':
    case 'f': {
      ++pos_;
      const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
      if (auto ident = scan_ident(rest); !ident) return std::move(ident).error();
      const std::string_view what = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
      return error_here(invalid_type(what, expected));
    }
    case '"': {
      ++pos_;
      auto s = scan_string(scratch_);
      if (!s) return std::move(s).error();
      return error_here(invalid_type(unexpected_string(*s), expected));
    }
    case '[':
      return error_here(invalid_type("sequence", expected));
    case '{':
      return error_here(invalid_type("map", expected));
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto number = scan_number();
        if (!number) return std::move(number).error();
        return error_here(invalid_type(unexpected_text(*number), expected));
      }
      return error_next(c < 0 ? kEofValue : kExpectedValue);
  }
}

// ---- Reader: scalar values

ReadResult<std::uint64_t> Reader::u64() {
  if (auto colon = take_colon(); !colon) return tl::make_unexpected(std::move(colon).error());
  const int c = peek_ws();
  if (c != '-' && !(c >= '0' && c <= '9')) return tl::make_unexpected(invalid_type_here("u64"));
  auto number = scan_number();
  if (!number) return tl::make_unexpected(std::move(number).error());
  const Value& v = *number;
  // Only a non-negative integer passes. -5 is an invalid value, while 5.0 and -0 are invalid
  // types, because `scan_number` makes them floats.
  if (auto* u = v.as_u64()) return *u;
  if (auto* i = v.as_i64()) return tl::make_unexpected(error_here(invalid_value(integer_text(*i), "u64")));
  return tl::make_unexpected(error_here(invalid_type(unexpected_text(v), "u64")));
}

ReadResult<std::uint32_t> Reader::u32() {
  if (auto colon = take_colon(); !colon) return tl::make_unexpected(std::move(colon).error());
  const int c = peek_ws();
  if (c != '-' && !(c >= '0' && c <= '9')) return tl::make_unexpected(invalid_type_here("u32"));
  auto number = scan_number();
  if (!number) return tl::make_unexpected(std::move(number).error());
  auto converted = to_u32(*number);
  // `to_u32` works on a value and knows no place in the text; the position just after the number
  // is added here.
  if (!converted) return tl::make_unexpected(positioned(std::move(converted).error()));
  return *converted;
}

ReadResult<double> Reader::f64() {
  if (auto colon = take_colon(); !colon) return tl::make_unexpected(std::move(colon).error());
  const int c = peek_ws();
  if (c != '-' && !(c >= '0' && c <= '9')) return tl::make_unexpected(invalid_type_here("f64"));
  auto number = scan_number();
  if (!number) return tl::make_unexpected(std::move(number).error());
  // `scan_number` stores nothing but the three numeric kinds, so the optional always holds a
  // number.
  return *number->number();
}

ReadResult<bool> Reader::boolean() {
  if (auto colon = take_colon(); !colon) return tl::make_unexpected(std::move(colon).error());
  const int c = peek_ws();
  if (c != 't' && c != 'f') return tl::make_unexpected(invalid_type_here("a boolean"));
  ++pos_;
  if (auto ident = scan_ident(c == 't' ? "rue" : "alse"); !ident)
    return tl::make_unexpected(std::move(ident).error());
  return c == 't';
}

ReadResult<std::string> Reader::string() {
  if (auto colon = take_colon(); !colon) return tl::make_unexpected(std::move(colon).error());
  if (peek_ws() != '"') return tl::make_unexpected(invalid_type_here("a string"));
  ++pos_;
  auto s = scan_string(scratch_);
  if (!s) return tl::make_unexpected(std::move(s).error());
  // Copied because the view may point into `scratch_`, which the next string overwrites.
  return std::string(*s);
}

ReadResult<bool> Reader::null() {
  // `take_colon` clears the flag, so it is saved first. When the value is not null, the colon
  // stays consumed and the cursor rests on the value; the next reader finds no colon pending and
  // reads on from there.
  const bool pending = value_pending_;
  if (auto colon = take_colon(); !colon) return tl::make_unexpected(std::move(colon).error());
  if (peek_ws() != 'n') {
    value_pending_ = pending;  // only looked at: the value is still to be read
    return false;
  }
  ++pos_;
  if (auto ident = scan_ident("ull"); !ident) return tl::make_unexpected(std::move(ident).error());
  return true;
}

ReadResult<std::size_t> Reader::variant(std::span<const std::string_view> names) {
  if (auto colon = take_colon(); !colon) return tl::make_unexpected(std::move(colon).error());
  if (peek_ws() != '"') return tl::make_unexpected(invalid_type_here("variant identifier"));
  ++pos_;
  auto s = scan_string(scratch_);
  if (!s) return tl::make_unexpected(std::move(s).error());
  // The result is the index in `names`, so the caller's order matters; with duplicate names the
  // first one wins.
  const auto found = std::find(names.begin(), names.end(), *s);
  if (found == names.end()) {
    ReadError unknown = error_here(unknown_variant(*s, names));
    // Set apart from syntax and type errors by its kind: the text is well-formed, but the name is
    // not one of those offered.
    unknown.kind = ErrorKind::unsupported;
    return tl::make_unexpected(std::move(unknown));
  }
  return static_cast<std::size_t>(found - names.begin());
}

// ---- Reader: containers

ReadResult<Reader::Open> Reader::open(std::string_view expected, bool allow_object, bool allow_array) {
  if (auto colon = take_colon(); !colon) return tl::make_unexpected(std::move(colon).error());
  const int c = peek_ws();
  if (c < 0) return tl::make_unexpected(error_next(kEofValue));
  if ((c == '{' && allow_object) || (c == '[' && allow_array)) {
    // Checked before the bracket is consumed or `depth_` raised, so a refusal needs no matching
    // close. Starting from depth 0, a limit of 4 would let three containers nest and refuse the
    // fourth.
    if (depth_ + 1 >= kRecursionLimit) return tl::make_unexpected(error_next("recursion limit exceeded"));
    ++depth_;
    ++pos_;
    return c == '{' ? Open::object : Open::array;
  }
  return tl::make_unexpected(invalid_type_here(expected));
}

// An empty optional means the closing brace was seen and left for `close_object`. The returned key
// may view `storage` and holds until that is used again. The caller must set `pending_colon_`
// before the value is read, as `parse_value` does.
ReadResult<std::optional<std::string_view>> Reader::next_key(bool first, std::string& storage) {
  int c = peek_ws();
  if (c < 0) return tl::make_unexpected(error_next(kEofObject));
  if (c == '}') return std::optional<std::string_view>{};
  if (!first) {
    if (c != ',') return tl::make_unexpected(error_next("expected `,` or `}`"));
    ++pos_;
    c = peek_ws();
  }
  if (c == '"') {
    ++pos_;
    auto key = scan_string(storage);
    if (!key) return tl::make_unexpected(std::move(key).error());
    return std::optional<std::string_view>(*key);
  }
  if (c < 0) return tl::make_unexpected(error_next(kEofValue));
  // Only reached after a comma, since a brace directly after the opening or a value has already
  // returned above.
  if (c == '}') return tl::make_unexpected(error_next(kTrailingComma));
  return tl::make_unexpected(error_next("key must be a string"));
}

// The closing brace is looked for also after a failure, so that an error raised by a decoder inside the
// object stands just after the object when nothing else follows its last value.
ReadStatus Reader::close_object(ReadStatus status) {
  // Must run once for every object entered, also after a failure, or `depth_` stays too high for
  // the rest of the text.
  --depth_;
  // A decoder may have failed between a key and its value; a colon still pending would then be
  // demanded of the next value outside this object.
  pending_colon_ = false;
  value_pending_ = false;
  ReadStatus end;
  const int c = peek_ws();
  if (c == '}') {
    ++pos_;
  } else {
    end = tl::make_unexpected(error_next(c < 0      ? kEofObject
                                         : c == ',' ? kTrailingComma
                                                    : kTrailingCharacters));
  }
  // The earlier failure wins over a missing brace. If it has no position yet, it gets the
  // cursor's, which by now is past the brace when one was found.
  if (!status) return tl::make_unexpected(positioned(std::move(status).error()));
  return end;
}

// Counterpart of `close_object`, with the same precedence of errors. A caller may stop before the
// last element: in [1,2] closed after the 1, the comma is consumed and the 2 is reported as
// trailing characters, while [1,] is reported as a trailing comma.
ReadStatus Reader::close_array(ReadStatus status) {
  --depth_;
  ReadStatus end;
  const int c = peek_ws();
  if (c == ']') {
    ++pos_;
  } else if (c == ',') {
    ++pos_;
    end = tl::make_unexpected(error_next(peek_ws() == ']' ? kTrailingComma : kTrailingCharacters));
  } else {
    end = tl::make_unexpected(error_next(c < 0 ? kEofList : kTrailingCharacters));
  }
  if (!status) return tl::make_unexpected(positioned(std::move(status).error()));
  return end;
}

// True means an element should be read next, false that the closing bracket was reached and left
// for `close_array`. For the first element no comma is expected, and "[,": yields true, leaving
// the value reader to refuse the comma.
ReadResult<bool> Reader::next_element(bool first) {
  int c = peek_ws();
  if (c < 0) return tl::make_unexpected(error_next(kEofList));
  if (c == ']') return false;
  if (!first) {
    if (c != ',') return tl::make_unexpected(error_next("expected `,` or `]`"));
    ++pos_;
    c = peek_ws();
    if (c < 0) return tl::make_unexpected(error_next(kEofValue));
    if (c == ']') return tl::make_unexpected(error_next(kTrailingComma));
  }
  return true;
}

ReadResult<bool> Sequence::next() {
  auto more = reader_.next_element(first_);
  // Cleared even when the call fails, so a comma is required from the second call on.
  first_ = false;
  return more;
}

// ---- Reader: whole values

// Builds into `out`, or only checks when `out` is null. Recursion is bounded by kRecursionLimit.
ReadStatus Reader::parse_value(Value* out) {
  if (auto colon = take_colon(); !colon) return colon;
  const int c = peek_ws();
  switch (c) {
    case -1:
      return tl::make_unexpected(error_next(kEofValue));
    case 'n':
    case 't':
    case 'f': {
      ++pos_;
      if (auto ident = scan_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"); !ident) return ident;
      if (out) {
        if (c == 'n')
          out->data = Value::Null{};
        else
          out->data = c == 't';
      }
      return {};
    }
    case '"': {
      ++pos_;
      auto s = scan_string(scratch_);
      if (!s) return tl::make_unexpected(std::move(s).error());
      if (out) out->data = std::string(*s);
      return {};
    }
    case '[': {
      if (depth_ + 1 >= kRecursionLimit) return tl::make_unexpected(error_next("recursion limit exceeded"));
      ++depth_;
      ++pos_;
      // With `out` null the same path runs without storing anything, so skipped text is held to
      // the same syntax, UTF-8 and number range rules as text that is kept.
      Value::Array* items = out ? &out->data.emplace<Value::Array>() : nullptr;
      ReadStatus status;
      for (bool first = true;; first = false) {
        auto more = next_element(first);
        if (!more) {
          status = tl::make_unexpected(std::move(more).error());
          break;
        }
        if (!*more) break;
        // The pointer to the new element is used only during this call; the next `emplace_back`
        // may move the elements.
        status = parse_value(items ? &items->emplace_back() : nullptr);
        if (!status) break;
      }
      return close_array(std::move(status));
    }
    case '{': {
      if (depth_ + 1 >= kRecursionLimit) return tl::make_unexpected(error_next("recursion limit exceeded"));
      ++depth_;
      ++pos_;
      Value::Object* members = out ? &out->data.emplace<Value::Object>() : nullptr;
      // Keys get their own buffer for each object, apart from the `scratch_` used for string
      // values.
      std::string storage;
      ReadStatus status;
      for (bool first = true;; first = false) {
        auto key = next_key(first, storage);
        if (!key) {
          status = tl::make_unexpected(std::move(key).error());
          break;
        }
        if (!*key) break;
        pending_colon_ = true;
        Value* slot = nullptr;
        if (members) {
          // Members are appended in text order without a look at earlier keys, so duplicates are
          // all kept.
          auto& member = members->emplace_back();
          // The key must be copied before the next `next_key` call, which clears `storage`.
          member.key = std::string(**key);
          slot = &member.value;
        }
        status = parse_value(slot);
        if (!status) break;
      }
      return close_object(std::move(status));
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto number = scan_number();
        if (!number) return tl::make_unexpected(std::move(number).error());
        if (out) *out = std::move(*number);
        return {};
      }
      return tl::make_unexpected(error_next(kExpectedValue));
  }
}

ReadResult<Value> Reader::value() {
  Value out;
  if (auto status = parse_value(&out); !status) return tl::make_unexpected(std::move(status).error());
  return out;
}

// Checks and passes over one whole value, nested ones included, without building it.
ReadStatus Reader::skip() {
  return parse_value(nullptr);
}

// Strings and keys are copied into the tree, so the result does not depend on `text` staying
// alive.
Result<Value> parse(std::string_view text) {
  return read_text(text, [](Reader& reader) { return reader.value(); });
}

}  // namespace base::json
