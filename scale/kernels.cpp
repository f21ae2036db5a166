// The three per-pixel scaling kernels. Their arithmetic is fixed to the bit: people compare
// our output with other implementations pixel by pixel, so the truncations, the ceiling, the
// clamping and the order of the double-precision terms below must stay as they are.
//
// Coordinates are expected in [0, width) x [0, height). Outside that range (negative, NaN,
// beyond the picture) the result is unspecified but every read stays inside the picture.
#include "scale/kernels.h"

#include <cstddef>

//
// The bilinear sum must not be fused into multiply-adds: each product and each sum is
// rounded on its own. Both compilers contract by default where the target has FMA
// (-march=native, aarch64), so scale/CMakeLists.txt builds this file with -ffp-contract=off.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && defined(__SSE2__)
#define KERNELS_X86 1
#include <immintrin.h>
#else
#define KERNELS_X86 0
#endif

namespace {

// fx truncated toward zero and held to [0, n - 1], without converting an out-of-range double.
inline int32_t trunc_clamped(double f, int32_t n) {
  if (!(f > 0.0)) return 0;
  if (f >= static_cast<double>(n)) return n - 1;
  return static_cast<int32_t>(f);
}

// ceil(f) held to [0, n - 1]. For 0 < f < n the truncation is the floor, so the ceiling is
// one more unless f is whole; this avoids a libm call per pixel and is exact.
inline int32_t ceil_clamped(double f, int32_t n) {
  if (!(f > 0.0)) return 0;
  if (f >= static_cast<double>(n)) return n - 1;
  const auto t = static_cast<int32_t>(f);
  const int32_t c = t + (static_cast<double>(t) < f ? 1 : 0);
  return c < n ? c : n - 1;
}

// One channel: the four 8-bit samples times 256, weighted and summed in this order, the sum
// truncated and bits 8-15 kept.
inline uint32_t blend(uint32_t p00, uint32_t p10, uint32_t p01, uint32_t p11, double w00,
                      double w10, double w01, double w11) {
  const double t00 = w00 * static_cast<double>(static_cast<int32_t>(p00 * 256));
  const double t10 = w10 * static_cast<double>(static_cast<int32_t>(p10 * 256));
  const double t01 = w01 * static_cast<double>(static_cast<int32_t>(p01 * 256));
  const double t11 = w11 * static_cast<double>(static_cast<int32_t>(p11 * 256));
  double v = t00 + t10;
  v = v + t01;
  v = v + t11;
  return (static_cast<uint32_t>(v) >> 8) & 0xFFu;
}

// The bilinear blend of four 0x00RRGGBB colours, channel by channel, from the weights of
// the clamped column and row: the four weights are formed first, each as one product.
inline uint32_t bilinear(uint32_t c00, uint32_t c10, uint32_t c01, uint32_t c11, double ax,
                         double wx, double ay, double wy) {
  const double w00 = ax * ay;
  const double w10 = wx * ay;
  const double w01 = ax * wy;
  const double w11 = wx * wy;
  const auto channel = [&](int shift) {
    return blend(c00 >> shift & 0xFFu, c10 >> shift & 0xFFu, c01 >> shift & 0xFFu,
                 c11 >> shift & 0xFFu, w00, w10, w01, w11)
           << shift;
  };
  return channel(16) | channel(8) | channel(0);
}

// The column or row a bilinear kernel samples at f, and its weight pair (a, w): a is the
// weight of that column or row, w the weight of the next one.
struct Axis {
  int32_t at;
  double a;
  double w;
};

inline Axis bilinear_axis(double f, int32_t n) {
  const int32_t at = ceil_clamped(f, n);
  const double w = (f + 1.0) - static_cast<double>(at);
  return {at, 1.0 - w, w};
}

// The nine samples of the box, given its three rows and three columns, byte by byte.
inline uint32_t box_mean(const uint32_t* above, const uint32_t* mid, const uint32_t* below,
                         std::ptrdiff_t left, std::ptrdiff_t centre, std::ptrdiff_t right) {
  // Two bytes per 16-bit lane: nine bytes sum to at most 2295, so lanes never carry.
  constexpr uint32_t kLanes = 0x00FF00FFu;
  const uint32_t s[9] = {mid[centre],   mid[right],   below[centre],
                         below[right],  mid[left],    above[centre],
                         above[left],   above[right], below[left]};
  const uint32_t even = (s[0] & kLanes) + (s[1] & kLanes) + (s[2] & kLanes) + (s[3] & kLanes) +
                        (s[4] & kLanes) + (s[5] & kLanes) + (s[6] & kLanes) + (s[7] & kLanes) +
                        (s[8] & kLanes);  // blue, red
  const uint32_t odd = (s[0] >> 8 & kLanes) + (s[1] >> 8 & kLanes) + (s[2] >> 8 & kLanes) +
                       (s[3] >> 8 & kLanes) + (s[4] >> 8 & kLanes) + (s[5] >> 8 & kLanes) +
                       (s[6] >> 8 & kLanes) + (s[7] >> 8 & kLanes) +
                       (s[8] >> 8 & kLanes);  // green, alpha
  return ((odd >> 16) / 9) << 24 | ((even >> 16) / 9) << 16 | ((odd & 0xFFFFu) / 9) << 8 |
         (even & 0xFFFFu) / 9;
}

// The rows of the box around row y: above, centre, below (the centre where one is missing).
struct BoxRows {
  const uint32_t* above;
  const uint32_t* mid;
  const uint32_t* below;
};

// buffer holds the source from row first_row on.
inline BoxRows box_rows(const uint32_t* buffer, int32_t bytes_per_row, int32_t height,
                        double fy, int32_t first_row = 0) {
  const int32_t y = trunc_clamped(fy, height);
  const std::ptrdiff_t stride = bytes_per_row / 4;
  const uint32_t* mid = buffer + (y - first_row) * stride;
  return {y >= 1 ? mid - stride : mid, mid, y + 1 < height ? mid + stride : mid};
}

inline uint32_t box_at(const BoxRows& rows, int32_t width, double fx) {
  const int32_t x = trunc_clamped(fx, width);
  return box_mean(rows.above, rows.mid, rows.below, x >= 1 ? x - 1 : x, x,
                  x + 1 < width ? x + 1 : x);
}

// A pen's colour from the record's colour table. The table holds each gun in the platform's
// 32-bit form (the 8-bit value replicated, v * 0x01010101), so the gun is the top byte; the
// low bytes must not leak into the neighbouring channel.
inline uint32_t pen_colour(const uint32_t* ctable, uint32_t pen) {
  const uint32_t* gun = ctable + std::size_t{pen} * 3;
  return (gun[0] >> 24) << 16 | (gun[1] >> 24) << 8 | (gun[2] >> 24);
}

}  // namespace

