// The JSON reader: the whole text as a value tree, and the same text through the pull reader's skip.
#include "base/json_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = base::json::parse(text);
  base::json::Reader reader(text);
  const auto skipped = reader.skip();
  // Both walks accept the same texts up to the trailing-characters check.
  if (tree && !skipped) __builtin_trap();
  return 0;
}
