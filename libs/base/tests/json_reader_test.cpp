/*
 * Checks JSON reading at three levels: whole texts parsed into a Value tree, a record decoded
 * straight from the text through callbacks, and conversions applied to a finished Value. The
 * failure tables compare complete messages, so a change in wording or in the place where reading
 * stops fails a row. Syntax and record errors end in a line and column, while conversions of a
 * finished Value have no text to point at and give none. read_probe is the decoder behind the
 * record tests; it shares one Probe and one flag among the callbacks it hands to the reader.
 */
#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using base::json::Reader;
using base::json::ReadResult;
using base::json::ReadStatus;
using base::json::Sequence;
using base::json::Value;

// One failing input. The text is a std::string because some rows build it at run time, such as 200
// opening brackets; the message is compared whole, position included.
struct ErrorCase {
  const char* name;
  std::string text;
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its
// text, which may be very long or invalid UTF-8.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}
// The result becomes part of the test's name, so row names must be unique within a table and use
// only letters, digits and underscores.
std::string name_of(const ::testing::TestParamInfo<ErrorCase>& info) {
  return info.param.name;
}

// ---- Syntax: any value

class SyntaxError : public ::testing::TestWithParam<ErrorCase> {};

// Stops at the ASSERT when the text parses after all, because there would be no error to read.
TEST_P(SyntaxError, IsReportedWithItsPosition) {
  const auto result = base::json::parse(GetParam().text);
  ASSERT_FALSE(result) << GetParam().text;
  EXPECT_EQ(result.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyntaxError,
    ::testing::Values(
        ErrorCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"three_spaces", "   ", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"non_json_space", "\xc2\xa0[]", "expected value at line 1 column 1"},
        ErrorCase{"form_feed", "\f1", "expected value at line 1 column 1"},
        ErrorCase{"trailing", "[1]\n x", "trailing characters at line 2 column 2"},
        ErrorCase{"second_value", "{}{}", "trailing characters at line 1 column 3"},
        ErrorCase{"open_list", "[1,2", "EOF while parsing a list at line 1 column 4"},
        ErrorCase{"open_object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        ErrorCase{"open_string", "\"abc", "EOF while parsing a string at line 1 column 4"},
        ErrorCase{"after_comma", "[1,", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"list_trailing_comma", "[1,]", "trailing comma at line 1 column 4"},
        ErrorCase{"object_trailing_comma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        ErrorCase{"missing_comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        ErrorCase{"missing_object_comma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        ErrorCase{"missing_colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        ErrorCase{"number_key", "{1:2}", "key must be a string at line 1 column 2"},
        ErrorCase{"leading_comma", "[,1]", "expected value at line 1 column 2"},
        ErrorCase{"short_literal", "tru", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"bad_literal", "nul1", "expected ident at line 1 column 4"},
        ErrorCase{"leading_zero", "01", "invalid number at line 1 column 2"},
        ErrorCase{"lone_minus", "-x", "invalid number at line 1 column 2"},
        ErrorCase{"empty_fraction", "1.x", "invalid number at line 1 column 3"},
        ErrorCase{"fraction_at_end", "1.", "EOF while parsing a value at line 1 column 2"},
        ErrorCase{"empty_exponent", "1e+]", "invalid number at line 1 column 4"},
        ErrorCase{"plus_sign", "+1", "expected value at line 1 column 1"},
        ErrorCase{"overflow", "[1e400]", "number out of range at line 1 column 6"},
        ErrorCase{"bad_escape", "\"a\\x\"", "invalid escape at line 1 column 4"},
        ErrorCase{"bad_hex", "\"\\u12g4\"", "invalid escape at line 1 column 6"},
        ErrorCase{"short_hex", "\"\\u12", "EOF while parsing a string at line 1 column 5"},
        ErrorCase{"lone_low_surrogate", "\"\\udc00\"",
                  "lone leading surrogate in hex escape at line 1 column 7"},
        ErrorCase{"unpaired_high_surrogate", "\"\\ud800x\"",
                  "unexpected end of hex escape at line 1 column 8"},
        ErrorCase{"high_then_non_low", "\"\\ud800\\u0041\"",
                  "lone leading surrogate in hex escape at line 1 column 13"},
        ErrorCase{"raw_newline_in_string", "[\"a\nb\"]",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        ErrorCase{"invalid_utf8", "\"\xff\"", "invalid unicode code point at line 1 column 3"},
        ErrorCase{"third_line", "{\n\"a\": 1,\n\"b\" ]", "expected `:` at line 3 column 5"},
        ErrorCase{"too_deep", std::string(200, '['), "recursion limit exceeded at line 1 column 128"},
        ErrorCase{"too_deep_objects",
                  [] {
                    // One level `{"a":` is 5 bytes. The limit strikes at the 128th brace, after
                    // 127 * 5 = 635 bytes, hence column 636. With 130 levels the text goes on past
                    // that point, so the limit is met before the end of input.
                    std::string text;
                    for (int i = 0; i < 130; ++i) text += "{\"a\":";
                    return text;
                  }(),
                  "recursion limit exceeded at line 1 column 636"}),
    name_of);

// Pins the limit from both sides: 127 nested lists parse and 128 do not, although both texts are
// properly closed. Depth is then the only possible reason for the second to fail.
TEST(Parse, AcceptsNestingBelowTheLimit) {
  const std::string text = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(base::json::parse(text));
  const std::string deeper = std::string(128, '[') + std::string(128, ']');
  EXPECT_FALSE(base::json::parse(deeper));
}

// ---- Values

Value v(auto data) {
  // Callers spell out the C++ type of a number, as in std::uint64_t{1}, because an expected Value
  // carries the number's class as well as its amount.
  return Value{std::move(data)};
}

TEST(Parse, KeepsMembersInWrittenOrderWithDuplicates) {
  const auto result = base::json::parse(
      R"( {"b": 1, "a": [true, null, "x\u00e9\ud83d\ude00\n", {}], "b": -2, "\u0041": 0.5} )");
  ASSERT_TRUE(result) << result.error().message;
  // Both `b` members are expected, each in its own place; a map keyed by name would lose one of
  // them and the order. The first is unsigned and the second signed, since the sign decides the
  // integer class.
  const Value expected = v(
      Value::Object{{"b", v(std::uint64_t{1})},
                    {"a", v(Value::Array{v(true), v(Value::Null{}),
                                         v(std::string("x\xc3\xa9\xf0\x9f\x98\x80\n")), v(Value::Object{})})},
                    {"b", v(std::int64_t{-2})},
                    {"A", v(0.5)}});
  EXPECT_EQ(*result, expected);
}

// The expected Value fixes the number's class too: `3.0` must stay a float and not turn into the
// integer 3.
struct NumberCase {
  const char* name;
  const char* text;
  Value expected;
};

void PrintTo(const NumberCase& c, std::ostream* os) {
  *os << c.name;
}

class NumberClass : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberClass, KeepsClassAndValue) {
  const auto result = base::json::parse(GetParam().text);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, GetParam().expected);
  // -0.0 == 0.0 holds, so equality alone would accept a lost sign; signbit tells the two apart.
  // Integer results have no as_f64 and skip this check.
  if (auto* f = result->as_f64()) {
    EXPECT_EQ(std::signbit(*f), std::signbit(*GetParam().expected.as_f64()));
  }
}

// Integers stay exact as long as 64 bits hold them: unsigned from zero up, signed below zero, and
// a float one step past either end. `-0` is a float because an integer cannot carry the sign.
// 9007199254740993 is 2^53 + 1, which a double would round to an even neighbour. Too small a
// number becomes a signed zero, while too large a one is an error in the syntax table. The last
// row has an exponent beyond double's range but a value of 1e304, so range must be judged on the
// whole number.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberClass,
    ::testing::Values(
        NumberCase{"zero", "0", v(std::uint64_t{0})}, NumberCase{"minus_zero_is_float", "-0", v(-0.0)},
        NumberCase{"u64_max", "18446744073709551615", v(std::numeric_limits<std::uint64_t>::max())},
        NumberCase{"past_u64_is_float", "18446744073709551616", v(18446744073709551616.0)},
        NumberCase{"i64_min", "-9223372036854775808", v(std::numeric_limits<std::int64_t>::min())},
        NumberCase{"past_i64_is_float", "-9223372036854775809", v(-9223372036854775809.0)},
        NumberCase{"exact_above_2_53", "9007199254740993", v(std::uint64_t{9007199254740993})},
        NumberCase{"fraction", "-1.5", v(-1.5)}, NumberCase{"exponent_only", "2E3", v(2000.0)},
        NumberCase{"integral_fraction", "3.0", v(3.0)},
        NumberCase{"correctly_rounded", "2.2250738585072011e-308", v(2.2250738585072011e-308)},
        NumberCase{"underflow_is_zero", "1e-400", v(0.0)},
        NumberCase{"negative_underflow", "-0.0000001e-400", v(-0.0)},
        NumberCase{"small_fraction_huge_exponent", "0.000001e310", v(1e304)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Records decoded from the text

// A record with every kind of field the program's decoders use: required and optional scalars, a list, a
// variant, and a buffered value converted afterwards (the way attribute expressions are read).
struct Probe {
  std::uint32_t id = 0;
  // Stays empty both when the key is absent and when its value is null.
  std::optional<std::string> name;
  std::vector<std::uint32_t> tags;
  std::uint32_t shape = 0;
  // Holds a position in kModes, not the text: `medium` is stored as 1.
  std::size_t mode = 0;
};

// The order counts twice: it gives the index stored in Probe::mode and the order in which the
// unknown-variant message lists the names.
constexpr std::string_view kModes[] = {"slow", "medium"};

// Decodes a Probe from either an object or a two-element list. The callbacks fill a local Probe
// that is returned only when the whole record succeeded, so a failure never hands out a
// half-filled one.
base::Result<Probe> read_probe(std::string_view text) {
  return base::json::read_text(text, [](Reader& r) -> ReadResult<Probe> {
    using base::json::store;
    Probe p;
    // A separate flag, because 0 is a valid id and cannot stand for "not seen". on_key uses it to
    // catch a repeated key and on_end to catch a missing one.
    bool has_id = false;
    auto on_key = [&](std::string_view key) -> ReadStatus {
      if (key == "id") {
        // Checked before the value is read, so the error points at the second key: in
        // `{"id":1,"id":2}` its closing quote is byte 12.
        if (has_id) return base::fail(base::json::duplicate_field("id"));
        has_id = true;
        return store(p.id, r.u32());
      }
      if (key == "name") {
        // The answer is an error, true for a null that has now been read, or false with the value
        // still waiting for r.string(). The first two end the callback here, the error being
        // passed on and the null counting as an absent name.
        auto absent = r.null();
        if (!absent || *absent) return absent ? ReadStatus{} : tl::make_unexpected(absent.error());
        return store(p.name, r.string());
      }
      if (key == "tags") {
        // The slot is added to the list and filled through its reference. A bad element may leave
        // a zero behind, but the error discards the whole Probe.
        return r.list("a sequence", [&]() -> ReadStatus { return store(p.tags.emplace_back(), r.u32()); });
      }
      if (key == "mode") return store(p.mode, r.variant(kModes));
      if (key == "peek") {  // only looks at the value: the reader skips what is left unread
        auto absent = r.null();
        return absent ? ReadStatus{} : tl::make_unexpected(absent.error());
      }
      if (key == "shape") {
        // Reads the complete value into a tree before judging it, so a wrong type is found only
        // after the value has been consumed. That moves the reported position compared with
        // r.u32(), as the two buffered_error rows show.
        auto buffered = r.value();
        if (!buffered) return tl::make_unexpected(std::move(buffered).error());
        auto shape = base::json::to_u32(*buffered);
        if (!shape) return tl::make_unexpected(std::move(shape).error());
        p.shape = *shape;
      }
      // Unknown keys also arrive here with their value unread, and success tells the reader to go
      // on past it. The skipped value must still be valid JSON: `[1,}]` under an unknown key
      // fails.
      return {};
    };
    // Runs at the closing brace, the first moment at which a missing id is certain; in
    // `{"name":"x" }` that is column 13.
    auto on_end = [&]() -> ReadStatus {
      if (!has_id) return base::fail(base::json::missing_field("id"));
      return {};
    };
    // Handles the positional form. seq.next() has to be asked before each element and says false
    // at the closing bracket; the number given to invalid_length is how many elements came before
    // it. Only two elements are read, and a third is left for the reader to reject as trailing
    // characters.
    auto on_sequence = [&](Sequence& seq) -> ReadStatus {
      auto more = seq.next();
      if (!more) return tl::make_unexpected(more.error());
      if (!*more) return base::fail(base::json::invalid_length(0, "struct Probe with 2 elements"));
      TV_TRY_STATUS(store(p.id, r.u32()));
      more = seq.next();
      if (!more) return tl::make_unexpected(more.error());
      if (!*more) return base::fail(base::json::invalid_length(1, "struct Probe with 2 elements"));
      return store(p.name, r.string());
    };
    // The first character of the value decides the path: an object goes through on_key and then
    // on_end, a list through on_sequence, and a value of another kind is reported as not being a
    // `struct Probe`.
    TV_TRY_STATUS(r.record("struct Probe", on_key, on_end, on_sequence));
    return p;
  });
}

class RecordError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RecordError, IsReportedInTextOrderWithItsPosition) {
  const auto result = read_probe(GetParam().text);
  ASSERT_FALSE(result) << GetParam().text;
  EXPECT_EQ(result.error().message, GetParam().message);
  // Only a name the record does not know is well-formed input the caller may answer differently.
  EXPECT_EQ(result.error().kind == base::ErrorKind::unsupported,
            std::string_view(GetParam().name) == "unknown_variant");
}

// Where an error points depends on what was consumed. A wrong scalar is read first and reported at
// its last byte, so 4294967296, one past the u32 range, ends at column 16. A container is refused
// before its bracket, so `{"id": [1]}` gives column 7 though the bracket is the 8th byte. A
// buffered error is reported at the closing brace when its member is the last one, and at the end
// of the value when a comma follows.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordError,
    ::testing::Values(
        ErrorCase{"missing_at_closing_brace", R"({"name":"x" })", "missing field `id` at line 1 column 13"},
        ErrorCase{"duplicate_after_its_key", R"({"id":1,"id":2})",
                  "duplicate field `id` at line 1 column 12"},
        ErrorCase{"negative_u32", R"({"id":-1})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 8"},
        ErrorCase{"too_big_u32", R"({"id":4294967296})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
        ErrorCase{"fractional_u32", R"({"id":1.5})",
                  "invalid type: floating point `1.5`, expected u32 at line 1 column 9"},
        ErrorCase{"string_u32", R"({"id":"7\n"})",
                  "invalid type: string \"7\\n\", expected u32 at line 1 column 11"},
        ErrorCase{"container_u32_before_it", R"({"id": [1]})",
                  "invalid type: sequence, expected u32 at line 1 column 7"},
        ErrorCase{"null_list", R"({"id":1,"tags":null})",
                  "invalid type: null, expected a sequence at line 1 column 19"},
        ErrorCase{"bad_element", R"({"id":1,"tags":[1,true]})",
                  "invalid type: boolean `true`, expected u32 at line 1 column 22"},
        ErrorCase{"null_string", R"({"id":1,"name":5})",
                  "invalid type: integer `5`, expected a string at line 1 column 16"},
        ErrorCase{"unknown_variant", R"({"id":1,"mode":"fast"})",
                  "unknown variant `fast`, expected `slow` or `medium` at line 1 column 21"},
        ErrorCase{"variant_of_wrong_type", R"({"id":1,"mode":{}})",
                  "invalid type: map, expected variant identifier at line 1 column 15"},
        ErrorCase{"buffered_error_at_last_member", R"({"id":1,"shape":-5 })",
                  "invalid value: integer `-5`, expected u32 at line 1 column 20"},
        ErrorCase{"buffered_error_mid_object", R"({"id":1,"shape":-5, "name":null})",
                  "invalid value: integer `-5`, expected u32 at line 1 column 18"},
        ErrorCase{"syntax_in_ignored_value", R"({"id":1,"other":[1,}]})",
                  "expected value at line 1 column 20"},
        ErrorCase{"wrong_kind", "5", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
        ErrorCase{"null_record", " null", "invalid type: null, expected struct Probe at line 1 column 5"},
        ErrorCase{"short_positional", "[ ]",
                  "invalid length 0, expected struct Probe with 2 elements at line 1 column 3"},
        ErrorCase{"long_positional", R"([1,"a", 3])", "trailing characters at line 1 column 9"},
        ErrorCase{"positional_trailing_comma", R"([1,"a",])", "trailing comma at line 1 column 8"},
        ErrorCase{"trailing_text", R"({"id":1} x)", "trailing characters at line 1 column 10"},
        ErrorCase{"eof_after_key", R"({"id")", "EOF while parsing an object at line 1 column 5"}),
    name_of);

// The id comes last, after unknown, peeked and null members, so this also shows that key order is
// free and that skipping nested values leaves the reader at the next key.
TEST(Record, ReadsBothFormsAndIgnoresUnknownKeys) {
  const auto object = read_probe(
      R"({"note":{"deep":[1,{"x":null}]},"peek":{"a":[]},"tags":[3,1,3],"name":null,"mode":"medium","shape":9,"id":7})");
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->id, 7u);
  EXPECT_EQ(object->name, std::nullopt);
  EXPECT_EQ(object->tags, (std::vector<std::uint32_t>{3, 1, 3}));
  EXPECT_EQ(object->mode, 1u);
  EXPECT_EQ(object->shape, 9u);

  const auto positional = read_probe("[4294967295, \"n\"]");
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(positional->id, 4294967295u);
  EXPECT_EQ(positional->name, "n");
}

// ---- Tree-level conversions and message texts

TEST(Messages, NameValuesAndVariantsAsTheDecodersQuoteThem) {
  // A negative or oversized integer is an invalid value, since its type would do; a float is an
  // invalid type even when whole, as 1e20 is.
  EXPECT_EQ(base::json::to_u32(v(std::int64_t{-1})).error().message,
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(base::json::to_u32(v(1e20)).error().message,
            "invalid type: floating point `1e+20`, expected u32");
  EXPECT_EQ(base::json::to_f64(v(std::string("3"))).error().message,
            "invalid type: string \"3\", expected f64");
  EXPECT_EQ(base::json::to_bool(v(std::uint64_t{1})).error().message,
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(base::json::to_str(v(Value::Object{})).error().message, "invalid type: map, expected a string");
  EXPECT_EQ(base::json::unexpected_string("a\"\\\t\x01\x7f\xc3\xa9"),
            "string \"a\\\"\\\\\\t\\u{1}\\u{7f}\xc3\xa9\"");

  // The wording depends on the number of names: one stands alone, two are joined by `or` as in the
  // record table, and three are introduced by `one of`.
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view three[] = {"center", "column", "row"};
  EXPECT_EQ(base::json::unknown_variant("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(base::json::unknown_variant("Row", three),
            "unknown variant `Row`, expected one of `center`, `column`, `row`");
  EXPECT_EQ(base::json::untagged_mismatch("Expr"), "data did not match any variant of untagged enum Expr");
}

}  // namespace
