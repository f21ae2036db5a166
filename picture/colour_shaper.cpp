#include "picture/colour_shaper.h"
#include "picture/colour.h"

// GCC 12's AVX-512 intrinsics start from an "undefined" vector that it then warns of.
#if defined(__x86_64__)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

float shaper_encode(const MatrixShaper& s, float linear) {
  const float x = std::clamp(linear, 0.0f, 1.0f);
  if (x < s.knee) return x * s.toe;
  const float u = std::sqrt(std::sqrt(x));
  const float* p = s.poly;
  return p[0] + u * (p[1] + u * (p[2] + u * (p[3] + u * p[4])));
}

namespace {

// A straight segment over [x0, x1] of the encoding, in 8.8 fixed point: lifted by half its
// sag so that it errs as much above the curve as below.
void segment(const MatrixShaper& s, double x0, double x1, uint16_t* start, uint16_t* rise) {
  const double f0 = shaper_encode(s, static_cast<float>(x0)), f1 = shaper_encode(s, static_cast<float>(x1));
  const double sag = shaper_encode(s, static_cast<float>((x0 + x1) / 2)) - (f0 + f1) / 2;
  // Half a level more, so that the kernel's high byte is the rounded level.
  *start = static_cast<uint16_t>(std::clamp(std::lround((f0 + sag / 2) * 256 + 128), 0L, 65535L));
  *rise = static_cast<uint16_t>(std::clamp(std::lround((f1 - f0) * 256), 0L, 65535L));
}

}  // namespace

void MatrixShaper::prepare() {
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) {
      const auto q15 = static_cast<uint16_t>((uint32_t{in[c][v]} * 32767 + 32767) / 65535);
      in_low[c][v] = static_cast<uint8_t>(q15 & 0xff);
      in_high[c][v] = static_cast<uint8_t>(q15 >> 8);
    }
  fixed = true;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const long v = std::lround(matrix[i][j] * 8192.0);
      fixed = fixed && v >= -32768 && v <= 32767;
      fixed_matrix[i][j] = static_cast<int16_t>(std::clamp(v, -32768L, 32767L));
    }
  for (int k = 0; k < 64; ++k) {
    segment(*this, 32.0 * k / 32768, 32.0 * (k + 1) / 32768, &fine_start[k], &fine_rise[k]);
    segment(*this, 512.0 * k / 32768, 512.0 * (k + 1) / 32768, &coarse_start[k], &coarse_rise[k]);
  }
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) in_float[c][v] = static_cast<float>(in[c][v]) / 65535.0f;
  out[16385] = out[16386] = out[16387] = 0;
  for (int v = 0; v <= 16384; ++v)
    out[v] = static_cast<uint8_t>(std::clamp(std::lround(shaper_encode(*this, v / 16384.0f)), 0L, 255L));
}

