#pragma once

// Text that libxml2 hands out, owned.

#include "base/c_handle.hpp"

#include <libxml/xmlmemory.h>

#include <memory>

namespace renderer_core::image_cache {

// xmlFree is a variable (the allocator libxml2 was set up with), not a function, so it is called here.
inline void free_xml_text(xmlChar* text) noexcept {
  xmlFree(text);
}

using XmlText = std::unique_ptr<xmlChar, base::CDeleter<free_xml_text>>;

}  // namespace renderer_core::image_cache
