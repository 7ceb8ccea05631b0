/*
 * Opens a ZIP archive from memory or a file descriptor through libzip and hands out entries in
 * pieces or whole. Both `read` overloads end in `stream`, which checks the entry's header against
 * the caller's limit and then runs one of two pumps: `pump_decoded` for what libzip decodes,
 * `pump_zstd` for raw Zstandard data. Either way the bytes pass through a `CheckedSink`, whose
 * `finish` gives the verdict on length and CRC-32. A sink may therefore have received pieces of an
 * entry that fails in the end.
 */
#include "renderer_core/zip_reader.hpp"

#include "base/c_handle.hpp"
#include "base/text.hpp"

#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <unistd.h>
#include <cstdio>
#include <vector>

namespace renderer_core::zip {
namespace {

constexpr zip_uint16_t kMethodZstd = 93;
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::string_view kInvalidChecksum = "Invalid checksum";


std::string error_text(const zip_error_t* error) {
  // libzip wants a non-const error because it keeps the text it builds inside it. The returned
  // string is a copy, so it stays valid once the error is finalised.
  return zip_error_strerror(const_cast<zip_error_t*>(error));
}

std::string error_text_of_code(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The bytes of an entry on their way to the sink: counted against the size the entry states and checked
// against its CRC-32 at the end, whatever the method.
class CheckedSink {
 public:
  CheckedSink(const zip_stat_t& stat, const std::function<base::Status(std::string_view)>& sink)
      : expected_size_(stat.size), expected_crc_(stat.crc), sink_(sink) {}

  base::Status put(const char* data, std::size_t size) {
    // A decoder can consume input without producing output; such empty pieces stop here and never
    // reach the sink.
    if (size == 0) return {};
    seen_ += size;
    // Tested before the piece is passed on, so the sink gets at most the stated size: with 100
    // stated and 90 seen, a piece of 20 makes 110 and fails undelivered.
    if (seen_ > expected_size_) return base::fail(std::string(kInvalidChecksum));  // longer than it says
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size));
    return sink_(std::string_view(data, size));
  }

  [[nodiscard]] base::Status finish() const {
    // Surplus bytes already fail in `put`; this catches an entry that ends short, or one of the
    // right length with different contents.
    if (seen_ != expected_size_ || crc_ != expected_crc_) return base::fail(std::string(kInvalidChecksum));
    return {};
  }

 private:
  zip_uint64_t expected_size_;
  zip_uint32_t expected_crc_;
  // A reference, so the sink must outlive this object; in `stream` both last for the one call.
  const std::function<base::Status(std::string_view)>& sink_;
  zip_uint64_t seen_ = 0;
  uLong crc_ = crc32(0L, Z_NULL, 0);
};

base::Status read_error(zip_file_t* file) {
  const zip_error_t* error = zip_file_get_error(file);
  // libzip checks the CRC of entries it decodes itself. Its error is mapped to the text
  // `CheckedSink` uses, so callers see one message for a bad checksum whatever the method.
  if (zip_error_code_zip(error) == ZIP_ER_CRC) return base::fail(std::string(kInvalidChecksum));
  return base::fail(error_text(error));
}

// libzip decodes stored and deflate entries itself.
base::Status pump_decoded(zip_file_t* file, CheckedSink& out) {
  std::vector<char> buffer(kChunkBytes);
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) return read_error(file);
    if (n == 0) return out.finish();
    TV_TRY_STATUS(out.put(buffer.data(), static_cast<std::size_t>(n)));
  }
}

// Zstandard entries arrive raw (`ZIP_FL_COMPRESSED`) and are decoded here, frame after frame.
base::Status pump_zstd(zip_file_t* file, CheckedSink& out) {
  std::unique_ptr<ZSTD_DStream, base::CDeleter<ZSTD_freeDStream>> stream(ZSTD_createDStream());
  if (!stream) return base::fail("cannot allocate a Zstandard decoder");
  std::vector<char> input(kChunkBytes), output(ZSTD_DStreamOutSize());
  std::size_t pending = 0;  // 0 once a frame has ended completely
  for (;;) {
    const zip_int64_t n = zip_fread(file, input.data(), input.size());
    if (n < 0) return read_error(file);
    if (n == 0) break;
    // The decoder advances `in.pos` as it consumes and keeps its state in `stream`, so a frame may
    // span several reads.
    ZSTD_inBuffer in{input.data(), static_cast<std::size_t>(n), 0};
    bool output_full = false;
    while (in.pos < in.size || output_full) {
      ZSTD_outBuffer out_buffer{output.data(), output.size(), 0};
      pending = ZSTD_decompressStream(stream.get(), &out_buffer, &in);
      if (ZSTD_isError(pending))
        return base::fail(std::string("invalid Zip archive: corrupt Zstandard data (") +
                          ZSTD_getErrorName(pending) + ")");
      TV_TRY_STATUS(out.put(output.data(), out_buffer.pos));
      output_full = out_buffer.pos == out_buffer.size;
    }
  }
  if (pending != 0) return base::fail("invalid Zip archive: truncated Zstandard data");
  return out.finish();
}

}  // namespace