namespace {

// In blocks, so that the matrix step runs on whole vectors of pixels: curves to linear light
// in 1.14 fixed point, the matrix in 2.14, the encoding from its table.
void run_portable(const MatrixShaper& s, const uint8_t* i, uint8_t* o, uint32_t width) {
  int32_t m[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m[r][c] = static_cast<int32_t>(std::lround(s.matrix[r][c] * 16384));
  constexpr uint32_t kBlock = 256;
  int32_t linear[3][kBlock], mixed[3][kBlock];
  for (uint32_t x0 = 0; x0 < width; x0 += kBlock, i += 3 * kBlock, o += 3 * kBlock) {
    const uint32_t n = std::min(kBlock, width - x0);
    for (uint32_t k = 0; k < n; ++k)
      for (int c = 0; c < 3; ++c) linear[c][k] = (s.in[c][i[3 * k + c]] + 2) >> 2;
    for (int c = 0; c < 3; ++c) {
      const int32_t a = m[c][0], b = m[c][1], d = m[c][2];
      for (uint32_t k = 0; k < n; ++k) {
        const int32_t v = (a * linear[0][k] + b * linear[1][k] + d * linear[2][k] + 8192) >> 14;
        mixed[c][k] = v < 0 ? 0 : v > 16384 ? 16384 : v;
      }
    }
    for (uint32_t k = 0; k < n; ++k)
      for (int c = 0; c < 3; ++c) o[3 * k + c] = s.out[mixed[c][k]];
  }
}

#if defined(__x86_64__)

// Byte permutations of 64 pixels (192 bytes in three vectors): each channel's bytes out of
// the interleaved rows, the levels' bytes in order, and the channels back.
struct Permutes {
  alignas(64) uint8_t gather[3][64];       // channel c, pixels 0..63, from the first two vectors
  alignas(64) uint8_t gather_last[3][64];  // the same from the third vector
  uint64_t from_last[3];
  alignas(64) uint8_t high_bytes[64];      // the high bytes of two vectors of words, in pixel order
  alignas(64) uint8_t spread[3][64];       // output vector v from the red and green planes
  alignas(64) uint8_t spread_blue[3][64];  // and from the blue plane
  uint64_t blue[3];
  Permutes() {
    for (int c = 0; c < 3; ++c) {
      from_last[c] = 0;
      for (int k = 0; k < 64; ++k) {
        const int n = 3 * k + c;
        gather[c][k] = static_cast<uint8_t>(n < 128 ? n : 0);
        gather_last[c][k] = static_cast<uint8_t>(n < 128 ? 0 : n - 128);
        if (n >= 128) from_last[c] |= uint64_t{1} << k;
      }
    }
    for (int pixel = 0; pixel < 64; ++pixel) {
      const int lane = pixel / 16, second = (pixel % 16) / 8, k = pixel % 8;
      high_bytes[pixel] = static_cast<uint8_t>(64 * second + 2 * (8 * lane + k) + 1);
    }
    for (int v = 0; v < 3; ++v) {
      blue[v] = 0;
      for (int i = 0; i < 64; ++i) {
        const int n = 64 * v + i, pixel = n / 3, channel = n % 3;
        spread[v][i] = static_cast<uint8_t>(channel == 1 ? 64 + pixel : pixel);
        spread_blue[v][i] = static_cast<uint8_t>(pixel);
        if (channel == 2) blue[v] |= uint64_t{1} << i;
      }
    }
  }
};

const Permutes& permutes() {
  static const Permutes p;
  return p;
}

#define PICARELLO_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

PICARELLO_AVX512 inline __m512i lookup256(const uint8_t* t, __m512i index, __mmask64 top) {
  const __m512i a = _mm512_permutex2var_epi8(_mm512_loadu_si512(t), index, _mm512_loadu_si512(t + 64));
  const __m512i b = _mm512_permutex2var_epi8(_mm512_loadu_si512(t + 128), index, _mm512_loadu_si512(t + 192));
  return _mm512_mask_blend_epi8(top, a, b);
}

PICARELLO_AVX512 inline __m512i load(const void* p) { return _mm512_loadu_si512(p); }

// Linear light (0..32767) to sRGB in 8.8 fixed point, by the straight segments: below 1/16
// the fine ones (32 steps: a shift of 5), above it the coarse (512 steps: 9).
PICARELLO_AVX512 inline __m512i encode(const __m512i (&t)[8], __m512i linear) {
  const __mmask32 fine = _mm512_cmplt_epu16_mask(linear, _mm512_set1_epi16(2048));
  const __m512i shift = _mm512_mask_blend_epi16(fine, _mm512_set1_epi16(9), _mm512_set1_epi16(5));
  const __m512i at = _mm512_srlv_epi16(linear, shift);
  // The steps into the segment, as a fraction of 65536.
  const __m512i part = _mm512_sllv_epi16(linear, _mm512_sub_epi16(_mm512_set1_epi16(16), shift));
  const __m512i start = _mm512_mask_blend_epi16(fine, _mm512_permutex2var_epi16(t[4], at, t[5]),
                                                _mm512_permutex2var_epi16(t[0], at, t[1]));
  const __m512i rise = _mm512_mask_blend_epi16(fine, _mm512_permutex2var_epi16(t[6], at, t[7]),
                                               _mm512_permutex2var_epi16(t[2], at, t[3]));
  return _mm512_add_epi16(start, _mm512_mulhi_epu16(rise, part));
}

PICARELLO_AVX512 void run_avx512(const MatrixShaper& s, const uint8_t* in, uint8_t* out, uint32_t width) {
  const Permutes& p = permutes();
  // Each output channel's coefficients as (red, green) and (blue, rounding) pairs for
  // multiply-adds of 16-bit words; the blue words are paired with ones.
  __m512i red_green[3], blue_round[3];
  for (int c = 0; c < 3; ++c) {
    const auto pair = [](int16_t a, int16_t b) {
      return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(a)) |
                                  static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16);
    };
    red_green[c] = _mm512_set1_epi32(pair(s.fixed_matrix[c][0], s.fixed_matrix[c][1]));
    blue_round[c] = _mm512_set1_epi32(pair(s.fixed_matrix[c][2], 4096));
  }
  const __m512i ones = _mm512_set1_epi16(1), top = _mm512_set1_epi16(32767);
  const __m512i high_bytes = _mm512_load_si512(p.high_bytes);
  const __m512i segments[8] = {load(s.fine_start),   load(s.fine_start + 32),   load(s.fine_rise),
                               load(s.fine_rise + 32), load(s.coarse_start), load(s.coarse_start + 32),
                               load(s.coarse_rise),  load(s.coarse_rise + 32)};

