#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace renderer_core::image_cache {

/// False when `bytes` is gzip data that inflates to more than `cap` bytes. Other data, and gzip data that
/// fails to inflate (left for the parser to reject), pass.
[[nodiscard]] bool gzip_within_cap(std::string_view bytes, std::size_t cap);

/// True when `bytes` start with the gzip signature.
[[nodiscard]] bool is_gzip(std::string_view bytes);

/// The data that gzip `bytes` (one member or several) inflate to; absent when it fails to inflate or
/// would exceed `cap` bytes.
[[nodiscard]] std::optional<std::string> gunzip(std::string_view bytes, std::size_t cap);

}  // namespace renderer_core::image_cache
