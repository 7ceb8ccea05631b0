#pragma once

// Layer handling on the raw SVG text, with a plain XML 1.0 reader independent of the SVG parser: a layer
// is a direct child of the root element that is a "g" element with a "label" attribute (any prefix, so
// inkscape:label counts). The text may be UTF-8 or UTF-16 with a byte-order mark, and may declare
// entities in its own DTD.

#include "base/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace renderer_core::image_cache {

/// The labels of the layers in document order, duplicates kept, entity references expanded; empty when
/// the text is not XML (gzip data never is). Error when its entities expand without bound (the "billion
/// laughs" form): such a picture is refused.
[[nodiscard]] base::Result<std::vector<std::string>> svg_layer_names(std::string_view svg);

/// The document rewritten so that every layer not labelled `layer` carries display:none in its style,
/// as UTF-8 text that keeps the DTD and its entity references; absent when the text is not XML.
[[nodiscard]] std::optional<std::string> hide_other_layers(std::string_view svg, std::string_view layer);

/// A style attribute with its display declarations replaced by display:none.
[[nodiscard]] std::string hidden_style(std::string_view style);

}  // namespace renderer_core::image_cache
