#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace renderer_core::image_cache {

/// A read-only ZIP archive over bytes held in memory (the bytes must outlive the reader). Entries are
/// found by exact name and read whole with their CRC-32 checked; Zstandard entries (method 93) are
/// decoded here, since libzip does not know them.
class ZipReader {
 public:
  /// Null when the bytes are not a ZIP archive.
  [[nodiscard]] static std::unique_ptr<ZipReader> open(std::string_view bytes);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  /// The entry's contents. Absent when there is no such entry, it is larger than `max_bytes` or than what
  /// remains of `budget` (which it then reduces), or it fails to decompress or its checksum.
  [[nodiscard]] std::optional<std::string> read(std::string_view name, std::size_t max_bytes,
                                                std::size_t& budget);

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace renderer_core::image_cache
