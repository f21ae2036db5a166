/*
 * Opens ISA-L at run time and uses it to inflate a stretch of raw deflate data that is split over
 * IDAT chunks, and to compute the two checksums. An IdatInflater is given a byte range by start,
 * then read is called repeatedly with output space; between calls the igzip state and the next
 * unread offset carry the position. at_band_end and position look at that same state afterwards.
 * All ISA-L calls go through one shared table of function pointers, so idat_inflate_available must
 * have returned true before anything else here calls the library.
 */
#include "picture/formats/png_inflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "base/system_library.h"

namespace {

// ISA-L, opened for the first PNG: linked into the programs, its relocations took a fifth
// of every start (the package depends on it).
struct Isal {
  decltype(&::isal_inflate_init) isal_inflate_init = nullptr;
  decltype(&::isal_inflate) isal_inflate = nullptr;
  decltype(&::isal_adler32) isal_adler32 = nullptr;
  decltype(&::crc32_gzip_refl) crc32_gzip_refl = nullptr;
  bool ready = false;
};

// The table is filled once, on first use, and concurrent first callers wait for it. A failure is
// kept too: ready stays false and opening is not tried again.
const Isal& isal() {
  static const Isal table = [] {
    Isal t;
    void* library = open_system_library("libisal.so.2");
    if (library == nullptr) return t;
    t.ready = find_function(library, "isal_inflate_init", t.isal_inflate_init) &&
              find_function(library, "isal_inflate", t.isal_inflate) &&
              find_function(library, "isal_adler32", t.isal_adler32) &&
              find_function(library, "crc32_gzip_refl", t.crc32_gzip_refl);
    return t;
  }();
  return table;
}

}  // namespace

// These macros stand after the table, whose members bear the same names; defined earlier, they
// would rewrite its declarations. Each call below then goes through a pointer, which is null if
// loading failed.
#define isal_inflate_init (isal().isal_inflate_init)
#define isal_inflate (isal().isal_inflate)
#define isal_adler32 (isal().isal_adler32)
#define crc32_gzip_refl (isal().crc32_gzip_refl)

bool idat_inflate_available() { return isal().ready; }


struct IsalState {
  inflate_state s;
};

void IsalStateDeleter::operator()(IsalState* state) const { delete state; }

bool IdatData::copy(uint64_t at, uint8_t* out, std::size_t n) const {
  // Comparing n with size - at, rather than at + n with size, cannot overflow.
  if (at > size || n > size - at) return false;
  // Finds the last chunk starting at or before at: with starts 0, 10, 25 and at 12, the bound is
  // 25, so c is 1 and the first offset is 2.
  auto it = std::upper_bound(starts.begin(), starts.end(), at);
  std::size_t c = static_cast<std::size_t>(it - starts.begin()) - 1;
  while (n > 0) {
    const std::size_t off = static_cast<std::size_t>(at - starts[c]);
    const std::size_t take = std::min(n, chunks[c].size() - off);
    std::memcpy(out, chunks[c].data() + off, take);
    out += take;
    at += take;
    n -= take;
    ++c;
  }
  return true;
}

bool IdatInflater::start(const IdatData& data, uint64_t from, uint64_t to) {
  // A second start reuses the allocation; only the state within is reset.
  if (!state_) {
    state_.reset(new (std::nothrow) IsalState);
    if (!state_) return false;
  }
  isal_inflate_init(&state_->s);
  // Raw deflate: igzip expects no zlib header and checks no Adler-32, so from must lie past the
  // header.
  state_->s.crc_flag = ISAL_DEFLATE;
  state_->s.avail_in = 0;
  // Only the pointer is kept, so data and the file bytes its spans view must outlive the reads.
  data_ = &data;
  to_ = std::min(to, data.size);
  next_ = std::min(from, to_);
  const auto it = std::upper_bound(data.starts.begin(), data.starts.end(), next_);
  chunk_ = it == data.starts.begin() ? 0 : static_cast<std::size_t>(it - data.starts.begin()) - 1;
  error_ = "";
  return true;
}

