/*
 * Turns an optional thread request into a worker count with an upper limit.
 */
#include "pool_size.hpp"

#include "base/process.hpp"

#include <algorithm>

namespace server::render {
namespace {

constexpr std::size_t kMaxWorkers = 65535;

}  // namespace

std::size_t pool_size(std::optional<std::uint64_t> threads) {
  if (!threads || *threads == 0)
    return std::min(std::size_t{base::process::available_processors()}, kMaxWorkers);
  // Limited while still 64 bits wide, so the cast cannot truncate.
  return static_cast<std::size_t>(std::min<std::uint64_t>(*threads, kMaxWorkers));
}

}  // namespace server::render
