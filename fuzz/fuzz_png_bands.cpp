// The PNG reader's fast path (ISA-L inflate, SIMD unfilter) and its band index. The first
// byte picks the case:
//  - even: the rest is a PNG file, decoded on one thread and on four; the two must agree.
//  - odd: the rest chooses the rows' filters, pixels, band layout and a band index, true or
//    random, written into a valid banded file; decoded on four threads it must give the
//    pixels of one thread, whatever the index says.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/decoder_promise.h"
#include "picture/formats/png_idat_decode.h"
#include "picture/formats/png_reader.h"
#include "base/threads.h"

namespace {

struct Result {
  bool ok = false;
  std::vector<uint8_t> rgb;
};

Result decode(std::span<const uint8_t> file, unsigned threads) {
  set_picture_thread_budget(threads);
  DecodedPicture picture;
  std::string reason;
  Result r;
  r.ok = read_png(file, &picture, &reason, kFuzzDecodeLimit);
  check_decoded(r.ok, picture, reason);
  if (r.ok) {
    for (uint32_t y = 0; y < picture.height; ++y) {
      const uint8_t* row = picture.bitmap->row(y);
      r.rgb.insert(r.rgb.end(), row, row + std::size_t{picture.width} * 3);
    }
  }
  set_picture_thread_budget(0);
  return r;
}

void agree(std::span<const uint8_t> file) {
  const Result one = decode(file, 1);
  const Result four = decode(file, 4);
  if (one.ok != four.ok || one.rgb != four.rgb) __builtin_trap();
}

// Takes bytes from the fuzz input, zeros once it is used up.
struct Bytes {
  const uint8_t* p;
  std::size_t n;
  uint8_t next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint32_t u32() { return uint32_t{next()} << 24 | uint32_t{next()} << 16 | uint32_t{next()} << 8 | next(); }
};

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void chunk(std::vector<uint8_t>& file, const char* type, const std::vector<uint8_t>& data) {
  put32(file, static_cast<uint32_t>(data.size()));
  const std::size_t at = file.size();
  file.insert(file.end(), type, type + 4);
  file.insert(file.end(), data.begin(), data.end());
  put32(file, static_cast<uint32_t>(crc32(0, &file[at], static_cast<uInt>(data.size() + 4))));
}

// A valid file of independent bands (full flushes) and an index, true or from the input.
std::vector<uint8_t> banded_file(Bytes in) {
  const uint32_t width = 1 + in.next() % 40;
  const uint32_t height = 2 + in.next() % 60;
  const uint32_t band = 1 + in.next() % 12;
  const int colour_type = (in.next() & 1) != 0 ? 6 : 2;
  const std::size_t line = std::size_t{width} * (colour_type == 6 ? 4 : 3) + 1;
  std::vector<uint8_t> raw(line * height);
  for (uint32_t y = 0; y < height; ++y) {
    // Filter types 0-4, and now and then a bad one.
    const uint8_t f = in.next();
    raw[y * line] = static_cast<uint8_t>(f < 250 ? f % 5 : f);
    for (std::size_t x = 1; x < line; ++x) raw[y * line + x] = in.next();
  }
  z_stream z{};
  if (deflateInit(&z, 1 + in.next() % 9) != Z_OK) return {};
  std::vector<uint8_t> stream(deflateBound(&z, raw.size()) + 64 * (height / band + 1));
  z.next_out = stream.data();
  z.avail_out = static_cast<uInt>(stream.size());
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> rows;
  for (uint32_t y = 0; y < height; y += band) {
    offsets.push_back(y == 0 ? 2 : stream.size() - z.avail_out);
    rows.push_back(y);
    const uint32_t n = std::min(band, height - y);
    z.next_in = &raw[y * line];
    z.avail_in = static_cast<uInt>(n * line);
    if (deflate(&z, y + n >= height ? Z_FINISH : Z_FULL_FLUSH) == Z_STREAM_ERROR) {
      deflateEnd(&z);
      return {};
    }
  }
  stream.resize(stream.size() - z.avail_out);
  deflateEnd(&z);
  // Now and then an entry changed, or the whole index made up.
  const uint8_t how = in.next();
  std::vector<uint8_t> index;
  const uint32_t count = how < 200 ? static_cast<uint32_t>(offsets.size()) : 1 + in.next() % 20;
  put32(index, count);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t offset = i < offsets.size() ? offsets[i] : in.u32();
    uint32_t row = i < rows.size() ? rows[i] : in.u32();
    if (how >= 100) {
      if ((in.next() & 3) == 0) offset = (offset & ~uint64_t{0xFF}) | in.next();
      if ((in.next() & 3) == 0) row = in.next();
    }
    put32(index, static_cast<uint32_t>(offset >> 32));
    put32(index, static_cast<uint32_t>(offset));
    put32(index, row);
  }
  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
  std::vector<uint8_t> ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(colour_type), 0, 0, 0});
  chunk(file, "IHDR", ihdr);
  chunk(file, kBandIndexChunk, index);
  // The data in one chunk or cut into several.
  const std::size_t cut = 1 + in.next() * 37;
  for (std::size_t at = 0; at < stream.size(); at += cut)
    chunk(file, "IDAT", std::vector<uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                             stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + cut))));
  chunk(file, "IEND", {});
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    agree({data + 1, size - 1});
  } else {
    const std::vector<uint8_t> file = banded_file({data + 1, size - 1});
    if (!file.empty()) agree(file);
  }
  return 0;
}
