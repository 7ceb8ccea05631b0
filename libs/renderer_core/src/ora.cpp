/*
 * Decodes an OpenRaster archive into the layers and names that the image cache holds. decode_ora
 * reads stack.xml for the canvas size and the layer elements, then decodes the picture each of
 * them names, from the bottom layer up. A bad archive, stack.xml or canvas size makes the whole
 * image absent, while a layer that fails to decode loses its pixels but keeps its name. One byte
 * budget and one pixel budget run through all the layers, so their order decides which still fit.
 */
#include "renderer_core/ora.hpp"

#include "image_limits.hpp"
#include "ora_decode.hpp"
#include "raster_decode.hpp"
#include "renderer_core/zip_reader.hpp"
#include "xml_names.hpp"

#include "base/text.hpp"

#include <pugixml.hpp>

#include <charconv>
#include <cmath>

namespace renderer_core::image_cache {
namespace {

// The view points into the parsed document, so decode_ora copies what has to outlive it.
std::optional<std::string_view> attribute(const pugi::xml_node& node, std::string_view name) {
  for (const auto& attr : node.attributes()) {
    if (local_name(attr.name()) == name) return std::string_view(attr.value());
  }
  return std::nullopt;
}

// Gives a null node, which tests false, when no element matches; text and comments are passed
// over.
pugi::xml_node first_child(const pugi::xml_node& node, std::string_view name) {
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_element && local_name(child.name()) == name) return child;
  }
  return {};
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Returns `at` unchanged when no digit stands there, which is how parse_dimension detects an empty
// exponent.
std::size_t skip_digits(std::string_view text, std::size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

// An image dimension: decimal floating-point text without surrounding blanks. Infinite, NaN, negative
// and out-of-range values are refused, so that no later integer conversion meets them.
std::optional<float> parse_dimension(std::string_view text) {
  // The form is checked by hand first because from_chars would also take "inf" and "nan".
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::size_t int_end = skip_digits(text, at);
  // Counts digits on both sides of the point, so "5." and ".5" pass and "." does not.
  std::size_t digits = int_end - at;
  at = int_end;
  if (at < text.size() && text[at] == '.') {
    const std::size_t frac_end = skip_digits(text, at + 1);
    digits += frac_end - at - 1;
    at = frac_end;
  }
  if (digits == 0) return std::nullopt;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t exp_end = skip_digits(text, at);
    if (exp_end == at) return std::nullopt;
    at = exp_end;
  }
  if (at != text.size()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);  // from_chars takes no '+'
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value + 0.0f;  // -0 becomes 0
}

// A layer offset: decimal integer text with an optional sign, within the 32-bit range; anything else is 0.
std::int32_t parse_offset(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);  // from_chars takes '-' only
  const bool minus = !plus && !text.empty() && text.front() == '-';
  // The size test guards the index: "" and "-" stop here. So does "+-5", since after a plus the
  // minus is not taken for a sign.
  if (text.size() <= std::size_t{minus} || !is_digit(text[minus])) return 0;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "3000000000" overflows and "1.5" leaves text unread; both give 0.
  if (ec != std::errc{} || end != text.data() + text.size()) return 0;
  return value;
}

// One layer element, copied from stack.xml in document order, topmost first.
struct LayerEntry {
  std::string name;
  std::string source;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

}  // namespace

std::optional<CachedImage> decode_ora(std::string bytes) {
  auto archive = zip::ZipReader::open(bytes);
  if (!archive) return std::nullopt;
  std::size_t inflate_budget = limits::kMaxZipTotalBytes;
  const auto stack_xml = archive->read("stack.xml", limits::kMaxZipEntryBytes, inflate_budget);
  if (!stack_xml || !base::text::is_valid_utf8(*stack_xml)) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_buffer(stack_xml->data(), stack_xml->size(), pugi::parse_default, pugi::encoding_utf8))
    return std::nullopt;

  const auto root = doc.document_element();
  // A missing attribute reads as "" and is refused like malformed text. "0" is accepted here, and
  // place_image later declines to draw such a size.
  const auto width = parse_dimension(attribute(root, "w").value_or(""));
  if (!width) return std::nullopt;
  const auto height = parse_dimension(attribute(root, "h").value_or(""));
  if (!height) return std::nullopt;
  const auto stack = first_child(root, "stack");
  if (!stack) return std::nullopt;

  std::vector<LayerEntry> entries;
  for (const auto& child : stack.children()) {
    // Takes direct children of the stack; a nested stack is passed over with its contents.
    if (child.type() != pugi::node_element || local_name(child.name()) != "layer") continue;
    entries.push_back(LayerEntry{
        std::string(attribute(child, "name").value_or("")), std::string(attribute(child, "src").value_or("")),
        parse_offset(attribute(child, "x").value_or("")), parse_offset(attribute(child, "y").value_or(""))});
  }

  // The first layer element is the topmost layer; both lists run from the bottom up.
  auto names = std::make_shared<std::vector<scene::SharedStr>>();
  OraLayers layers;
  std::uint64_t pixel_budget = limits::kMaxPixels;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    // The name is recorded before anything can fail, so `names` may be longer than `layers`. It is
    // copied because the entry's own name is moved into the layer further down.
    names->emplace_back(entry->name);
    const auto data = archive->read(entry->source, limits::kMaxZipEntryBytes, inflate_budget);
    if (!data) continue;
    const auto decoded = decode_raster(*data, pixel_budget);
    if (!decoded) continue;
    auto pixmap = image_to_raw_pixmap(*decoded);
    if (!pixmap) continue;
    // Charges the size before reduction, as that is what decoding had to hold: a 16384 x 8192
    // layer takes 2^27 of the 2^28 pixels. The budget is unsigned, so this relies on decode_raster
    // refusing a picture larger than what it was given.
    pixel_budget -= std::uint64_t{pixmap->width} * pixmap->height;
    fit_to_max_side(*pixmap);
    layers.push_back(OraLayer{std::move(entry->name), entry->x, entry->y, std::move(*pixmap)});
  }

  return CachedImage{std::move(layers), std::move(names), ImageSize{*width, *height}};
}

// Stores under the key load_image uses for the same path. The entry carries no file version, so
// after the next revalidation a path with a supported extension is loaded from disk again. On
// failure nothing is stored and an earlier entry stays.
ImageRef load_ora_from_data(std::string path, std::string bytes) {
  auto image = decode_ora(std::move(bytes));
  if (!image) return nullptr;
  return cache_store(ImageKey::whole(std::move(path)), std::move(*image));
}

}  // namespace renderer_core::image_cache