uint32_t scalepixel_average(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                            int32_t height, double fx, double fy) noexcept {
  if (buffer == nullptr || width <= 0 || height <= 0) return 0;
  return box_at(box_rows(buffer, bytes_per_row, height, fy), width, fx);
}

uint32_t scalepixel_bilinear(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                             int32_t height, double fx, double fy) noexcept {
  if (buffer == nullptr || width <= 0 || height <= 0) return 0;
  const Axis ax = bilinear_axis(fx, width);
  const Axis ay = bilinear_axis(fy, height);
  const std::ptrdiff_t stride = bytes_per_row / 4;
  const uint32_t* r0 = buffer + ay.at * stride;
  const uint32_t* r1 = ay.at + 1 < height ? r0 + stride : r0;
  const int32_t x1 = ax.at + 1 < width ? ax.at + 1 : ax.at;
  return bilinear(r0[ax.at], r0[x1], r1[ax.at], r1[x1], ax.a, ax.w, ay.a, ay.w);
}

// ctable must cover every pen a byte can hold: 3 x 256 words.
uint32_t scalepixel_bilinear_clut(const uint8_t* pens, const uint32_t* ctable,
                                  int32_t bytes_per_row, int32_t width, int32_t height,
                                  double fx, double fy) noexcept {
  if (pens == nullptr || ctable == nullptr || width <= 0 || height <= 0) return 0;
  const Axis ax = bilinear_axis(fx, width);
  const Axis ay = bilinear_axis(fy, height);
  const uint8_t* r0 = pens + ay.at * std::ptrdiff_t{bytes_per_row};
  const uint8_t* r1 = ay.at + 1 < height ? r0 + bytes_per_row : r0;
  const int32_t x1 = ax.at + 1 < width ? ax.at + 1 : ax.at;
  return bilinear(pen_colour(ctable, r0[ax.at]), pen_colour(ctable, r0[x1]),
                  pen_colour(ctable, r1[ax.at]), pen_colour(ctable, r1[x1]), ax.a, ax.w, ay.a,
                  ay.w);
}

