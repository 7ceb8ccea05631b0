#include "renderer_core/glyph_cache.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <string_view>
#include <utility>

namespace renderer_core::glyph_cache {
namespace {

constexpr std::string_view kTarget = "renderer_core::glyph_cache";

std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

SpanKey SpanKey::of(const scene::TextSpanData& span) {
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
    seed = mix(seed, (std::size_t{span.size_bits} << 32) | span.weight_bits);
    seed = mix(seed, span.italic);
  }
  return seed;
}

text_layout::SharedLine GlyphCache::get(const LineKey& key) {
  ++clock_;
  const auto it = lines_.find(key);
  if (it == lines_.end()) {
    TV_TRACE(kTarget, "glyph cache miss", base::log::field("cache_size", lines_.size()));
    return nullptr;
  }
  it->second.stamp = clock_;
  TV_TRACE(kTarget, "glyph cache hit", base::log::field("cache_size", lines_.size()));
  return it->second.line;
}

void GlyphCache::store(LineKey key, text_layout::SharedLine line) {
  ++clock_;
  auto [it, inserted] = lines_.try_emplace(std::move(key));
  it->second = Entry{std::move(line), clock_};
  TV_TRACE(kTarget, "glyph cache store", base::log::field("cache_size", lines_.size()));
}

void GlyphCache::prune() {
  const std::size_t n = lines_.size();
  if (n <= kKeptLines) return;
  std::vector<std::uint64_t> stamps;
  stamps.reserve(n);
  for (const auto& [key, entry] : lines_) stamps.push_back(entry.stamp);
  // Stamps are distinct, so everything at or below the (kKeptLines + 1)-th largest goes.
  const auto threshold_at = stamps.begin() + static_cast<std::ptrdiff_t>(n - kKeptLines - 1);
  std::nth_element(stamps.begin(), threshold_at, stamps.end());
  const std::uint64_t threshold = *threshold_at;
  std::erase_if(lines_, [threshold](const auto& item) { return item.second.stamp <= threshold; });
  TV_DEBUG(kTarget, "glyph cache pruned", base::log::field("removed", n - lines_.size()),
           base::log::field("remaining", lines_.size()));
}

std::optional<std::uint64_t> GlyphCache::stamp(const LineKey& key) const {
  const auto it = lines_.find(key);
  if (it == lines_.end()) return std::nullopt;
  return it->second.stamp;
}

LockedGlyphCache& GlobalGlyphCache::get() const {
  // Never destroyed: threads may still store lines while the process exits.
  static auto* instance = new LockedGlyphCache();
  return *instance;
}

text_layout::SharedLine cache_get(const LineKey& key) {
  auto& shared = CACHE.get();
  std::scoped_lock lock(shared.mutex);
  return shared.cache.get(key);
}

void cache_store(LineKey key, text_layout::SharedLine line) {
  auto& shared = CACHE.get();
  std::scoped_lock lock(shared.mutex);
  shared.cache.store(std::move(key), std::move(line));
}

namespace {

struct PruneHooks {
  std::mutex mutex;
  std::vector<void (*)()> hooks;
};

PruneHooks& prune_hooks() {
  static auto* instance = new PruneHooks();  // never destroyed, as the cache
  return *instance;
}

}  // namespace

void prune_text_cache() {
  {
    auto& shared = CACHE.get();
    std::scoped_lock lock(shared.mutex);
    shared.cache.prune();
  }
  std::vector<void (*)()> hooks;
  {
    auto& registry = prune_hooks();
    std::scoped_lock lock(registry.mutex);
    hooks = registry.hooks;
  }
  for (auto* hook : hooks) hook();
}

void add_prune_hook(void (*hook)()) {
  auto& registry = prune_hooks();
  std::scoped_lock lock(registry.mutex);
  registry.hooks.push_back(hook);
}

}  // namespace renderer_core::glyph_cache
