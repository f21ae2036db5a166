#include "convert/writers/png_idat.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "base/stop_request.h"
#include "base/threads.h"

// 64-bit lanes are read out with 64-bit moves.
#if defined(__x86_64__)
#define IDAT_X86 1
#include <immintrin.h>
#else
#define IDAT_X86 0
#endif

namespace {

constexpr std::size_t kBandInput = 512 * 1024;
// Every band costs its own Huffman tables and starts without a window (the matches it cannot
// make into the band before); bands are made large enough to hold this much deflated data,
// so that the cost stays well under 1 % of the file (0.2 % at most on photos, flat graphics
// and gradients; a quarter of this made it 1.2 % on flat graphics), while a 6000 x 4000
// photo still has some 140 bands for the reader's threads.
constexpr std::size_t kBandOutput = 128 * 1024;
constexpr std::size_t kMaxBandInput = std::size_t{64} << 20;
constexpr unsigned kProbeStripes = 8;
constexpr std::size_t kProbeStripe = 64 * 1024;
constexpr std::size_t kDeflateChunk = 64 * 1024;

// Filtered photographs leave deflate little to match: Huffman codes alone make them as small
// (a little smaller) in a fifth of the time. A picture is deflated so when its sample stripes
// come out no larger than this part of what libpng's strategy makes of them; and then a band
// is made with libpng's strategy all the same once a piece of it repeats (text, flat areas,
// a pattern), which matches make far smaller. Runs alone (Z_RLE), smaller on the flat
// graphics tried, lost a tenth on screenshots whose stripes found only blank rows; zlib is
// fast on such pictures anyway.
constexpr double kHuffmanLeeway = 1.002;
// Repeats are looked for with a table of this many sampled positions; a piece repeats when
// at least one look in this many finds its eight bytes again.
constexpr std::size_t kRepeatTable = 4096;
constexpr std::size_t kRepeatsFrom = 512;

int libpng_strategy(const IdatRows& rows) { return rows.bytes_per_pixel == 1 ? Z_DEFAULT_STRATEGY : Z_FILTERED; }

// The filter types as the row's first byte holds them.
enum class Filter : uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4 };

// A byte's distance from zero when read as signed, libpng's measure of a filtered row.
inline std::size_t magnitude(uint8_t v) { return v < 128 ? v : 256u - v; }

inline uint8_t paeth_predictor(int a, int b, int c) {
  const int p = b - c;
  const int q = a - c;
  const int pa = std::abs(p);
  const int pb = std::abs(q);
  const int pc = std::abs(p + q);
  return static_cast<uint8_t>((pa <= pb && pa <= pc) ? a : (pb <= pc) ? b : c);
}

// x filtered by f, given its left (a), upper (b) and upper-left (c) neighbours.
template <Filter F>
inline uint8_t filtered_byte(int x, int a, int b, int c) {
  switch (F) {
    case Filter::None:
      return static_cast<uint8_t>(x);
    case Filter::Sub:
      return static_cast<uint8_t>(x - a);
    case Filter::Up:
      return static_cast<uint8_t>(x - b);
    case Filter::Average:
      return static_cast<uint8_t>(x - ((a + b) >> 1));
    case Filter::Paeth:
      return static_cast<uint8_t>(x - paeth_predictor(a, b, c));
  }
  return 0;
}

// The sums of magnitudes of the row under each filter, by filter type.
struct FilterSums {
  std::size_t of[5] = {};
};

template <Filter F>
inline uint8_t filtered_at(const uint8_t* row, const uint8_t* prev, std::size_t i,
                           std::size_t bpp) {
  return i < bpp ? filtered_byte<F>(row[i], 0, prev[i], 0)
                 : filtered_byte<F>(row[i], row[i - bpp], prev[i], prev[i - bpp]);
}

// Bytes [from, n) of the row into sums.
void add_filter_sums(const uint8_t* row, const uint8_t* prev, std::size_t from, std::size_t n,
                     std::size_t bpp, FilterSums& sums) {
  for (std::size_t i = from; i < n; ++i) {
    sums.of[0] += magnitude(row[i]);
    sums.of[1] += magnitude(filtered_at<Filter::Sub>(row, prev, i, bpp));
    sums.of[2] += magnitude(filtered_at<Filter::Up>(row, prev, i, bpp));
    sums.of[3] += magnitude(filtered_at<Filter::Average>(row, prev, i, bpp));
    sums.of[4] += magnitude(filtered_at<Filter::Paeth>(row, prev, i, bpp));
  }
}

