#pragma once

// The spans of one text line and their joined text. A line is one top-level child of a text node; text
// groups only nest spans. Pure functions; the results point into the given tree and live as long as it.

#include "renderer_core/scene.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace renderer_core::text_layout {

/// U+200C ZERO WIDTH NON-JOINER: joins span texts without letting shaping join across the boundary.
inline constexpr std::string_view kSpanSeparator = "\xE2\x80\x8C";

/// The half-open byte range [start, end) of the joined text that belongs to span `span_index`.
struct SpanRange {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t span_index = 0;
  friend bool operator==(const SpanRange&, const SpanRange&) = default;
};

struct SpanText {
  std::string text;
  std::vector<SpanRange> ranges;  ///< one per span, in span order; they tile `text`
};

/// Appends the spans under `child`, depth first in list order.
void collect_spans(const scene::TextChild& child, std::vector<const scene::TextSpanData*>& out);

/// Appends the spans under `child`, each flagged when it or a group between it and `child` (included) has
/// the id `target`, or when `enclosing_match` is true. Pass false for a top-level child.
void collect_spans_tagged(const scene::TextChild& child, std::uint64_t target, bool enclosing_match,
                          std::vector<std::pair<bool, const scene::TextSpanData*>>& out);

/// The span texts joined by kSpanSeparator, and the range of each span; every range but the last includes
/// the separator that follows its span.
[[nodiscard]] SpanText build_span_text(std::span<const scene::TextSpanData* const> spans);

}  // namespace renderer_core::text_layout
