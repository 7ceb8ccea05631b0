#include "renderer_core/image_cache.hpp"

#include "image_limits.hpp"
#include "ora_decode.hpp"
#include "picture_failures.hpp"
#include "raster_decode.hpp"
#include "renderer_core/ora.hpp"
#include "renderer_core/resources.hpp"
#include "svg_layers.hpp"

#include "base/fs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

namespace renderer_core::image_cache {
namespace {

enum class Kind { unsupported, svg, raster, ora };

// The extension is what follows the last '.' of the last path component, unless that dot starts the
// component. ASCII lower-casing suffices: no other character lower-cases into the letters of a supported
// extension.
Kind kind_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return Kind::unsupported;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == "svg" || extension == "svgz") return Kind::svg;
  if (extension == "png" || extension == "jpg" || extension == "jpeg") return Kind::raster;
  if (extension == "ora") return Kind::ora;
  return Kind::unsupported;
}

std::size_t channels(PixelFormat format) {
  switch (format) {
    case PixelFormat::gray:
      return 1;
    case PixelFormat::gray_alpha:
      return 2;
    case PixelFormat::rgb:
      return 3;
    case PixelFormat::rgba:
      return 4;
  }
  return 4;
}

std::optional<CachedImage> decode_svg(std::string bytes) {
  auto document = SvgDocument::parse(std::move(bytes));
  if (!document) return std::nullopt;
  auto layers = svg_layer_names(document->bytes());
  if (!layers) return std::nullopt;
  auto names = std::make_shared<std::vector<scene::SharedStr>>();
  for (auto& name : *layers) names->emplace_back(std::move(name));
  const auto size = document->size();
  return CachedImage{std::move(*document), std::move(names), size};
}

tl::expected<CachedImage, LoadFailure> decode_picture(std::string_view bytes) {
  auto decoded = decode_raster(bytes, limits::kMaxPixels);
  if (!decoded) return tl::unexpected(std::move(decoded).error());
  auto pixmap = image_to_raw_pixmap(*decoded);
  if (!pixmap) return tl::unexpected(LoadFailure{LoadFault::damaged, {}});
  if (decoded->complete_jpeg) pixmap->jpeg = std::make_shared<const std::string>(bytes);
  decoded->pixels = std::vector<std::uint8_t>();  // before a reduction needs memory of its own
  fit_to_max_side(*pixmap);
  const ImageSize size = pixmap->natural_size();
  return CachedImage{std::move(*pixmap), nullptr, size};
}

LoadFailure read_failure(const base::fs::ReadFailure& failure) {
  switch (failure.fault) {
    case base::fs::ReadFault::missing:
      return {LoadFault::not_found, {}};
    case base::fs::ReadFault::too_large:
      return {LoadFault::refused_size, failure.error.message};
    default:
      return {LoadFault::unreadable, failure.error.message};
  }
}

// Reads and decodes the file, recording why it failed for the warning its uses give. SVG documents that
// do not parse are reported where they are drawn.
std::optional<CachedImage> decode_file(const std::string& path, Kind kind) {
  auto bytes = base::fs::read_file(path, {.max_bytes = limits::kMaxFileBytes});
  if (!bytes) {
    record_failure(path, read_failure(bytes.error()));
    return std::nullopt;
  }
  record_failure(path, std::nullopt);
  switch (kind) {
    case Kind::svg:
      return decode_svg(std::move(*bytes));
    case Kind::raster: {
      auto picture = decode_picture(*bytes);
      if (!picture) {
        record_failure(path, std::move(picture).error());
        return std::nullopt;
      }
      return std::move(*picture);
    }
    case Kind::ora: {
      auto layers = decode_ora(std::move(*bytes));
      if (!layers) record_failure(path, LoadFailure{LoadFault::damaged, "not an OpenRaster archive"});
      return layers;
    }
    case Kind::unsupported:
      break;
  }
  return std::nullopt;
}

// What an entry holds, roughly: its pixels or text, and the bookkeeping of a key.
std::size_t held_bytes(const ImageKey& key, const ImageRef& image) {
  std::size_t bytes = 256 + key.path.size() + (key.layer ? key.layer->size() : 0);
  if (!image) return bytes;
  if (const auto* pixmap = std::get_if<RawPixmap>(&image->content)) {
    bytes += pixmap->pixels.size() + (pixmap->jpeg ? pixmap->jpeg->size() : 0);
  } else if (const auto* layers = std::get_if<OraLayers>(&image->content)) {
    for (const auto& layer : *layers) bytes += layer.pixels.pixels.size();
  } else if (const auto* document = std::get_if<SvgDocument>(&image->content)) {
    bytes += 4 * document->bytes().size();  // the text and a parsed tree a few times its size
  }
  return bytes;
}