  // The last pixels go through a block of their own, padded.
  uint8_t tail[192] = {};
  for (uint32_t x = 0; x < width; x += 64) {
    const bool whole = x + 64 <= width;
    const std::size_t tail_bytes = whole ? 0 : std::size_t{width - x} * 3;
    if (!whole) std::memcpy(tail, in + 3 * std::size_t{x}, tail_bytes);
    const uint8_t* src = whole ? in + 3 * std::size_t{x} : tail;
    uint8_t* dst = whole ? out + 3 * std::size_t{x} : tail;
    const __m512i v0 = load(src), v1 = load(src + 64), v2 = load(src + 128);
    // Each channel's linear light as 16-bit words.
    __m512i words[3][2];
    for (int c = 0; c < 3; ++c) {
      __m512i plane = _mm512_permutex2var_epi8(v0, _mm512_load_si512(p.gather[c]), v1);
      plane = _mm512_mask_permutexvar_epi8(plane, p.from_last[c], _mm512_load_si512(p.gather_last[c]), v2);
      const __mmask64 high_half = _mm512_movepi8_mask(plane);
      const __m512i low = lookup256(s.in_low[c], plane, high_half), high = lookup256(s.in_high[c], plane, high_half);
      // Within 128-bit lanes (cheaper than across): pixels 16l + 0..7 in lane l of the first,
      // 16l + 8..15 of the second. The matrix keeps that order, the last permute undoes it.
      words[c][0] = _mm512_unpacklo_epi8(low, high);
      words[c][1] = _mm512_unpackhi_epi8(low, high);
    }
    __m512i planes[3][2];
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      // Unpacking to pairs and packing back keeps the pixels' order.
      const __m512i rg_low = _mm512_unpacklo_epi16(words[0][h], words[1][h]);
      const __m512i rg_high = _mm512_unpackhi_epi16(words[0][h], words[1][h]);
      const __m512i b_low = _mm512_unpacklo_epi16(words[2][h], ones);
      const __m512i b_high = _mm512_unpackhi_epi16(words[2][h], ones);
#pragma GCC unroll 3
      for (int c = 0; c < 3; ++c) {
        const __m512i lo = _mm512_srai_epi32(
            _mm512_add_epi32(_mm512_madd_epi16(rg_low, red_green[c]), _mm512_madd_epi16(b_low, blue_round[c])), 13);
        const __m512i hi = _mm512_srai_epi32(
            _mm512_add_epi32(_mm512_madd_epi16(rg_high, red_green[c]), _mm512_madd_epi16(b_high, blue_round[c])), 13);
        // Below black saturates to 0, above white to 32767.
        planes[c][h] = encode(segments, _mm512_min_epu16(_mm512_packus_epi32(lo, hi), top));
      }
    }
    // The levels' high bytes (the starts hold the rounding), pixels in order.
    __m512i bytes[3];
    for (int c = 0; c < 3; ++c) bytes[c] = _mm512_permutex2var_epi8(planes[c][0], high_bytes, planes[c][1]);
    for (int v = 0; v < 3; ++v) {
      __m512i o = _mm512_permutex2var_epi8(bytes[0], _mm512_load_si512(p.spread[v]), bytes[1]);
      o = _mm512_mask_permutexvar_epi8(o, p.blue[v], _mm512_load_si512(p.spread_blue[v]), bytes[2]);
      _mm512_storeu_si512(dst + 64 * v, o);
    }
    if (!whole) std::memcpy(out + 3 * std::size_t{x}, tail, tail_bytes);
  }
}

#define PICARELLO_AVX2 __attribute__((target("avx2,fma")))

