#pragma once

// The one strict JSON reader of the program. Records are decoded straight from the text through `Reader`,
// so errors come in text order with the position of the fault (" at line L column C", where the line counts
// LF bytes from 1 and the column counts bytes on the line). Where a decoder needs to look at a value more
// than once, `Reader::value` buffers it as a `Value` tree, which tree-level decoders read without positions;
// such an error is positioned where it leaves the innermost container that the reader is reading.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace base::json {

/// Containers nested this deep are refused with "recursion limit exceeded" (127 levels read).
inline constexpr std::size_t kRecursionLimit = 128;

struct Member;

/// A JSON value held as a tree. Numbers keep their class: integers without fraction or exponent are
/// unsigned when not negative and signed when negative (if they fit), everything else is a double (`-0`
/// included). Objects keep their members in written order, duplicates included.
struct Value {
  struct Null {
    friend bool operator==(Null, Null) = default;
  };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data;

  [[nodiscard]] bool is_null() const { return std::holds_alternative<Null>(data); }
  [[nodiscard]] const bool* as_bool() const { return std::get_if<bool>(&data); }
  [[nodiscard]] const std::uint64_t* as_u64() const { return std::get_if<std::uint64_t>(&data); }
  [[nodiscard]] const std::int64_t* as_i64() const { return std::get_if<std::int64_t>(&data); }
  [[nodiscard]] const double* as_f64() const { return std::get_if<double>(&data); }
  [[nodiscard]] const std::string* as_string() const { return std::get_if<std::string>(&data); }
  [[nodiscard]] const Array* as_array() const { return std::get_if<Array>(&data); }
  [[nodiscard]] const Object* as_object() const { return std::get_if<Object>(&data); }
  /// Any number as a double (integers converted with rounding); nullopt for the other kinds.
  [[nodiscard]] std::optional<double> number() const;

  friend bool operator==(const Value& a, const Value& b);
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member&, const Member&) = default;
};

inline bool operator==(const Value& a, const Value& b) {
  return a.data == b.data;
}

// ---- Message texts shared by every decoder -------------------------------------------------------------

/// How the messages name a value: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
/// "string \"ab\"", "sequence", "map".
[[nodiscard]] std::string unexpected_text(const Value& value);
/// "string \"ab\"" for a string, with quotes, backslashes and control characters escaped.
[[nodiscard]] std::string unexpected_string(std::string_view text);

[[nodiscard]] std::string missing_field(std::string_view field);    // missing field `x`
[[nodiscard]] std::string duplicate_field(std::string_view field);  // duplicate field `x`
/// "invalid type: {unexpected}, expected {expected}".
[[nodiscard]] std::string invalid_type(std::string_view unexpected, std::string_view expected);
/// "invalid value: {unexpected}, expected {expected}".
[[nodiscard]] std::string invalid_value(std::string_view unexpected, std::string_view expected);
/// "invalid length {length}, expected {expected}".
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view expected);
/// "unknown variant `x`, expected one of `a`, `b`, `c`" ("expected `a` or `b`" for two names, "expected `a`"
/// for one).
[[nodiscard]] std::string unknown_variant(std::string_view variant,
                                          std::span<const std::string_view> expected);
/// "data did not match any variant of untagged enum {name}".
[[nodiscard]] std::string untagged_mismatch(std::string_view enum_name);

// ---- Tree-level conversions (position-less errors) ------------------------------------------------------

/// A JSON integer in 0..4294967295 ("invalid value: integer `-1`, expected u32" for other integers,
/// "invalid type: ..., expected u32" for other kinds).
[[nodiscard]] Result<std::uint32_t> to_u32(const Value& value);
/// Any JSON number ("invalid type: ..., expected f64" otherwise).
[[nodiscard]] Result<double> to_f64(const Value& value);
[[nodiscard]] Result<bool> to_bool(const Value& value);             // expected "a boolean"
[[nodiscard]] Result<std::string_view> to_str(const Value& value);  // expected "a string"

// ---- The text reader -------------------------------------------------------------------------------------

/// An error met while reading text. `positioned` tells whether the message already ends with the position
/// suffix; a decoder's own (tree-level) error is converted position-less and positioned by the reader.
struct ReadError {
  std::string message;
  bool positioned = false;
  ErrorKind kind = ErrorKind::other;

