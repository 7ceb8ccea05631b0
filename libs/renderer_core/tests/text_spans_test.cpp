/*
 * Checks how a tree of text groups and spans is flattened into a list of span pointers, and how
 * such a list is joined into one string with byte ranges. The collecting tests compare the
 * concatenated span texts with a string of letters, so a missing, repeated or misplaced span
 * shows. The lists point into the tree, which must outlive the checks that read them.
 */
#include "renderer_core/text_spans.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace renderer_core::text_layout {
namespace {

using scene::SharedStr;
using scene::TextChild;
using scene::TextGroup;
using scene::TextSpanData;

TextChild span(std::uint64_t id, const char* text) {
  return TextSpanData{id, SharedStr(text), {}};
}
TextChild group(std::uint64_t id, std::vector<TextChild> children) {
  return TextGroup{id, {}, std::move(children)};
}

// Group 1 holds span A(2), group 3 (span B(4), group 5 (span C(6))), an empty group 7 and span D(8).
TextChild sample_line() {
  return group(
      1, {span(2, "A"), group(3, {span(4, "B"), group(5, {span(6, "C")})}), group(7, {}), span(8, "D")});
}

std::string texts(const std::vector<const TextSpanData*>& spans) {
  std::string out;
  for (const TextSpanData* s : spans) out += s->text.view();
  return out;
}

TEST(CollectSpans, DepthFirstInDocumentOrder) {
  const TextChild line = sample_line();
  std::vector<const TextSpanData*> spans;
  collect_spans(line, spans);
  EXPECT_EQ(texts(spans), "ABCD");
  // References into the tree, not copies.
  EXPECT_EQ(spans.front(), &std::get<TextSpanData>(std::get<TextGroup>(line.value).children[0].value));
}

TEST(CollectSpans, AppendsAndSkipsSpanlessGroups) {
  std::vector<const TextSpanData*> spans;
  // Named because the list still holds its address when texts() runs. The second tree can be a
  // temporary: it has no span, so nothing points into it afterwards.
  const TextChild top_span = span(9, "x");
  collect_spans(top_span, spans);
  collect_spans(group(1, {group(2, {}), group(3, {group(4, {})})}), spans);
  EXPECT_EQ(texts(spans), "x");
}

struct TaggedCase {
  std::string name;
  std::uint64_t target;
  bool enclosing_match;
  // With target 3, B lies directly in group 3 and C in group 5 inside it, so both are true; D
  // follows group 3 and is false again. A true enclosing_match flags all four although no node has
  // id 99.
  std::vector<bool> expected;  // flags of A, B, C, D
  friend void PrintTo(const TaggedCase& c, std::ostream* os) { *os << c.name; }
};
class CollectSpansTagged : public ::testing::TestWithParam<TaggedCase> {};

TEST_P(CollectSpansTagged, FlagsSpansUnderTarget) {
  const TextChild line = sample_line();
  std::vector<std::pair<bool, const TextSpanData*>> tagged;
  collect_spans_tagged(line, GetParam().target, GetParam().enclosing_match, tagged);
  std::vector<bool> flags;
  std::string order;
  for (const auto& [flag, s] : tagged) {
    flags.push_back(flag);
    order += s->text.view();
  }
  EXPECT_EQ(order, "ABCD");
  EXPECT_EQ(flags, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(TextSpans, CollectSpansTagged,
                         ::testing::Values(TaggedCase{"top_level_group", 1, false, {true, true, true, true}},
                                           TaggedCase{"one_span", 4, false, {false, true, false, false}},
                                           TaggedCase{"inner_group", 3, false, {false, true, true, false}},
                                           TaggedCase{
                                               "spanless_group", 7, false, {false, false, false, false}},
                                           TaggedCase{"absent", 99, false, {false, false, false, false}},
                                           TaggedCase{"enclosing_match", 99, true, {true, true, true, true}}),
                         [](const auto& info) { return info.param.name; });

struct JoinCase {
  std::string name;
  std::vector<const char*> texts;
  std::string expected_text;
  // Start and end byte offsets, end excluded, then the position in the list. The separator is
  // U+200C, three bytes in UTF-8, and belongs to the span before it: "ab" covers 0 to 5 and "c" 5
  // to 6.
  std::vector<SpanRange> expected_ranges;
  friend void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }
};
class BuildSpanText : public ::testing::TestWithParam<JoinCase> {};

TEST_P(BuildSpanText, JoinsWithSeparatorAndTilesRanges) {
  std::vector<TextSpanData> spans;
  for (const char* t : GetParam().texts) spans.push_back({0, SharedStr(t), {}});
  // Pointers are taken only once spans has stopped growing, since a reallocating push_back would
  // leave earlier ones dangling.
  std::vector<const TextSpanData*> refs;
  for (const TextSpanData& s : spans) refs.push_back(&s);
  const SpanText joined = build_span_text(refs);
  EXPECT_EQ(joined.text, GetParam().expected_text);
  EXPECT_EQ(joined.ranges, GetParam().expected_ranges);
}

// The é takes two bytes, so "héllo" ends at 6. The literal is split before "c" because that letter
// would be read as another digit of the hex escape.
INSTANTIATE_TEST_SUITE_P(TextSpans, BuildSpanText,
                         ::testing::Values(JoinCase{"no_spans", {}, "", {}},
                                           JoinCase{"one_span", {"héllo"}, "héllo", {{0, 6, 0}}},
                                           JoinCase{"two_spans",
                                                    {"ab", "c"},
                                                    "ab\xE2\x80\x8C"
                                                    "c",
                                                    {{0, 5, 0}, {5, 6, 1}}},
                                           JoinCase{"three_empty_spans",
                                                    {"", "", ""},
                                                    "\xE2\x80\x8C\xE2\x80\x8C",
                                                    {{0, 3, 0}, {3, 6, 1}, {6, 6, 2}}}),
                         [](const auto& info) { return info.param.name; });

// The target is the outermost group, so its flag must reach a leaf 100,001 groups deep, where one
// call frame per level could exhaust the stack.
TEST(CollectSpans, DeepGroupChainWithoutRecursion) {
  TextChild line = group(2, {});
  TextGroup* tail = &std::get<TextGroup>(line.value);
  for (int i = 0; i < 100'000; ++i) {
    tail->children.emplace_back(TextGroup{3, {}, {}});
    // Stays valid because the vector holding this group gets no further element.
    tail = &std::get<TextGroup>(tail->children.back().value);
  }
  tail->children.push_back(span(1, "leaf"));
  std::vector<std::pair<bool, const TextSpanData*>> tagged;
  collect_spans_tagged(line, 2, false, tagged);
  ASSERT_EQ(tagged.size(), 1u);
  EXPECT_TRUE(tagged[0].first);
  EXPECT_EQ(tagged[0].second->text.view(), "leaf");
}

}  // namespace
}  // namespace renderer_core::text_layout
