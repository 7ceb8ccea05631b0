/*
 * Checks the helpers of `base::text` on small inputs with exact expected results: repairing and
 * decoding UTF-8, system error texts, saturating number casts, trimming and Base64. The inputs sit
 * at the edges of each rule, such as cut-off sequences, the first value out of range and every
 * length of a Base64 tail.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using base::text::lossy_utf8;

TEST(LossyUtf8, ReplacesEachInvalidSequence) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  EXPECT_EQ(lossy_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
  // EF BF BD is U+FFFD. The literal is split because "\xffb" would be read as a single escape.
  EXPECT_EQ(lossy_utf8("a\xff"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
  // A truncated three-byte sequence is one maximal subpart: one replacement.
  EXPECT_EQ(lossy_utf8("\xe2\x82"), "\xef\xbf\xbd");
  // Surrogates and overlongs are invalid byte by byte.
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(lossy_utf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_TRUE(base::text::is_valid_utf8("\xf0\x9f\x98\x80"));
  // Would decode to U+110000, one past the last code point.
  EXPECT_FALSE(base::text::is_valid_utf8("\xf4\x90\x80\x80"));
}

TEST(DecodeUtf8, GivesCodePointAndSpanAgreeingWithLossyUtf8) {
  using base::text::decode_utf8;
  // Starts at offsets 0, 1, 3, 7, 9 and 10: each step's position plus its length is the next
  // position, up to the 11 bytes of the text.
  const std::string_view text =
      "a\xc3\xa9\xf0\x9f\x98\x80\xe2\x82"
      "b\xff";
  struct Step {
    std::size_t pos;
    char32_t cp;
    std::size_t len;
  };
  for (const Step s : {Step{0, U'a', 1}, Step{1, U'\u00e9', 2}, Step{3, U'\U0001F600', 4},
                       Step{7, U'\uFFFD', 2}, Step{9, U'b', 1}, Step{10, U'\uFFFD', 1}}) {
    const auto step = decode_utf8(text, s.pos);
    EXPECT_EQ(step.code_point, s.cp) << "at " << s.pos;
    EXPECT_EQ(step.length, s.len) << "at " << s.pos;
  }
}

TEST(OsErrorText, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(base::text::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(base::text::os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(SaturatingCast, NeverLeavesTheRange) {
  using base::text::saturating_cast;
  // NaN compares false with both bounds, so range checks alone would not catch it.
  EXPECT_EQ(saturating_cast<std::uint32_t>(std::nan("")), 0u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(-5.0), 0u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(3.9), 3u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(1e20), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(saturating_cast<std::int32_t>(-1e20), std::numeric_limits<std::int32_t>::min());
  // This is 2^64, one above the maximum. The maximum itself rounds to it as a double, so testing
  // for "greater than max" would let it through.
  EXPECT_EQ(saturating_cast<std::uint64_t>(1.8446744073709552e19), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(std::numeric_limits<double>::infinity()),
            std::numeric_limits<std::int64_t>::max());
}

TEST(Trim, RemovesUnicodeWhiteSpace) {
  EXPECT_EQ(base::text::trim("  a b\t\n"), "a b");
  EXPECT_EQ(base::text::trim("\xc2\xa0x\xe3\x80\x80"), "x");
  // U+2003 and U+200A; the latter differs from the U+200B below only in its last byte, so whole
  // sequences must be compared.
  EXPECT_EQ(base::text::trim("\xe2\x80\x83y\xe2\x80\x8a"), "y");
  EXPECT_EQ(base::text::trim("\xe2\x80\x8bz"), "\xe2\x80\x8bz");  // zero-width space is not White_Space
  EXPECT_EQ(base::text::trim("   "), "");
}

}  // namespace

TEST(Base64Encode, PadsEachTailLengthAndUsesTheStandardAlphabet) {
  // FB FF 00 splits into the six-bit groups 62, 63, 60 and 0, which gives "+/8A" and covers both
  // non-alphanumeric characters. Its length is explicit because of the NUL byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string_view("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& [bytes, encoded] : cases) {
    EXPECT_EQ(base::text::base64_encode(bytes), encoded);
    std::string appended = "[";  // what the text held stays in front
    base::text::base64_append(bytes, appended);
    EXPECT_EQ(appended.front(), '[');
    EXPECT_EQ(std::string_view(appended).substr(1), encoded);
  }
}
