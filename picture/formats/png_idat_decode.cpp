#include "picture/formats/png_idat_decode.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "picture/decoded_picture.h"
#include "picture/formats/png_inflate.h"
#include "picture/formats/png_unfilter.h"
#include "base/stop_request.h"

namespace {

thread_local bool last_used_bands = false;

// libpng's limit on an ancillary chunk (PNG_USER_CHUNK_MALLOC_MAX).
constexpr uint32_t kAncillaryLimit = 8000000;
constexpr uint32_t kUint31Max = 0x7FFFFFFF;
// Inflated bytes held at once by one thread, besides a row.
constexpr std::size_t kInflateBuffer = 256 * 1024;
// Below this much image data a second thread costs about what it saves.
constexpr uint64_t kPipedFrom = uint64_t{4} << 20;
// The blocks passed on by the inflating thread.
constexpr std::size_t kPipeBlock = 128 * 1024;

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool critical(const uint8_t* type) { return (type[0] & 0x20) == 0; }

struct Layout {
  unsigned channels = 3;
  std::size_t row_bytes = 0;  // without the filter byte
  std::size_t line = 0;       // with it
  std::size_t bpp = 3;        // the filters' pixel size
  bool direct = false;        // 8-bit RGB without tRNS: rows unfilter straight into the bitmap
};

Layout layout_of(const PngImageFormat& f) {
  Layout l;
  switch (f.colour_type) {
    case 0:
    case 3:
      l.channels = 1;
      break;
    case 4:
      l.channels = 2;
      break;
    case 6:
      l.channels = 4;
      break;
    default:
      l.channels = 3;
      break;
  }
  const uint64_t bits = uint64_t{l.channels} * static_cast<unsigned>(f.bit_depth);
  l.row_bytes = static_cast<std::size_t>((f.width * bits + 7) / 8);
  l.line = l.row_bytes + 1;
  l.bpp = std::max<std::size_t>(1, bits / 8);
  l.direct = f.colour_type == 2 && f.bit_depth == 8 && !f.transparent_colour;
  return l;
}

// libpng's png_do_scale_16_to_8: the nearest 8-bit value.
inline uint8_t scale16(const uint8_t* p) {
  int32_t tmp = p[0];
  tmp += ((static_cast<int32_t>(p[1]) - tmp + 128) * 65535) >> 24;
  return static_cast<uint8_t>(tmp);
}

inline uint16_t sample16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline void put3(uint8_t* out, uint8_t r, uint8_t g, uint8_t b) {
  out[0] = r;
  out[1] = g;
  out[2] = b;
}

// What turns an unfiltered row into 24-bit RGB.
struct Converter {
  const PngImageFormat* f = nullptr;
  uint8_t lut[256][3] = {};  // palette entries over white

  explicit Converter(const PngImageFormat& format) : f(&format) {
    for (int i = 0; i < 256; ++i)
      for (int c = 0; c < 3; ++c) {
        lut[i][c] = format.palette_has_alpha ? over_white(format.palette[i][c], format.palette_alpha[i])
                                             : format.palette[i][c];
      }
  }

