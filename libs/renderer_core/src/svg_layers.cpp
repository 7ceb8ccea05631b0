#include "svg_layers.hpp"

#include "gzip_check.hpp"
#include "image_limits.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/svg_links.hpp"
#include "xml_names.hpp"
#include "xml_text.hpp"

#include "base/c_handle.hpp"
#include "base/text.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>
#include <mutex>

namespace renderer_core::image_cache {
namespace {

using XmlDocPtr = std::unique_ptr<xmlDoc, base::CDeleter<xmlFreeDoc>>;
using XmlParserPtr = std::unique_ptr<xmlParserCtxt, base::CDeleter<xmlFreeParserCtxt>>;

// An XML 1.0 reader: the encoding comes from the byte-order mark or the declaration (UTF-16 included),
// and entities declared in the document's own DTD count, bounded by the parser's guard against
// exponential expansion. They stay references in the tree and are expanded where a value is read: having
// the parser replace them would also make it fetch external entities, and a picture must never make the
// program read another file. Nothing is printed; no network.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

struct ReadXml {
  XmlDocPtr doc;         // null when the text is not XML
  bool refused = false;  // the text declares entities that expand without bound
};

ReadXml read_xml(std::string_view svg) {
  // gzip data is not XML; checked first so that binary bytes are never scanned for tags.
  if (is_gzip(svg) || svg.size() > static_cast<std::size_t>(INT_MAX)) return {};
  static std::once_flag init;
  std::call_once(init, xmlInitParser);  // once, before any thread parses
  XmlParserPtr parser(xmlNewParserCtxt());
  if (!parser) return {};
  XmlDocPtr doc(xmlCtxtReadMemory(parser.get(), svg.data(), static_cast<int>(svg.size()), nullptr, nullptr,
                                  kParseOptions));
  if (!doc || !xmlDocGetRootElement(doc.get())) return {nullptr, parser->errNo == XML_ERR_ENTITY_LOOP};
  return {std::move(doc), false};
}

// The value of an attribute with its entity and character references expanded.
std::string value_of(const xmlDoc* doc, const xmlAttr* attribute) {
  const XmlText text(xmlNodeListGetString(const_cast<xmlDoc*>(doc), attribute->children, 1));
  return text ? reinterpret_cast<const char*>(text.get()) : "";
}

std::string_view name_of(const xmlChar* name) {
  return name ? reinterpret_cast<const char*>(name) : "";
}

// The label of a layer (the last attribute with the local name "label"), or absent when `node` is no
// layer. A prefix without a namespace declaration stays part of the name, so the local name is taken here.
std::optional<std::string> layer_label(const xmlDoc* doc, const xmlNode* node) {
  if (node->type != XML_ELEMENT_NODE || local_name(name_of(node->name)) != "g") return std::nullopt;
  std::optional<std::string> label;
  for (const xmlAttr* attribute = node->properties; attribute; attribute = attribute->next) {
    if (local_name(name_of(attribute->name)) == "label") label = value_of(doc, attribute);
  }
  return label;
}

// Written out as UTF-8 with a declaration saying so; the DTD and the references to its entities stay as
// they were, for the SVG parser to expand as it did in the original.
std::optional<std::string> write_xml(xmlDoc* doc) {
  xmlChar* text = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc, &text, &size, "UTF-8");
  const XmlText owned(text);
  if (!text || size < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

}  // namespace

base::Result<std::vector<std::string>> svg_layer_names(std::string_view svg) {
  const ReadXml xml = read_xml(svg);
  if (xml.refused) return base::fail("the SVG's entities expand without bound");
  std::vector<std::string> names;
  if (!xml.doc) return names;
  for (const xmlNode* child = xmlDocGetRootElement(xml.doc.get())->children; child; child = child->next) {
    if (auto label = layer_label(xml.doc.get(), child)) names.push_back(std::move(*label));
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
  const ReadXml xml = read_xml(svg);
  if (!xml.doc) return std::nullopt;
  xmlDoc* doc = xml.doc.get();
  for (xmlNode* child = xmlDocGetRootElement(doc)->children; child; child = child->next) {
    const auto label = layer_label(doc, child);
    if (!label || *label == layer) continue;
    // Only the unprefixed attribute is the SVG presentation style; a prefixed one would not hide anything.
    const xmlAttr* style = child->properties;
    while (style && (style->ns || name_of(style->name) != "style")) style = style->next;
    const std::string hidden = hidden_style(style ? value_of(doc, style) : "");
    xmlSetNsProp(child, nullptr, BAD_CAST "style", BAD_CAST hidden.c_str());
  }
  return write_xml(doc);
}

}  // namespace renderer_core::image_cache

namespace renderer_core::svg_links {

std::optional<std::string> without_links(std::string_view svg) {
  std::optional<std::string> plain;
  if (image_cache::is_gzip(svg)) {
    plain = image_cache::gunzip(svg, image_cache::limits::kMaxSvgBytes);
    if (!plain) return std::nullopt;
    svg = *plain;
  }
  const image_cache::ReadXml xml = image_cache::read_xml(svg);
  if (!xml.doc) return std::nullopt;
  bool changed = false;
  // Depth first without recursion: a document may nest deeper than a thread's stack goes.
  xmlNode* node = xmlDocGetRootElement(xml.doc.get());
  while (node) {
    if (node->type == XML_ELEMENT_NODE && image_cache::local_name(image_cache::name_of(node->name)) == "a") {
      for (xmlAttr* attribute = node->properties; attribute;) {
        xmlAttr* next = attribute->next;
        if (image_cache::local_name(image_cache::name_of(attribute->name)) == "href") {
          xmlRemoveProp(attribute);
          changed = true;
        }
        attribute = next;
      }
    }
    if (node->children && node->type == XML_ELEMENT_NODE) {
      node = node->children;
      continue;
    }
    while (node && !node->next) node = node->parent && node->parent->type == XML_ELEMENT_NODE ? node->parent : nullptr;
    if (node) node = node->next;
  }
  if (!changed) return std::nullopt;
  return image_cache::write_xml(xml.doc.get());
}

}  // namespace renderer_core::svg_links
