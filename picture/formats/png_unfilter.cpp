/*
 * Rebuilds a row of PNG samples by adding to each filtered byte, modulo 256, a prediction made
 * from finished bytes: the one a pixel to the left (a), the one above (b) and the one above-left
 * (c). png_unfilter_row picks the route: with a nonzero filter, rows of whole 3, 4, 6 or 8-byte
 * pixels go to the SSE2 templates on x86-64, the rest to the scalar loops. No state is kept
 * between calls, so the caller must work from the top row down and pass each finished row as prev
 * for the next.
 */
#include "picture/formats/png_unfilter.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#define UNFILTER_SSE2 1
#include <emmintrin.h>
#else
#define UNFILTER_SSE2 0
#endif

namespace {

// Picks whichever of a, b and c lies nearest to a + b - c; the three distances reduce to |b - c|,
// |a - c| and |(b - c) + (a - c)|. Ties go to a, then b, and another order would decode different
// bytes. With a = 10, b = 20, c = 12 the distances are 8, 2 and 6, so b is taken.
inline uint8_t paeth(int a, int b, int c) {
  const int p = b - c;
  const int q = a - c;
  const int pa = std::abs(p);
  const int pb = std::abs(q);
  const int pc = std::abs(p + q);
  return static_cast<uint8_t>((pa <= pb && pa <= pc) ? a : (pb <= pc) ? b : c);
}

// The first bpp bytes have no left neighbour and are copied. After that dst[i - bpp] must already
// be finished, so the loop has to run left to right; reading src[i] before writing dst[i] lets
// both be the same row.
void sub(const uint8_t* src, uint8_t* dst, std::size_t n, std::size_t bpp) {
  std::size_t i = 0;
  for (; i < bpp && i < n; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] + dst[i - bpp]);
}

void up(const uint8_t* src, uint8_t* dst, const uint8_t* prev, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] + prev[i]);
}

void average(const uint8_t* src, uint8_t* dst, const uint8_t* prev, std::size_t n,
             std::size_t bpp) {
  std::size_t i = 0;
  for (; i < bpp && i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] + (prev[i] >> 1));
  // The sum is formed in int, so its ninth bit survives the halving: 255 and 254 give 254. Only
  // the addition to src wraps to 8 bits.
  for (; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] + ((dst[i - bpp] + prev[i]) >> 1));
}

void paeth_row(const uint8_t* src, uint8_t* dst, const uint8_t* prev, std::size_t n,
               std::size_t bpp) {
  std::size_t i = 0;
  // With no left pixel, a and c count as zero, and the predictor then always comes out as b, so
  // adding prev[i] is enough.
  for (; i < bpp && i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] + prev[i]);
  for (; i < n; ++i)
    dst[i] = static_cast<uint8_t>(src[i] + paeth(dst[i - bpp], prev[i], prev[i - bpp]));
}

#if UNFILTER_SSE2
// One pixel of bpp bytes (3, 4, 6 or 8) in the low lanes of a register, and back: loads and
// stores of whole words, never a byte past the pixel (a round trip through memory for a
// 3-byte copy would stall every pixel).
template <std::size_t Bpp>
inline __m128i load_pixel(const uint8_t* p) {
  if constexpr (Bpp == 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(static_cast<int>(v));
  } else if constexpr (Bpp == 8) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  } else if constexpr (Bpp == 3) {
    // Bytes 11 22 33 (hex) become 0x332211: the first byte stays in the lowest lane and the lanes
    // above the pixel are zero.
    uint16_t lo;
    std::memcpy(&lo, p, 2);
    return _mm_cvtsi32_si128(static_cast<int>(lo | uint32_t{p[2]} << 16));
  } else {
    uint32_t lo;
    uint16_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 2);
    return _mm_cvtsi64_si128(static_cast<long long>(lo | uint64_t{hi} << 32));
  }
}

template <std::size_t Bpp>
inline void store_pixel(uint8_t* p, __m128i v) {
  if constexpr (Bpp == 4) {
    const auto w = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    std::memcpy(p, &w, 4);
  } else if constexpr (Bpp == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
  } else if constexpr (Bpp == 3) {
    const auto w = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    const auto lo = static_cast<uint16_t>(w);
    std::memcpy(p, &lo, 2);
    p[2] = static_cast<uint8_t>(w >> 16);
  } else {
    const auto w = static_cast<uint64_t>(_mm_cvtsi128_si64(v));
    const auto lo = static_cast<uint32_t>(w);
    const auto hi = static_cast<uint16_t>(w >> 32);
    std::memcpy(p, &lo, 4);
    std::memcpy(p + 4, &hi, 2);
  }
}

void up_sse2(const uint8_t* src, uint8_t* dst, const uint8_t* prev, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_add_epi8(x, b));
  }
  // The scalar loop finishes the last n % 16 bytes; a row of 20 takes one vector and 4 single
  // bytes.
  up(src + i, dst + i, prev + i, n - i);
}

