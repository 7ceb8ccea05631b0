/*
 * Pins the exact text written for numbers, strings and nested containers. The number tables sit on
 * the points where plain notation gives way to an exponent, which differ between double and float.
 * The last two tests append to a string owned by the caller and compare all of it.
 */
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct F64Case {
  const char* name;
  double value;
  const char* expected;
};

class F64Form : public ::testing::TestWithParam<F64Case> {};

TEST_P(F64Form, WritesShortestInTheSceneTreeForm) {
  EXPECT_EQ(base::json::format_f64(GetParam().value), GetParam().expected);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// Plain notation holds up to 1e15 and down to 1e-5; 1e16 and 1e-6 switch to an exponent, with a
// plus sign when it is positive. Whole numbers in plain form keep `.0`, and NaN and the infinities
// become null, as JSON has no form for them. In the last row doubles are 0.25 apart, so .7 is
// stored as .75, and one decimal, .8, is enough to read the same double back.
INSTANTIATE_TEST_SUITE_P(
    Table, F64Form,
    ::testing::Values(F64Case{"zero", 0.0, "0.0"}, F64Case{"negative_zero", -0.0, "-0.0"},
                      F64Case{"one", 1.0, "1.0"}, F64Case{"whole", 1920.0, "1920.0"},
                      F64Case{"quarter", 0.25, "0.25"}, F64Case{"mixed", 123.456, "123.456"},
                      F64Case{"negative", -2.5, "-2.5"}, F64Case{"e15", 1e15, "1000000000000000.0"},
                      F64Case{"e16", 1e16, "1e+16"}, F64Case{"e_minus5", 1e-5, "0.00001"},
                      F64Case{"e_minus6", 1e-6, "1e-6"}, F64Case{"big", 1.5e300, "1.5e+300"},
                      F64Case{"tenth", 0.1, "0.1"}, F64Case{"third", 1.0 / 3.0, "0.3333333333333333"},
                      F64Case{"nan", std::nan(""), "null"}, F64Case{"inf", kInf, "null"},
                      F64Case{"minus_inf", -kInf, "null"}, F64Case{"many_digits_e", 1.2345e-7, "1.2345e-7"},
                      F64Case{"e15_fraction", 1234567890123456.7, "1234567890123456.8"}),
    [](const auto& info) { return std::string(info.param.name); });

struct F32Case {
  const char* name;
  float value;
  const char* expected;
};

class F32Form : public ::testing::TestWithParam<F32Case> {};

TEST_P(F32Form, WritesShortestSinglePrecision) {
  EXPECT_EQ(base::json::format_f32(GetParam().value), GetParam().expected);
}

// The switch lies elsewhere than for double: 1e12 and 1e-6 are still plain, 1e13 and 1e-7 are not.
// Digits must be chosen for float precision, because 0.1f widened to double would print as
// 0.10000000149011612.
INSTANTIATE_TEST_SUITE_P(
    Table, F32Form,
    ::testing::Values(F32Case{"zero", 0.0f, "0.0"}, F32Case{"bound", 25.0f, "25.0"},
                      F32Case{"tenth", 0.1f, "0.1"}, F32Case{"e12", 1e12f, "1000000000000.0"},
                      F32Case{"e13", 1e13f, "1e+13"}, F32Case{"e_minus6", 1e-6f, "0.000001"},
                      F32Case{"e_minus7", 1e-7f, "1e-7"}, F32Case{"nan", std::nanf(""), "null"},
                      F32Case{"inf", std::numeric_limits<float>::infinity(), "null"},
                      F32Case{"negative", -12.5f, "-12.5"}),
    [](const auto& info) { return std::string(info.param.name); });

// Control characters without a short escape become four lowercase hex digits. The slash, 0x7f and
// UTF-8 bytes need no escape and are copied.
TEST(JsonString, EscapesOnlyWhatJsonRequires) {
  std::string out;
  base::json::append_string(out, "a\"b\\c\b\t\n\f\r\x01\x1f/\x7f\xc3\xa9");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xc3\xa9\"");
}

// Covers the places where a comma is easily misplaced: none after a key or an opening bracket, one
// after a nested container has closed, and none inside an empty object.
TEST(JsonWriter, PlacesCommasAndColons) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object().key("a").u64(1).key("b").begin_array().f64(1.0).null().boolean(true).end_array();
  w.key("c").begin_object().end_object().key("d").string("x").end_object();
  EXPECT_EQ(out, R"({"a":1,"b":[1.0,null,true],"c":{},"d":"x"})");
}

}  // namespace
