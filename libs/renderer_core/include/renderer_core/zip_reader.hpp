#pragma once

// The one ZIP reader of the program (OpenRaster images, presentation packages). Entries are found by exact
// stored name or by index and read with their CRC-32 checked; stored and deflate entries are decoded by
// libzip, Zstandard entries (method 93), which libzip 1.7 does not know, here.

#include "base/result.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace renderer_core::zip {

class ZipReader {
 public:
  /// Over bytes held in memory (the bytes must outlive the reader). Null when they are not a ZIP archive.
  [[nodiscard]] static std::unique_ptr<ZipReader> open(std::string_view bytes);
  /// Over an open file, which the reader takes over and closes (on failure too). Fails with
  /// "invalid Zip archive: {reason}" when the file is not a readable archive.
  [[nodiscard]] static base::Result<std::unique_ptr<ZipReader>> open_fd(int fd);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  [[nodiscard]] std::size_t entry_count() const;
  /// The entry's name exactly as stored (no re-encoding).
  [[nodiscard]] base::Result<std::string> name(std::size_t index) const;
  /// The index of the entry stored under exactly `name`, or "specified file not found in archive".
  [[nodiscard]] base::Result<std::size_t> find(std::string_view name) const;

  /// Passes the entry's bytes to `sink` in pieces, in order. Fails without reading when the entry says it
  /// is larger than `max_bytes`; fails with "Invalid checksum" after the last piece when the bytes do not
  /// match the entry's CRC-32, and when the entry yields a different length than it says. A sink error
  /// ends the read and is returned.
  [[nodiscard]] base::Status stream(std::size_t index, std::size_t max_bytes,
                                    const std::function<base::Status(std::string_view)>& sink);
  /// The entry's bytes whole, under the same checks as `stream`.
  [[nodiscard]] base::Result<std::string> read(std::size_t index, std::size_t max_bytes);

  /// The entry named `name` whole. Absent when there is no such entry, it is larger than `max_bytes` or
  /// than what remains of `budget` (which it then reduces), or it fails to decompress or its checksum.
  [[nodiscard]] std::optional<std::string> read(std::string_view name, std::size_t max_bytes,
                                                std::size_t& budget);

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace renderer_core::zip
