#include "zip_reader.hpp"

#include <zip.h>
#include <zlib.h>
#include <zstd.h>

namespace renderer_core::image_cache {
namespace {

constexpr zip_uint16_t kMethodZstd = 93;

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct ZstdFree {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

// Reads exactly `size` bytes; absent when the entry holds fewer or more, or libzip reports an error
// (for a decompressed read, a CRC mismatch is reported at the end of the data).
std::optional<std::string> read_exactly(zip_t* archive, zip_uint64_t index, zip_flags_t flags,
                                        std::size_t size) {
  std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(archive, index, flags));
  if (!file) return std::nullopt;
  std::string data(size + 1, '\0');  // one spare byte shows an entry longer than its header says
  std::size_t done = 0;
  while (done < data.size()) {
    const zip_int64_t n = zip_fread(file.get(), data.data() + done, data.size() - done);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != size) return std::nullopt;
  data.resize(size);
  return data;
}

std::optional<std::string> zstd_decode(std::string_view compressed, std::size_t size) {
  std::unique_ptr<ZSTD_DStream, ZstdFree> stream(ZSTD_createDStream());
  if (!stream) return std::nullopt;
  std::string data(size + 1, '\0');
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  ZSTD_outBuffer out{data.data(), data.size(), 0};
  std::size_t last = 1;
  while (in.pos < in.size) {
    last = ZSTD_decompressStream(stream.get(), &out, &in);
    if (ZSTD_isError(last) || out.pos == out.size) return std::nullopt;
  }
  if (last != 0 || out.pos != size) return std::nullopt;  // a frame cut short, or the wrong length
  data.resize(size);
  return data;
}

}  // namespace

struct ZipReader::Impl {
  std::unique_ptr<zip_t, ZipDiscard> archive;
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::~ZipReader() = default;

std::unique_ptr<ZipReader> ZipReader::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_error_fini(&error);
  if (!source) return nullptr;
  zip_error_init(&error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);  // on success the archive owns the source
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->archive.reset(archive);
  return std::unique_ptr<ZipReader>(new ZipReader(std::move(impl)));
}

std::optional<std::string> ZipReader::read(std::string_view name, std::size_t max_bytes,
                                           std::size_t& budget) {
  // A NUL would end the C string early and find a different entry.
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  zip_t* archive = impl_->archive.get();
  const zip_int64_t index = zip_name_locate(archive, std::string(name).c_str(), 0);
  if (index < 0) return std::nullopt;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) return std::nullopt;
  constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
  if ((stat.valid & kNeeded) != kNeeded) return std::nullopt;
  if (stat.size > max_bytes || stat.size > budget) return std::nullopt;
  const auto size = static_cast<std::size_t>(stat.size);
  budget -= size;

  if (stat.comp_method != kMethodZstd) return read_exactly(archive, static_cast<zip_uint64_t>(index), 0, size);

  // libzip 1.7 cannot decompress Zstandard: take the raw data and check the CRC ourselves.
  if (stat.comp_size > max_bytes) return std::nullopt;
  auto compressed = read_exactly(archive, static_cast<zip_uint64_t>(index), ZIP_FL_COMPRESSED,
                                 static_cast<std::size_t>(stat.comp_size));
  if (!compressed) return std::nullopt;
  auto data = zstd_decode(*compressed, size);
  if (!data) return std::nullopt;
  const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(data->data()), static_cast<uInt>(data->size()));
  if (crc != stat.crc) return std::nullopt;
  return data;
}

}  // namespace renderer_core::image_cache