// The three filters that run along the row go one pixel at a time: each needs the pixel to
// its left finished. The samples widen to 16 bits for Paeth's distances.
template <std::size_t Bpp>
void sub_sse2(const uint8_t* src, uint8_t* dst, std::size_t n) {
  // a carries the last finished pixel from step to step; starting at zero makes the first pixel a
  // plain copy.
  __m128i a = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + Bpp <= n; i += Bpp) {
    a = _mm_add_epi8(a, load_pixel<Bpp>(src + i));
    store_pixel<Bpp>(dst + i, a);
  }
}

template <std::size_t Bpp>
void average_sse2(const uint8_t* src, uint8_t* dst, const uint8_t* prev, std::size_t n) {
  // _mm_avg_epu8 rounds up: for 3 and 4 it gives 4, their low bits differ, and taking off that 1
  // leaves 3, as in the scalar code.
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + Bpp <= n; i += Bpp) {
    const __m128i b = load_pixel<Bpp>(prev + i);
    // (a + b) >> 1 without overflow: the rounded-up mean less the bit it rounded.
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(load_pixel<Bpp>(src + i), mean);
    store_pixel<Bpp>(dst + i, a);
  }
}

// SSE2 has no 16-bit absolute value. The inputs here stay within -510 to 510, so the negation
// cannot overflow.
inline __m128i abs_epi16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// Takes yes where a mask lane is all ones and no where it is zero, which is what the compare
// instructions deliver.
inline __m128i select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

template <std::size_t Bpp>
void paeth_sse2(const uint8_t* src, uint8_t* dst, const uint8_t* prev, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero;  // 16-bit lanes
  __m128i c = zero;
  std::size_t i = 0;
  for (; i + Bpp <= n; i += Bpp) {
    const __m128i b = _mm_unpacklo_epi8(load_pixel<Bpp>(prev + i), zero);
    const __m128i p = _mm_sub_epi16(b, c);
    const __m128i q = _mm_sub_epi16(a, c);
    const __m128i pa = abs_epi16(p);
    const __m128i pb = abs_epi16(q);
    const __m128i pc = abs_epi16(_mm_add_epi16(p, q));
    // a when pa <= pb and pa <= pc, else b when pb <= pc, else c.
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    // Both tests are negated because the compare is a greater-than; equal distances leave the mask
    // zero and so keep the scalar tie order.
    const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
    const __m128i predicted = select(not_a, select(not_b, c, b), a);
    // The sum wraps at 8 bits, so it is formed there.
    const __m128i sum = _mm_add_epi8(load_pixel<Bpp>(src + i), _mm_packus_epi16(predicted, zero));
    store_pixel<Bpp>(dst + i, sum);
    // This pixel becomes the next one's left neighbour, and the one above it becomes the next
    // one's above-left.
    a = _mm_unpacklo_epi8(sum, zero);
    c = b;
  }
}

template <std::size_t Bpp>
bool unfilter_sse2(uint8_t filter, const uint8_t* src, uint8_t* dst, const uint8_t* prev,
                   std::size_t n) {
  // The per-pixel loops cover whole pixels; rows are whole pixels at these sizes.
  switch (filter) {
    case 1:
      sub_sse2<Bpp>(src, dst, n);
      return true;
    case 2:
      up_sse2(src, dst, prev, n);
      return true;
    case 3:
      average_sse2<Bpp>(src, dst, prev, n);
      return true;
    case 4:
      paeth_sse2<Bpp>(src, dst, prev, n);
      return true;
  }
  // Filter 0 would also end here as a failure, so the caller must not send it.
  return false;
}
#endif

}  // namespace

bool png_unfilter_row_portable(uint8_t filter, const uint8_t* src, uint8_t* dst,
                               const uint8_t* prev, std::size_t n, std::size_t bpp) noexcept {
  switch (filter) {
    case 0:
      // In place there is nothing to do, and memcpy may not be given overlapping ranges.
      if (src != dst) std::memcpy(dst, src, n);
      return true;
    case 1:
      sub(src, dst, n, bpp);
      return true;
    case 2:
      up(src, dst, prev, n);
      return true;
    case 3:
      average(src, dst, prev, n, bpp);
      return true;
    case 4:
      paeth_row(src, dst, prev, n, bpp);
      return true;
  }
  return false;
}

bool png_unfilter_row(uint8_t filter, const uint8_t* src, uint8_t* dst, const uint8_t* prev,
                      std::size_t n, std::size_t bpp) noexcept {
#if UNFILTER_SSE2
  // The SSE2 loops would leave a trailing part of a pixel unwritten, so such rows take the
  // portable code, as does filter 0, which is only a copy.
  if (filter != 0 && n % bpp == 0) {
    switch (bpp) {
      case 3:
        return unfilter_sse2<3>(filter, src, dst, prev, n);
      case 4:
        return unfilter_sse2<4>(filter, src, dst, prev, n);
      case 6:
        return unfilter_sse2<6>(filter, src, dst, prev, n);
      case 8:
        return unfilter_sse2<8>(filter, src, dst, prev, n);
      default:
        break;
    }
  }
#endif
  return png_unfilter_row_portable(filter, src, dst, prev, n, bpp);
}