// The band forms: the same arithmetic as the kernels above, with the share of a row or a
// column done once. On x86 the box sums run in SSE2 and the bilinear sums four channels at a time in AVX2
// doubles: separate multiplies and adds (no FMA), the same terms in the same order, so every
// channel rounds exactly as the scalar code does. Each band form is one template built
// twice: kSimd false is the plain C++ of kernels_portable::, true adds the SIMD paths of
// kernels_simd::.

namespace {

#if KERNELS_X86
// The box around an interior column (1 <= x <= width - 2): three rows of three pixels,
// bytes widened to 16-bit lanes B, G, R, A. Division by 9 as (s * 7282) >> 16, which equals
// s / 9 for every s up to 9 * 255.
inline uint32_t box_mean_sse2(const uint32_t* above, const uint32_t* mid, const uint32_t* below,
                              int32_t x) {
  const __m128i zero = _mm_setzero_si128();
  const auto three = [&](const uint32_t* row) {
    const __m128i pair = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x - 1));
    const __m128i next = _mm_cvtsi32_si128(static_cast<int>(row[x + 1]));
    return _mm_add_epi16(_mm_unpacklo_epi8(pair, zero), _mm_unpacklo_epi8(next, zero));
  };
  const __m128i sum = _mm_add_epi16(_mm_add_epi16(three(above), three(mid)), three(below));
  const __m128i total = _mm_add_epi16(sum, _mm_srli_si128(sum, 8));
  const __m128i mean = _mm_mulhi_epu16(total, _mm_set1_epi16(7282));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(mean, mean)));
}
#endif

inline uint32_t* band_row(const ScaleBand& band, int32_t y) {
  return reinterpret_cast<uint32_t*>(band.dest + y * band.dest_bytes_per_row);
}

template <bool kSimd>
void average_band(const uint32_t* buffer, int32_t bytes_per_row, int32_t width, int32_t height,
                  const ScaleBand& band) {
  if (buffer == nullptr || band.dest == nullptr || width <= 0 || height <= 0) return;
  for (int32_t y = band.first_row; y < band.end_row; ++y) {
    const BoxRows rows =
        box_rows(buffer, bytes_per_row, height, y * band.sy, band.buffer_first_row);
    uint32_t* out = band_row(band, y);
    // When enlarging, neighbouring pixels share a box: the same column gives the same mean.
    int32_t last = -1;
    uint32_t mean = 0;
    for (int32_t x = 0; x < band.count; ++x) {
      const int32_t centre = trunc_clamped(x * band.sx, width);
      if (centre != last) {
#if KERNELS_X86
        if (kSimd && centre >= 1 && centre + 1 < width) {
          mean = box_mean_sse2(rows.above, rows.mid, rows.below, centre);
        } else
#endif
        {
          mean = box_mean(rows.above, rows.mid, rows.below, centre >= 1 ? centre - 1 : centre,
                          centre, centre + 1 < width ? centre + 1 : centre);
        }
        last = centre;
      }
      out[x] = mean;
    }
  }
}