  void row(const uint8_t* raw, uint8_t* out) const {
    const uint32_t width = f->width;
    const int depth = f->bit_depth;
    switch (f->colour_type) {
      case 0:
        grey(raw, out, width, depth);
        return;
      case 2:
        if (depth == 8) {
          const auto r = static_cast<uint8_t>(f->transparent_red & 0xFF);
          const auto g = static_cast<uint8_t>(f->transparent_green & 0xFF);
          const auto b = static_cast<uint8_t>(f->transparent_blue & 0xFF);
          const bool trns = f->transparent_colour;
          for (uint32_t x = 0; x < width; ++x, raw += 3, out += 3) {
            if (trns && raw[0] == r && raw[1] == g && raw[2] == b) {
              put3(out, 255, 255, 255);
            } else {
              put3(out, raw[0], raw[1], raw[2]);
            }
          }
        } else {
          const bool trns = f->transparent_colour;
          for (uint32_t x = 0; x < width; ++x, raw += 6, out += 3) {
            if (trns && sample16(raw) == f->transparent_red && sample16(raw + 2) == f->transparent_green &&
                sample16(raw + 4) == f->transparent_blue) {
              put3(out, 255, 255, 255);
            } else {
              put3(out, scale16(raw), scale16(raw + 2), scale16(raw + 4));
            }
          }
        }
        return;
      case 3:
        if (depth == 8) {
          for (uint32_t x = 0; x < width; ++x, out += 3) std::memcpy(out, lut[raw[x]], 3);
        } else {
          const unsigned mask = (1u << depth) - 1;
          for (uint32_t x = 0; x < width; ++x, out += 3) {
            const std::size_t bit = std::size_t{x} * static_cast<unsigned>(depth);
            const unsigned v = (raw[bit / 8] >> (8 - depth - bit % 8)) & mask;
            std::memcpy(out, lut[v], 3);
          }
        }
        return;
      case 4:
        for (uint32_t x = 0; x < width; ++x, out += 3) {
          uint8_t g = 0;
          uint8_t a = 0;
          if (depth == 8) {
            g = raw[0];
            a = raw[1];
            raw += 2;
          } else {
            g = scale16(raw);
            a = scale16(raw + 2);
            raw += 4;
          }
          const uint8_t v = over_white(g, a);
          put3(out, v, v, v);
        }
        return;
      case 6:
        for (uint32_t x = 0; x < width; ++x, out += 3) {
          if (depth == 8) {
            const uint8_t a = raw[3];
            put3(out, over_white(raw[0], a), over_white(raw[1], a), over_white(raw[2], a));
            raw += 4;
          } else {
            const uint8_t a = scale16(raw + 6);
            put3(out, over_white(scale16(raw), a), over_white(scale16(raw + 2), a),
                 over_white(scale16(raw + 4), a));
            raw += 8;
          }
        }
        return;
      default:
        return;
    }
  }

  void grey(const uint8_t* raw, uint8_t* out, uint32_t width, int depth) const {
    const bool trns = f->transparent_colour;
    if (depth == 16) {
      for (uint32_t x = 0; x < width; ++x, raw += 2, out += 3) {
        const uint8_t v = trns && sample16(raw) == f->transparent_grey ? 255 : scale16(raw);
        put3(out, v, v, v);
      }
      return;
    }
    const unsigned mask = (1u << depth) - 1;
    const unsigned scale = depth == 1 ? 0xFF : depth == 2 ? 0x55 : depth == 4 ? 0x11 : 1;
    const unsigned key = f->transparent_grey & mask;
    for (uint32_t x = 0; x < width; ++x, out += 3) {
      const std::size_t bit = std::size_t{x} * static_cast<unsigned>(depth);
      const unsigned v = (raw[bit / 8] >> (8 - depth - bit % 8)) & mask;
      const auto g = static_cast<uint8_t>(trns && v == key ? 255 : v * scale);
      put3(out, g, g, g);
    }
  }
};

// One thread's buffers: inflated bytes waiting to be cut into rows, and two unfiltered rows.
struct Scratch {
  std::vector<uint8_t> inflated;
  std::vector<uint8_t> rows[2];
  std::vector<uint8_t> zero;
  IdatInflater inflater;

