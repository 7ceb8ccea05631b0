#pragma once

#include <string_view>

namespace renderer_core::image_cache {

/// An XML name without its namespace prefix: "inkscape:label" gives "label".
[[nodiscard]] inline std::string_view local_name(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace renderer_core::image_cache