  ReadError() = default;
  ReadError(std::string message, bool positioned, ErrorKind kind = ErrorKind::other)
      : message(std::move(message)), positioned(positioned), kind(kind) {}
  // Implicit, so that a tree-level `base::fail(...)` can be returned where a ReadResult is expected.
  ReadError(Error error)  // NOLINT(google-explicit-constructor)
      : message(std::move(error.message)), kind(error.kind) {}
};

template <class T>
using ReadResult = tl::expected<T, ReadError>;
using ReadStatus = ReadResult<void>;

/// Stores the value of `result` in `out`, or passes its error on: `return store(point.x, reader.u32());`.
template <class T, class U>
[[nodiscard]] ReadStatus store(T& out, ReadResult<U>&& result) {
  if (!result) return tl::make_unexpected(std::move(result).error());
  out = std::move(*result);
  return {};
}

class Reader;

/// The elements of a JSON array being read. `next()` moves to the next element: true when one follows (read
/// it with the reader's functions), false at the closing bracket. A caller may stop before the end: the
/// reader then refuses the remaining elements with "trailing characters".
class Sequence {
 public:
  explicit Sequence(Reader& reader) : reader_(reader) {}
  [[nodiscard]] ReadResult<bool> next();

 private:
  Reader& reader_;
  bool first_ = true;
};

/// A pull reader over JSON text. Every reading function skips JSON white space (space, tab, LF, CR) first.
/// A value function consumes exactly one value; after an error the reader must not be used again.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  /// An integer in 0..4294967295: "invalid value: integer `n`, expected u32" for other integers.
  [[nodiscard]] ReadResult<std::uint32_t> u32();
  [[nodiscard]] ReadResult<std::uint64_t> u64();
  /// Any number, converted to double.
  [[nodiscard]] ReadResult<double> f64();
  [[nodiscard]] ReadResult<bool> boolean();
  [[nodiscard]] ReadResult<std::string> string();
  /// True, with the null consumed, when the next value is null; false (nothing consumed) otherwise. The
  /// optional rule: `if (!*r.null()) field = r.string();`.
  [[nodiscard]] ReadResult<bool> null();
  /// A string naming one of `names`: its index, or "unknown variant ..." (positioned after the string).
  /// Other values fail with "invalid type: ..., expected variant identifier".
  [[nodiscard]] ReadResult<std::size_t> variant(std::span<const std::string_view> names);
  /// The next value, whole, as a tree.
  [[nodiscard]] ReadResult<Value> value();
  /// Checks and passes over the next value.
  [[nodiscard]] ReadStatus skip();

  /// Reads an object. `on_key(std::string_view key) -> ReadStatus` is called for every key in written order
  /// and reads that key's value with this reader; a value it leaves unread is skipped. `on_end() ->
  /// ReadStatus` runs at the closing brace (the place for missing-field checks). A value that is not an
  /// object fails with "invalid type: ..., expected {expected}". A position-less error from either callback
  /// is positioned after the object's closing brace when that follows at once (else where the reader stands).
  template <class OnKey, class OnEnd>
  [[nodiscard]] ReadStatus object(std::string_view expected, OnKey&& on_key, OnEnd&& on_end);
  template <class OnKey>
  [[nodiscard]] ReadStatus object(std::string_view expected, OnKey&& on_key) {
    return object(expected, std::forward<OnKey>(on_key), [] { return ReadStatus{}; });
  }

  /// Reads an array: `on_sequence(Sequence&) -> ReadStatus` walks its elements.
  template <class OnSequence>
  [[nodiscard]] ReadStatus array(std::string_view expected, OnSequence&& on_sequence);
  /// Reads an array whose elements are all read alike: `on_element() -> ReadStatus` per element.
  template <class OnElement>
  [[nodiscard]] ReadStatus list(std::string_view expected, OnElement&& on_element);

  /// A record written either as an object (`on_key`, `on_end` as for `object`) or as an array of its fields
  /// in declaration order (`on_sequence` as for `array`).
  template <class OnKey, class OnEnd, class OnSequence>
  [[nodiscard]] ReadStatus record(std::string_view expected, OnKey&& on_key, OnEnd&& on_end,
                                  OnSequence&& on_sequence);

  /// Only white space may follow: else "trailing characters".
  [[nodiscard]] ReadStatus finish();

  /// Gives a position-less error the reader's current position.
  [[nodiscard]] ReadError positioned(ReadError error) const;

 private:
  friend class Sequence;
  enum class Open { object, array, other };

  // The building blocks of the templates above.
  [[nodiscard]] ReadStatus take_colon();
  [[nodiscard]] ReadResult<Open> open(std::string_view expected, bool allow_object, bool allow_array);
  [[nodiscard]] ReadResult<std::optional<std::string_view>> next_key(bool first, std::string& storage);
  [[nodiscard]] ReadStatus close_object(ReadStatus status);
  [[nodiscard]] ReadStatus close_array(ReadStatus status);
  [[nodiscard]] ReadResult<bool> next_element(bool first);

  [[nodiscard]] ReadResult<Value> scan_number();
  [[nodiscard]] ReadResult<std::string_view> scan_string(std::string& storage);
  [[nodiscard]] ReadStatus scan_ident(std::string_view rest);
  ReadError invalid_type_here(std::string_view expected);
  [[nodiscard]] ReadStatus parse_value(Value* out);

  [[nodiscard]] int peek_ws();
  // `message` with the position after the first `offset` bytes: "{message} at line L column C".
  [[nodiscard]] std::string at(std::size_t offset, std::string_view message) const;
  [[nodiscard]] ReadError error_at(std::size_t offset, std::string_view message) const;
  // The fault is the byte just consumed, or the end: position after the consumed bytes.
  [[nodiscard]] ReadError error_here(std::string_view message) const { return error_at(pos_, message); }
  // The fault is the next byte: position after it.
  [[nodiscard]] ReadError error_next(std::string_view message) const {
    return error_at(pos_ < text_.size() ? pos_ + 1 : pos_, message);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool pending_colon_ = false;  // a key was read and its `:` not yet
  bool value_pending_ = false;  // a key was read and its value not yet
  std::string scratch_;
};