  bool prepare(const Layout& l) {
    try {
      inflated.resize(kInflateBuffer + l.line);
      rows[0].resize(l.row_bytes);
      rows[1].resize(l.row_bytes);
      zero.assign(l.row_bytes, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
};

enum class RowsEnd {
  Done,         // every row came; the inflater stands right after them
  StreamEnded,  // the deflate data ended before the last row
  InputEnded,   // the input ran out before the last row
  BadFilter,
  BandStart,    // a band's first row needs the row above
  Error,        // not deflate data
  Stopped,
};

struct RowJob {
  const PngImageFormat* format;
  const Layout* layout;
  const Converter* converter;
  BitMap* bitmap;
  uint32_t first = 0, last = 0;
  uint32_t write_from = 0;  // rows above this are decoded but not written (already final)
  bool band = false;        // the first row may not look at the row above
  const std::atomic<bool>* cancel = nullptr;
  RowProgress* progress = nullptr;  // published row by row (the single pass)
};

// The stream the rows may be offered on, begun only once this decode's threads and buffers
// exist: the job that takes the rows starts by faulting in the whole bitmap, and while it
// does, no thread can be made. The bands, which fault in their own pages, begin it first.
struct Offer {
  RowStream* stream = nullptr;  // not begun yet, or null
  const BitMap* bitmap = nullptr;
  uint32_t width = 0, height = 0;
  bool tried = false;
  bool begun = false;

  RowProgress* start() {
    if (stream != nullptr && !tried) {
      tried = true;
      begun = stream->begin(bitmap, width, height);
    }
    return begun ? &stream->rows() : nullptr;
  }
};

// Takes filtered rows in order, from job.first on: unfilters, expands and writes them.
struct RowSink {
  const RowJob& job;
  Scratch& s;
  uint32_t y;
  const uint8_t* prev;
  unsigned which = 0;

  RowSink(const RowJob& j, Scratch& scratch) : job(j), s(scratch), y(j.first), prev(scratch.zero.data()) {}

  // Row y from its line (filter byte first); Done, or why it cannot be taken.
  RowsEnd take(const uint8_t* in) {
    const Layout& l = *job.layout;
    const uint8_t filter = in[0];
    if (job.band && y == job.first && filter > 1) return RowsEnd::BandStart;
    const bool keep = y >= job.write_from;
    uint8_t* dst = l.direct && keep ? job.bitmap->row(y) : s.rows[which].data();
    if (!png_unfilter_row(filter, in + 1, dst, prev, l.row_bytes, l.bpp)) return RowsEnd::BadFilter;
    if (!l.direct && keep) job.converter->row(dst, job.bitmap->row(y));
    prev = dst;
    which ^= 1;
    ++y;
    if (job.progress != nullptr && keep) job.progress->publish(y);
    return RowsEnd::Done;
  }
};

RowsEnd inflate_end(InflateStatus st, std::size_t got, std::size_t want) {
  if (st == InflateStatus::Error) return RowsEnd::Error;
  if (st == InflateStatus::End) return RowsEnd::StreamEnded;
  return got < want ? RowsEnd::InputEnded : RowsEnd::Done;
}

// Rows [first, last) from the inflater: unfiltered, expanded, written. *adler takes in every
// inflated byte; *surplus is the bytes inflated past the last row, left in the buffer.
RowsEnd decode_rows(const RowJob& job, Scratch& s, uint32_t* adler, std::size_t* surplus) {
  const Layout& l = *job.layout;
  std::size_t have = 0;
  RowSink sink(job, s);
  // Never more is read than the rows need: what follows is the caller's.
  while (sink.y < job.last) {
    if (stop_requested()) return RowsEnd::Stopped;
    if (job.cancel != nullptr && job.cancel->load(std::memory_order_relaxed)) return RowsEnd::Stopped;
    const std::size_t needed = static_cast<std::size_t>(job.last - sink.y) * l.line;
    const std::size_t want = needed > have ? std::min(s.inflated.size() - have, needed - have) : 0;
    std::size_t got = 0;
    InflateStatus st = InflateStatus::More;
    if (want > 0) {
      st = s.inflater.read(s.inflated.data() + have, want, &got);
      *adler = idat_adler32(*adler, s.inflated.data() + have, got);
      have += got;
    }
    std::size_t at = 0;
    while (sink.y < job.last && have - at >= l.line) {
      if (const RowsEnd e = sink.take(s.inflated.data() + at); e != RowsEnd::Done) return e;
      at += l.line;
    }
    std::memmove(s.inflated.data(), s.inflated.data() + at, have - at);
    have -= at;
    if (sink.y >= job.last) break;
    if (const RowsEnd e = inflate_end(st, got, want); e != RowsEnd::Done) return e;
  }
  *surplus = have;
  return RowsEnd::Done;
}

// The same on two threads: one inflates into a ring of blocks while the caller unfilters
// and writes the rows of the blocks before. Rows [first, last) exactly; the inflater is left
// after them. Either side sleeps only when the other is a whole ring ahead or behind.
RowsEnd decode_rows_piped(const RowJob& job_in, Scratch& s, uint32_t* adler, Offer* offer) {
  RowJob job = job_in;
  constexpr unsigned kBlocks = 8;
  const Layout& l = *job.layout;
  struct Block {
    std::vector<uint8_t> bytes;
    std::size_t size = 0;
    RowsEnd end = RowsEnd::Done;  // how the inflating stopped after this block, if it did
  };
  struct Ring {
    Block blocks[kBlocks];
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<uint64_t> filled{0};    // blocks made
    std::atomic<uint64_t> released{0};  // blocks the rows were taken from
    std::atomic<bool> stop{false};
    int sleeping = 0;  // under lock: the sides that wait for the other
  } ring;
  std::size_t surplus = 0;
  try {
    for (Block& b : ring.blocks) b.bytes.resize(kPipeBlock);
    // The row that straddles two blocks is put together here.
    s.inflated.resize(std::max(s.inflated.size(), l.line));
  } catch (const std::bad_alloc&) {
    job.progress = offer->start();
    return decode_rows(job, s, adler, &surplus);
  }
  auto wait_for = [&ring](auto ready) {
    if (ready()) return;
    std::unique_lock guard(ring.lock);
    ++ring.sleeping;
    ring.changed.wait(guard, ready);
    --ring.sleeping;
  };
  auto wake = [&ring] {
    const std::lock_guard guard(ring.lock);
    if (ring.sleeping > 0) ring.changed.notify_all();
  };
  uint32_t sum = *adler;
  const uint64_t total = uint64_t{job.last - job.first} * l.line;
  auto inflate = [&] {
    uint64_t done = 0;
    for (uint64_t k = 0;; ++k) {
      wait_for([&] { return ring.stop.load() || k - ring.released.load() < kBlocks; });
      if (ring.stop.load()) return;
      Block* b = &ring.blocks[k % kBlocks];
      const auto want = static_cast<std::size_t>(std::min<uint64_t>(kPipeBlock, total - done));
      std::size_t got = 0;
      const InflateStatus st = s.inflater.read(b->bytes.data(), want, &got);
      sum = idat_adler32(sum, b->bytes.data(), got);
      done += got;
      b->size = got;
      b->end = done == total ? RowsEnd::Done : inflate_end(st, got, want);
      ring.filled.store(k + 1);
      wake();
      if (done == total || b->end != RowsEnd::Done) return;
    }
  };
  std::thread inflater;
  try {
    inflater = std::thread(inflate);
  } catch (const std::system_error&) {
    job.progress = offer->start();
    return decode_rows(job, s, adler, &surplus);
  }
  job.progress = offer->start();
  RowSink sink(job, s);
  std::size_t carried = 0;  // bytes of the straddling row so far
  RowsEnd result = RowsEnd::Done;
  for (uint64_t k = 0; sink.y < job.last && result == RowsEnd::Done; ++k) {
    wait_for([&] { return ring.filled.load() > k; });
    const Block* b = &ring.blocks[k % kBlocks];
    const uint8_t* p = b->bytes.data();
    std::size_t left = b->size;
    if (carried > 0) {
      const std::size_t take = std::min(l.line - carried, left);
      std::memcpy(s.inflated.data() + carried, p, take);
      carried += take;
      p += take;
      left -= take;
      if (carried == l.line) {
        result = sink.take(s.inflated.data());
        carried = 0;
      }
    }
    while (result == RowsEnd::Done && left >= l.line && sink.y < job.last) {
      result = sink.take(p);
      p += l.line;
      left -= l.line;
    }
    if (result == RowsEnd::Done && left > 0) {
      std::memcpy(s.inflated.data(), p, left);
      carried = left;
    }
    if (result == RowsEnd::Done && sink.y < job.last && b->end != RowsEnd::Done) result = b->end;
    if (result == RowsEnd::Done && stop_requested()) result = RowsEnd::Stopped;
    if (result != RowsEnd::Done) ring.stop.store(true);
    ring.released.store(k + 1);
    wake();
  }
  inflater.join();
  *adler = sum;
  return result;
}

// libpng's limit on one IDAT chunk: the image's bytes and deflate's worst overhead.
uint64_t idat_limit(const PngImageFormat& f, const Layout& l) {
  uint64_t row_factor = uint64_t{f.width} * l.channels * (f.bit_depth > 8 ? 2 : 1) + 1;
  uint64_t limit = kUint31Max;
  if (f.height <= UINT32_MAX / row_factor) {
    limit = f.height * row_factor;
    row_factor = std::min<uint64_t>(row_factor, 32566);
    limit += 6 + 5 * (limit / row_factor + 1);
    limit = std::min<uint64_t>(limit, kUint31Max);
  }
  return limit;
}

struct Chunk {
  uint32_t length = 0;
  const uint8_t* type = nullptr;
  const uint8_t* data = nullptr;
};

// The chunk at *pos, checked as libpng checks it; *pos moves past it. False with the message.
bool next_chunk(std::span<const uint8_t> file, std::size_t* pos, uint64_t idat_max, Chunk* c,
                std::string* message) {
  const std::size_t left = file.size() - *pos;
  if (left < 8) {
    *message = "file ends early";
    return false;
  }
  const uint8_t* p = file.data() + *pos;
  c->length = be32(p);
  c->type = p + 4;
  if (c->length > kUint31Max) {
    *message = "PNG unsigned integer out of range";
    return false;
  }
  const std::string name(reinterpret_cast<const char*>(c->type), 4);
  for (int i = 0; i < 4; ++i) {
    const uint8_t b = c->type[i];
    if (b < 65 || b > 122 || (b > 90 && b < 97)) {
      *message = name + ": invalid chunk type";
      return false;
    }
  }
  const bool idat = std::memcmp(c->type, "IDAT", 4) == 0;
  if (c->length > (idat ? idat_max : kAncillaryLimit)) {
    *message = name + ": chunk data is too large";
    return false;
  }
  if (left - 8 < uint64_t{c->length} + 4) {
    *message = "file ends early";
    return false;
  }
  c->data = p + 8;
  const uint32_t stored = be32(c->data + c->length);
  const auto crc = idat_crc32(idat_crc32(0, c->type, 4), c->data, c->length);
  if (crc != stored && critical(c->type)) {
    *message = name + ": CRC error";
    return false;
  }
  *pos += std::size_t{12} + c->length;
  return true;
}

// The chunks after the image data, through IEND, with what libpng finds fatal there.
bool read_trailer(std::span<const uint8_t> file, std::size_t pos, uint64_t idat_max,
                  std::string* message) {
  for (;;) {
    Chunk c;
    if (!next_chunk(file, &pos, idat_max, &c, message)) return false;
    if (std::memcmp(c.type, "IEND", 4) == 0) return true;
    if (std::memcmp(c.type, "IHDR", 4) == 0) {
      *message = "IHDR: out of place";
      return false;
    }
    if (critical(c.type) && std::memcmp(c.type, "IDAT", 4) != 0 && std::memcmp(c.type, "PLTE", 4) != 0) {
      *message = std::string(reinterpret_cast<const char*>(c.type), 4) + ": unknown critical chunk";
      return false;
    }
  }
}

// The zlib header as zlib and libpng judge it.
bool check_zlib_header(const IdatData& data, std::string* message) {
  uint8_t h[2];
  if (!data.copy(0, h, 2)) {
    *message = "Not enough image data";
    return false;
  }
  if ((h[0] >> 4) > 7) {
    *message = "IDAT: invalid window size (libpng)";
  } else if ((h[0] * 256u + h[1]) % 31 != 0) {
    *message = "IDAT: incorrect header check";
  } else if ((h[0] & 0x0F) != 8) {
    *message = "IDAT: unknown compression method";
  } else if ((h[1] & 0x20) != 0) {
    *message = "IDAT: missing LZ dictionary";
  } else {
    return true;
  }
  return false;
}

const char* rows_message(RowsEnd end, const Scratch& s) {
  switch (end) {
    case RowsEnd::BadFilter:
      return "bad adaptive filter value";
    case RowsEnd::Error:
      return s.inflater.error_text();
    case RowsEnd::Stopped:
      return "stopped";
    default:
      return "Not enough image data";
  }
}

// The single pass: the whole stream, rows from write_from on written.
bool decode_single(const IdatData& data, const PngImageFormat& f, const Layout& l,
                   const Converter& conv, BitMap* bitmap, Offer* offer, uint32_t write_from,
                   unsigned threads, std::string* message) {
  if (!check_zlib_header(data, message)) return false;
  Scratch s;
  if (!s.prepare(l) || !s.inflater.start(data, 2, data.size)) {
    *message = "out of memory";
    return false;
  }
  RowJob job{&f, &l, &conv, bitmap};
  job.first = 0;
  job.last = f.height;
  job.write_from = write_from;

  uint32_t adler = 1;
  std::size_t surplus = 0;
  // Large pictures inflate on a thread of their own while this one unfilters.
  const bool piped = threads > 1 && uint64_t{f.height} * l.line >= kPipedFrom;
  if (!piped) job.progress = offer->start();
  const RowsEnd end = piped ? decode_rows_piped(job, s, &adler, offer) : decode_rows(job, s, &adler, &surplus);
  if (end != RowsEnd::Done) {
    *message = end == RowsEnd::Error ? std::string("IDAT: ") + rows_message(end, s) : rows_message(end, s);
    return false;
  }
  // The rest of the stream: more data than the image needs is no fault (libpng lets it be),
  // but the stream must end, and its checksum hold.
  for (;;) {
    std::size_t got = 0;
    const InflateStatus st = s.inflater.read(s.inflated.data(), s.inflated.size(), &got);
    adler = idat_adler32(adler, s.inflated.data(), got);
    if (st == InflateStatus::Error) return true;
    if (st == InflateStatus::End) break;
    if (got < s.inflated.size()) {
      *message = "Not enough image data";
      return false;
    }
  }
  uint8_t t[4];
  if (!data.copy(s.inflater.position(), t, 4)) {
    *message = "Not enough image data";
    return false;
  }
  if (be32(t) != adler) {
    *message = "IDAT: incorrect data check";
    return false;
  }
  return true;
}

struct Band {
  uint64_t offset = 0;
  uint32_t first_row = 0;
};

// The band index before the first IDAT, if there is one whose CRC holds.
std::vector<Band> find_band_index(std::span<const uint8_t> file, std::size_t idat_at) {
  std::vector<Band> bands;
  std::size_t pos = 8;
  while (pos + 12 <= idat_at) {
    const uint8_t* p = file.data() + pos;
    const uint32_t length = be32(p);
    if (length > idat_at - pos - 12) break;
    if (std::memcmp(p + 4, kBandIndexChunk, 4) == 0) {
      const uint8_t* d = p + 8;
      const auto crc = idat_crc32(idat_crc32(0, p + 4, 4), d, length);
      if (crc != be32(d + length) || length < 4) return {};
      const uint32_t count = be32(d);
      if (count == 0 || (length - 4) / 12 != count || (length - 4) % 12 != 0) return {};
      try {
        bands.resize(count);
      } catch (const std::bad_alloc&) {
        return {};
      }
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = d + 4 + std::size_t{i} * 12;
        bands[i].offset = uint64_t{be32(e)} << 32 | be32(e + 4);
        bands[i].first_row = be32(e + 8);
      }
      return bands;
    }
    pos += std::size_t{12} + length;
  }
  return bands;
}

// Offsets inside the data and ascending, rows ascending and inside the picture, the first
// band right after the zlib header.
bool index_holds(const std::vector<Band>& bands, const IdatData& data, uint32_t height) {
  if (bands.size() < 2 || bands[0].offset != 2 || bands[0].first_row != 0) return false;
  for (std::size_t i = 1; i < bands.size(); ++i) {
    if (bands[i].offset <= bands[i - 1].offset || bands[i].first_row <= bands[i - 1].first_row) return false;
  }
  return data.size >= 6 && bands.back().offset < data.size - 4 && bands.back().first_row < height;
}

// What the band threads share.
struct BandRun {
  const IdatData* data;
  const std::vector<Band>* bands;
  RowJob base;
  std::atomic<uint32_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex lock;
  std::vector<uint8_t> done;       // under lock
  std::vector<uint32_t> adlers;    // each band's, written by its thread before done
  uint32_t frontier = 0;           // bands done in a row from the first, under lock
  RowStream* stream = nullptr;
};

void run_bands(BandRun* run) {
  Scratch s;
  if (!s.prepare(*run->base.layout)) {
    run->failed = true;
    return;
  }
  const auto& bands = *run->bands;
  const uint32_t height = run->base.format->height;
  for (;;) {
    const uint32_t b = run->next.fetch_add(1);
    if (b >= bands.size() || run->failed.load()) return;
    const bool last = b + 1 == bands.size();
    const uint64_t from = bands[b].offset;
    const uint64_t to = last ? run->data->size - 4 : bands[b + 1].offset;
    if (!s.inflater.start(*run->data, from, to)) {
      run->failed = true;
      return;
    }
    RowJob job = run->base;
    job.first = bands[b].first_row;
    job.last = last ? height : bands[b + 1].first_row;
    job.band = b > 0;
    job.cancel = &run->failed;
    uint32_t adler = 1;
    std::size_t surplus = 0;
    const RowsEnd e = decode_rows(job, s, &adler, &surplus);
    bool ok = e == RowsEnd::Done && surplus == 0;
    if (ok) {
      // Nothing more in the band, and it ends where the next one starts.
      std::size_t got = 0;
      uint8_t probe[1];
      const InflateStatus st = s.inflater.read(probe, 1, &got);
      ok = got == 0 && (last ? st == InflateStatus::End && s.inflater.position() == to
                             : st == InflateStatus::More && s.inflater.at_band_end());
    }
    if (!ok) {
      run->failed = true;
      return;
    }
    const std::lock_guard guard(run->lock);
    run->adlers[b] = adler;
    run->done[b] = 1;
    uint32_t f = run->frontier;
    while (f < bands.size() && run->done[f] != 0) ++f;
    if (f != run->frontier) {
      run->frontier = f;
      if (run->stream != nullptr) {
        run->stream->rows().publish(f < bands.size() ? bands[f].first_row : height);
      }
    }
  }
}

// The banded decode; false when the bands do not hold, *published the rows offered so far.
bool decode_bands(const IdatData& data, const std::vector<Band>& bands, const PngImageFormat& f,
                  const Layout& l, const Converter& conv, BitMap* bitmap, Offer* offer,
                  unsigned threads, uint32_t* published) {
  *published = 0;
  BandRun run;
  run.data = &data;
  run.bands = &bands;
  run.base = RowJob{&f, &l, &conv, bitmap};
  try {
    run.done.assign(bands.size(), 0);
    run.adlers.assign(bands.size(), 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The taker's thread first: made while the bands' threads fault in their pages, it would
  // wait for them.
  if (offer->stream != nullptr) offer->stream->filled_in_parallel = true;
  if (offer->start() != nullptr) run.stream = offer->stream;
  std::vector<std::thread> helpers;
  const auto wanted = static_cast<unsigned>(std::min<std::size_t>(threads, bands.size()));
  try {
    for (unsigned i = 1; i < wanted; ++i) helpers.emplace_back(run_bands, &run);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  run_bands(&run);
  for (std::thread& t : helpers) t.join();
  *published = run.frontier == bands.size() ? f.height : bands[run.frontier].first_row;
  if (run.failed.load() || run.frontier != bands.size()) return false;
  // The checksum of the whole stream from the bands' own.
  uLong adler = 1;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const uint32_t rows = (b + 1 < bands.size() ? bands[b + 1].first_row : f.height) - bands[b].first_row;
    adler = adler32_combine(adler, run.adlers[b], static_cast<z_off_t>(uint64_t{rows} * l.line));
  }
  uint8_t t[4];
  std::string header;
  return data.copy(data.size - 4, t, 4) && be32(t) == adler && check_zlib_header(data, &header);
}

bool decode_image_data(std::span<const uint8_t> file, std::size_t idat_at,
                       const PngImageFormat& format, BitMap* bitmap, Offer* offer,
                       unsigned threads, std::string* message);

}  // namespace

bool png_decode_image_data(std::span<const uint8_t> file, std::size_t idat_at,
                           const PngImageFormat& format, BitMap* bitmap, RowStream* stream,
                           unsigned threads, bool* offered, std::string* message) {
  last_used_bands = false;
  Offer offer{stream, bitmap, format.width, format.height};
  const bool ok = decode_image_data(file, idat_at, format, bitmap, &offer, threads, message);
  *offered = offer.begun;
  return ok;
}

bool png_last_decode_used_bands() { return last_used_bands; }

namespace {

bool decode_image_data(std::span<const uint8_t> file, std::size_t idat_at,
                       const PngImageFormat& format, BitMap* bitmap, Offer* offer,
                       unsigned threads, std::string* message) {
  const Layout l = layout_of(format);
  const uint64_t idat_max = idat_limit(format, l);
  IdatData data;
  std::size_t pos = idat_at;
  try {
    for (;;) {
      if (file.size() - pos >= 8 && std::memcmp(file.data() + pos + 4, "IDAT", 4) != 0) break;
      Chunk c;
      if (!next_chunk(file, &pos, idat_max, &c, message)) return false;
      data.add({c.data, c.length});
    }
  } catch (const std::bad_alloc&) {
    *message = "out of memory";
    return false;
  }
  const Converter conv(format);
  uint32_t write_from = 0;
  bool done = false;
  if (threads > 1) {
    const std::vector<Band> bands = find_band_index(file, idat_at);
    if (!bands.empty() && index_holds(bands, data, format.height)) {
      done = decode_bands(data, bands, format, l, conv, bitmap, offer, threads, &write_from);
      last_used_bands = done;
      if (stop_requested()) {
        *message = "stopped";
        return false;
      }
    }
  }
  if (!done && !decode_single(data, format, l, conv, bitmap, offer, write_from, threads, message)) return false;
  return read_trailer(file, pos, idat_max, message);
}

}  // namespace
