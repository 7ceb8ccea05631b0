#pragma once

// Layer handling on the raw SVG text, with a plain XML reader independent of the SVG parser: a layer is
// a direct child of the root element that is a "g" element with a "label" attribute (any prefix, so
// inkscape:label counts).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace renderer_core::image_cache {

/// The labels of the layers in document order, duplicates kept; empty when the text is not XML (gzip
/// data never is).
[[nodiscard]] std::vector<std::string> svg_layer_names(std::string_view svg);

/// The document rewritten so that every layer not labelled `layer` carries display:none in its style;
/// absent when the text is not XML.
[[nodiscard]] std::optional<std::string> hide_other_layers(std::string_view svg, std::string_view layer);

/// A style attribute with its display declarations replaced by display:none.
[[nodiscard]] std::string hidden_style(std::string_view style);

}  // namespace renderer_core::image_cache
