#pragma once

// The process-wide cache of decoded images: raster images (PNG, JPEG), SVG documents with their named
// top-level layers, and OpenRaster layer stacks. Loads never fail towards the caller: a file that cannot
// be read or decoded is simply absent, and that is remembered like an image. Each job has the entries
// check their files' versions, so it sees the files as they are without decoding unchanged ones again.

#include "base/result.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_core/shared_cache.hpp"

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

typedef struct _cairo cairo_t;  // NOLINT: the cairo context the renderers draw on, declared as cairo.h does

namespace renderer_core::svg_trial {
struct Conditions;
}  // namespace renderer_core::svg_trial

namespace renderer_core::image_cache {

/// An image's natural size in pixels, single precision.
struct ImageSize {
  float width = 0;
  float height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

/// The largest side of a decoded picture, in pixels: the rasteriser's image surfaces stop there. A larger
/// picture is reduced to it when decoded, keeping its aspect ratio.
inline constexpr std::uint32_t kMaxPictureSide = 32767;

/// A decoded raster image: rows top to bottom, pixels left to right, each pixel R, G, B, A (8 bits),
/// colour channels premultiplied by alpha. `pixels.size() == width * height * 4`.
struct RawPixmap {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// The JPEG file these pixels were decoded from, when they are its complete decoding (no decoder
  /// warning): a document writer can embed it instead of the far larger pixels. Null otherwise.
  std::shared_ptr<const std::string> jpeg;
  /// The picture's own pixel size when these pixels are a reduction of it (a side of the file was above
  /// kMaxPictureSide); 0 when they are the picture at its own size. Drawing maps the pixels onto
  /// `natural_size()`, so a reduced picture covers what the whole one would.
  std::uint32_t natural_width = 0;
  std::uint32_t natural_height = 0;

  /// The size in the picture's own pixels that these pixels stand for.
  [[nodiscard]] ImageSize natural_size() const {
    return natural_width == 0
               ? ImageSize{static_cast<float>(width), static_cast<float>(height)}
               : ImageSize{static_cast<float>(natural_width), static_cast<float>(natural_height)};
  }
};

/// The pixel layouts the PNG and JPEG decoders produce, 8 bits per channel, alpha not premultiplied.
enum class PixelFormat { gray, gray_alpha, rgb, rgba };

/// A decoder's output before conversion: `pixels.size() == width * height * channels(format)`.
struct DecodedImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::rgba;
  /// Set by the JPEG decoder when these pixels are exactly what a reader of the file draws: decoded without
  /// a warning, stored upright, in RGB or gray.
  bool complete_jpeg = false;
  /// How the stored pixels turn upright, as EXIF numbers it: 1 stored upright, 2 mirrored left to right,
  /// 3 turned half round, 4 mirrored top to bottom, 5 to 8 the same four with rows and columns exchanged
  /// (6: the top of the picture is stored on the right, as a phone held upright writes it).
  std::uint8_t orientation = 1;
};

/// A reference-counted list of layer names, shared between the cache entry and the scene nodes.
using LayerNames = scene::SharedStrList;

/// A parsed SVG document together with the exact bytes it was parsed from (plain or gzip-compressed).
/// Immutable and safe to draw from any number of threads at once: each concurrent drawing gets a parse
/// of its own, because a parsed librsvg document must never be used by two threads at the same time.
class SvgDocument {
 public:
  /// Parses SVG text (gzip-compressed data is decompressed). Error: the parser's message. Text is drawn
  /// with the font database of the process resources at the time of parsing; throws std::logic_error
  /// when the resources were never initialised (`Resources::init`).
  [[nodiscard]] static base::Result<SvgDocument> parse(std::string bytes);

  SvgDocument(SvgDocument&&) noexcept;
  SvgDocument& operator=(SvgDocument&&) noexcept;
  ~SvgDocument();

  /// The bytes the document was parsed from.
  [[nodiscard]] const std::string& bytes() const;

  /// The natural size: the intrinsic size in pixels (96 per inch) when the root has an absolute width and
  /// height, else the viewBox size, else 100 x 100.
  [[nodiscard]] ImageSize size() const;

  /// Draws the document into the viewport (0, 0, width, height) of the context's user space, keeping the
  /// document's aspect ratio the way SVG does. The context's state is left as it was.
  [[nodiscard]] base::Status render(cairo_t* cr, double width, double height) const;

  /// Draws as `render` does onto `cr`, whose target is a blank (transparent) ARGB32 image surface without a
  /// device offset that the drawing has to itself. Where drawings are tried in a helper process, the
  /// helper's drawing is the one kept, its pixels copied into the target, so the document is drawn once.
  [[nodiscard]] base::Status render_blank(cairo_t* cr, double width, double height) const;