// Fetches the four colours of column x and the column after it (held at the last) in the
// two rows, as 0x00RRGGBB or 0xAARRGGBB words; the bilinear sums ignore the top byte.
struct WordRows {
  const uint32_t* r0;
  const uint32_t* r1;
  void operator()(int32_t x0, int32_t x1, uint32_t* c) const {
    c[0] = r0[x0];
    c[1] = r0[x1];
    c[2] = r1[x0];
    c[3] = r1[x1];
  }
};

struct PenRows {
  const uint8_t* r0;
  const uint8_t* r1;
  const uint32_t* colours;  // 0x00RRGGBB of each pen
  void operator()(int32_t x0, int32_t x1, uint32_t* c) const {
    c[0] = colours[r0[x0]];
    c[1] = colours[r0[x1]];
    c[2] = colours[r1[x0]];
    c[3] = colours[r1[x1]];
  }
};

// The two columns and the weights of one destination column: the same for every row, so
// worked out once per chunk of columns.
struct Column {
  int32_t x0;
  int32_t x1;
  double a;
  double w;
};
constexpr int32_t kChunk = 1024;

inline int32_t columns(double sx, int32_t width, int32_t first, int32_t count, Column* cols) {
  const int32_t n = count - first < kChunk ? count - first : kChunk;
  for (int32_t i = 0; i < n; ++i) {
    const Axis ax = bilinear_axis((first + i) * sx, width);
    cols[i] = {ax.at, ax.at + 1 < width ? ax.at + 1 : ax.at, ax.a, ax.w};
  }
  return n;
}

template <typename Fetch>
void bilinear_cols_scalar(const Fetch& fetch, const Axis& ay, const Column* cols, int32_t n,
                          uint32_t* out) {
  for (int32_t i = 0; i < n; ++i) {
    uint32_t c[4];
    fetch(cols[i].x0, cols[i].x1, c);
    out[i] = bilinear(c[0], c[1], c[2], c[3], cols[i].a, cols[i].w, ay.a, ay.w);
  }
}

#if KERNELS_X86
__attribute__((target("avx2"))) inline __m256d channels_times_256(uint32_t colour) {
  const __m128i lanes = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(colour)));
  return _mm256_cvtepi32_pd(_mm_slli_epi32(lanes, 8));
}

template <typename Fetch>
__attribute__((target("avx2"))) void bilinear_cols_avx2(const Fetch& fetch, const Axis& ay,
                                                        const Column* cols, int32_t n,
                                                        uint32_t* out) {
  for (int32_t i = 0; i < n; ++i) {
    uint32_t c[4];
    fetch(cols[i].x0, cols[i].x1, c);
    const double ax = cols[i].a;
    const double wx = cols[i].w;
    const __m256d t00 = _mm256_mul_pd(_mm256_set1_pd(ax * ay.a), channels_times_256(c[0]));
    const __m256d t10 = _mm256_mul_pd(_mm256_set1_pd(wx * ay.a), channels_times_256(c[1]));
    const __m256d t01 = _mm256_mul_pd(_mm256_set1_pd(ax * ay.w), channels_times_256(c[2]));
    const __m256d t11 = _mm256_mul_pd(_mm256_set1_pd(wx * ay.w), channels_times_256(c[3]));
    const __m256d v = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(t00, t10), t01), t11);
    // v lies in [0, 65280]: the signed truncation equals the unsigned one.
    const __m128i bits =
        _mm_and_si128(_mm_srli_epi32(_mm256_cvttpd_epi32(v), 8), _mm_set1_epi32(0xFF));
    const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(bits, bits), bits);
    out[i] = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes)) & 0x00FFFFFFu;
  }
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Rows of the band chunk by chunk of columns; make_fetch(ay) gives the row pair's fetcher.
template <bool kSimd, typename MakeFetch>
void bilinear_band(int32_t width, int32_t height, const ScaleBand& band,
                   const MakeFetch& make_fetch) {
  Column cols[kChunk];
#if KERNELS_X86
  const bool avx2 = kSimd && has_avx2();
#endif
  for (int32_t first = 0; first < band.count; first += kChunk) {
    const int32_t n = columns(band.sx, width, first, band.count, cols);
    for (int32_t y = band.first_row; y < band.end_row; ++y) {
      const Axis ay = bilinear_axis(y * band.sy, height);
      const auto fetch = make_fetch(ay);
      uint32_t* out = band_row(band, y) + first;
#if KERNELS_X86
      if (avx2) {
        bilinear_cols_avx2(fetch, ay, cols, n, out);
        continue;
      }
#endif
      bilinear_cols_scalar(fetch, ay, cols, n, out);
    }
  }
}

