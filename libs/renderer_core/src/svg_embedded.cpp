/*
 * Adds up the pixels of the images an SVG document embeds, from their headers alone, and stops at
 * the first one that exceeds what is left. The outer text is inflated if it is gzip, then walked
 * as XML. Each href value is decoded as a data: URL, measured, and its bytes are walked in the
 * same way, so the walk and the URL check call each other. One budget passes by reference through
 * the whole recursion, so nested documents draw on the same allowance as the outer one.
 */
#include "svg_embedded.hpp"

#include "base/c_handle.hpp"
#include "gzip_check.hpp"
#include "image_limits.hpp"
#include "xml_text.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

namespace renderer_core::image_cache {
namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Gives -1 for a character outside the alphabet, since 0 is the value of 'A'.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Forgiving base64: white space is skipped and padding ends the data.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (is_ascii_space(c)) continue;
    if (c == '=') break;
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    // Each character adds six bits, so four make three bytes: "TWFu" gives 19, 22, 5, 46, which is
    // 0x4D616E, or "Man".
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // A single leftover character holds six bits, too few for a byte.
  if (count == 1) return std::nullopt;
  // Twelve bits hold one byte and four spare bits: "TQ==" gives 1232, and 1232 >> 4 is 77, 'M'.
  if (count == 2) out.push_back(static_cast<char>(bits >> 4));
  if (count == 3) {
    // Eighteen bits hold two bytes and two spare bits, so the shifts are 10 and 2.
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string decode_percent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is kept as it stands: "%41" becomes "A", while "%4"
    // and "%4G" pass through unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The natural size of encoded image data, read from its header by the decoders librsvg itself uses
// (gdk-pixbuf), stopping before any pixel is decoded; absent when no decoder tells a size.
std::optional<std::uint64_t> image_pixels(const DataUrl& url) {
  GError* error = nullptr;
  std::unique_ptr<GdkPixbufLoader, base::CDeleter<g_object_unref>> loader;
  if (!url.media_type.empty()) {
    loader.reset(gdk_pixbuf_loader_new_with_mime_type(url.media_type.c_str(), &error));
    // The error has to be null again before it is handed to the next call. An unknown media type
    // only leaves the loader empty, and the one made below goes by the data itself.
    g_clear_error(&error);
  }
  if (!loader) loader.reset(gdk_pixbuf_loader_new());
  struct Size {
    // -1 means no size was reported yet; it keeps the write loop going and afterwards tells an
    // unknown size from a real zero.
    int width = -1;
    int height = -1;
  } size;
  // Asking for a zero size makes every decoder stop right after the header.
  const auto on_size = +[](GdkPixbufLoader* source, int width, int height, gpointer data) {
    auto* out = static_cast<Size*>(data);
    out->width = width;
    out->height = height;
    gdk_pixbuf_loader_set_size(source, 0, 0);
  };
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size), &size);
  constexpr std::size_t kChunk = 4096;
  const auto* bytes = reinterpret_cast<const guchar*>(url.data.data());
  for (std::size_t at = 0; at < url.data.size() && size.width < 0; at += kChunk) {
    const std::size_t n = std::min(kChunk, url.data.size() - at);
    const bool written = gdk_pixbuf_loader_write(loader.get(), bytes + at, n, &error);
    g_clear_error(&error);
    if (!written) break;
  }
  gdk_pixbuf_loader_close(loader.get(), &error);  // fails after the early stop, as it should
  g_clear_error(&error);
  if (size.width < 0 || size.height < 0) return std::nullopt;
  // Widened before multiplying, since 65536 by 65536 already overflows a 32-bit int.
  return std::uint64_t(size.width) * std::uint64_t(size.height);
}

