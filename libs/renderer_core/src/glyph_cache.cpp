/*
 * Keeps laid-out text lines in one process-wide cache, so that the same text in the same font need
 * not be laid out again. A key joins the font generation with each span's text, family, size,
 * weight and slant. Colour, stroke and alpha stay out of it, so spans that differ only in those
 * share a line. Lookups either run the caller's build function on a miss, or get and store in
 * separate steps.
 */
#include "renderer_core/glyph_cache.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace renderer_core::glyph_cache {
namespace {

constexpr std::string_view kTarget = "renderer_core::glyph_cache";

// Shifting the running seed into each step makes the result depend on order, so the same spans in
// another order normally hash differently.
std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

SpanKey SpanKey::of(const scene::TextSpanData& span) {
  // Size and weight are narrowed to float and kept as bit patterns, so values that round to the
  // same float give the same key.
  return SpanKey{span.text, span.style.font_family.value,
                 std::bit_cast<std::uint32_t>(static_cast<float>(span.style.font_size.value)),
                 std::bit_cast<std::uint32_t>(static_cast<float>(span.style.font_weight.value)),
                 span.style.italic.value};
}

std::size_t LineKeyHash::operator()(const LineKey& key) const noexcept {
  std::size_t seed = std::hash<std::uint64_t>{}(key.font_generation);
  for (const auto& span : key.spans) {
    seed = mix(seed, std::hash<std::string_view>{}(span.text.view()));
    seed = mix(seed, std::hash<std::string_view>{}(span.family.view()));
    // Size takes the high 32 bits and weight the low 32, so neither overlaps the other: size 16
    // and weight 400 give 0x4180000043c80000.
    seed = mix(seed, (std::size_t{span.size_bits} << 32) | span.weight_bits);
    seed = mix(seed, span.italic);
  }
  return seed;
}

// An estimate for the cache budget, based on vector capacities rather than sizes.
std::size_t line_bytes(const LineKey& key, const text_layout::CachedLine& line) {
  std::size_t bytes = 128 + sizeof(text_layout::CachedLine) + line.glyphs.capacity() * sizeof(text_layout::CachedGlyph);
  for (const auto& span : key.spans) bytes += sizeof(SpanKey) + span.text.view().size();
  std::vector<const text_layout::GlyphShape*> shapes;
  for (const auto& glyph : line.glyphs) {
    bytes += glyph.outline.capacity() * sizeof(path_utils::PathVerb);
    if (glyph.shape) shapes.push_back(glyph.shape.get());
  }
  // Glyphs may share one shape; sorting the pointers and dropping repeats charges it once per
  // line, so three glyphs on one shape add its bytes once.
  std::sort(shapes.begin(), shapes.end());
  shapes.erase(std::unique(shapes.begin(), shapes.end()), shapes.end());
  for (const auto* shape : shapes) bytes += sizeof(*shape) + 32 + shape->verbs.capacity() * sizeof(path_utils::PathVerb);
  return bytes;
}

LineCache& cache() {
  // Never deleted, so the cache stays usable by code that runs during program exit.
  static auto* instance = new LineCache(LineCache::Options{.budget_bytes = kBudgetBytes});
  return *instance;
}

text_layout::SharedLine cache_get(const LineKey& key) {
  auto line = cache().get(key);
  TV_TRACE(kTarget, line ? "glyph cache hit" : "glyph cache miss", base::log::field("cache_size", cache().size()));
  return line;
}

void cache_store(LineKey key, text_layout::SharedLine line) {
  // Must come before the moves below, which empty both key and line.
  const std::size_t bytes = line ? line_bytes(key, *line) : 128;
  cache().put(key, {std::move(line), {}, bytes});
  TV_TRACE(kTarget, "glyph cache store", base::log::field("cache_size", cache().size()));
}

text_layout::SharedLine find_or_build(const LineKey& key, const std::function<text_layout::SharedLine()>& build) {
  bool built = false;
  auto found = cache().find_or_fill(key, [&](const LineCache::Ask&) {
    built = true;
    TV_TRACE(kTarget, "glyph cache miss", base::log::field("cache_size", cache().size()));
    text_layout::SharedLine line = build();
    // Nothing to lay out (an empty joined text) is not kept.
    const std::size_t bytes = line ? line_bytes(key, *line) : 0;
    // Read before the line is moved out; afterwards the pointer would be null and no line would be
    // kept.
    const bool keep = line != nullptr;
    return LineCache::Filled{std::move(line), {}, bytes, keep};
  });
  if (built && !found.value) return nullptr;
  if (built) {
    TV_TRACE(kTarget, "glyph cache store", base::log::field("cache_size", cache().size()));
  } else {
    TV_TRACE(kTarget, "glyph cache hit", base::log::field("cache_size", cache().size()));
  }
  return std::move(found.value);
}

void prune_text_cache() {
  shared_cache::run_prune_hooks();
}

}  // namespace renderer_core::glyph_cache
