/*
 * Builds JSON text by appending to a string. Floating-point numbers take the shortest digits that
 * read back to the same value, then get laid out afresh in plain or exponent notation. The Writer
 * methods place the commas: before each key or value, before_value consults a stack with one flag
 * per open container, plus a flag left by key. Callers must pair begin and end calls and follow
 * each key with one value.
 */
#include "base/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace base::json {
namespace {

// `scientific` is the shortest round-trip form from to_chars: "-d.ddde+XX" or "de-X".
void append_decimal(std::string& out, std::string_view scientific, int plain_min, int plain_max) {
  bool negative = false;
  if (!scientific.empty() && scientific.front() == '-') {
    negative = true;
    scientific.remove_prefix(1);
  }
  // For "1.5e-07" the digits become "15" and the exponent -7, with the point understood after the
  // first digit.
  const auto e_pos = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = scientific.substr(e_pos + 1);
  // from_chars accepts a minus sign but no plus, so a plus left in place would leave the exponent
  // at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (negative) out.push_back('-');
  // The sign is already out, so negative zero becomes "-0.0".
  if (digits == "0") {
    out += "0.0";
    return;
  }
  const int count = static_cast<int>(digits.size());
  if (exponent >= plain_min && exponent <= plain_max) {
    // Digits "15" with exponent -3 get two zeros after the point: 0.0015.
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (count <= exponent + 1) {
      // Digits "15" with exponent 3 are padded with two zeros to 1500.0; the ".0" keeps whole
      // numbers recognizable as floating point.
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
      out += ".0";
    } else {
      // Digits "12345" with exponent 3 split after the fourth digit: 1234.5.
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  out += std::to_string(std::abs(exponent));
}

template <class Float>
void append_float(std::string& out, Float value, int plain_min, int plain_max) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  append_decimal(out, std::string_view(buffer, static_cast<std::size_t>(end - buffer)), plain_min, plain_max);
}

}  // namespace

// Plain notation covers magnitudes from 1e-5 to just under 1e16; 1e16 itself becomes "1e+16".
void append_f64(std::string& out, double value) {
  append_float(out, value, -5, 15);
}
// Formatted as a float, not widened, so 0.1f gives "0.1" and not the longer digits of its double
// value.
void append_f32(std::string& out, float value) {
  append_float(out, value, -6, 12);
}

std::string format_f64(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

std::string format_f32(float value) {
  std::string out;
  append_f32(out, value);
  return out;
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up also pass, so UTF-8 sequences are copied unchanged and unchecked.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text, run, text.size() - run);
  out.push_back('"');
}

void Writer::before_value() {
  // The key has already dealt with the comma, so its value must not add one.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level there is no flag to consult, and consecutive values are joined without a
  // separator.
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  // Needs an open container: popping an empty stack is undefined.
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::f64(double value) {
  before_value();
  append_f64(out_, value);
  return *this;
}

Writer& Writer::f32(float value) {
  before_value();
  append_f32(out_, value);
  return *this;
}

// Written with all its digits; a reader that stores numbers as doubles may lose precision above
// 2^53.
Writer& Writer::u64(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::i64(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::string(std::string_view value) {
  before_value();
  append_string(out_, value);
  return *this;
}

// The text goes in unescaped and unchecked, so it must be one complete JSON value; the commas
// around it are still handled.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace base::json