  /// An extent in user units: cairo's ink extents of a recording.
  struct Extents {
    double x = 0, y = 0, width = 0, height = 0;
  };
  /// The ink extents of the document drawn into its natural viewport, scaled by `scale`, onto an unbounded
  /// recording surface (in a helper where drawings are tried there). Error: the drawing failed.
  [[nodiscard]] base::Result<Extents> recorded_ink_extents(double scale) const;

  /// What a cache of the document's drawn pixels goes by, worked out on the first call.
  struct DrawingIdentity {
    /// Two documents draw alike when these are equal: a hash and the length of their bytes, and the font
    /// database their text is drawn with (held, so its address is never another's while this lives).
    std::uint64_t hash = 0;
    std::size_t length = 0;
    std::shared_ptr<const void> fonts;
    /// Parts of the document blend with what lies beneath it (mix-blend-mode), so its pixels depend on
    /// the target it is drawn onto.
    bool blends_with_backdrop = false;
  };
  [[nodiscard]] const DrawingIdentity& drawing_identity() const;

 private:
  struct Impl;
  explicit SvgDocument(std::unique_ptr<Impl> impl);
  // The drawing itself, once its conditions are known to draw.
  [[nodiscard]] base::Status draw_here(cairo_t* cr, const svg_trial::Conditions& conditions) const;
  std::unique_ptr<Impl> impl_;
};

/// One decoded layer of an OpenRaster image.
struct OraLayer {
  std::string name;    ///< the layer's "name" attribute, empty when it has none
  std::int32_t x = 0;  ///< offset of the layer's left edge in image pixels
  std::int32_t y = 0;  ///< offset of the layer's top edge in image pixels
  RawPixmap pixels;
};

/// The decoded layers of an OpenRaster image, bottom layer first (the order they are drawn in).
using OraLayers = std::vector<OraLayer>;

/// One decoded image, immutable once made and shared between the cache and every holder.
struct CachedImage {
  std::variant<SvgDocument, RawPixmap, OraLayers> content;
  /// SVG loaded by path: labels of its labelled top-level groups in document order (possibly empty);
  /// OpenRaster: the names of all its layer elements, bottom first; null for raster images and SVG layer
  /// entries.
  LayerNames layer_names;
  ImageSize size;
};

using ImageRef = std::shared_ptr<const CachedImage>;

/// A cache key: the image path exactly as the caller wrote it, and for an SVG layer entry the layer's
/// name. Being structured, no path can ever collide with a layer entry.
struct ImageKey {
  std::string path;
  std::optional<std::string> layer;

  [[nodiscard]] static ImageKey whole(std::string path) { return ImageKey{std::move(path), std::nullopt}; }
  [[nodiscard]] static ImageKey of_layer(std::string path, std::string layer) {
    return ImageKey{std::move(path), std::move(layer)};
  }
  friend auto operator<=>(const ImageKey&, const ImageKey&) = default;
  friend bool operator==(const ImageKey&, const ImageKey&) = default;
};

/// What identifies one version of a file's content: device, inode, size, and the modification and change
/// times to the nanosecond; or, when the file could not be looked at, the reason (`error`, an errno value).
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_s = 0;
  std::int64_t changed_ns = 0;
  int error = 0;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

/// The version of the file at `path` now (following links).
[[nodiscard]] FileVersion file_version(const std::string& path);

/// What a source was when an entry was loaded from it: its file's version and, for a picture whose drawing
/// depends on them (SVG text), the font database it was made with, held so that its address is no other
/// database's while this lives.
struct SourceVersion {
  SourceVersion(FileVersion file_version, std::shared_ptr<const void> font_database = nullptr)  // NOLINT
      : file(file_version), fonts(std::move(font_database)) {}
  FileVersion file;
  std::shared_ptr<const void> fonts;
  friend bool operator==(const SourceVersion&, const SourceVersion&) = default;
};

struct ImageKeyHash {
  [[nodiscard]] std::size_t operator()(const ImageKey& key) const noexcept;
};

/// The map behind `CACHE`: each key holds the image loaded for it, or the memory that its load failed,
/// with the version of the source it came from, within a byte budget that holds at every moment (the
/// least recently used go first; a frame that holds an image keeps it). Files are read and decoded
/// outside its lock, by one thread per key while the others wait for it.
class ImageCache {
 public:
  /// Where an entry comes from: `version()` tells the version of its source now, `load()` then makes the
  /// image (absent when it cannot) from the source as it is at that version or later.
  /// An absent version is unknown and matches none.
  struct Source {
    std::function<std::optional<SourceVersion>()> version;
    std::function<std::optional<CachedImage>()> load;
  };
  /// Bytes the decoded images may hold (counted roughly: pixels, SVG text, keys). An image larger than
  /// the whole budget is drawn by the frames that ask for it and not kept.
  static constexpr std::size_t kDefaultBudgetBytes = std::size_t{512} << 20;

