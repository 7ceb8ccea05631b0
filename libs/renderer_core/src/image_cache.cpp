#include "renderer_core/image_cache.hpp"

#include "image_limits.hpp"
#include "raster_decode.hpp"
#include "renderer_core/ora.hpp"
#include "svg_layers.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"

namespace renderer_core::image_cache {
namespace {

constexpr std::string_view kTarget = "renderer_core::image_cache";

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

ImageRef load_svg(std::string path, std::string bytes) {
  auto document = SvgDocument::parse(std::move(bytes));
  if (!document) return nullptr;
  auto layers = svg_layer_names(document->bytes());
  if (!layers) return nullptr;
  auto names = std::make_shared<std::vector<scene::SharedStr>>();
  for (auto& name : *layers) names->emplace_back(std::move(name));
  const auto size = document->size();
  return cache_store(ImageKey::whole(std::move(path)),
                     CachedImage{std::move(*document), std::move(names), size});
}

ImageRef load_raster(std::string path, std::string_view bytes) {
  auto decoded = decode_raster(bytes, limits::kMaxPixels);
  if (!decoded) return nullptr;
  auto pixmap = image_to_raw_pixmap(*decoded);
  if (!pixmap) return nullptr;
  if (decoded->complete_jpeg) pixmap->jpeg = std::make_shared<const std::string>(bytes);
  decoded.reset();  // before a reduction needs memory of its own
  fit_to_max_side(*pixmap);
  const ImageSize size = pixmap->natural_size();
  return cache_store(ImageKey::whole(std::move(path)), CachedImage{std::move(*pixmap), nullptr, size});
}

}  // namespace

ImageCache CACHE;

ImageRef ImageCache::get(const ImageKey& key) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : found->second;
}

ImageRef ImageCache::store(ImageKey key, CachedImage image) {
  auto shared = std::make_shared<const CachedImage>(std::move(image));
  ImageRef replaced;  // released after the lock, so no destructor runs under it
  {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[std::move(key)];
    replaced = std::exchange(slot, shared);
  }
  return shared;
}

std::size_t ImageCache::clear() {
  std::map<ImageKey, ImageRef> removed;
  {
    std::lock_guard lock(mutex_);
    removed.swap(entries_);
  }
  return removed.size();
}

ImageRef cache_get(const ImageKey& key) {
  return CACHE.get(key);
}

ImageRef cache_store(ImageKey key, CachedImage image) {
  return CACHE.store(std::move(key), std::move(image));
}

ImageRef load_image(std::string_view path) {
  // The file system would stop at a NUL and open a different file than the one named.
  if (path.find('\0') != std::string_view::npos) return nullptr;
  if (auto hit = cache_get(ImageKey::whole(std::string(path)))) return hit;
  const Kind kind = kind_of(path);
  if (kind == Kind::unsupported) return nullptr;
  auto bytes = base::fs::read_regular_file(std::string(path), limits::kMaxFileBytes);
  if (!bytes) return nullptr;
  switch (kind) {
    case Kind::svg:
      return load_svg(std::string(path), std::move(*bytes));
    case Kind::raster:
      return load_raster(std::string(path), *bytes);
    case Kind::ora:
      return load_ora_from_data(std::string(path), std::move(*bytes));
    case Kind::unsupported:
      break;
  }
  return nullptr;
}

ImageRef load_svg_layer(std::string_view path, std::string_view layer) {
  auto key = ImageKey::of_layer(std::string(path), std::string(layer));
  if (auto hit = cache_get(key)) return hit;
  const auto image = load_image(path);
  if (!image) return nullptr;
  const auto* whole = std::get_if<SvgDocument>(&image->content);
  if (!whole) return nullptr;
  // Text that is not XML (svgz) cannot be rewritten; its layer image is the whole image.
  auto rewritten = hide_other_layers(whole->bytes(), layer).value_or(whole->bytes());
  auto document = SvgDocument::parse(std::move(rewritten));
  if (!document) return nullptr;
  const auto size = document->size();
  return cache_store(std::move(key), CachedImage{std::move(*document), nullptr, size});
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

void clear_image_cache() {
  const std::size_t removed = CACHE.clear();
  if (removed > 0) TV_DEBUG(kTarget, "image cache cleared", base::log::field("removed", removed));
}

std::optional<RawPixmap> image_to_raw_pixmap(const DecodedImage& image) {
  const std::size_t n = channels(image.format);
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  if (pixels > limits::kMaxPixels || image.pixels.size() != pixels * n) return std::nullopt;
  RawPixmap out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(static_cast<std::size_t>(pixels) * 4);
  const std::uint8_t* src = image.pixels.data();
  std::uint8_t* dst = out.pixels.data();
  for (std::uint64_t i = 0; i < pixels; ++i, src += n, dst += 4) {
    const bool gray = n <= 2;
    const unsigned r = src[0];
    const unsigned g = gray ? src[0] : src[1];
    const unsigned b = gray ? src[0] : src[2];
    const unsigned a = n == 2 ? src[1] : n == 4 ? src[3] : 255u;
    dst[0] = static_cast<std::uint8_t>(r * a / 255);
    dst[1] = static_cast<std::uint8_t>(g * a / 255);
    dst[2] = static_cast<std::uint8_t>(b * a / 255);
    dst[3] = static_cast<std::uint8_t>(a);
  }
  return out;
}

}  // namespace renderer_core::image_cache