/// Reads all of `text` with `decode(Reader&) -> ReadResult<T>`, then requires that only white space follows.
/// The error message carries the position suffix.
template <class Decode>
auto read_text(std::string_view text, Decode&& decode)
    -> Result<typename std::invoke_result_t<Decode&, Reader&>::value_type> {
  Reader reader(text);
  auto result = decode(reader);
  if (!result) {
    ReadError error = reader.positioned(std::move(result).error());
    return fail(error.kind, std::move(error.message));
  }
  if (auto end = reader.finish(); !end) return fail(std::move(end).error().message);
  return std::move(*result);
}

/// The whole text as one value tree.
[[nodiscard]] Result<Value> parse(std::string_view text);

// ---- Template definitions --------------------------------------------------------------------------------

template <class OnKey, class OnEnd>
ReadStatus Reader::object(std::string_view expected, OnKey&& on_key, OnEnd&& on_end) {
  auto kind = open(expected, true, false);
  if (!kind) return tl::make_unexpected(std::move(kind).error());
  std::string storage;
  ReadStatus status;
  for (bool first = true;; first = false) {
    auto key = next_key(first, storage);
    if (!key) {
      status = tl::make_unexpected(std::move(key).error());
      break;
    }
    if (!*key) {
      status = on_end();
      break;
    }
    pending_colon_ = true;
    value_pending_ = true;
    status = on_key(**key);
    if (status && value_pending_) status = skip();
    if (!status) break;
  }
  return close_object(std::move(status));
}

template <class OnSequence>
ReadStatus Reader::array(std::string_view expected, OnSequence&& on_sequence) {
  auto kind = open(expected, false, true);
  if (!kind) return tl::make_unexpected(std::move(kind).error());
  Sequence sequence(*this);
  return close_array(on_sequence(sequence));
}

template <class OnElement>
ReadStatus Reader::list(std::string_view expected, OnElement&& on_element) {
  return array(expected, [&](Sequence& sequence) -> ReadStatus {
    for (;;) {
      auto more = sequence.next();
      if (!more) return tl::make_unexpected(std::move(more).error());
      if (!*more) return {};
      if (auto element = on_element(); !element) return element;
    }
  });
}

template <class OnKey, class OnEnd, class OnSequence>
ReadStatus Reader::record(std::string_view expected, OnKey&& on_key, OnEnd&& on_end,
                          OnSequence&& on_sequence) {
  if (auto colon = take_colon(); !colon) return colon;
  const int c = peek_ws();
  if (c == '[') return array(expected, std::forward<OnSequence>(on_sequence));
  return object(expected, std::forward<OnKey>(on_key), std::forward<OnEnd>(on_end));
}

}  // namespace base::json
