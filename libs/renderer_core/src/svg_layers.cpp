#include "svg_layers.hpp"

#include "gzip_check.hpp"
#include "xml_names.hpp"

#include "base/text.hpp"

#include <pugixml.hpp>

#include <sstream>

namespace renderer_core::image_cache {
namespace {

// Keep everything the drawing may depend on: whitespace-only text (it counts inside xml:space="preserve"
// text), the DOCTYPE, comments and processing instructions. The XML declaration is dropped and written
// anew, because its encoding label would no longer be true of the UTF-8 output.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype |
                                   pugi::parse_comments | pugi::parse_pi;

bool parse(pugi::xml_document& doc, std::string_view svg) {
  // gzip data is not XML; checked first so that binary bytes are never scanned for tags.
  if (is_gzip(svg)) return false;
  if (!base::text::is_valid_utf8(svg)) return false;
  return doc.load_buffer(svg.data(), svg.size(), kParseOptions, pugi::encoding_utf8);
}

// The label of a layer (the last attribute with the local name "label"), or absent when `node` is no
// layer.
std::optional<std::string_view> layer_label(const pugi::xml_node& node) {
  if (node.type() != pugi::node_element || local_name(node.name()) != "g") return std::nullopt;
  std::optional<std::string_view> label;
  for (const auto& attribute : node.attributes()) {
    if (local_name(attribute.name()) == "label") label = attribute.value();
  }
  return label;
}

}  // namespace

std::vector<std::string> svg_layer_names(std::string_view svg) {
  pugi::xml_document doc;
  std::vector<std::string> names;
  if (!parse(doc, svg)) return names;
  for (const auto& child : doc.document_element().children()) {
    if (auto label = layer_label(child)) names.emplace_back(*label);
  }
  return names;
}

std::string hidden_style(std::string_view style) {
  std::string out;
  while (true) {
    const auto semicolon = style.find(';');
    const auto piece = base::text::trim(style.substr(0, semicolon));
    if (!piece.empty() && !piece.starts_with("display")) {
      out.append(piece);
      out.push_back(';');
    }
    if (semicolon == std::string_view::npos) break;
    style.remove_prefix(semicolon + 1);
  }
  out.append("display:none");
  return out;
}

std::optional<std::string> hide_other_layers(std::string_view svg, std::string_view layer) {
  pugi::xml_document doc;
  if (!parse(doc, svg)) return std::nullopt;
  for (auto child : doc.document_element().children()) {
    const auto label = layer_label(child);
    if (!label || *label == layer) continue;
    // Only the unprefixed attribute is the SVG presentation style; a prefixed one would not hide anything.
    auto style = child.attribute("style");
    if (!style) style = child.append_attribute("style");
    style.set_value(hidden_style(style.value()).c_str());
  }
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return std::move(out).str();
}

}  // namespace renderer_core::image_cache
