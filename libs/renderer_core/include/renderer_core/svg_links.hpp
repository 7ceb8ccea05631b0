#pragma once

// Links in SVG text. The PDF writer marks a link's area with tags, which it cannot keep inside a
// transparency group (a faded picture): there the picture is drawn from its text without them.

#include <optional>
#include <string>
#include <string_view>

namespace renderer_core::svg_links {

/// The document (plain or gzip-compressed) with the targets of its `a` elements removed, as UTF-8 text, so
/// they draw as plain groups; absent when it has none or the text is not XML.
[[nodiscard]] std::optional<std::string> without_links(std::string_view svg);

}  // namespace renderer_core::svg_links
