#include "deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using renderer_skia::png::ImageDeflater;

std::uint8_t noise_byte(std::size_t i) {
  std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u;
  h = (h ^ (h >> 15)) * 2246822519u;
  return static_cast<std::uint8_t>(h ^ (h >> 13));
}

std::vector<std::uint8_t> noise(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = noise_byte(i);
  return out;
}

// A block of noise repeated: a match at exactly `period` bytes back is the only one there is.
std::vector<std::uint8_t> repeated_noise(std::size_t period, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = noise_byte(i % period);
  return out;
}

// Noise long enough that the parser steps over bytes, then a run of one byte and the noise again: the
// run is found however the noise ended, and the repeat a window back still matches.
std::vector<std::uint8_t> noise_then_runs(std::size_t size) {
  std::vector<std::uint8_t> out = noise(size);
  for (std::size_t at = 3001; at + 700 < size; at += 5003)
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), 700, 42);
  std::copy_n(out.begin(), size / 4, out.end() - static_cast<std::ptrdiff_t>(size / 4));
  return out;
}

// Rows of a picture: a filter byte, then pixels of flat areas with noisy edges that recur row to row.
std::vector<std::uint8_t> rows_of_shapes(std::size_t row_bytes, std::size_t rows) {
  std::vector<std::uint8_t> out(row_bytes * rows);
  for (std::size_t y = 0; y < rows; ++y) {
    std::uint8_t* row = out.data() + y * row_bytes;
    row[0] = static_cast<std::uint8_t>(y % 3);
    for (std::size_t x = 1; x < row_bytes; ++x) {
      const std::size_t px = (x - 1) / 4;
      const bool edge = (px + y / 8) % 29 == 0;
      row[x] =
          edge ? noise_byte(x + y / 4 * 7) : static_cast<std::uint8_t>((px / 50 + y / 40) * 37 + (x - 1) % 4);
    }
  }
  return out;
}

std::string inflate_all(const std::vector<std::uint8_t>& z, std::size_t expected_size) {
  std::string out(expected_size + 1, '\0');  // one byte spare shows data past the end
  uLongf size = out.size();
  const int status = uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                                reinterpret_cast<const Bytef*>(z.data()), z.size());
  EXPECT_EQ(status, Z_OK);
  out.resize(status == Z_OK ? size : 0);
  return out;
}

// The stream of `data` fed `piece` bytes at a time, trimmed to its size.
std::vector<std::uint8_t> deflate_in_pieces(ImageDeflater& deflater, const std::vector<std::uint8_t>& data,
                                            std::size_t row_bytes, std::size_t piece) {
  std::vector<std::uint8_t> out(ImageDeflater::bound(data.size()));
  std::vector<std::uint8_t> copy = data;  // the deflater's to move, were it asked to slide
  deflater.begin(copy.data(), row_bytes, out.data());
  for (std::size_t end = piece; end < data.size(); end += piece) deflater.compress_until(end);
  out.resize(deflater.finish(data.size()));
  return out;
}

// The same, the bytes copied into a buffer a few rows long that slides whenever the next piece does not fit,
// the way the PNG writer keeps its image data in cache.
std::vector<std::uint8_t> deflate_sliding(ImageDeflater& deflater, const std::vector<std::uint8_t>& data,
                                          std::size_t row_bytes, std::size_t piece) {
  std::vector<std::uint8_t> buffer(4 * ((std::size_t{32} << 10) + row_bytes) + piece);
  std::vector<std::uint8_t> out(ImageDeflater::bound(data.size()));
  deflater.begin(buffer.data(), row_bytes, out.data());
  std::size_t dropped = 0;
  for (std::size_t end = 0; end < data.size();) {
    const std::size_t next = std::min(data.size(), end + piece);
    if (next - dropped > buffer.size()) dropped += deflater.slide(end - dropped);
    EXPECT_LE(next - dropped, buffer.size()) << "what a slide keeps must leave room for a piece";
    if (next - dropped > buffer.size()) return {};
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(end),
              data.begin() + static_cast<std::ptrdiff_t>(next),
              buffer.begin() + static_cast<std::ptrdiff_t>(end - dropped));
    end = next;
    if (end < data.size()) deflater.compress_until(end - dropped);
  }
  out.resize(deflater.finish(data.size() - dropped));
  return out;
}

