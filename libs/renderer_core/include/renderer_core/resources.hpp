#pragma once

// The process-wide font resources shared by text layout and SVG drawing: the font collection of text
// layout (system fonts, registered font files and generic-family aliases) and the font database with
// which SVG text is drawn. One instance per process, created by `Resources::init` and never torn down.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

// fontconfig's configuration type, declared here so the header needs no fontconfig include.
typedef struct _FcConfig FcConfig;

namespace renderer_core::resources {

class FontCollection;

/// A read-only font database for SVG text: a fontconfig configuration holding the system fonts and the
/// fonts under the registered directories, with fontconfig's own generic families (no aliases). Never
/// changed once built; a rebuild makes a new one, so a handle stays a consistent snapshot.
class FontDb {
 public:
  FontDb(const FontDb&) = delete;
  FontDb& operator=(const FontDb&) = delete;

  /// The configuration, valid while this database lives. Read-only: hand it to fontconfig or Pango
  /// (which take their own reference) but never add fonts to it.
  [[nodiscard]] FcConfig* fc_config() const { return config_.get(); }

  /// The font files added to the system fonts, in the order they were added (names that open the held
  /// copies of their bytes). Another process given these files builds the same database.
  [[nodiscard]] const std::vector<std::string>& added_files() const { return added_files_; }

  /// Releases the configuration reference (FcConfigDestroy).
  struct ConfigRelease {
    void operator()(FcConfig* config) const noexcept;
  };

 private:
  friend struct FontDbState;
  explicit FontDb(FcConfig* config) : config_(config) {}
  std::unique_ptr<FcConfig, ConfigRelease> config_;
  std::vector<std::string> added_files_;
};

using FontDbHandle = std::shared_ptr<const FontDb>;

/// Makes `database` the font source of PangoCairo, and so of librsvg, on the calling thread: the thread's
/// default PangoCairo font map becomes one bound to its configuration. Does nothing when the thread is
/// bound to this database already. Call it on each thread before it parses or draws an SVG.
void bind_fontdb_to_current_thread(const FontDbHandle& database);

/// The registered font directories and the font database built from them.
struct FontDbState {
  /// Every directory accepted as new, as written, in registration order; no two equal paths.
  std::vector<std::filesystem::path> registered_directories;
  FontDbHandle database;

  /// A new database from the system fonts (fontconfig's configuration) plus the fonts under each
  /// directory, recursively: every regular file in which FreeType finds a face, read whole now and used
  /// from that copy. Missing directories add nothing.
  [[nodiscard]] static FontDbHandle build(std::span<const std::filesystem::path> directories);

  /// A new database from the system fonts plus the font files named, in this order (as `added_files`
  /// lists them).
  [[nodiscard]] static FontDbHandle build_with_files(std::span<const std::string> files);
};

/// The process-wide font resources. Reach the instance through `GLOBAL` after `init`.
class Resources {
 public:
  /// Creates the instance on the first call (system fonts through fontconfig, an empty registry);
  /// every later call, from any thread, returns at once.
  static void init();
  [[nodiscard]] static bool is_initialized();
  /// The instance. Throws std::logic_error("renderer_core::Resources::init() must be called before
  /// rendering") when `init` has not run: a wrong start-up order is a defect of the caller.
  [[nodiscard]] static Resources& get();

  ~Resources();
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;

  /// Points generic families ("serif", "sans-serif", "monospace", ...; keys trimmed, then matched
  /// exactly) at families of the collection. Unknown keys and families not found are logged and skipped.
  /// Affects text layout only, not the font database.
  void set_font_aliases(const std::map<std::string, std::string>& aliases);

  /// Registers every font file (ttf, otf, ttc, otc, woff, woff2, any letter case) under each directory
  /// not registered before with the collection, and rebuilds the font database when a directory was new.
  /// A directory is registered even when it does not exist, and is never walked again. Each file is read
  /// whole once and its bytes are what the collection and the database use from then on: a later change,
  /// truncation or removal of the file on disk changes nothing.
  void load_font_directories(std::span<const std::filesystem::path> directories);

  /// The font settings of a project or a command: loads `directories`, then sets `aliases`, so an alias
  /// may name a family that only one of the directories provides.
  void apply_fonts(std::span<const std::filesystem::path> directories,
                   const std::map<std::string, std::string>& aliases);

  /// The current font database; the handle stays valid and unchanged across later rebuilds.
  [[nodiscard]] FontDbHandle fontdb() const;

  /// The font collection of text layout (for the per-thread layout engines).
  [[nodiscard]] FontCollection& font_collection() { return *collection_; }
  /// The font-context lock: held while fonts or aliases are registered and while a thread takes its
  /// first copy of the collection. Taken before the font-database lock, never after.
  [[nodiscard]] std::mutex& font_context_mutex() { return font_context_mutex_; }

 private:
  Resources();

  std::mutex font_context_mutex_;
  std::unique_ptr<FontCollection> collection_;  // guarded by font_context_mutex_ for changes
  mutable std::mutex font_db_mutex_;
  FontDbState font_db_;  // guarded by font_db_mutex_
};

/// The process-wide instance: `GLOBAL->fontdb()`, `GLOBAL.get().load_font_directories(...)`. Throws as
/// `Resources::get` does before `Resources::init`.
struct GlobalResources {
  [[nodiscard]] Resources& get() const { return Resources::get(); }
  [[nodiscard]] Resources* operator->() const { return &Resources::get(); }
  [[nodiscard]] Resources& operator*() const { return Resources::get(); }
};
inline constexpr GlobalResources GLOBAL{};

}  // namespace renderer_core::resources

namespace renderer_core {
using resources::Resources;  // `renderer_core::Resources::init()`
}  // namespace renderer_core
