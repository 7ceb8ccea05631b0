#pragma once

// The font collection of text layout. Its state is published as immutable snapshots, each with a
// generation number: registering fonts or aliases publishes a new snapshot, and every per-thread copy
// compares generations at its next query and rebinds when they differ ("sharing between copies").

#include "font_handles.hpp"
#include "renderer_core/resources.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace renderer_core::resources {

/// The CSS generic families whose lists the aliases replace, by the exact names the aliases accept.
inline constexpr std::array<std::string_view, 13> kGenericFamilies = {
    "serif",         "sans-serif",   "monospace",  "cursive", "fantasy", "system-ui", "ui-serif",
    "ui-sans-serif", "ui-monospace", "ui-rounded", "emoji",   "math",    "fangsong"};

/// The index of a generic family name (exact, letter case included), or none.
[[nodiscard]] std::optional<std::size_t> generic_family_index(std::string_view name);

using AliasLists = std::array<std::string, kGenericFamilies.size()>;

/// A CSS font-family list (comma-separated names, quoted or not, and generic keywords) as the family
/// list that Pango takes: names unquoted, joined by commas, each generic keyword (unquoted, any letter
/// case) replaced by its alias when it has one. An empty list stands for "sans-serif".
[[nodiscard]] std::string pango_family_list(std::string_view css, const AliasLists& aliases);

/// One published state of the collection. Never changed after publication.
struct CollectionSnapshot {
  std::uint64_t generation = 0;
  /// System fonts plus every registered font file; read-only once published.
  detail::FcConfigHandle config;
  /// Per generic family the one family it is aliased to; empty keeps fontconfig's own list.
  AliasLists aliases;
};

class FontCollection {
 public:
  /// A collection of the system fonts, as fontconfig's configuration finds them.
  FontCollection();

  /// The generation of the current snapshot: one atomic load, the per-query check of every copy.
  [[nodiscard]] std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  [[nodiscard]] std::shared_ptr<const CollectionSnapshot> snapshot() const;

  // Changes; the caller holds the font-context lock.

  /// Registers fonts by the names of their held copies (font_bytes.hpp) and publishes a collection that
  /// holds them with all earlier ones.
  void add_font_files(const std::vector<std::string>& held_names);
  /// The collection's own spelling of a family name matched without regard to letter case, or none.
  [[nodiscard]] std::optional<std::string> find_family(std::string_view name) const;
  /// Publishes new alias lists with the current fonts.
  void set_aliases(const AliasLists& aliases);

 private:
  void publish(detail::FcConfigHandle config, const AliasLists& aliases);

  std::vector<std::string> files_;     // every registered held copy, in registration order
  mutable std::mutex snapshot_mutex_;  // guards current_ (the copies' own lock)
  std::shared_ptr<const CollectionSnapshot> current_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace renderer_core::resources
