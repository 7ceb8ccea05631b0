// The image compressor against zlib's inflate: any data, any row length, fed in any pieces, must come
// back byte for byte within the bound.
#include "deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 3) return 0;
  // The first two bytes give the row length (so every candidate distance gets its turn), the third how
  // far apart the pieces are that the data is fed in.
  const std::size_t row_bytes = 1 + (std::size_t{input[0]} << 8 | input[1]);
  const std::size_t piece = 1 + std::size_t{input[2]} * 97;
  std::vector<std::uint8_t> data(input + 3, input + size);

  std::vector<std::uint8_t> z(renderer_skia::png::ImageDeflater::bound(data.size()));
  static renderer_skia::png::ImageDeflater deflater;  // kept across runs, as the encoder keeps it
  deflater.begin(data.data(), row_bytes, z.data());
  std::size_t fed = 0;
  while (data.size() - fed > piece) {
    fed += piece;
    deflater.compress_until(fed);
  }
  const std::size_t zsize = deflater.finish(data.size());
  if (zsize > z.size()) __builtin_trap();

  std::vector<std::uint8_t> back(data.size() + 1);
  uLongf back_size = back.size();
  if (uncompress(back.data(), &back_size, z.data(), zsize) != Z_OK) __builtin_trap();
  if (back_size != data.size() || !std::equal(data.begin(), data.end(), back.begin())) __builtin_trap();
  return 0;
}
