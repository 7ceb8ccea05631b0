#pragma once

// The process-wide cache of laid-out text lines, so a line recurring in another frame, thread or
// renderer is laid out once. It grows until a job calls `prune_text_cache`, which keeps the 2048 most
// recently used lines; a line that a caller still holds stays alive after it leaves the cache.

#include "renderer_core/cached_line.hpp"
#include "renderer_core/scene.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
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

/// The line map with its use clock. Not locked itself: the process-wide instance is behind `CACHE`.
class GlyphCache {
 public:
  /// Lines kept by `prune`.
  static constexpr std::size_t kKeptLines = 2048;

  /// Advances the clock; a hit takes the new stamp. Null on a miss. Logs "glyph cache hit"/"miss".
  [[nodiscard]] text_layout::SharedLine get(const LineKey& key);
  /// Advances the clock and stores the line with the new stamp; an equal key already present keeps its
  /// key and gets the new line. Logs "glyph cache store".
  void store(LineKey key, text_layout::SharedLine line);
  /// Keeps the kKeptLines most recently used lines. Logs "glyph cache pruned" when it removed any.
  void prune();

  [[nodiscard]] std::size_t size() const { return lines_.size(); }
  [[nodiscard]] std::uint64_t clock() const { return clock_; }
  /// The use stamp of a cached line, or none.
  [[nodiscard]] std::optional<std::uint64_t> stamp(const LineKey& key) const;

 private:
  struct Entry {
    text_layout::SharedLine line;
    std::uint64_t stamp = 0;
  };
  std::unordered_map<LineKey, Entry, LineKeyHash> lines_;
  std::uint64_t clock_ = 0;
};

/// The process-wide cache and its lock; created at first use, never destroyed.
struct LockedGlyphCache {
  std::mutex mutex;
  GlyphCache cache;
};

/// `CACHE.get()` or `CACHE->mutex`: the process-wide cache.
struct GlobalGlyphCache {
  [[nodiscard]] LockedGlyphCache& get() const;
  [[nodiscard]] LockedGlyphCache* operator->() const { return &get(); }
};
inline constexpr GlobalGlyphCache CACHE{};

/// The cached line for `key`, or null; takes the cache lock.
[[nodiscard]] text_layout::SharedLine cache_get(const LineKey& key);
/// Stores a line; takes the cache lock.
void cache_store(LineKey key, text_layout::SharedLine line);
/// Keeps the 2048 most recently used lines; a line a caller still holds stays alive. Then runs the prune
/// hooks.
void prune_text_cache();

/// Has `hook` run after every later `prune_text_cache`, outside the cache lock, so that a cache kept beside
/// the lines (a renderer's glyph coverage) shrinks when they do. A hook is never removed.
void add_prune_hook(void (*hook)());

}  // namespace renderer_core::glyph_cache
