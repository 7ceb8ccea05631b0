#pragma once

// The process-wide cache of laid-out text lines, so a line recurring in another frame, thread or
// renderer is laid out once. Bounded in bytes at every moment (kBudgetBytes); a line that a caller still
// holds stays alive after it leaves the cache.

#include "renderer_core/cached_line.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_core/shared_cache.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

namespace renderer_core::glyph_cache {

/// What one span contributes to a line key: the style values that change the layout, whatever their
/// inheritance state. Colours, stroke, alpha and ids are left out.
struct SpanKey {
  scene::SharedStr text;
  scene::SharedStr family;
  std::uint32_t size_bits = 0;    ///< bit pattern of the font size as a float
  std::uint32_t weight_bits = 0;  ///< bit pattern of the font weight as a float
  bool italic = false;

  /// The key of a span: its size and weight converted to single precision.
  [[nodiscard]] static SpanKey of(const scene::TextSpanData& span);

  friend bool operator==(const SpanKey&, const SpanKey&) = default;
};

/// One key per span, in span order, and the font collection generation the line was laid out with, so
/// lines laid out before fonts or aliases changed are never served afterwards.
struct LineKey {
  std::vector<SpanKey> spans;
  std::uint64_t font_generation = 0;

  friend bool operator==(const LineKey&, const LineKey&) = default;
};

struct LineKeyHash {
  [[nodiscard]] std::size_t operator()(const LineKey& key) const noexcept;
};

/// Bytes the cached lines may hold: the least recently used go first, at any moment of a job.
inline constexpr std::size_t kBudgetBytes = std::size_t{64} << 20;

/// What a laid-out line holds, roughly: its glyphs, their placed contours, each distinct unplaced shape
/// once, and the key's text.
[[nodiscard]] std::size_t line_bytes(const LineKey& key, const text_layout::CachedLine& line);

using LineCache = shared_cache::SharedCache<LineKey, text_layout::CachedLine, std::monostate, LineKeyHash>;

/// The process-wide cache; created at first use, never destroyed (threads may still lay out lines while
/// the process exits).
[[nodiscard]] LineCache& cache();

/// The cached line for `key`, or null. Logs "glyph cache hit"/"miss".
[[nodiscard]] text_layout::SharedLine cache_get(const LineKey& key);
/// Stores a line, replacing an equal key's. Logs "glyph cache store".
void cache_store(LineKey key, text_layout::SharedLine line);
/// The cached line for `key`, else the line `build` makes, stored; threads asking for a line being built
/// wait for it. A null line (nothing to lay out) is not stored. Logs as the two above.
[[nodiscard]] text_layout::SharedLine find_or_build(const LineKey& key,
                                                    const std::function<text_layout::SharedLine()>& build);

/// The prune of a job's end, after its last frame: runs every cache's prune hook (shared_cache.hpp).
void prune_text_cache();

}  // namespace renderer_core::glyph_cache