void init_xml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// The same XML reader as librsvg's. No external entity, DTD or network resource is loaded; internal
// entities are expanded when an attribute's value is read.
std::unique_ptr<xmlDoc, base::CDeleter<xmlFreeDoc>> parse_xml(std::string_view text) {
  // xmlReadMemory takes its length as an int, so longer text is turned away before the cast.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  init_xml();
  return std::unique_ptr<xmlDoc, base::CDeleter<xmlFreeDoc>>(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

struct Budget {
  // What is still left, not what was spent.
  std::uint64_t pixels;
  std::set<std::string> seen;  // URLs counted already
};

bool within_cap(std::string_view svg, Budget& budget, std::size_t depth);

// One href value: a data: URL is measured, and scanned in turn when it holds XML (SVG, or an XInclude).
bool url_within_cap(std::string_view value, Budget& budget, std::size_t depth) {
  auto url = decode_data_url(value);
  if (!url) return true;
  // Recorded before measuring, so a repeated URL is neither charged nor scanned again. Trimming
  // makes copies that differ only in outer white space the same entry.
  if (!budget.seen.insert(std::string(trim_ascii(value))).second) return true;
  if (const auto pixels = image_pixels(*url)) {
    // Compared before subtracting, because the unsigned budget would wrap around. With 100
    // allowed, an image of 60 leaves 40, and a following one of 50 is refused.
    if (*pixels > budget.pixels) return false;
    budget.pixels -= *pixels;
  }
  if (is_gzip(url->data)) {
    auto inflated = gunzip(url->data, limits::kMaxSvgBytes);
    if (!inflated) return true;  // librsvg cannot read it either
    url->data = std::move(*inflated);
  }
  return within_cap(url->data, budget, depth + 1);
}

bool within_cap(std::string_view svg, Budget& budget, std::size_t depth) {
  const auto doc = parse_xml(svg);
  if (!doc) return true;
  // Checked after parsing, so only XML is refused for its depth; a raster image at that level does
  // not parse and has passed already. The outer document is depth 0, so 8 is accepted and 9
  // refused.
  if (depth > kMaxEmbedDepth) return false;
  // The root element's parent is the document node, which is where the climb back up ends.
  auto* const top = reinterpret_cast<xmlNode*>(doc.get());
  // Document order without recursion, so that deep nesting costs no stack.
  for (xmlNode* node = xmlDocGetRootElement(doc.get()); node != nullptr;) {
    if (node->type == XML_ELEMENT_NODE) {
      for (xmlAttr* attribute = node->properties; attribute; attribute = attribute->next) {
        // libxml2 keeps a declared prefix apart from the local name, so xlink:href with its
        // namespace declared matches here too.
        if (xmlStrcmp(attribute->name, BAD_CAST "href") != 0) continue;
        const XmlText value(
            xmlNodeListGetString(doc.get(), attribute->children, 1));
        if (value && !url_within_cap(reinterpret_cast<const char*>(value.get()), budget, depth)) return false;
      }
    }
    // Only elements are entered: the child of an entity reference is the entity's declaration, and
    // climbing from there would lead into the DTD instead of back here.
    if (node->children && node->type == XML_ELEMENT_NODE) {
      node = node->children;
      continue;
    }
    while (node != top && node->next == nullptr) node = node->parent;
    node = node == top ? nullptr : node->next;
  }
  return true;
}

}  // namespace

std::optional<DataUrl> decode_data_url(std::string_view url) {
  url = trim_ascii(url);
  constexpr std::string_view kScheme = "data:";
  if (url.size() < kScheme.size() || !std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                                                 [](char a, char b) { return a == ascii_lower(b); }))
    return std::nullopt;
  url.remove_prefix(kScheme.size());
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string header;
  for (const char c : url.substr(0, comma)) {
    // Dropping white space and case lets "; Base64" match the ending tested below.
    if (!is_ascii_space(c)) header.push_back(ascii_lower(c));
  }
  const std::string_view payload = url.substr(comma + 1);
  DataUrl out;
  // Without a ';' find gives npos, and substr then takes the whole header.
  out.media_type = header.substr(0, header.find(';'));
  if (header.ends_with(";base64")) {
    // Percent escapes are undone first, since '+', '/' and '=' may themselves be written as %2B,
    // %2F and %3D.
    auto data = decode_base64(decode_percent(payload));
    if (!data) return std::nullopt;
    out.data = std::move(*data);
  } else {
    out.data = decode_percent(payload);
  }
  return out;
}

bool embedded_images_within_cap(std::string_view svg, std::uint64_t max_pixels) {
  Budget budget{max_pixels, {}};
  if (is_gzip(svg)) {
    auto inflated = gunzip(svg, limits::kMaxSvgBytes);
    // Data that does not inflate passes, as text that is not XML does.
    return !inflated || within_cap(*inflated, budget, 0);
  }
  return within_cap(svg, budget, 0);
}

}  // namespace renderer_core::image_cache