FilterSums filter_sums(const uint8_t* row, const uint8_t* prev, std::size_t n, std::size_t bpp) {
  FilterSums sums;
  add_filter_sums(row, prev, 0, n, bpp, sums);
  return sums;
}

#if IDAT_X86
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// The predictions for 16 bytes from i on (i >= bpp): left, up, upper left, and the Average
// and Paeth predictors, exactly as filtered_byte forms them.
struct Predictions {
  __m128i x, a, b, average, paeth;
};

__attribute__((target("avx2"))) inline Predictions predict16(const uint8_t* row,
                                                             const uint8_t* prev,
                                                             std::size_t i, std::size_t bpp) {
  Predictions v;
  v.x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
  v.a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - bpp));
  v.b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i - bpp));
  // (a + b) >> 1: the rounded-up mean less the bit it rounded.
  v.average = _mm_sub_epi8(_mm_avg_epu8(v.a, v.b),
                           _mm_and_si128(_mm_xor_si128(v.a, v.b), _mm_set1_epi8(1)));
  const __m256i a16 = _mm256_cvtepu8_epi16(v.a);
  const __m256i b16 = _mm256_cvtepu8_epi16(v.b);
  const __m256i c16 = _mm256_cvtepu8_epi16(c);
  const __m256i p = _mm256_sub_epi16(b16, c16);
  const __m256i q = _mm256_sub_epi16(a16, c16);
  const __m256i pa = _mm256_abs_epi16(p);
  const __m256i pb = _mm256_abs_epi16(q);
  const __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(p, q));
  // a when pa <= pb and pa <= pc, else b when pb <= pc, else c.
  const __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
  const __m256i not_b = _mm256_cmpgt_epi16(pb, pc);
  const __m256i b_or_c = _mm256_blendv_epi8(b16, c16, not_b);
  const __m256i pred = _mm256_blendv_epi8(a16, b_or_c, not_a);
  v.paeth = _mm_packus_epi16(_mm256_castsi256_si128(pred), _mm256_extracti128_si256(pred, 1));
  return v;
}

__attribute__((target("avx2"))) inline __m128i magnitude_sums(__m128i filtered) {
  return _mm_sad_epu8(_mm_abs_epi8(filtered), _mm_setzero_si128());
}

__attribute__((target("avx2"))) FilterSums filter_sums_avx2(const uint8_t* row,
                                                             const uint8_t* prev, std::size_t n,
                                                             std::size_t bpp) {
  FilterSums sums;
  const std::size_t head = std::min(bpp, n);
  add_filter_sums(row, prev, 0, head, bpp, sums);
  __m128i acc[5];
  for (__m128i& a : acc) a = _mm_setzero_si128();
  std::size_t i = head;
  for (; i + 16 <= n; i += 16) {
    const Predictions v = predict16(row, prev, i, bpp);
    acc[0] = _mm_add_epi64(acc[0], magnitude_sums(v.x));
    acc[1] = _mm_add_epi64(acc[1], magnitude_sums(_mm_sub_epi8(v.x, v.a)));
    acc[2] = _mm_add_epi64(acc[2], magnitude_sums(_mm_sub_epi8(v.x, v.b)));
    acc[3] = _mm_add_epi64(acc[3], magnitude_sums(_mm_sub_epi8(v.x, v.average)));
    acc[4] = _mm_add_epi64(acc[4], magnitude_sums(_mm_sub_epi8(v.x, v.paeth)));
  }
  for (int f = 0; f < 5; ++f) {
    sums.of[f] += static_cast<std::size_t>(_mm_cvtsi128_si64(acc[f])) +
                  static_cast<std::size_t>(_mm_extract_epi64(acc[f], 1));
  }
  add_filter_sums(row, prev, i, n, bpp, sums);
  return sums;
}
#endif