template <bool kSimd>
void bilinear_words_band(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                         int32_t height, const ScaleBand& band) {
  if (buffer == nullptr || band.dest == nullptr || width <= 0 || height <= 0) return;
  const std::ptrdiff_t stride = bytes_per_row / 4;
  bilinear_band<kSimd>(width, height, band, [&](const Axis& ay) {
    const uint32_t* r0 = buffer + (ay.at - band.buffer_first_row) * stride;
    return WordRows{r0, ay.at + 1 < height ? r0 + stride : r0};
  });
}

template <bool kSimd>
void bilinear_pens_band(const uint8_t* pens, const uint32_t* ctable, int32_t bytes_per_row,
                        int32_t width, int32_t height, const ScaleBand& band) {
  if (pens == nullptr || ctable == nullptr || band.dest == nullptr || width <= 0 ||
      height <= 0) {
    return;
  }
  // Every pen's colour reduced once for the band.
  uint32_t colours[256];
  for (uint32_t pen = 0; pen < 256; ++pen) colours[pen] = pen_colour(ctable, pen);
  bilinear_band<kSimd>(width, height, band, [&](const Axis& ay) {
    const uint8_t* r0 = pens + (ay.at - band.buffer_first_row) * std::ptrdiff_t{bytes_per_row};
    return PenRows{r0, ay.at + 1 < height ? r0 + bytes_per_row : r0, colours};
  });
}

}  // namespace

namespace kernels_portable {

void scaleband_average(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                       int32_t height, const ScaleBand& band) noexcept {
  average_band<false>(buffer, bytes_per_row, width, height, band);
}
void scaleband_bilinear(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                        int32_t height, const ScaleBand& band) noexcept {
  bilinear_words_band<false>(buffer, bytes_per_row, width, height, band);
}
void scaleband_bilinear_clut(const uint8_t* pens, const uint32_t* ctable, int32_t bytes_per_row,
                             int32_t width, int32_t height, const ScaleBand& band) noexcept {
  bilinear_pens_band<false>(pens, ctable, bytes_per_row, width, height, band);
}

}  // namespace kernels_portable

namespace kernels_simd {

void scaleband_average(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                       int32_t height, const ScaleBand& band) noexcept {
  average_band<true>(buffer, bytes_per_row, width, height, band);
}
void scaleband_bilinear(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                        int32_t height, const ScaleBand& band) noexcept {
  bilinear_words_band<true>(buffer, bytes_per_row, width, height, band);
}
void scaleband_bilinear_clut(const uint8_t* pens, const uint32_t* ctable, int32_t bytes_per_row,
                             int32_t width, int32_t height, const ScaleBand& band) noexcept {
  bilinear_pens_band<true>(pens, ctable, bytes_per_row, width, height, band);
}

}  // namespace kernels_simd

void scaleband_average(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                       int32_t height, const ScaleBand& band) noexcept {
  kernels_simd::scaleband_average(buffer, bytes_per_row, width, height, band);
}
void scaleband_bilinear(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                        int32_t height, const ScaleBand& band) noexcept {
  kernels_simd::scaleband_bilinear(buffer, bytes_per_row, width, height, band);
}
void scaleband_bilinear_clut(const uint8_t* pens, const uint32_t* ctable, int32_t bytes_per_row,
                             int32_t width, int32_t height, const ScaleBand& band) noexcept {
  kernels_simd::scaleband_bilinear_clut(pens, ctable, bytes_per_row, width, height, band);
}