struct DeflateCase {
  std::string name;
  std::vector<std::uint8_t> data;
  std::size_t row_bytes;
  std::size_t at_most;  // bytes the stream may take
  friend void PrintTo(const DeflateCase& c, std::ostream* os) { *os << c.name; }
};
class ImageDeflaterTest : public ::testing::TestWithParam<DeflateCase> {};

// Whatever the data and however it is fed, the stream inflates (checksum included) to exactly the data,
// stays within the bound and, where the data repeats, shrinks as it should.
TEST_P(ImageDeflaterTest, InflatesToTheDataFedInAnyPieces) {
  const auto& c = GetParam();
  const std::string expected(c.data.begin(), c.data.end());
  ImageDeflater deflater;  // one writer for all the feeds: nothing of one stream leaks into the next
  for (const std::size_t piece : {c.data.size() + 1, std::size_t{1}, c.row_bytes, std::size_t{4099}}) {
    if (piece == 1 && c.data.size() > 50000) continue;  // a byte at a time takes long in the sanitizer build
    const auto z = deflate_in_pieces(deflater, c.data, c.row_bytes, piece);
    EXPECT_LE(z.size(), ImageDeflater::bound(c.data.size())) << "piece " << piece;
    EXPECT_LE(z.size(), c.at_most) << "piece " << piece;
    EXPECT_TRUE(inflate_all(z, c.data.size()) == expected) << "piece " << piece;
  }
  for (const std::size_t piece : {c.row_bytes, std::size_t{4099}}) {
    const auto z = deflate_sliding(deflater, c.data, c.row_bytes, piece);
    EXPECT_LE(z.size(), ImageDeflater::bound(c.data.size())) << "sliding, piece " << piece;
    EXPECT_LE(z.size(), c.at_most) << "sliding, piece " << piece;
    EXPECT_TRUE(inflate_all(z, c.data.size()) == expected) << "sliding, piece " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Deflate, ImageDeflaterTest,
    ::testing::Values(
        DeflateCase{"empty", {}, 5, 16}, DeflateCase{"one_pixel_row", {0, 1, 2, 3, 4}, 5, 32},
        DeflateCase{"three_bytes", {7, 7, 7}, 5, 32},
        // Short enough for the fixed code, whose literals from 144 up take 9 bits, and a match.
        DeflateCase{
            "few_bytes_of_every_code_length", {0, 143, 144, 255, 9, 9, 9, 9, 9, 9, 9, 9, 200}, 13, 32},
        // Runs far longer than a match, the window and a block of symbols.
        DeflateCase{"zeros_past_the_window", std::vector<std::uint8_t>(300000, 0), 7681, 2000},
        DeflateCase{"incompressible_noise", noise(200000), 4001, 200100},
        DeflateCase{"noise_repeated_at_the_window_size", repeated_noise(32768, 100000), 32768, 40000},
        // One byte further back than the window: the repeat must not be used.
        DeflateCase{"noise_repeated_just_past_the_window", repeated_noise(32769, 100000), 32769, 100100},
        DeflateCase{"noise_broken_by_runs", noise_then_runs(30000), 4001, 30000 - 7500 - 4 * 550},
        DeflateCase{"short_rows_of_shapes", rows_of_shapes(37, 900), 37, 33300},
        DeflateCase{"full_hd_rows_of_shapes", rows_of_shapes(7681, 60), 7681, 7681 * 60 / 4},
        DeflateCase{"rows_wider_than_the_window", rows_of_shapes(40001, 4), 40001, 40001}),
    [](const auto& info) { return info.param.name; });

TEST(ImageDeflater, SameDataSameStream) {
  const auto data = rows_of_shapes(1201, 200);
  ImageDeflater deflater;
  const auto whole = deflate_in_pieces(deflater, data, 1201, data.size() + 1);
  // Pieces end where the parser pauses; that must not change what it finds.
  EXPECT_TRUE(deflate_in_pieces(deflater, data, 1201, 1201 * 3) == whole);
  // Nor must a stream of other data in between: the hash table starts afresh.
  deflate_in_pieces(deflater, noise(40000), 1201, 2000);
  EXPECT_TRUE(deflate_in_pieces(deflater, data, 1201, 1201 * 5) == whole);
}

}  // namespace
