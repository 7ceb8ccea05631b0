#include "deflate.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace renderer_skia::png {

namespace {

constexpr std::size_t kWindow = std::size_t{1} << 15;
constexpr std::size_t kMinMatch = 4;  // what one 32-bit compare proves
constexpr std::size_t kMaxMatch = 258;
// Symbols (literals and matches) per block: enough that the header of a dynamic block is lost in the data,
// few enough that the codes follow the picture as it changes from top to bottom.
constexpr std::size_t kBlockSymbols = std::size_t{1} << 15;
constexpr unsigned kHashBits = 14;
constexpr std::size_t kMaxStored = 65535;
// Where the data has not matched for a while (a photograph), the parser looks for a match at fewer
// positions: after every 2^kSkipShift misses it steps one byte further, up to kMaxSkip, and a match of
// kLongMatch bytes or more brings it back to every byte. Flat areas match at once and never get there.
constexpr unsigned kSkipShift = 4;
constexpr std::size_t kMaxSkip = 16;
constexpr std::size_t kLongMatch = 16;

constexpr unsigned kLitLenSymbols = 286;
constexpr unsigned kDistSymbols = 30;
constexpr unsigned kCodeLengthSymbols = 19;
constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kMaxCodeLengthBits = 7;

// Match lengths less 3, from deflate's table: the first of each length symbol 257..285.
constexpr std::array<std::uint16_t, 29> kLengthBase{0,  1,  2,  3,   4,   5,   6,   7,   8,  10,
                                                    12, 14, 16, 20,  24,  28,  32,  40,  48, 56,
                                                    64, 80, 96, 112, 128, 160, 192, 224, 255};
constexpr std::array<std::uint8_t, 29> kLengthExtra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The length symbol (less 257) of each match length less 3.
constexpr std::array<std::uint8_t, 256> kLengthSymbol = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned s = 0; s < 28; ++s)
    for (unsigned l = kLengthBase[s]; l < kLengthBase[s + 1]; ++l) table[l] = static_cast<std::uint8_t>(s);
  table[255] = 28;
  return table;
}();

constexpr unsigned dist_extra(unsigned symbol) {
  return symbol < 4 ? 0 : symbol / 2 - 1;
}

// The distance symbol of a distance less 1.
inline unsigned dist_symbol(std::uint32_t d) {
  if (d < 4) return d;
  const unsigned top = static_cast<unsigned>(std::bit_width(d)) - 1;
  return 2 * top + ((d >> (top - 1)) & 1);
}

