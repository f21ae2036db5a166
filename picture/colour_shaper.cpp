#include "picture/colour_shaper.h"
#include "picture/colour.h"

// GCC 12's AVX-512 intrinsics start from an "undefined" vector that it then warns of.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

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

void MatrixShaper::prepare() {
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) {
      in_low[c][v] = static_cast<uint8_t>(in[c][v] & 0xff);
      in_high[c][v] = static_cast<uint8_t>(in[c][v] >> 8);
    }
  for (int v = 0; v <= 16384; ++v)
    out[v] = static_cast<uint8_t>(std::clamp(std::lround(shaper_encode(*this, v / 16384.0f)), 0L, 255L));
}

namespace {

void run_portable(const MatrixShaper& s, const uint8_t* in, uint8_t* out, uint32_t width) {
  float m[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = s.matrix[i][j] * (16384.0f / 65535.0f);
  for (uint32_t x = 0; x < width; ++x, in += 3, out += 3) {
    const float r = s.in[0][in[0]], g = s.in[1][in[1]], b = s.in[2][in[2]];
    for (int c = 0; c < 3; ++c) {
      const float v = std::clamp(m[c][0] * r + m[c][1] * g + m[c][2] * b, 0.0f, 16384.0f);
      out[c] = s.out[static_cast<int>(v + 0.5f)];
    }
  }
}

#if defined(__x86_64__)

// Byte permutations of 64 pixels (192 bytes in three vectors): each channel's bytes out of
// the interleaved rows, low and high bytes into 16-bit words, and the channels back.
struct Permutes {
  alignas(64) uint8_t gather[3][64];       // channel c, pixels 0..63, from the first two vectors
  alignas(64) uint8_t gather_last[3][64];  // the same from the third vector
  uint64_t from_last[3];
  alignas(64) uint8_t words[2][64];        // pixels 0..31 and 32..63: low byte, high byte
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
    for (int h = 0; h < 2; ++h)
      for (int j = 0; j < 32; ++j) {
        words[h][2 * j] = static_cast<uint8_t>(32 * h + j);
        words[h][2 * j + 1] = static_cast<uint8_t>(64 + 32 * h + j);
      }
    for (int v = 0; v < 3; ++v) {
      blue[v] = 0;
      for (int i = 0; i < 64; ++i) {
        const int n = 64 * v + i, pixel = n / 3, channel = n % 3;
        // Where the saturating packs left the pixel in its plane: 128-bit lanes of four
        // pixels from each quarter.
        const int at = 16 * ((pixel % 16) / 4) + 4 * (pixel / 16) + pixel % 4;
        spread[v][i] = static_cast<uint8_t>(channel == 1 ? 64 + at : at);
        spread_blue[v][i] = static_cast<uint8_t>(at);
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

PICARELLO_AVX512 void run_avx512(const MatrixShaper& s, const uint8_t* in, uint8_t* out, uint32_t width) {
  const Permutes& p = permutes();
  __m512 m[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = _mm512_set1_ps(s.matrix[i][j] / 65535.0f);
  const __m512 knee = _mm512_set1_ps(s.knee), toe = _mm512_set1_ps(s.toe);
  const __m512 c0 = _mm512_set1_ps(s.poly[0]), c1 = _mm512_set1_ps(s.poly[1]), c2 = _mm512_set1_ps(s.poly[2]),
               c3 = _mm512_set1_ps(s.poly[3]), c4 = _mm512_set1_ps(s.poly[4]);
  const __m512i words0 = _mm512_load_si512(p.words[0]), words1 = _mm512_load_si512(p.words[1]);

  // The last pixels go through a block of their own, padded.
  uint8_t tail[192] = {};
  for (uint32_t x = 0; x < width; x += 64) {
    const bool whole = x + 64 <= width;
    const std::size_t tail_bytes = whole ? 0 : std::size_t{width - x} * 3;
    if (!whole) std::memcpy(tail, in + 3 * std::size_t{x}, tail_bytes);
    const uint8_t* src = whole ? in + 3 * std::size_t{x} : tail;
    uint8_t* dst = whole ? out + 3 * std::size_t{x} : tail;
    const __m512i v0 = _mm512_loadu_si512(src), v1 = _mm512_loadu_si512(src + 64), v2 = _mm512_loadu_si512(src + 128);
    // Each channel's linear light as 16-bit words, pixels 0..31 and 32..63.
    __m512i words[3][2];
    for (int c = 0; c < 3; ++c) {
      __m512i plane = _mm512_permutex2var_epi8(v0, _mm512_load_si512(p.gather[c]), v1);
      plane = _mm512_mask_permutexvar_epi8(plane, p.from_last[c], _mm512_load_si512(p.gather_last[c]), v2);
      const __mmask64 top = _mm512_movepi8_mask(plane);
      const __m512i low = lookup256(s.in_low[c], plane, top), high = lookup256(s.in_high[c], plane, top);
      words[c][0] = _mm512_permutex2var_epi8(low, words0, high);
      words[c][1] = _mm512_permutex2var_epi8(low, words1, high);
    }
    __m512i encoded[3][4];
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      __m512 linear[3];
      for (int c = 0; c < 3; ++c) {
        const __m256i half = (q & 1) ? _mm512_extracti64x4_epi64(words[c][q >> 1], 1)
                                     : _mm512_castsi512_si256(words[c][q >> 1]);
        linear[c] = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(half));
      }
#pragma GCC unroll 3
      for (int c = 0; c < 3; ++c) {
        __m512 x = _mm512_mul_ps(m[c][0], linear[0]);
        x = _mm512_fmadd_ps(m[c][1], linear[1], x);
        x = _mm512_fmadd_ps(m[c][2], linear[2], x);
        // The fourth root from two reciprocal square roots (14 bits: a small part of a
        // level). Below the knee it is not used, so a negative value's NaN does no harm;
        // above 1 the polynomial goes on rising and the packs saturate.
        const __m512 u = _mm512_rsqrt14_ps(_mm512_rsqrt14_ps(x));
        __m512 y = _mm512_fmadd_ps(c4, u, c3);
        y = _mm512_fmadd_ps(y, u, c2);
        y = _mm512_fmadd_ps(y, u, c1);
        y = _mm512_fmadd_ps(y, u, c0);
        y = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, knee, _CMP_LT_OQ), y, _mm512_mul_ps(x, toe));
        encoded[c][q] = _mm512_cvtps_epi32(y);
      }
    }
    // Signed saturation to 0..255: a negative value (below black) becomes 0.
    __m512i planes[3];
    for (int c = 0; c < 3; ++c)
      planes[c] = _mm512_packus_epi16(_mm512_packus_epi32(encoded[c][0], encoded[c][1]),
                                      _mm512_packus_epi32(encoded[c][2], encoded[c][3]));
    for (int v = 0; v < 3; ++v) {
      __m512i o = _mm512_permutex2var_epi8(planes[0], _mm512_load_si512(p.spread[v]), planes[1]);
      o = _mm512_mask_permutexvar_epi8(o, p.blue[v], _mm512_load_si512(p.spread_blue[v]), planes[2]);
      _mm512_storeu_si512(dst + 64 * v, o);
    }
    if (!whole) std::memcpy(out + 3 * std::size_t{x}, tail, tail_bytes);
  }
}

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi");
  return yes;
}

#else

bool has_avx512() { return false; }
void run_avx512(const MatrixShaper&, const uint8_t*, uint8_t*, uint32_t) {}

#endif

std::atomic<bool> portable_only{false};

}  // namespace

void use_portable_colour_kernels(bool portable) { portable_only = portable; }

bool MatrixShaper::vectorised() { return has_avx512(); }

void MatrixShaper::run(const uint8_t* i, uint8_t* o, uint32_t width, bool portable) const {
  if (!portable && !portable_only && has_avx512()) {
    run_avx512(*this, i, o, width);
  } else {
    run_portable(*this, i, o, width);
  }
}
