#pragma once

// Compact JSON output with the exact number and string forms that every JSON the program writes uses.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base::json {

/// A finite double as the shortest digits that read back to it: plain notation (whole numbers end in
/// ".0") when the decimal exponent lies in [-5, 15], else exponent notation with a signed exponent
/// ("1e+16", "1e-6"). Zero is "0.0" ("-0.0" when negative); NaN and infinities are "null".
void append_f64(std::string& out, double value);

/// The same for single precision, with plain notation when the exponent lies in [-6, 12].
void append_f32(std::string& out, float value);

/// A quoted JSON string: `"` and `\` escaped, \b \t \n \f \r, other controls as \u00xx (lowercase), every
/// other byte unchanged.
void append_string(std::string& out, std::string_view text);

[[nodiscard]] std::string format_f64(double value);
[[nodiscard]] std::string format_f32(float value);

/// A compact streaming writer. Commas and colons are placed automatically.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  /// An object key; the next call writes its value.
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool value);
  Writer& f64(double value);
  Writer& f32(float value);
  Writer& u64(std::uint64_t value);
  Writer& i64(std::int64_t value);
  Writer& string(std::string_view value);
  /// Already-serialised JSON text, inserted as one value.
  Writer& raw(std::string_view json);

  [[nodiscard]] std::string& out() { return out_; }

 private:
  void before_value();

  std::string& out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

}  // namespace base::json
