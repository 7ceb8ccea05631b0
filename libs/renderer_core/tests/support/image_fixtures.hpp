#pragma once

// Test images made on the spot: PNG (libspng, with chunk surgery of our own), JPEG (TurboJPEG; libjpeg for
// CMYK as print programs write it; EXIF segments of our own), gzip (zlib) and ZIP archives (libzip, plus a
// small writer of our own for Zstandard entries, which libzip 1.7 cannot write).

#include "base/fs.hpp"
#include "renderer_core/scene.hpp"

#include <gtest/gtest.h>

#include <spng.h>
#include <turbojpeg.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <jpeglib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>  // before jpeglib.h, which needs FILE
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

/// A JPEG of RGB pixels (gray ones when `gray`), without subsampling.
inline std::string encode_jpeg(int width, int height, const std::vector<std::uint8_t>& pixels,
                               int quality = 95, bool gray = false) {
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(handle, pixels.data(), width, 0, height, gray ? TJPF_GRAY : TJPF_RGB, &out, &size,
                        gray ? TJSAMP_GRAY : TJSAMP_444, quality, 0),
            0);
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

/// A JPEG of one colour (gray when `colour` has one channel).
inline std::string solid_jpeg(int width, int height, std::vector<std::uint8_t> colour) {
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), colour.begin(), colour.end());
  return encode_jpeg(width, height, pixels, 95, colour.size() == 1);
}

inline void put_u32_be(std::string& out, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

/// A PNG chunk: length, type, data and checksum.
inline std::string png_chunk(std::string_view type, std::string_view data) {
  std::string chunk;
  put_u32_be(chunk, static_cast<std::uint32_t>(data.size()));
  chunk.append(type).append(data);
  const auto* body = reinterpret_cast<const Bytef*>(chunk.data() + 4);
  put_u32_be(chunk, static_cast<std::uint32_t>(crc32(0L, body, static_cast<uInt>(chunk.size() - 4))));
  return chunk;
}

/// The PNG with `chunk` inserted before its IEND chunk.
inline std::string before_iend(std::string png, std::string_view chunk) {
  const auto at = png.rfind("IEND");
  EXPECT_NE(at, std::string::npos);
  return png.insert(at - 4, chunk);
}

/// The PNG with the checksum of its last chunk of `type` damaged.
inline std::string bad_crc(std::string png, std::string_view type) {
  const auto at = png.rfind(type);
  EXPECT_NE(at, std::string::npos);
  const auto length = static_cast<std::uint32_t>(static_cast<std::uint8_t>(png[at - 4])) << 24 |
                      static_cast<std::uint32_t>(static_cast<std::uint8_t>(png[at - 3])) << 16 |
                      static_cast<std::uint32_t>(static_cast<std::uint8_t>(png[at - 2])) << 8 |
                      static_cast<std::uint8_t>(png[at - 1]);
  png[at + 4 + length] ^= 0x01;
  return png;
}

/// EXIF data in its TIFF form whose first directory holds the maker's name and then the orientation.
inline std::string exif_tiff(std::uint16_t orientation, bool little_endian = true) {
  std::string out = little_endian ? std::string("II\x2a\0", 4) : std::string("MM\0\x2a", 4);
  const auto u16 = [&](std::uint16_t v) {
    const char bytes[2] = {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
    out.push_back(little_endian ? bytes[1] : bytes[0]);
    out.push_back(little_endian ? bytes[0] : bytes[1]);
  };
  const auto u32 = [&](std::uint32_t v) {
    u16(static_cast<std::uint16_t>(little_endian ? v & 0xffff : v >> 16));
    u16(static_cast<std::uint16_t>(little_endian ? v >> 16 : v & 0xffff));
  };
  u32(8);  // the first directory follows the header
  u16(2);
  u16(0x010f), u16(2), u32(4), out.append("Tv\0\0", 4);  // the maker's name, held in the entry
  u16(0x0112), u16(3), u32(1), u16(orientation), u16(0);
  u32(0);  // no next directory
  return out;
}

/// The JPEG with an APP1 segment holding `tiff` as EXIF data, right after its start marker.
inline std::string with_exif(std::string jpeg, std::string_view tiff) {
  std::string segment("\xff\xe1", 2);
  const std::size_t length = 2 + 6 + tiff.size();
  segment.push_back(static_cast<char>(length >> 8));
  segment.push_back(static_cast<char>(length & 0xff));
  segment.append("Exif\0\0", 6).append(tiff);
  return jpeg.insert(2, segment);
}

/// How a CMYK JPEG is written: without Adobe's segment (channels as they are), or as Adobe's programs
/// write it, with the segment, the channels stored inverted, as CMYK or transformed to YCCK.
enum class CmykForm { plain, adobe_cmyk, adobe_ycck };

/// A JPEG of CMYK pixels (four bytes each, ink amounts 0 to 255) at quality 100 without subsampling.
inline std::string cmyk_jpeg(int width, int height, std::vector<std::uint8_t> cmyk, CmykForm form) {
  if (form != CmykForm::plain)
    for (auto& v : cmyk) v = static_cast<std::uint8_t>(255 - v);
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 4;
  info.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, form == CmykForm::adobe_ycck ? JCS_YCCK : JCS_CMYK);
  info.write_Adobe_marker = form != CmykForm::plain;
  for (int c = 0; c < info.num_components; ++c)
    info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
  jpeg_set_quality(&info, 100, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = cmyk.data() + std::size_t{info.next_scanline} * width * 4;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  std::free(out);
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

/// write_file, then dated `age` seconds back: the image cache trusts the version of a file only once it
/// is older than file times can tell apart.
inline void write_old_file(const std::filesystem::path& path, std::string_view bytes, int age = 60) {
  write_file(path, bytes);
  std::filesystem::last_write_time(path,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age));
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