// File times tick more coarsely than the clock (a scheduler tick; seconds on some file systems), so a
// file changed again within the tick of its last change keeps its times. The version of a file modified
// that recently is not trusted (unknown: the next job reads it again), as git treats its racy entries.
constexpr std::chrono::seconds kTimeGrain{2};

std::optional<SourceVersion> settled_version(const std::string& path) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const FileVersion version = file_version(path);
  if (version.error != 0) return version;
  const auto modified =
      std::chrono::seconds(version.modified_s) + std::chrono::nanoseconds(version.modified_ns);
  if (modified > now - kTimeGrain) return std::nullopt;
  return version;
}

// An SVG's text is drawn with the font database it was parsed with, so a change of the font set makes it
// another picture; the other kinds draw no text.
std::optional<SourceVersion> source_version(const std::string& path, Kind kind) {
  auto version = settled_version(path);
  // Without the resources no SVG parses (its load throws), so there is no font database to go by.
  if (!version || kind != Kind::svg || !resources::Resources::is_initialized()) return version;
  return SourceVersion(version->file, resources::Resources::get().fontdb());
}

ImageCache::Entry load_whole(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    report_absent(path, LoadFailure{LoadFault::not_found, "the path holds a NUL byte"});
    return {};
  }
  auto key = ImageKey::whole(std::string(path));
  const Kind kind = kind_of(path);
  if (kind == Kind::unsupported) {
    ImageCache::Entry stored{cache_get(key), std::nullopt};  // only what a caller stored
    if (!stored.image) report_absent(path, LoadFailure{LoadFault::unsupported, "not a PNG, JPEG, SVG or ORA name"});
    return stored;
  }
  const std::string& name = key.path;
  auto entry = CACHE.find_or_load(key, {[&name, kind] { return source_version(name, kind); },
                                        [&name, kind] { return decode_file(name, kind); }});
  if (!entry.image) report_absent(path);
  return entry;
}

}  // namespace

ImageCache CACHE;

FileVersion file_version(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return FileVersion{.error = errno};
  return FileVersion{.device = status.st_dev,
                     .inode = status.st_ino,
                     .size = status.st_size,
                     .modified_s = status.st_mtim.tv_sec,
                     .modified_ns = status.st_mtim.tv_nsec,
                     .changed_s = status.st_ctim.tv_sec,
                     .changed_ns = status.st_ctim.tv_nsec};
}

std::size_t ImageKeyHash::operator()(const ImageKey& key) const noexcept {
  const std::size_t path = std::hash<std::string>{}(key.path);
  if (!key.layer) return path;
  return path ^ (std::hash<std::string>{}(*key.layer) + 0x9e3779b97f4a7c15ULL + (path << 6) + (path >> 2));
}

ImageCache::Entry ImageCache::find_or_load(const ImageKey& key, const Source& source) {
  const std::uint64_t round = round_.load(std::memory_order_acquire);
  const auto current = [round](const Stamp& stamp) { return stamp.checked >= round; };
  auto found = entries_.find_or_fill(key, current, [&](const Entries::Ask& ask) -> Entries::Filled {
    std::optional<SourceVersion> version = source.version();
    const Entries::Filled* previous = ask.previous;
    if (previous && previous->version.version && version && *previous->version.version == *version)
      return {previous->value, Stamp{std::move(version), round}, previous->bytes};
    std::optional<CachedImage> made = source.load();
    loads_.fetch_add(1, std::memory_order_relaxed);
    ImageRef image = made ? std::make_shared<const CachedImage>(std::move(*made)) : nullptr;
    made.reset();
    const std::size_t bytes = held_bytes(key, image);
    return {std::move(image), Stamp{std::move(version), round}, bytes};
  });
  return {std::move(found.value), std::move(found.version.version)};
}

ImageRef ImageCache::get(const ImageKey& key) {
  return entries_.get(key);
}

ImageRef ImageCache::store(ImageKey key, CachedImage image) {
  auto shared = std::make_shared<const CachedImage>(std::move(image));
  const std::size_t bytes = held_bytes(key, shared);
  entries_.put(key, {shared, Stamp{std::nullopt, round_.load(std::memory_order_acquire)}, bytes});
  return shared;
}

