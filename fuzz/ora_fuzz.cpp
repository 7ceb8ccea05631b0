// OpenRaster archives: ZIP reading (stored, deflate and Zstandard entries), stack.xml and the layers.
#include "renderer_core/image_cache.hpp"
#include "renderer_core/ora.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace renderer_core::image_cache;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)load_ora_from_data("fuzz.ora", std::move(bytes));
  CACHE.clear();  // one entry per run at most; keep memory flat across runs
  return 0;
}
