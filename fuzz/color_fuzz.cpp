// The CSS colour parser: every channel it gives must lie in 0..1.
#include "engine/values.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto color = engine::values::Color::parse(text);
  if (!color) return 0;
  for (const float channel : {color->color.r, color->color.g, color->color.b, color->color.a}) {
    if (!(channel >= 0.0f && channel <= 1.0f)) __builtin_trap();
  }
  return 0;
}