// The order in which the code-length code's lengths are sent.
constexpr std::array<std::uint8_t, kCodeLengthSymbols> kCodeLengthOrder{16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

// A symbol as the parser leaves it: a literal byte, or a match (kMatchFlag, length less 3, distance less 1).
constexpr std::uint32_t kMatchFlag = std::uint32_t{1} << 31;
constexpr unsigned kMatchLengthShift = 15;

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// How far `a` repeats `b` (which lies before it), up to `limit` bytes; 32 bytes a time, for the long runs
// of flat colour.
[[gnu::always_inline]] inline std::size_t extend(const std::uint8_t* a, const std::uint8_t* b,
                                                 std::size_t limit) {
  std::size_t n = 0;
#if defined(__SSE2__)
  const auto load = [](const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  for (; n + 32 <= limit; n += 32) {
    const __m128i lo = _mm_cmpeq_epi8(load(a + n), load(b + n));
    const __m128i hi = _mm_cmpeq_epi8(load(a + n + 16), load(b + n + 16));
    const auto equal = static_cast<std::uint32_t>(_mm_movemask_epi8(lo)) |
                       static_cast<std::uint32_t>(_mm_movemask_epi8(hi)) << 16;
    if (equal != 0xFFFFFFFFu) return n + static_cast<std::size_t>(std::countr_one(equal));
  }
#endif
  for (; n + 8 <= limit; n += 8) {
    const std::uint64_t x = load64(a + n) ^ load64(b + n);
    if (x != 0) {
      if constexpr (std::endian::native == std::endian::little)
        return n + static_cast<std::size_t>(std::countr_zero(x)) / 8;
      else
        return n + static_cast<std::size_t>(std::countl_zero(x)) / 8;
    }
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

std::uint32_t reverse_bits(std::uint32_t code, unsigned length) {
  std::uint32_t out = 0;
  for (unsigned i = 0; i < length; ++i, code >>= 1) out = out << 1 | (code & 1);
  return out;
}

// Code lengths of at most `limit` bits for the symbols of `freq` (0 for the unused), forming a complete
// code: at least two symbols get one, as decoders reject a lone code.
void build_lengths(const std::uint32_t* freq, unsigned n, unsigned limit, std::uint8_t* lengths) {
  std::array<std::uint32_t, kLitLenSymbols> keys{};  // frequency above, symbol below: sorts by frequency
  unsigned used = 0;
  for (unsigned s = 0; s < n; ++s) {
    lengths[s] = 0;
    if (freq[s] != 0) keys[used++] = std::min<std::uint32_t>(freq[s], (1u << 22) - 1) << 9 | s;
  }
  for (unsigned s = 0; used < 2; ++s)
    if (freq[s] == 0) keys[used++] = s;
  std::sort(keys.begin(), keys.begin() + used);

  // Huffman lengths in place (Moffat and Katajainen): the least frequent symbol first.
  std::array<std::uint32_t, kLitLenSymbols> a{};
  for (unsigned i = 0; i < used; ++i) a[i] = keys[i] >> 9;
  {
    const int m = static_cast<int>(used);
    a[0] += a[1];
    int root = 0;
    int leaf = 2;
    for (int next = 1; next < m - 1; ++next) {
      if (leaf >= m || a[root] < a[leaf]) {
        a[next] = a[root];
        a[root++] = static_cast<std::uint32_t>(next);
      } else {
        a[next] = a[leaf++];
      }
      if (leaf >= m || (root < next && a[root] < a[leaf])) {
        a[next] += a[root];
        a[root++] = static_cast<std::uint32_t>(next);
      } else {
        a[next] += a[leaf++];
      }
    }
    a[m - 2] = 0;
    for (int next = m - 3; next >= 0; --next) a[next] = a[a[next]] + 1;
    int avail = 1;
    int used_nodes = 0;
    std::uint32_t depth = 0;
    root = m - 2;
    int next = m - 1;
    while (avail > 0) {
      while (root >= 0 && a[root] == depth) {
        ++used_nodes;
        --root;
      }
      while (avail > used_nodes) {
        a[next--] = depth;
        --avail;
      }
      avail = 2 * used_nodes;
      ++depth;
      used_nodes = 0;
    }
  }

  // Clamp to the limit, then make the code complete again: lengthen the longest codes below the limit
  // while it is over-full, shorten codes at the limit while it has room left.
  std::array<std::uint32_t, kMaxCodeBits + 1> count{};
  for (unsigned i = 0; i < used; ++i) ++count[std::min<std::uint32_t>(a[i], limit)];
  std::uint64_t kraft = 0;
  for (unsigned b = 1; b <= limit; ++b) kraft += std::uint64_t{count[b]} << (limit - b);
  const std::uint64_t full = std::uint64_t{1} << limit;
  while (kraft > full) {
    unsigned b = limit - 1;
    while (count[b] == 0) --b;
    --count[b];
    ++count[b + 1];
    kraft -= std::uint64_t{1} << (limit - b - 1);
  }
  while (kraft < full) {
    --count[limit];
    ++count[limit - 1];
    kraft += 1;
  }

  // The longest codes go to the least frequent symbols.
  unsigned i = 0;
  for (unsigned b = limit; b >= 1; --b)
    for (std::uint32_t k = 0; k < count[b]; ++k) lengths[keys[i++] & 511] = static_cast<std::uint8_t>(b);
}

// Canonical codes for `lengths`, bit-reversed: deflate sends Huffman codes from their top bit.
void assign_codes(const std::uint8_t* lengths, unsigned n, std::uint16_t* codes) {
  std::array<std::uint32_t, kMaxCodeBits + 1> count{};
  for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  std::array<std::uint32_t, kMaxCodeBits + 1> next{};
  std::uint32_t code = 0;
  for (unsigned b = 1; b <= kMaxCodeBits; ++b) {
    code = (code + count[b - 1]) << 1;
    next[b] = code;
  }
  for (unsigned s = 0; s < n; ++s)
    codes[s] = lengths[s] ? static_cast<std::uint16_t>(reverse_bits(next[lengths[s]]++, lengths[s])) : 0;
}

// The fixed code has two more literal/length symbols, never sent but counted in its canonical order.
constexpr unsigned kFixedLitLenSymbols = 288;

struct Code {
  std::array<std::uint8_t, kFixedLitLenSymbols> lit_lengths{};
  std::array<std::uint16_t, kFixedLitLenSymbols> lit_codes{};
  std::array<std::uint8_t, kDistSymbols> dist_lengths{};
  std::array<std::uint16_t, kDistSymbols> dist_codes{};
};

const Code& fixed_code() {
  static const Code code = [] {
    Code c;
    for (unsigned s = 0; s < kFixedLitLenSymbols; ++s)
      c.lit_lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    c.dist_lengths.fill(5);
    assign_codes(c.lit_lengths.data(), kFixedLitLenSymbols, c.lit_codes.data());
    assign_codes(c.dist_lengths.data(), kDistSymbols, c.dist_codes.data());
    return c;
  }();
  return code;
}

// Writes bits from the lowest up, 8 bytes at a time: the output needs 8 bytes of room past its end.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out) {}

  // The caller keeps at most 63 bits pending between flushes.
  void put(std::uint64_t value, unsigned length) {
    bits_ |= value << count_;
    count_ += length;
  }
  void flush() {
    std::uint64_t v = bits_;
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(out_, &v, 8);
    out_ += count_ >> 3;
    bits_ >>= count_ & ~7u;
    count_ &= 7;
  }
  void write(std::uint64_t value, unsigned length) {
    put(value, length);
    flush();
  }
  void align() {
    count_ = (count_ + 7) & ~7u;
    flush();
  }
  [[nodiscard]] unsigned pending() const { return count_; }
  std::uint8_t*& out() { return out_; }

 private:
  std::uint8_t* out_;
  std::uint64_t bits_ = 0;
  unsigned count_ = 0;
};

}  // namespace

struct ImageDeflater::State {
  std::uint8_t* data = nullptr;
  std::size_t row_bytes = 0;
  std::uint8_t* out_begin = nullptr;
  BitWriter bits{nullptr};
  std::size_t pos = 0;          // the next byte to parse
  std::size_t block_start = 0;  // the first byte of the block being gathered
  std::size_t checked = 0;      // the end of the data the checksum covers
  std::uint32_t adler = 1;

  std::unique_ptr<std::uint64_t[]> hash;  // the latest position of each hashed 4 bytes, and the bytes
  std::unique_ptr<std::uint32_t[]> symbols;
  std::size_t symbol_count = 0;
  std::size_t misses = 0;  // positions that found no match since the last long match
  std::array<std::uint32_t, kLitLenSymbols> lit_freq{};
  std::array<std::uint32_t, kDistSymbols> dist_freq{};

  void parse(std::size_t stop, std::size_t end);
  void end_block(bool final);
  void write_symbols(const Code& code);
  void write_stored(bool final);
};

void ImageDeflater::State::parse(std::size_t stop, std::size_t end) {
  const std::uint8_t* const base = data;
  // A row up is a candidate only within the window.
  const std::size_t row = row_bytes <= kWindow ? row_bytes : 0;
  std::uint64_t* const table = hash.get();
  while (pos < stop) {
    const std::size_t limit = std::min(kMaxMatch, end - pos);
    const std::uint8_t* const p = base + pos;
    std::size_t best = 0;
    std::size_t best_dist = 0;
    if (limit >= kMinMatch) {
      const std::uint32_t here = load32(p);
      // One pixel back first: on a tie its short distance is the cheapest to send.
      if (pos >= 4 && load32(p - 4) == here) {
        best = extend(p, p - 4, limit);
        best_dist = 4;
      }
      if (best < limit && row != 0 && pos >= row && load32(p - row) == here) {
        const std::size_t length = extend(p, p - row, limit);
        if (length > best) {
          best = length;
          best_dist = row;
        }
      }
      // Each entry keeps the 4 bytes beside their position, so a miss costs no load from the window; a
      // longest match already had (a run of flat colour) needs no look-up at all.
      const std::uint32_t h = (here * 0x9E3779B1u) >> (32 - kHashBits);
      if (best < limit) {
        const std::uint64_t entry = table[h];
        const std::size_t candidate = static_cast<std::uint32_t>(entry);
        const std::size_t dist = pos - candidate;
        if (static_cast<std::uint32_t>(entry >> 32) == here && dist - 1 < kWindow) {
          const std::size_t length = extend(p, base + candidate, limit);
          if (length > best) {
            best = length;
            best_dist = dist;
          }
        }
      }
      table[h] = std::uint64_t{here} << 32 | static_cast<std::uint32_t>(pos);
    }
    if (best >= kMinMatch) {
      const auto l = static_cast<std::uint32_t>(best - 3);
      const auto d = static_cast<std::uint32_t>(best_dist - 1);
      symbols[symbol_count++] = kMatchFlag | l << kMatchLengthShift | d;
      ++lit_freq[257 + kLengthSymbol[l]];
      ++dist_freq[dist_symbol(d)];
      pos += best;
      // The short matches a photograph has here and there do not bring the parser back to every byte.
      if (best >= kLongMatch) misses = 0;
    } else {
      symbols[symbol_count++] = *p;
      ++lit_freq[*p];
      ++pos;
      if (misses >= (std::size_t{1} << kSkipShift)) {
        // The bytes stepped over go out as literals. The step stops only at the end of the data or of the
        // block, never where the data pauses, so the stream does not depend on how it is fed.
        const std::size_t more =
            std::min({std::min(misses >> kSkipShift, kMaxSkip - 1), end - pos, kBlockSymbols - symbol_count});
        for (std::size_t i = 0; i < more; ++i) {
          symbols[symbol_count++] = p[1 + i];
          ++lit_freq[p[1 + i]];
        }
        pos += more;
      }
      ++misses;
    }
    if (symbol_count == kBlockSymbols) end_block(false);
  }
}

void ImageDeflater::State::write_symbols(const Code& code) {
  // Each match length's code with its extra bits above it, so that a match goes out in one put.
  std::array<std::uint32_t, 256> length_bits;
  std::array<std::uint8_t, 256> length_count;
  for (unsigned l = 0; l < 256; ++l) {
    const unsigned ls = kLengthSymbol[l];
    const unsigned code_length = code.lit_lengths[257 + ls];
    length_bits[l] = code.lit_codes[257 + ls] | (l - kLengthBase[ls]) << code_length;
    length_count[l] = static_cast<std::uint8_t>(code_length + kLengthExtra[ls]);
  }
  // A local copy stays in registers: the output's byte stores could alias the member.
  BitWriter out = bits;
  for (std::size_t i = 0; i < symbol_count; ++i) {
    const std::uint32_t s = symbols[i];
    if ((s & kMatchFlag) == 0) {
      out.put(code.lit_codes[s], code.lit_lengths[s]);
      // Up to three literals of at most 15 bits go out in one flush: a photograph is mostly literals.
      for (unsigned more = 0; more < 2 && i + 1 < symbol_count && (symbols[i + 1] & kMatchFlag) == 0;
           ++more) {
        const std::uint32_t next = symbols[++i];
        out.put(code.lit_codes[next], code.lit_lengths[next]);
      }
    } else {
      const std::uint32_t l = (s >> kMatchLengthShift) & 0xFF;
      const std::uint32_t d = s & 0x7FFF;
      const unsigned ds = dist_symbol(d);
      const unsigned dl = code.dist_lengths[ds];
      // The distance's extra bits are its bits below the two that name the symbol.
      const std::uint64_t dist = code.dist_codes[ds] | std::uint64_t{d & ((1u << dist_extra(ds)) - 1)} << dl;
      out.put(length_bits[l] | dist << length_count[l], length_count[l] + dl + dist_extra(ds));
    }
    out.flush();  // at most 48 bits a symbol, on top of at most 7 pending
  }
  out.write(code.lit_codes[kEndOfBlock], code.lit_lengths[kEndOfBlock]);
  bits = out;
}

void ImageDeflater::State::write_stored(bool final) {
  std::size_t at = block_start;
  std::size_t left = pos - block_start;
  do {
    const std::size_t n = std::min(left, kMaxStored);
    bits.write(final && n == left ? 1 : 0, 3);
    bits.align();
    std::uint8_t*& out = bits.out();
    out[0] = static_cast<std::uint8_t>(n);
    out[1] = static_cast<std::uint8_t>(n >> 8);
    out[2] = static_cast<std::uint8_t>(~n);
    out[3] = static_cast<std::uint8_t>(~n >> 8);
    std::memcpy(out + 4, data + at, n);
    out += 4 + n;
    at += n;
    left -= n;
  } while (left > 0);
}

void ImageDeflater::State::end_block(bool final) {
  lit_freq[kEndOfBlock] = 1;

  // The dynamic code and its header: the two codes' lengths as one run-length coded sequence.
  Code dynamic;
  build_lengths(lit_freq.data(), kLitLenSymbols, kMaxCodeBits, dynamic.lit_lengths.data());
  build_lengths(dist_freq.data(), kDistSymbols, kMaxCodeBits, dynamic.dist_lengths.data());
  assign_codes(dynamic.lit_lengths.data(), kLitLenSymbols, dynamic.lit_codes.data());
  assign_codes(dynamic.dist_lengths.data(), kDistSymbols, dynamic.dist_codes.data());
  unsigned hlit = kLitLenSymbols;
  while (hlit > 257 && dynamic.lit_lengths[hlit - 1] == 0) --hlit;
  unsigned hdist = kDistSymbols;
  while (hdist > 1 && dynamic.dist_lengths[hdist - 1] == 0) --hdist;
  std::array<std::uint8_t, kLitLenSymbols + kDistSymbols> lengths{};
  std::copy_n(dynamic.lit_lengths.begin(), hlit, lengths.begin());
  std::copy_n(dynamic.dist_lengths.begin(), hdist, lengths.begin() + hlit);
  const unsigned total = hlit + hdist;
  std::array<std::uint16_t, kLitLenSymbols + kDistSymbols> runs{};  // symbol, its extra bits above
  unsigned run_count = 0;
  std::array<std::uint32_t, kCodeLengthSymbols> cl_freq{};
  const auto emit = [&](unsigned symbol, unsigned extra) {
    runs[run_count++] = static_cast<std::uint16_t>(symbol | extra << 5);
    ++cl_freq[symbol];
  };
  for (unsigned i = 0; i < total;) {
    const std::uint8_t v = lengths[i];
    unsigned run = 1;
    while (i + run < total && lengths[i + run] == v) ++run;
    i += run;
    if (v == 0) {
      for (; run >= 11; run -= std::min(run, 138u)) emit(18, std::min(run, 138u) - 11);
      if (run >= 3) {
        emit(17, run - 3);
        run = 0;
      }
    } else {
      emit(v, 0);
      --run;
      for (; run >= 3; run -= std::min(run, 6u)) emit(16, std::min(run, 6u) - 3);
    }
    for (; run > 0; --run) emit(v, 0);
  }
  std::array<std::uint8_t, kCodeLengthSymbols> cl_lengths{};
  std::array<std::uint16_t, kCodeLengthSymbols> cl_codes{};
  build_lengths(cl_freq.data(), kCodeLengthSymbols, kMaxCodeLengthBits, cl_lengths.data());
  assign_codes(cl_lengths.data(), kCodeLengthSymbols, cl_codes.data());
  unsigned hclen = kCodeLengthSymbols;
  while (hclen > 4 && cl_lengths[kCodeLengthOrder[hclen - 1]] == 0) --hclen;

  // The size of the block each way, in bits.
  constexpr std::array<std::uint8_t, 3> kRunExtra{2, 3, 7};
  std::uint64_t dynamic_bits = 3 + 5 + 5 + 4 + 3 * std::uint64_t{hclen};
  for (unsigned s = 0; s < kCodeLengthSymbols; ++s)
    dynamic_bits += std::uint64_t{cl_freq[s]} * (cl_lengths[s] + (s >= 16 ? kRunExtra[s - 16] : 0));
  std::uint64_t fixed_bits = 3;
  const Code& fixed = fixed_code();
  for (unsigned s = 0; s < kLitLenSymbols; ++s) {
    const unsigned extra = s > 256 ? kLengthExtra[s - 257] : 0;
    dynamic_bits += std::uint64_t{lit_freq[s]} * (dynamic.lit_lengths[s] + extra);
    fixed_bits += std::uint64_t{lit_freq[s]} * (fixed.lit_lengths[s] + extra);
  }
  for (unsigned s = 0; s < kDistSymbols; ++s) {
    dynamic_bits += std::uint64_t{dist_freq[s]} * (dynamic.dist_lengths[s] + dist_extra(s));
    fixed_bits += std::uint64_t{dist_freq[s]} * (fixed.dist_lengths[s] + dist_extra(s));
  }
  const std::size_t size = pos - block_start;
  const std::size_t pieces = std::max<std::size_t>(1, (size + kMaxStored - 1) / kMaxStored);
  const unsigned first_pad = (8 - (bits.pending() + 3) % 8) % 8;
  const std::uint64_t stored_bits =
      35 * std::uint64_t{pieces} + first_pad + 5 * (pieces - 1) + 8 * std::uint64_t{size};

  [[maybe_unused]] const std::uint64_t start_bits =
      8 * static_cast<std::uint64_t>(bits.out() - out_begin) + bits.pending();
  [[maybe_unused]] std::uint64_t chosen_bits = 0;
  if (stored_bits <= dynamic_bits && stored_bits <= fixed_bits) {
    write_stored(final);
    chosen_bits = stored_bits;
  } else if (fixed_bits <= dynamic_bits) {
    bits.write((final ? 1 : 0) | 1 << 1, 3);
    write_symbols(fixed);
    chosen_bits = fixed_bits;
  } else {
    bits.write((final ? 1 : 0) | 2 << 1, 3);
    bits.write(hlit - 257, 5);
    bits.write(hdist - 1, 5);
    bits.write(hclen - 4, 4);
    for (unsigned i = 0; i < hclen; ++i) bits.write(cl_lengths[kCodeLengthOrder[i]], 3);
    for (unsigned i = 0; i < run_count; ++i) {
      const unsigned symbol = runs[i] & 31;
      bits.put(cl_codes[symbol], cl_lengths[symbol]);
      if (symbol >= 16) bits.put(runs[i] >> 5, kRunExtra[symbol - 16]);
      bits.flush();
    }
    write_symbols(dynamic);
    chosen_bits = dynamic_bits;
  }
  // The bound rests on the sizes reckoned above being the sizes written.
  assert(8 * static_cast<std::uint64_t>(bits.out() - out_begin) + bits.pending() - start_bits == chosen_bits);

  symbol_count = 0;
  block_start = pos;
  lit_freq.fill(0);
  dist_freq.fill(0);
}

ImageDeflater::ImageDeflater() : state_(std::make_unique<State>()) {}
ImageDeflater::ImageDeflater(ImageDeflater&& other) noexcept = default;
ImageDeflater& ImageDeflater::operator=(ImageDeflater&& other) noexcept = default;
ImageDeflater::~ImageDeflater() = default;

std::size_t ImageDeflater::bound(std::size_t size) {
  // Every block is at most stored, and a block has kBlockSymbols symbols of at least a byte each, but the
  // last: per block at most 6 bytes of stored headers and padding, 5 more per 64 KiB. Then the zlib header
  // and checksum, and the 8 bytes the bit writer stores past its end.
  return size + size / 1024 + 64;
}

void ImageDeflater::begin(std::uint8_t* data, std::size_t row_bytes, std::uint8_t* out) {
  State& s = *state_;
  if (!s.hash) s.hash = std::make_unique<std::uint64_t[]>(std::size_t{1} << kHashBits);
  if (!s.symbols) s.symbols.reset(new std::uint32_t[kBlockSymbols]);
  std::fill_n(s.hash.get(), std::size_t{1} << kHashBits, std::uint64_t{0});
  s.data = data;
  s.row_bytes = row_bytes;
  s.out_begin = out;
  // zlib header: deflate with a 32 KiB window, no dictionary, the fastest level (a hint only).
  out[0] = 0x78;
  out[1] = 0x01;
  s.bits = BitWriter(out + 2);
  s.pos = 0;
  s.block_start = 0;
  s.checked = 0;
  s.adler = 1;
  s.symbol_count = 0;
  s.misses = 0;
  s.lit_freq.fill(0);
  s.dist_freq.fill(0);
}

void ImageDeflater::compress_until(std::size_t end) {
  State& s = *state_;
  // The checksum is taken while the bytes are in cache.
  s.adler = libdeflate_adler32(s.adler, s.data + s.checked, end - s.checked);
  s.checked = end;
  // Parsing stops a longest match short of the end, so no match is cut short where the data pauses.
  if (end > s.pos + kMaxMatch) s.parse(end - kMaxMatch, end);
}

std::size_t ImageDeflater::slide(std::size_t end) {
  State& s = *state_;
  // Matches reach a window back from the parse, which is at most a longest match behind `end`. A block
  // may yet be stored, so it keeps its data; one of a block's worth of bytes or more ends here instead, so
  // that every block but the last still holds that many (the bound rests on it).
  if (s.pos - s.block_start >= kBlockSymbols) s.end_block(false);
  const std::size_t keep =
      std::min({s.pos - std::min(s.pos, kWindow), end - std::min(end, s.row_bytes), s.block_start});
  std::memmove(s.data, s.data + keep, end - keep);
  s.pos -= keep;
  s.block_start -= keep;
  s.checked -= keep;
  // Positions dropped wrap around to far ahead of the parse, where the window check refuses them.
  const auto shift = static_cast<std::uint32_t>(keep);
  std::uint64_t* const table = s.hash.get();
  for (std::size_t i = 0; i < (std::size_t{1} << kHashBits); ++i)
    table[i] = (table[i] & ~std::uint64_t{0xFFFFFFFF}) | static_cast<std::uint32_t>(table[i] - shift);
  return keep;
}

std::size_t ImageDeflater::finish(std::size_t end) {
  State& s = *state_;
  s.adler = libdeflate_adler32(s.adler, s.data + s.checked, end - s.checked);
  s.checked = end;
  s.parse(end, end);
  s.end_block(true);
  s.bits.align();
  std::uint8_t* out = s.bits.out();
  out[0] = static_cast<std::uint8_t>(s.adler >> 24);
  out[1] = static_cast<std::uint8_t>(s.adler >> 16);
  out[2] = static_cast<std::uint8_t>(s.adler >> 8);
  out[3] = static_cast<std::uint8_t>(s.adler);
  return static_cast<std::size_t>(out + 4 - s.out_begin);
}

}  // namespace renderer_skia::png