  explicit ImageCache(std::size_t budget_bytes = kDefaultBudgetBytes)
      : entries_(Entries::Options{.budget_bytes = budget_bytes}) {}

  /// An entry's image (null: its load failed) and the version of the source it was loaded from.
  struct Entry {
    ImageRef image;
    std::optional<SourceVersion> version;
  };

  /// The entry under `key`: the stored one while it is current (checked since the last `revalidate`, or
  /// its source still at the version it was loaded from), else what `source` loads now, stored, failure
  /// included.
  [[nodiscard]] Entry find_or_load(const ImageKey& key, const Source& source);
  /// The entry under the key, current or not; null when there is none or its load failed.
  [[nodiscard]] ImageRef get(const ImageKey& key);
  /// Puts the image under the key, replacing an entry of the same key, and returns the stored object. Its
  /// source's version is unknown, so the next use after a `revalidate` loads it again.
  ImageRef store(ImageKey key, CachedImage image);
  /// Removes every entry (those being loaded are left to their loaders) and returns how many it removed.
  /// Holders keep their images.
  std::size_t clear();
  /// Makes the next use of every entry check its source's version first.
  void revalidate();
  /// How many loads the cache has made (each a file read and decoded, or failing to).
  [[nodiscard]] std::uint64_t loads() const;
  /// Entries, bytes held and evictions.
  [[nodiscard]] shared_cache::Counts counts() const { return entries_.counts(); }

 private:
  struct Stamp {
    std::optional<SourceVersion> version;  // of the source when loaded; absent: unknown
    std::uint64_t checked = 0;             // the round in which the version was last found current
  };
  using Entries = shared_cache::SharedCache<ImageKey, CachedImage, Stamp, ImageKeyHash>;

  Entries entries_;
  std::atomic<std::uint64_t> round_{1};  // counts `revalidate` calls
  std::atomic<std::uint64_t> loads_{0};
};

/// The process-wide cache. `revalidate_image_cache` makes its entries answer to the files' current
/// versions; its budget lets go of the least recently used at any time.
extern ImageCache CACHE;

/// The image at `path` (relative paths resolve against the current directory), decoded by its lower-cased
/// extension: svg and svgz as SVG, png, jpg and jpeg as raster data (PNG or JPEG by signature), ora as
/// OpenRaster. Null when the file cannot be read, is not a regular file, is too large, has another
/// extension, or does not decode. A failure is remembered like an image: the file is tried again once
/// its entry is let go, or after a `revalidate_image_cache` when the file's version has changed.
/// Threads asking for an image being loaded wait for that load.
/// Loading an SVG needs the process resources (their font database): throws std::logic_error without them.
[[nodiscard]] ImageRef load_image(std::string_view path);

/// The SVG at `path` with every labelled top-level group other than those labelled `layer` hidden. Null
/// when `load_image` gives nothing or no SVG, or when the rewritten document does not parse.
[[nodiscard]] ImageRef load_svg_layer(std::string_view path, std::string_view layer);

/// The natural size of `load_image(path)`, if it loads.
[[nodiscard]] std::optional<ImageSize> measure_image(std::string_view path);

/// The layer names of `load_image(path)`: the list object stored in the cache entry, or a new empty list
/// when the image is absent or has no layer names. Never null.
[[nodiscard]] LayerNames svg_image_layers(std::string_view path);

/// Makes every entry check its file's version (and an SVG its font database) at its next use, keeping it
/// while they are unchanged. A job calls it when it starts, so that it sees every
/// image file as it is now without decoding the unchanged ones again.
void revalidate_image_cache();

[[nodiscard]] ImageRef cache_get(const ImageKey& key);
ImageRef cache_store(ImageKey key, CachedImage image);

/// Converts a decoder's output to RGBA8 (alpha 255 where the source has none), turned upright by its
/// orientation (5 to 8 exchange width and height), and premultiplies each colour channel as c * a / 255,
/// truncated. Absent when the pixel buffer does not match the dimensions.
[[nodiscard]] std::optional<RawPixmap> image_to_raw_pixmap(const DecodedImage& image);

}  // namespace renderer_core::image_cache
