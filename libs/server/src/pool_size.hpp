#pragma once

// The size of a batch job's render executor.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace server::render {

/// Workers of a job's pool: absent or 0 means one per processor available to the process (1 when that
/// is unknown); counts above 65535 are reduced to 65535.
[[nodiscard]] std::size_t pool_size(std::optional<std::uint64_t> threads);

}  // namespace server::render
