#pragma once

// Test images made on the spot: PNG (libspng), JPEG (TurboJPEG), gzip (zlib) and ZIP archives (libzip,
// plus a small writer of our own for Zstandard entries, which libzip 1.7 cannot write).

#include "base/fs.hpp"
#include "renderer_core/scene.hpp"

#include <gtest/gtest.h>

#include <spng.h>
#include <turbojpeg.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace fixtures {

inline std::string encode_png(std::uint32_t width, std::uint32_t height,
                              const std::vector<std::uint8_t>& rgba) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  EXPECT_EQ(spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  std::size_t size = 0;
  int error = 0;
  void* buffer = spng_get_png_buffer(ctx, &size, &error);
  std::string png(static_cast<const char*>(buffer), size);
  std::free(buffer);
  spng_ctx_free(ctx);
  return png;
}

/// A PNG of one colour.
inline std::string solid_png(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba) {
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t i = 0; i < width * height; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
  return encode_png(width, height, pixels);
}

/// A JPEG of one colour (gray when `channels` is 1).
inline std::string solid_jpeg(int width, int height, std::vector<std::uint8_t> colour) {
  const bool gray = colour.size() == 1;
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), colour.begin(), colour.end());
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(handle, pixels.data(), width, 0, height, gray ? TJPF_GRAY : TJPF_RGB, &out, &size,
                        gray ? TJSAMP_GRAY : TJSAMP_444, 95, 0),
            0);
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

inline std::string gzip(std::string_view data) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct ZipEntry {
  std::string name;
  std::string data;
  bool stored = false;  ///< stored uncompressed (so tests can find and damage the bytes), else deflated
};

/// A ZIP archive written by libzip.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  auto dir = base::fs::TempDirGuard::create("tarnivolk-zip-fixture-");
  EXPECT_TRUE(dir);
  const auto scratch = dir->path() / "archive.zip";
  int error = 0;
  zip_t* archive = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  EXPECT_EQ(zip_close(archive), 0);
  return read_file(scratch);
}

/// A ZIP archive whose entries are all Zstandard-compressed (method 93), written without libzip.
inline std::string make_zstd_zip(const std::vector<ZipEntry>& entries) {
  auto u16 = [](std::string& out, unsigned v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto u32 = [&](std::string& out, unsigned long v) {
    u16(out, static_cast<unsigned>(v & 0xffff));
    u16(out, static_cast<unsigned>((v >> 16) & 0xffff));
  };
  std::string archive, central;
  for (const auto& entry : entries) {
    std::string packed(ZSTD_compressBound(entry.data.size()), '\0');
    packed.resize(ZSTD_compress(packed.data(), packed.size(), entry.data.data(), entry.data.size(), 3));
    const unsigned long crc =
        crc32(0L, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size()));
    const unsigned long offset = archive.size();
    auto common = [&](std::string& out) {
      u16(out, 63);    // version needed
      u16(out, 0);     // flags
      u16(out, 93);    // method: Zstandard
      u16(out, 0);     // time
      u16(out, 0x21);  // date
      u32(out, crc);
      u32(out, packed.size());
      u32(out, entry.data.size());
      u16(out, static_cast<unsigned>(entry.name.size()));
      u16(out, 0);  // extra length
    };
    u32(archive, 0x04034b50);
    common(archive);
    archive += entry.name;
    archive += packed;
    u32(central, 0x02014b50);
    u16(central, 63);  // made by
    common(central);
    u16(central, 0);  // comment length
    u16(central, 0);  // disk
    u16(central, 0);  // internal attributes
    u32(central, 0);  // external attributes
    u32(central, offset);
    central += entry.name;
  }
  const unsigned long central_offset = archive.size();
  archive += central;
  u32(archive, 0x06054b50);
  u16(archive, 0);
  u16(archive, 0);
  u16(archive, static_cast<unsigned>(entries.size()));
  u16(archive, static_cast<unsigned>(entries.size()));
  u32(archive, central.size());
  u32(archive, central_offset);
  u16(archive, 0);
  return archive;
}

/// A layer-name list as plain strings, for comparisons.
inline std::vector<std::string> strings(const renderer_core::scene::SharedStrList& names) {
  std::vector<std::string> out;
  if (names) {
    for (const auto& name : *names) out.push_back(name.str());
  }
  return out;
}

/// Flips one byte of the first occurrence of `needle` in `bytes`.
inline void damage(std::string& bytes, std::string_view needle) {
  const auto at = bytes.find(needle);
  ASSERT_NE(at, std::string::npos);
  bytes[at] ^= 0x20;
}

}  // namespace fixtures
