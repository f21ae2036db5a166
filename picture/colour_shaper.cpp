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

constexpr int kMixedBits = 21;

// A straight segment over [x0, x1] of the encoding, in 8.8 fixed point: lifted by half its
// sag so that it errs as much above the curve as below.
void segment(const MatrixShaper& s, double x0, double x1, uint16_t* start, uint16_t* rise) {
  const double f0 = shaper_encode(s, static_cast<float>(x0)), f1 = shaper_encode(s, static_cast<float>(x1));
  const double sag = shaper_encode(s, static_cast<float>((x0 + x1) / 2)) - (f0 + f1) / 2;
  // Half a level more, so that the kernel's high byte is the rounded level.
  *start = static_cast<uint16_t>(std::clamp(std::lround((f0 + sag / 2) * 256 + 128), 0L, 65535L));
  *rise = static_cast<uint16_t>(std::clamp(std::lround((f1 - f0) * 256), 0L, 65535L));
}

// The portable kernel's tables (see the header).
void prepare_mixed(MatrixShaper& s) {
  constexpr double kOne = 32768;
  long share[3][3][256];  // output, input, value
  long lift = 0, top = 0;
  for (int c = 0; c < 3; ++c) {
    long low = 0, high = 0;
    for (int j = 0; j < 3; ++j) {
      long least = 0, most = 0;
      for (int v = 0; v < 256; ++v) {
        share[c][j][v] = std::lround(double{s.matrix[c][j]} * s.in[j][v] / 65535.0 * kOne);
        least = std::min(least, share[c][j][v]);
        most = std::max(most, share[c][j][v]);
      }
      low += least, high += most;
    }
    lift = std::max(lift, -low), top = std::max(top, high);
  }
  s.encoded.clear();
  // Sums run over [0, lift + top]: a table past 2^17 entries would leave the cache.
  const long span = lift + top;
  if ((span >> 1) >= (long{1} << 17)) return;
  for (int j = 0; j < 3; ++j)
    for (int v = 0; v < 256; ++v) {
      // Shares below zero borrow from the fields above, which every sum pays back.
      uint64_t entry = 0;
      for (int c = 0; c < 3; ++c)
        entry += static_cast<uint64_t>(share[c][j][v] + (j == 0 ? lift : 0)) << (c * kMixedBits);
      s.mixed[j][v] = entry;
    }
  s.encoded.resize(static_cast<std::size_t>(span >> 1) + 1);
  for (std::size_t k = 0; k < s.encoded.size(); ++k) {
    // The middle of the two sums that land here.
    const double linear = (static_cast<double>(k) * 2 + 0.5 - static_cast<double>(lift)) / kOne;
    s.encoded[k] = static_cast<uint8_t>(
        std::clamp(std::lround(shaper_encode(s, static_cast<float>(linear))), 0L, 255L));
  }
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
  prepare_mixed(*this);
}

namespace {

// Three lookups make the outputs' linear light, a fourth per channel its level.
void run_portable(const MatrixShaper& s, const uint8_t* i, uint8_t* o, uint32_t width) {
  const uint64_t* r = s.mixed[0];
  const uint64_t* g = s.mixed[1];
  const uint64_t* b = s.mixed[2];
  const uint8_t* e = s.encoded.data();
  constexpr uint64_t kIndex = (uint64_t{1} << (kMixedBits - 1)) - 1;
  for (uint32_t x = 0; x < width; ++x, i += 3, o += 3) {
    const uint64_t sum = r[i[0]] + g[i[1]] + b[i[2]];
    o[0] = e[sum >> 1 & kIndex];
    o[1] = e[sum >> (kMixedBits + 1) & kIndex];
    o[2] = e[sum >> (2 * kMixedBits + 1)];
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

#define PICARELLO_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vnni")))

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
            _mm512_dpwssd_epi32(_mm512_madd_epi16(rg_low, red_green[c]), b_low, blue_round[c]), 13);
        const __m512i hi = _mm512_srai_epi32(
            _mm512_dpwssd_epi32(_mm512_madd_epi16(rg_high, red_green[c]), b_high, blue_round[c]), 13);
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

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vnni");
  return yes;
}

#else

bool has_avx512() { return false; }
void run_avx512(const MatrixShaper&, const uint8_t*, uint8_t*, uint32_t) {}

#endif

std::atomic<ColourKernels> allowed{ColourKernels::Widest};

}  // namespace

void use_colour_kernels(ColourKernels widest) { allowed = widest; }

void MatrixShaper::run(const uint8_t* i, uint8_t* o, uint32_t width, ColourKernels widest) const {
  const ColourKernels kernel = std::min(widest, allowed.load());
  if (kernel >= ColourKernels::Widest && fixed && has_avx512()) {
    run_avx512(*this, i, o, width);
  } else {
    run_portable(*this, i, o, width);
  }
}