template <Filter F>
void apply_filter(const uint8_t* row, const uint8_t* prev, std::size_t n, std::size_t bpp,
                  uint8_t* out) {
  out[0] = static_cast<uint8_t>(F);
  ++out;
  const std::size_t head = std::min(bpp, n);
  for (std::size_t i = 0; i < head; ++i) out[i] = filtered_byte<F>(row[i], 0, prev[i], 0);
  for (std::size_t i = head; i < n; ++i)
    out[i] = filtered_byte<F>(row[i], row[i - bpp], prev[i], prev[i - bpp]);
}

#if IDAT_X86
__attribute__((target("avx2"))) void apply_filter_avx2(Filter f, const uint8_t* row,
                                                        const uint8_t* prev, std::size_t n,
                                                        std::size_t bpp, uint8_t* out) {
  out[0] = static_cast<uint8_t>(f);
  ++out;
  const auto scalar = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      switch (f) {
        case Filter::None:
          out[i] = row[i];
          break;
        case Filter::Sub:
          out[i] = filtered_at<Filter::Sub>(row, prev, i, bpp);
          break;
        case Filter::Up:
          out[i] = filtered_at<Filter::Up>(row, prev, i, bpp);
          break;
        case Filter::Average:
          out[i] = filtered_at<Filter::Average>(row, prev, i, bpp);
          break;
        case Filter::Paeth:
          out[i] = filtered_at<Filter::Paeth>(row, prev, i, bpp);
          break;
      }
    }
  };
  const std::size_t head = std::min(bpp, n);
  scalar(0, head);
  std::size_t i = head;
  for (; i + 16 <= n; i += 16) {
    const Predictions v = predict16(row, prev, i, bpp);
    __m128i y = v.x;
    switch (f) {
      case Filter::None:
        break;
      case Filter::Sub:
        y = _mm_sub_epi8(v.x, v.a);
        break;
      case Filter::Up:
        y = _mm_sub_epi8(v.x, v.b);
        break;
      case Filter::Average:
        y = _mm_sub_epi8(v.x, v.average);
        break;
      case Filter::Paeth:
        y = _mm_sub_epi8(v.x, v.paeth);
        break;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), y);
  }
  scalar(i, n);
}
#endif

struct Slot {
  uint32_t band = UINT32_MAX;  // the band whose bytes the slot holds
  bool ready = false;
  std::vector<uint8_t> bytes;
  uint32_t adler = 1;
  std::size_t input = 0;
};

// What one worker keeps from band to band.
struct WorkerState {
  z_stream z{};
  bool z_ready = false;
  std::vector<uint8_t> scratch[2];
  std::vector<uint8_t> zero_row;
  std::vector<uint8_t> filtered;  // filtered rows waiting for deflate
  std::vector<uint8_t> out;
  uint32_t repeat_table[kRepeatTable];
  ~WorkerState() {
    if (z_ready) deflateEnd(&z);
  }
};

}  // namespace

struct IdatEncoder {
  IdatRows rows;
  int strategy = Z_FILTERED;  // zlib's, for every band
  uint32_t band_rows = 1;
  uint32_t bands = 0;
  unsigned window = 1;  // bands in flight or waiting to be read
  std::mutex mutex;
  std::condition_variable band_done;
  std::condition_variable slot_free;
  uint32_t next_band = 0;  // the next band a worker takes
  uint32_t released = 0;   // bands read and handed back
  bool handed_out = false;
  bool stop = false;
  bool failed = false;
  uint32_t adler = 1;
  std::vector<Slot> slots;
  std::vector<std::thread> workers;
};

namespace {

// Rows [first, last), filtered, appended to out.
void filter_rows(const IdatRows& rows, unsigned worker, WorkerState& ws, uint32_t first,
                 uint32_t last, std::vector<uint8_t>& out, uint32_t band_start = UINT32_MAX);

bool deflate_some(WorkerState& ws, const uint8_t* data, std::size_t size, int flush) {
  ws.z.next_in = const_cast<Bytef*>(data);
  ws.z.avail_in = static_cast<uInt>(size);
  for (;;) {
    const std::size_t used = ws.out.size();
    const std::size_t room = 65536;
    if (ws.out.capacity() < used + room) ws.out.reserve(std::max(2 * ws.out.capacity(), used + room));
    ws.out.resize(used + room);
    ws.z.next_out = ws.out.data() + used;
    ws.z.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&ws.z, flush);
    ws.out.resize(ws.out.size() - ws.z.avail_out);
    if (rc == Z_STREAM_END) return true;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    // Done once all input is taken and zlib left room unused (its flush is complete).
    if (ws.z.avail_in == 0 && ws.z.avail_out != 0 && flush != Z_FINISH) return true;
  }
}