// Eight pixels at a time by gathers from the tables.
PICARELLO_AVX2 void run_avx2(const MatrixShaper& s, const uint8_t* in, uint8_t* out, uint32_t width) {
  __m256 m[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = _mm256_set1_ps(s.matrix[i][j] * 16384.0f);
  // Channel c of pixels 0..3 from the first 12 bytes, of pixels 4..7 from bytes 12..23
  // (loaded from byte 8), each into a 32-bit lane.
  __m256i pick[3];
  for (int c = 0; c < 3; ++c) {
    alignas(32) int8_t mask[32];
    for (int k = 0; k < 32; ++k) mask[k] = -1;
    for (int k = 0; k < 4; ++k) {
      mask[4 * k] = static_cast<int8_t>(3 * k + c);
      mask[16 + 4 * k] = static_cast<int8_t>(4 + 3 * k + c);
    }
    pick[c] = _mm256_load_si256(reinterpret_cast<const __m256i*>(mask));
  }
  // And back: the low bytes of red, green and blue lanes (merged as 0x00bbggrr) packed.
  alignas(32) int8_t pack_mask[32];
  for (int k = 0; k < 32; ++k) pack_mask[k] = -1;
  for (int k = 0; k < 12; ++k) pack_mask[k] = pack_mask[16 + k] = static_cast<int8_t>(4 * (k / 3) + k % 3);
  const __m256i pack = _mm256_load_si256(reinterpret_cast<const __m256i*>(pack_mask));
  const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(16384.0f);
  const __m256i low_byte = _mm256_set1_epi32(0xff);
  const int* encoded = reinterpret_cast<const int*>(s.out);
  uint8_t tail[32] = {};
  for (uint32_t x = 0; x < width; x += 8) {
    const bool whole = x + 8 <= width;
    const std::size_t tail_bytes = whole ? 0 : std::size_t{width - x} * 3;
    if (!whole) std::memcpy(tail, in + 3 * std::size_t{x}, tail_bytes);
    const uint8_t* src = whole ? in + 3 * std::size_t{x} : tail;
    uint8_t* dst = whole ? out + 3 * std::size_t{x} : tail;
    const __m256i bytes = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
    __m256 linear[3];
    for (int c = 0; c < 3; ++c) linear[c] = _mm256_i32gather_ps(s.in_float[c], _mm256_shuffle_epi8(bytes, pick[c]), 4);
    __m256i level[3];
    for (int c = 0; c < 3; ++c) {
      __m256 v = _mm256_mul_ps(m[c][0], linear[0]);
      v = _mm256_fmadd_ps(m[c][1], linear[1], v);
      v = _mm256_fmadd_ps(m[c][2], linear[2], v);
      const __m256i at = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(v, zero), top));
      level[c] = _mm256_and_si256(_mm256_i32gather_epi32(encoded, at, 1), low_byte);
    }
    const __m256i merged = _mm256_or_si256(
        level[0], _mm256_or_si256(_mm256_slli_epi32(level[1], 8), _mm256_slli_epi32(level[2], 16)));
    const __m256i packed = _mm256_shuffle_epi8(merged, pack);
    // Exactly 24 bytes: the next pixels may be these rows' own, not read yet.
    const __m128i first = _mm256_castsi256_si128(packed), second = _mm256_extracti128_si256(packed, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), first);
    const int first_rest = _mm_extract_epi32(first, 2), second_rest = _mm_extract_epi32(second, 2);
    std::memcpy(dst + 8, &first_rest, 4);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 12), second);
    std::memcpy(dst + 20, &second_rest, 4);
    if (!whole) std::memcpy(out + 3 * std::size_t{x}, tail, tail_bytes);
  }
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi");
  return yes;
}

#else

bool has_avx512() { return false; }
bool has_avx2() { return false; }
void run_avx512(const MatrixShaper&, const uint8_t*, uint8_t*, uint32_t) {}
void run_avx2(const MatrixShaper&, const uint8_t*, uint8_t*, uint32_t) {}

#endif

std::atomic<ColourKernels> allowed{ColourKernels::Widest};

}  // namespace

void use_colour_kernels(ColourKernels widest) { allowed = widest; }

void MatrixShaper::run(const uint8_t* i, uint8_t* o, uint32_t width, ColourKernels widest) const {
  const ColourKernels kernel = std::min(widest, allowed.load());
  if (kernel >= ColourKernels::Widest && fixed && has_avx512()) {
    run_avx512(*this, i, o, width);
  } else if (kernel >= ColourKernels::Avx2 && has_avx2()) {
    run_avx2(*this, i, o, width);
  } else {
    run_portable(*this, i, o, width);
  }
}