std::size_t ImageCache::clear() {
  return entries_.clear();
}

void ImageCache::revalidate() {
  round_.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t ImageCache::loads() const {
  return loads_.load(std::memory_order_relaxed);
}

ImageRef cache_get(const ImageKey& key) {
  return CACHE.get(key);
}

ImageRef cache_store(ImageKey key, CachedImage image) {
  return CACHE.store(std::move(key), std::move(image));
}

ImageRef load_image(std::string_view path) {
  return load_whole(path).image;
}

ImageRef load_svg_layer(std::string_view path, std::string_view layer) {
  // A layer entry is as current as the whole image it was made from: it carries that image's version.
  ImageRef whole;
  const auto version = [&] {
    auto entry = load_whole(path);
    whole = std::move(entry.image);
    return entry.version;
  };
  const auto load = [&]() -> std::optional<CachedImage> {
    const auto* document = whole ? std::get_if<SvgDocument>(&whole->content) : nullptr;
    if (!document) return std::nullopt;
    // Text that is not XML (svgz) cannot be rewritten; its layer image is the whole image.
    auto rewritten = hide_other_layers(document->bytes(), layer).value_or(document->bytes());
    auto parsed = SvgDocument::parse(std::move(rewritten));
    if (!parsed) return std::nullopt;
    const auto size = parsed->size();
    return CachedImage{std::move(*parsed), nullptr, size};
  };
  if (path.find('\0') != std::string_view::npos) return nullptr;
  return CACHE.find_or_load(ImageKey::of_layer(std::string(path), std::string(layer)), {version, load}).image;
}

std::optional<ImageSize> measure_image(std::string_view path) {
  const auto image = load_image(path);
  if (!image) return std::nullopt;
  return image->size;
}

LayerNames svg_image_layers(std::string_view path) {
  const auto image = load_image(path);
  if (image && image->layer_names) return image->layer_names;
  return std::make_shared<const std::vector<scene::SharedStr>>();
}

void revalidate_image_cache() {
  CACHE.revalidate();
  restart_unscoped_warnings();
}

std::optional<RawPixmap> image_to_raw_pixmap(const DecodedImage& image) {
  const std::size_t n = channels(image.format);
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  if (pixels > limits::kMaxPixels || image.pixels.size() != pixels * n) return std::nullopt;
  const std::uint8_t orientation = image.orientation >= 1 && image.orientation <= 8 ? image.orientation : 1;
  const bool exchanged = orientation >= 5;
  RawPixmap out;
  out.width = exchanged ? image.height : image.width;
  out.height = exchanged ? image.width : image.height;
  out.pixels.resize(static_cast<std::size_t>(pixels) * 4);
  // Where the stored pixel (x, y) goes: origin + x * along_row + y * along_column, in upright pixels.
  const std::int64_t w = image.width, h = image.height, row = out.width;
  struct Walk {
    std::int64_t origin, along_row, along_column;
  };
  const Walk walks[8] = {
      {0, 1, row},                        // upright
      {w - 1, -1, row},                   // mirrored left to right
      {(h - 1) * row + w - 1, -1, -row},  // half round
      {(h - 1) * row, 1, -row},           // mirrored top to bottom
      {0, row, 1},                        // rows and columns exchanged
      {h - 1, row, -1},                   // a quarter round clockwise to stand up
      {(w - 1) * row + h - 1, -row, -1},  // exchanged the other way
      {(w - 1) * row, -row, 1},           // a quarter round anticlockwise to stand up
  };
  const Walk walk = walks[orientation - 1];
  const std::uint8_t* src = image.pixels.data();
  std::uint8_t* const base = out.pixels.data();
  const bool gray = n <= 2;
  for (std::int64_t y = 0; y < h; ++y) {
    std::int64_t at = walk.origin + y * walk.along_column;
    for (std::int64_t x = 0; x < w; ++x, src += n, at += walk.along_row) {
      const unsigned r = src[0];
      const unsigned g = gray ? src[0] : src[1];
      const unsigned b = gray ? src[0] : src[2];
      const unsigned a = n == 2 ? src[1] : n == 4 ? src[3] : 255u;
      std::uint8_t* dst = base + at * 4;
      dst[0] = static_cast<std::uint8_t>(r * a / 255);
      dst[1] = static_cast<std::uint8_t>(g * a / 255);
      dst[2] = static_cast<std::uint8_t>(b * a / 255);
      dst[3] = static_cast<std::uint8_t>(a);
    }
  }
  return out;
}

}  // namespace renderer_core::image_cache