// Whether data has pieces deflate would match: eight bytes met again within its window, at
// sampled places. One position in eight is remembered; the looks step through every offset
// from those, so that a repeat at any distance is seen.
bool repeats(const uint8_t* data, std::size_t size, uint32_t* table) {
  constexpr uint32_t kNone = UINT32_MAX;
  constexpr std::size_t kWindow = 32768;
  std::fill(table, table + kRepeatTable, kNone);
  const auto slot = [](const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ull) >> 52) % kRepeatTable;
  };
  std::size_t looks = 0, found = 0;
  for (std::size_t m = 0; 8 * m + 16 <= size; ++m) {
    const std::size_t look = 8 * m + (m & 7);
    const uint32_t seen = table[slot(data + look)];
    ++looks;
    if (seen != kNone && look - seen <= kWindow && std::memcmp(data + seen, data + look, 8) == 0) ++found;
    table[slot(data + 8 * m)] = static_cast<uint32_t>(8 * m);
  }
  return found * kRepeatsFrom >= looks && found > 0;
}

// Compresses band b into ws.out; its filtered input's Adler-32 and length go to the slot.
bool compress_band(IdatEncoder& enc, unsigned worker, WorkerState& ws, uint32_t b,
                   uint32_t* adler, std::size_t* input) {
  const IdatRows& rows = enc.rows;
  const std::size_t line = rows.row_bytes() + 1;
  const auto first = static_cast<uint32_t>(uint64_t{b} * enc.band_rows);
  const auto last = static_cast<uint32_t>(std::min<uint64_t>(rows.height, uint64_t{first} + enc.band_rows));
  ws.out.clear();
  if (deflateReset(&ws.z) != Z_OK) return false;
  // Each band starts with an empty window, so that a reader can inflate it alone.
  if (b == 0) {
    // zlib's header for a 32 KiB window at the default level.
    ws.out.push_back(0x78);
    ws.out.push_back(0x9C);
  }
  const std::size_t header = ws.out.size();
  uint32_t a = 1;
  std::size_t total = 0;
  const std::size_t rows_per_chunk = std::max<std::size_t>(1, kDeflateChunk / line);
  for (int strategy = enc.strategy;;) {
    if (deflateParams(&ws.z, Z_DEFAULT_COMPRESSION, strategy) != Z_OK) return false;
    a = adler32(0, nullptr, 0);
    total = 0;
    bool repeated = false;
    for (uint32_t y = first; y < last;) {
      if (stop_requested()) return false;
      const auto upto =
          static_cast<uint32_t>(std::min<std::size_t>(last, std::size_t{y} + rows_per_chunk));
      ws.filtered.clear();
      filter_rows(rows, worker, ws, y, upto, ws.filtered, b > 0 ? first : UINT32_MAX);
      if (strategy == Z_HUFFMAN_ONLY && repeats(ws.filtered.data(), ws.filtered.size(), ws.repeat_table)) {
        repeated = true;
        break;
      }
      a = static_cast<uint32_t>(adler32_z(a, ws.filtered.data(), ws.filtered.size()));
      total += ws.filtered.size();
      const int flush = upto < last ? Z_NO_FLUSH : b + 1 == enc.bands ? Z_FINISH : Z_SYNC_FLUSH;
      if (!deflate_some(ws, ws.filtered.data(), ws.filtered.size(), flush)) return false;
      y = upto;
    }
    if (!repeated) break;
    strategy = libpng_strategy(rows);
    ws.out.resize(header);
    if (deflateReset(&ws.z) != Z_OK) return false;
  }
  // Room for the stream's Adler-32, which the reader fills in.
  if (b + 1 == enc.bands) ws.out.insert(ws.out.end(), 4, 0);
  *adler = a;
  *input = total;
  return true;
}

