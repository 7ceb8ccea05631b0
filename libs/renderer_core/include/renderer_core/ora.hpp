#pragma once

// OpenRaster images: a ZIP archive with an XML layer stack ("stack.xml") and one PNG or JPEG per layer.
// Read subset: the first stack of the root, its direct plain layers with their offsets; no nesting,
// opacity, visibility or blending.

#include "renderer_core/image_cache.hpp"

#include <string>

namespace renderer_core::image_cache {

/// Decodes an OpenRaster file held in `bytes`, stores it in the cache under `path` and returns it. Null
/// when the archive does not open, "stack.xml" is missing, unreadable, fails its checksum, is not UTF-8
/// or not XML, the root's "w" or "h" is missing, not a number, negative or not finite, or there is no
/// stack. A layer whose image is missing, fails to read or decode, or would take the image past the
/// pixel or decompression cap is only dropped from the layer list; its name stays in the name list.
ImageRef load_ora_from_data(std::string path, std::string bytes);

}  // namespace renderer_core::image_cache
