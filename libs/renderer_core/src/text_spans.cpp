/*
 * Flattens a tree of text groups and spans into a list of span pointers, then joins such a list
 * into one string with a range per span. Both collectors run the same walk and append to `out`
 * without clearing it. The pointers aim into the tree, so it must outlive the list and stay
 * unchanged.
 */
#include "renderer_core/text_spans.hpp"

namespace renderer_core::text_layout {
namespace {

// Text groups nest as deep as the animation links them, so the walk keeps its own stack instead of
// recursing. `visit(span, flag)` sees the spans in document order.
template <class Visit>
void walk_spans(const scene::TextChild& root, std::uint64_t target, bool enclosing_match, Visit&& visit) {
  std::vector<std::pair<const scene::TextChild*, bool>> stack{{&root, enclosing_match}};
  while (!stack.empty()) {
    // Copied, not bound by reference: the pop below would leave a reference dangling.
    const auto [child, flag] = stack.back();
    stack.pop_back();
    if (const auto* span = std::get_if<scene::TextSpanData>(&child->value)) {
      visit(*span, flag || span->id == target);
      continue;
    }
    const auto& group = std::get<scene::TextGroup>(child->value);
    const bool inner_flag = flag || group.id == target;
    // Pushed last to first, so children A, B come off the stack as A, B.
    for (auto it = group.children.rbegin(); it != group.children.rend(); ++it)
      stack.emplace_back(&*it, inner_flag);
  }
}

}  // namespace

void collect_spans(const scene::TextChild& child, std::vector<const scene::TextSpanData*>& out) {
  walk_spans(child, 0, false, [&](const scene::TextSpanData& span, bool) { out.push_back(&span); });
}

void collect_spans_tagged(const scene::TextChild& child, std::uint64_t target, bool enclosing_match,
                          std::vector<std::pair<bool, const scene::TextSpanData*>>& out) {
  walk_spans(child, target, enclosing_match,
             [&](const scene::TextSpanData& span, bool flag) { out.emplace_back(flag, &span); });
}

SpanText build_span_text(std::span<const scene::TextSpanData* const> spans) {
  SpanText result;
  result.ranges.reserve(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::size_t start = result.text.size();
    result.text += spans[i]->text.view();
    if (i + 1 < spans.size()) result.text += kSpanSeparator;
    // A separator counts to the span before it, so ranges leave no gaps: texts of 3 and 2 with a
    // separator of length s give [0, 3+s) and [3+s, 5+s).
    result.ranges.push_back({start, result.text.size(), i});
  }
  return result;
}

}  // namespace renderer_core::text_layout