// band_start: the first row of a band after the first, which may not look at the row above.
void filter_rows(const IdatRows& rows, unsigned worker, WorkerState& ws, uint32_t first,
                 uint32_t last, std::vector<uint8_t>& out, uint32_t band_start) {
  const std::size_t n = rows.row_bytes();
  const bool all_filters = rows.bytes_per_pixel != 1 && rows.height > 1;
  const uint8_t* prev = first == 0 ? ws.zero_row.data()
                                   : rows.fetch(rows.source, worker, first - 1, ws.scratch[1].data());
  unsigned which = 0;
  for (uint32_t y = first; y < last; ++y) {
    const uint8_t* row = rows.fetch(rows.source, worker, y, ws.scratch[which].data());
    const std::size_t at = out.size();
    out.resize(at + n + 1);
    if (rows.bytes_per_pixel == 1) {
      apply_filter<Filter::None>(row, prev, n, 1, out.data() + at);
    } else {
      idat_filter_row({row, n}, {prev, n}, rows.bytes_per_pixel, all_filters && y != band_start,
                      out.data() + at);
    }
    prev = row;
    // The scratch that held the row above is free now.
    which ^= 1;
  }
}

void work(IdatEncoder* enc, unsigned worker, WorkerState* ws) {
  std::unique_lock lock(enc->mutex);
  for (;;) {
    enc->slot_free.wait(lock, [enc] {
      return enc->stop || enc->failed || enc->next_band >= enc->bands ||
             enc->next_band < enc->released + enc->window;
    });
    if (enc->stop || enc->failed || enc->next_band >= enc->bands) return;
    const uint32_t b = enc->next_band++;
    Slot& slot = enc->slots[b % enc->window];
    std::swap(ws->out, slot.bytes);  // reuse the last band's buffer
    lock.unlock();
    uint32_t adler = 1;
    std::size_t input = 0;
    bool ok = false;
    try {
      ok = compress_band(*enc, worker, *ws, b, &adler, &input);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    lock.lock();
    if (!ok) {
      enc->failed = true;
    } else {
      std::swap(ws->out, slot.bytes);
      slot.band = b;
      slot.adler = adler;
      slot.input = input;
      slot.ready = true;
    }
    enc->band_done.notify_all();
    if (!ok) {
      enc->slot_free.notify_all();
      return;
    }
  }
}

// Everything a worker needs before its first band; false without memory.
bool prepare(const IdatRows& rows, WorkerState& ws, int strategy) {
  try {
    const std::size_t n = rows.row_bytes();
    ws.scratch[0].assign(std::max<std::size_t>(rows.scratch_size, 1), 0);
    ws.scratch[1].assign(std::max<std::size_t>(rows.scratch_size, 1), 0);
    ws.zero_row.assign(n, 0);
    ws.filtered.reserve(std::max(kDeflateChunk, n + 1) + n + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (deflateInit2(&ws.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, strategy) != Z_OK) return false;
  ws.z_ready = true;
  return true;
}

// Each sample stripe's deflated size under each strategy, filled in by the probing threads.
struct Probe {
  static constexpr int kHuffman = 0, kLibpng = 1;
  std::size_t sizes[2][kProbeStripes] = {};
};

// Stripes first, first + step, ... deflated alone under each strategy.
void probe_stripes(const IdatRows* rows, unsigned worker, unsigned first, unsigned step,
                   uint32_t stripe_rows, Probe* probe) {
  WorkerState ws;
  if (!prepare(*rows, ws, libpng_strategy(*rows))) return;
  try {
    for (unsigned i = first; i < kProbeStripes; i += step) {
      const auto y = static_cast<uint32_t>(uint64_t{rows->height - stripe_rows} * i / (kProbeStripes - 1));
      ws.filtered.clear();
      filter_rows(*rows, worker, ws, y, y + stripe_rows, ws.filtered);
      for (const int k : {Probe::kHuffman, Probe::kLibpng}) {
        ws.out.clear();
        const int strategy = k == Probe::kHuffman ? Z_HUFFMAN_ONLY : libpng_strategy(*rows);
        if (deflateReset(&ws.z) != Z_OK || deflateParams(&ws.z, Z_DEFAULT_COMPRESSION, strategy) != Z_OK)
          return;
        if (!deflate_some(ws, ws.filtered.data(), ws.filtered.size(), Z_FINISH)) return;
        probe->sizes[k][i] = ws.out.size();
      }
    }
  } catch (const std::bad_alloc&) {
  }
}

struct BandPlan {
  uint32_t band_rows = 0;  // 0: the stripes could not be measured
  int strategy = Z_FILTERED;
};

// Rows per band and the strategy, from how sample stripes spread over the picture deflate:
// a picture that deflates to almost nothing under libpng's strategy gets few, large bands;
// one whose stripes Huffman codes alone make as small gets those. The stripes and so the
// plan do not depend on the number of threads.
BandPlan probed_plan(const IdatRows& rows, unsigned threads) {
  const std::size_t line = rows.row_bytes() + 1;
  // The stripes together are at most a sixteenth of the picture.
  const std::size_t most = std::max<std::size_t>(1, rows.height / (16 * kProbeStripes));
  const auto stripe_rows = static_cast<uint32_t>(
      std::clamp<std::size_t>(kProbeStripe / line, 1, std::min<std::size_t>(most, rows.height)));
  const std::size_t probed = line * stripe_rows * kProbeStripes;
  Probe probe;
  const unsigned probes = std::min(threads, kProbeStripes);
  std::vector<std::thread> probing;
  try {
    for (unsigned t = 1; t < probes; ++t)
      probing.emplace_back(probe_stripes, &rows, t, t, probes, stripe_rows, &probe);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  // Stripes whose thread did not start are measured here.
  const auto started = static_cast<unsigned>(probing.size()) + 1;
  for (unsigned t = started; t < probes; ++t) probe_stripes(&rows, 0, t, probes, stripe_rows, &probe);
  probe_stripes(&rows, 0, 0, probes, stripe_rows, &probe);
  for (std::thread& t : probing) t.join();
  std::size_t deflated[2] = {};
  for (const int k : {Probe::kHuffman, Probe::kLibpng})
    for (const std::size_t size : probe.sizes[k]) {
      if (size == 0) return {};
      deflated[k] += size;
    }
  BandPlan plan;
  plan.strategy = libpng_strategy(rows);
  if (static_cast<double>(deflated[Probe::kHuffman]) <= static_cast<double>(deflated[Probe::kLibpng]) * kHuffmanLeeway) {
    plan.strategy = Z_HUFFMAN_ONLY;
  }
  const double ratio = static_cast<double>(deflated[Probe::kLibpng]) / static_cast<double>(probed);
  const auto input = static_cast<std::size_t>(
      std::clamp(static_cast<double>(kBandOutput) / ratio, static_cast<double>(kBandInput),
                 static_cast<double>(kMaxBandInput)));
  plan.band_rows = static_cast<uint32_t>(std::clamp<std::size_t>(input / line, 1, UINT32_MAX));
  return plan;
}

void run_worker(IdatEncoder* enc, unsigned worker) {
  WorkerState ws;
  if (!prepare(enc->rows, ws, enc->strategy)) {
    const std::lock_guard lock(enc->mutex);
    enc->failed = true;
    enc->band_done.notify_all();
    enc->slot_free.notify_all();
    return;
  }
  work(enc, worker, &ws);
}

}  // namespace

void idat_filter_row(std::span<const uint8_t> row, std::span<const uint8_t> prev,
                     uint32_t bytes_per_pixel, bool all_filters, uint8_t* out) {
  const uint8_t* r = row.data();
  const uint8_t* p = prev.data();
  const std::size_t n = row.size();
  const std::size_t bpp = bytes_per_pixel;
  // Whole sums: a filter whose partial sum passes the best so far loses either way, so
  // leaving out the early stop changes no choice.
  FilterSums sums;
#if IDAT_X86
  if (has_avx2()) {
    sums = filter_sums_avx2(r, p, n, bpp);
  } else
#endif
  {
    sums = filter_sums(r, p, n, bpp);
  }
  std::size_t best_sum = sums.of[0];
  Filter best = Filter::None;
  auto consider = [&](Filter f) {
    if (sums.of[static_cast<int>(f)] < best_sum) {
      best_sum = sums.of[static_cast<int>(f)];
      best = f;
    }
  };
  // One pixel wide, libpng leaves out every filter that looks to the left.
  const bool one_pixel = n <= bpp;
  if (!one_pixel) consider(Filter::Sub);
  if (all_filters) consider(Filter::Up);
  if (all_filters && !one_pixel) {
    consider(Filter::Average);
    consider(Filter::Paeth);
  }
#if IDAT_X86
  if (has_avx2()) {
    apply_filter_avx2(best, r, p, n, bpp, out);
    return;
  }
#endif
  switch (best) {
    case Filter::None:
      apply_filter<Filter::None>(r, p, n, bpp, out);
      break;
    case Filter::Sub:
      apply_filter<Filter::Sub>(r, p, n, bpp, out);
      break;
    case Filter::Up:
      apply_filter<Filter::Up>(r, p, n, bpp, out);
      break;
    case Filter::Average:
      apply_filter<Filter::Average>(r, p, n, bpp, out);
      break;
    case Filter::Paeth:
      apply_filter<Filter::Paeth>(r, p, n, bpp, out);
      break;
  }
}

uint32_t idat_band_rows(const IdatRows& rows) {
  const std::size_t line = rows.row_bytes() + 1;
  return static_cast<uint32_t>(std::clamp<std::size_t>(kBandInput / line, 1, UINT32_MAX));
}

void IdatEncoderDeleter::operator()(IdatEncoder* encoder) const {
  {
    const std::lock_guard lock(encoder->mutex);
    encoder->stop = true;
  }
  encoder->slot_free.notify_all();
  for (std::thread& t : encoder->workers) t.join();
  delete encoder;
}

IdatEncoderPtr idat_start(const IdatRows& rows, unsigned threads, uint32_t band_rows) {
  if (rows.fetch == nullptr || rows.width == 0 || rows.height == 0 ||
      (rows.bytes_per_pixel != 1 && rows.bytes_per_pixel != 3)) {
    return nullptr;
  }
  IdatEncoderPtr enc(new (std::nothrow) IdatEncoder);
  if (!enc) return nullptr;
  enc->rows = rows;
  if (threads == 0) threads = available_cores();
  enc->strategy = libpng_strategy(rows);
  if (band_rows == 0) {
    const BandPlan plan = probed_plan(rows, threads);
    band_rows = plan.band_rows;
    if (band_rows != 0) enc->strategy = plan.strategy;
  }
  enc->band_rows = band_rows != 0 ? band_rows : idat_band_rows(rows);
  enc->bands = rows.height / enc->band_rows + (rows.height % enc->band_rows != 0 ? 1 : 0);
  threads = std::min<unsigned>(threads, enc->bands);
  enc->window = 2 * threads;
  try {
    enc->slots.resize(enc->window);
    enc->workers.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) enc->workers.emplace_back(run_worker, enc.get(), i);
  } catch (const std::bad_alloc&) {
  } catch (const std::system_error&) {
  }
  if (enc->workers.empty()) return nullptr;
  return enc;
}

uint32_t idat_bands(const IdatEncoder* encoder) { return encoder->bands; }

uint32_t idat_rows_per_band(const IdatEncoder* encoder) { return encoder->band_rows; }

unsigned idat_threads(const IdatEncoder* encoder) {
  return static_cast<unsigned>(encoder->workers.size());
}

IdatPiece idat_next(IdatEncoder* enc, const uint8_t** data, std::size_t* size) {
  std::unique_lock lock(enc->mutex);
  if (enc->handed_out) {
    enc->slots[enc->released % enc->window].ready = false;
    ++enc->released;
    enc->handed_out = false;
    enc->slot_free.notify_all();
  }
  if (enc->released >= enc->bands) return IdatPiece::End;
  const uint32_t b = enc->released;
  Slot& slot = enc->slots[b % enc->window];
  enc->band_done.wait(lock, [&] { return enc->failed || (slot.ready && slot.band == b); });
  if (enc->failed) return IdatPiece::NoMemory;
  enc->adler = static_cast<uint32_t>(
      adler32_combine(enc->adler, slot.adler, static_cast<z_off_t>(slot.input)));
  if (b + 1 == enc->bands) {
    uint8_t* tail = slot.bytes.data() + slot.bytes.size() - 4;
    tail[0] = static_cast<uint8_t>(enc->adler >> 24);
    tail[1] = static_cast<uint8_t>(enc->adler >> 16);
    tail[2] = static_cast<uint8_t>(enc->adler >> 8);
    tail[3] = static_cast<uint8_t>(enc->adler);
  }
  enc->handed_out = true;
  *data = slot.bytes.data();
  *size = slot.bytes.size();
  return IdatPiece::Data;
}