InflateStatus IdatInflater::read(uint8_t* out, std::size_t size, std::size_t* produced) {
  inflate_state& s = state_->s;
  *produced = 0;
  while (size > 0) {
    if (s.block_state == ISAL_BLOCK_FINISH) return InflateStatus::End;
    if (s.avail_in == 0) {
      // The next piece of input: the rest of the current chunk, up to the end asked for.
      while (chunk_ < data_->chunks.size() &&
             next_ >= data_->starts[chunk_] + data_->chunks[chunk_].size()) {
        ++chunk_;
      }
      if (next_ < to_ && chunk_ < data_->chunks.size()) {
        const uint64_t off = next_ - data_->starts[chunk_];
        const uint64_t left = std::min<uint64_t>(data_->chunks[chunk_].size() - off, to_ - next_);
        // igzip counts in 32 bits, so larger input is handed over in pieces of at most 1 GiB;
        // output is capped likewise.
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(left, uint64_t{1} << 30));
        s.next_in = const_cast<uint8_t*>(data_->chunks[chunk_].data() + off);
        s.avail_in = n;
        next_ += n;
      }
    }
    const uint32_t room = static_cast<uint32_t>(std::min<std::size_t>(size, uint32_t{1} << 30));
    s.next_out = out;
    s.avail_out = room;
    const uint32_t had_in = s.avail_in;
    const int rc = isal_inflate(&s);
    const uint32_t made = room - s.avail_out;
    *produced += made;
    out += made;
    size -= made;
    if (rc < 0) {
      switch (rc) {
        case ISAL_INVALID_BLOCK:
          error_ = "invalid block type";
          break;
        case ISAL_INVALID_SYMBOL:
          error_ = "invalid literal/length code";
          break;
        case ISAL_INVALID_LOOKBACK:
          error_ = "invalid distance too far back";
          break;
        default:
          error_ = "invalid data";
          break;
      }
      return InflateStatus::Error;
    }
    if (s.block_state == ISAL_BLOCK_FINISH) return InflateStatus::End;
    // Out of input with room left: the caller decides what that means.
    if (s.avail_in == 0 && next_ >= to_ && s.avail_out > 0) return InflateStatus::More;
    if (made == 0 && s.avail_in == had_in) {
      error_ = "invalid data";  // no progress: never loop on it
      return InflateStatus::Error;
    }
  }
  return InflateStatus::More;
}

bool IdatInflater::at_band_end() const {
  // An empty bit buffer is what proves the byte boundary, and equal tmp_out counts mean no decoded
  // bytes still wait for output.
  const inflate_state& s = state_->s;
  return s.avail_in == 0 && next_ == to_ && s.tmp_in_size == 0 && s.read_in_length == 0 &&
         // Out of input before a header, igzip says it is in one; no bit of it was read.
         (s.block_state == ISAL_BLOCK_NEW_HDR || s.block_state == ISAL_BLOCK_HDR) && s.bfinal == 0 &&
         s.tmp_out_valid == s.tmp_out_processed;
}

uint64_t IdatInflater::position() const {
  // Leftover bits under a full byte belong to a byte already begun, so it counts as read: next_
  // 5000, avail_in 100 and 19 bits held give 5000 - 102 = 4898.
  const inflate_state& s = state_->s;
  // What the inflater holds unread: its input, and whole bytes of its bit buffer.
  const uint64_t held = s.avail_in + static_cast<uint64_t>(s.read_in_length / 8) + s.tmp_in_size;
  return next_ - std::min<uint64_t>(held, next_);
}

uint32_t idat_adler32(uint32_t adler, const uint8_t* data, std::size_t size) {
  return isal_adler32(adler, data, size);
}

uint32_t idat_crc32(uint32_t crc, const uint8_t* data, std::size_t size) {
  return crc32_gzip_refl(crc, data, size);
}