struct ZipReader::Impl {
  // `zip_discard` closes the archive without writing anything back and releases its source, which
  // after `open_fd` closes the file as well.
  std::unique_ptr<zip_t, base::CDeleter<zip_discard>> archive;

  [[nodiscard]] std::string last_error() const { return error_text(zip_get_error(archive.get())); }
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::~ZipReader() = default;

// The 0 given to libzip leaves `bytes` owned by the caller. They are not copied, so they must stay
// alive and unchanged as long as the reader.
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

// Takes over `fd` on success and failure alike. Ownership moves from the descriptor to the `FILE`,
// then to the libzip source, then to the archive, and each error path releases whichever holds it
// at that point.
base::Result<std::unique_ptr<ZipReader>> ZipReader::open_fd(int fd) {
  FILE* file = ::fdopen(fd, "rb");
  if (!file) {
    // Saved first, since `close` may overwrite `errno`.
    const int err = errno;
    ::close(fd);
    return base::fail("invalid Zip archive: " + base::text::os_error_text(err));
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  if (!source) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    // Without a source the `FILE` still belongs to this function; closing it closes `fd` too.
    std::fclose(file);
    return base::fail("invalid Zip archive: " + text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    zip_source_free(source);  // closes the file
    return base::fail("invalid Zip archive: " + text);
  }
  zip_error_fini(&error);
  auto impl = std::make_unique<Impl>();
  impl->archive.reset(archive);
  return std::unique_ptr<ZipReader>(new ZipReader(std::move(impl)));
}

std::size_t ZipReader::entry_count() const {
  const zip_int64_t count = zip_get_num_entries(impl_->archive.get(), 0);
  return count < 0 ? 0 : static_cast<std::size_t>(count);
}

base::Result<std::string> ZipReader::name(std::size_t index) const {
  // Gives the name's bytes as the archive stores them, without conversion to UTF-8.
  const char* stored = zip_get_name(impl_->archive.get(), index, ZIP_FL_ENC_RAW);
  if (!stored) return base::fail(impl_->last_error());
  return std::string(stored);
}

base::Result<std::size_t> ZipReader::find(std::string_view name) const {
  // A NUL would end the C string early and find a different entry.
  if (!name.empty() && name.find('\0') == std::string_view::npos) {
    const zip_int64_t index = zip_name_locate(impl_->archive.get(), std::string(name).c_str(), 0);
    if (index >= 0) return static_cast<std::size_t>(index);
  }
  return base::fail("specified file not found in archive");
}

base::Status ZipReader::stream(std::size_t index, std::size_t max_bytes,
                               const std::function<base::Status(std::string_view)>& sink) {
  zip_t* archive = impl_->archive.get();
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0) return base::fail(impl_->last_error());
  // libzip marks in `valid` which fields it filled in. Size, method and CRC are all relied on
  // below, so one missing bit rejects the entry.
  constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
  if ((stat.valid & kNeeded) != kNeeded) return base::fail("invalid Zip archive: incomplete entry header");
  // Only the stated size is compared here, before anything is decompressed; `CheckedSink` then
  // holds the data to that size.
  if (stat.size > max_bytes)
    return base::fail("entry " + std::string(stat.name ? stat.name : "") + " is larger than the limit of " +
                      std::to_string(max_bytes) + " bytes");
  const bool zstd = stat.comp_method == kMethodZstd;
  // A raw read would hand over the encrypted bytes; libzip refuses the other methods itself.
  if (zstd && (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
    return base::fail(error_text_of_code(ZIP_ER_NOPASSWD));

  std::unique_ptr<zip_file_t, base::CDeleter<zip_fclose>> file(
      zip_fopen_index(archive, index, zstd ? ZIP_FL_COMPRESSED : 0));
  if (!file) return base::fail(impl_->last_error());
  CheckedSink out(stat, sink);
  return zstd ? pump_zstd(file.get(), out) : pump_decoded(file.get(), out);
}

// The pieces gather in `data`, which is returned only once `stream` has succeeded, so callers
// never get partial contents.
base::Result<std::string> ZipReader::read(std::size_t index, std::size_t max_bytes) {
  std::string data;
  TV_TRY_STATUS(stream(index, max_bytes, [&](std::string_view piece) -> base::Status {
    data.append(piece);
    return {};
  }));
  return data;
}

// The budget is charged before reading, so an entry that then fails still costs its stated size.
// With a budget of 100, an entry of 60 leaves 40 even if its checksum is wrong; a second entry of
// 60 is refused and leaves the 40 untouched, as does a name that is not found.
std::optional<std::string> ZipReader::read(std::string_view name, std::size_t max_bytes,
                                           std::size_t& budget) {
  const auto index = find(name);
  if (!index) return std::nullopt;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(impl_->archive.get(), *index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
    return std::nullopt;
  if (stat.size > max_bytes || stat.size > budget) return std::nullopt;
  budget -= static_cast<std::size_t>(stat.size);
  auto data = read(*index, static_cast<std::size_t>(stat.size));
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace renderer_core::zip
