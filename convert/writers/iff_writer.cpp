#include "convert/writers/iff_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "base/stop_request.h"
#include "convert/dos_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

void put32(Bytes* out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}

void put_id(Bytes* out, const char (&id)[5]) { out->insert(out->end(), id, id + 4); }

// A whole chunk: id, size, data and the pad byte an odd size needs.
void put_chunk(Bytes* out, const char (&id)[5], const Bytes& data) {
  put_id(out, id);
  put32(out, static_cast<uint32_t>(data.size()));
  out->insert(out->end(), data.begin(), data.end());
  if (data.size() & 1) out->push_back(0);
}

Bytes bmhd(uint32_t width, uint32_t height, uint32_t depth) {
  Bytes b;
  put16(&b, width);
  put16(&b, height);
  put16(&b, 0);  // x
  put16(&b, 0);  // y
  b.push_back(static_cast<uint8_t>(depth));
  b.push_back(0);  // no mask
  b.push_back(1);  // ByteRun1
  b.push_back(0);
  put16(&b, 0);  // transparent colour
  b.push_back(1);  // pixel aspect 1:1
  b.push_back(1);
  // The page size fields are signed; a side beyond 32767 would read back negative.
  put16(&b, std::min<uint32_t>(width, 32767));
  put16(&b, std::min<uint32_t>(height, 32767));
  return b;
}

Bytes camg() { return Bytes(4, 0); }

Bytes cmap(const BitMap* bitmap, uint32_t depth) {
  Bytes b;
  for (uint32_t i = 0; i < (1u << depth); ++i) {
    const uint32_t c = i < bitmap->palette.size() ? bitmap->palette[i] : 0;
    b.push_back(static_cast<uint8_t>(c >> 16));
    b.push_back(static_cast<uint8_t>(c >> 8));
    b.push_back(static_cast<uint8_t>(c));
  }
  return b;
}

// ByteRun1: runs of 3 to 128 equal bytes as (1 - n, byte), everything else as literals of
// up to 128 bytes (n - 1, bytes). 128 (no operation) is never written.
void pack_byterun1(const uint8_t* src, std::size_t n, Bytes* out) {
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = 1;
    while (i + run < n && run < 128 && src[i + run] == src[i]) ++run;
    if (run >= 3) {
      out->push_back(static_cast<uint8_t>(257 - run));
      out->push_back(src[i]);
      i += run;
      continue;
    }
    const std::size_t start = i;
    while (i < n && i - start < 128) {
      if (i + 2 < n && src[i] == src[i + 1] && src[i] == src[i + 2]) break;
      ++i;
    }
    out->push_back(static_cast<uint8_t>(i - start - 1));
    out->insert(out->end(), src + start, src + i);
  }
}

// Byte b of spread[v] holds bit b of v, so that the bits of 8 pixels shifted into place and
// or-ed together give the 8 plane bytes of one 8-pixel column at once.
constexpr std::array<uint64_t, 256> make_spread() {
  std::array<uint64_t, 256> t{};
  for (uint32_t v = 0; v < 256; ++v)
    for (uint32_t b = 0; b < 8; ++b) t[v] |= uint64_t{(v >> b) & 1} << (8 * b);
  return t;
}
constexpr auto kSpread = make_spread();

// Splits one component (every stride-th byte of values, 8 x row_bytes of them) into `planes`
// plane rows of row_bytes each, plane 0 from bit 0.
void to_planes(const uint8_t* values, std::size_t stride, std::size_t row_bytes, uint32_t planes,
               uint8_t* out) {
  for (std::size_t g = 0; g < row_bytes; ++g) {
    const uint8_t* v = values + g * 8 * stride;
    uint64_t acc = 0;
    for (uint32_t i = 0; i < 8; ++i) acc |= kSpread[v[i * stride]] << (7 - i);
    for (uint32_t b = 0; b < planes; ++b) out[b * row_bytes + g] = static_cast<uint8_t>(acc >> (8 * b));
  }
}

// The packed BODY, or false when memory ran out.
bool body(const BitMap* bitmap, uint32_t width, uint32_t height, uint32_t depth, Bytes* out) {
  RastPort rp;
  rp.BitMap = const_cast<BitMap*>(bitmap);  // only read
  const std::size_t row_bytes = (std::size_t{width} + 15) / 16 * 2;
  const bool pens = depth <= 8;
  const uint32_t components = pens ? 1 : 3;
  const uint32_t planes_per = pens ? depth : 8;
  try {
    // Whole 16-pixel words, zero past the width: padding bits stay 0.
    Bytes pixels(row_bytes * 8 * components, 0);
    Bytes planes(row_bytes * planes_per * components);
    // The program's 32-bit bitmaps carry no transparency (the kernels leave alpha 0), so
    // their alpha planes say opaque: all bits set within the width.
    Bytes alpha;
    if (depth == 32) {
      Bytes opaque(row_bytes, 0);
      for (uint32_t x = 0; x < width; ++x) opaque[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      pack_byterun1(opaque.data(), row_bytes, &alpha);
    }
    out->reserve(row_bytes * depth * height / 2);
    RenderInfo ri;
    ri.Memory = pixels.data();
    ri.BytesPerRow = 0;
    ri.RGBFormat = RGBFB_R8G8B8;
    for (uint32_t y = 0; y < height; ++y) {
      if (stop_requested()) return false;
      if (pens) {
        ReadPixelLine8(&rp, 0, y, width, pixels.data());
      } else {
        p96ReadPixelArray(&ri, 0, 0, &rp, 0, y, width, 1);
      }
      for (uint32_t c = 0; c < components; ++c) {
        to_planes(pixels.data() + c, components, row_bytes, planes_per,
                  planes.data() + std::size_t{c} * planes_per * row_bytes);
      }
      for (uint32_t p = 0; p < planes_per * components; ++p) {
        pack_byterun1(planes.data() + p * row_bytes, row_bytes, out);
      }
      for (uint32_t p = 0; depth == 32 && p < 8; ++p) out->insert(out->end(), alpha.begin(), alpha.end());
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

int32_t refused(int32_t code) {
  SetIoErr(code);
  return 0;
}

}  // namespace

int32_t save_bitmap_as_iff(const char* path, const BitMap* bitmap, const int32_t* width) {
  if (bitmap == nullptr || path == nullptr || width == nullptr) {
    return refused(ERROR_REQUIRED_ARG_MISSING);
  }
  if (*width <= 0) return refused(ERROR_BAD_NUMBER);
  const auto w = static_cast<uint32_t>(*width);
  const uint32_t height = GetBitMapAttr(bitmap, BMA_HEIGHT);
  const uint32_t depth = GetBitMapAttr(bitmap, BMA_DEPTH);
  // The header's sides are 16 bits; a larger picture cannot be described.
  if (w > 65535 || height > 65535 || height == 0) return refused(ERROR_OBJECT_WRONG_TYPE);
  if (!(depth >= 1 && depth <= 8) && depth != 24 && depth != 32) {
    return refused(ERROR_OBJECT_WRONG_TYPE);
  }

  Bytes packed;
  if (!body(bitmap, w, height, depth, &packed)) return refused(ERROR_NO_FREE_STORE);
  Bytes head;
  try {
    Bytes chunks;
    put_chunk(&chunks, "BMHD", bmhd(w, height, depth));
    put_chunk(&chunks, "CAMG", camg());
    if (depth <= 8) put_chunk(&chunks, "CMAP", cmap(bitmap, depth));
    const uint64_t form_size = 4 + chunks.size() + 8 + packed.size() + (packed.size() & 1);
    if (form_size > UINT32_MAX) return refused(ERROR_OBJECT_TOO_LARGE);
    put_id(&head, "FORM");
    put32(&head, static_cast<uint32_t>(form_size));
    put_id(&head, "ILBM");
    head.insert(head.end(), chunks.begin(), chunks.end());
    put_id(&head, "BODY");
    put32(&head, static_cast<uint32_t>(packed.size()));
    if (packed.size() & 1) packed.push_back(0);
  } catch (const std::bad_alloc&) {
    return refused(ERROR_NO_FREE_STORE);
  }

  DosFilePtr file(Open(path, MODE_NEWFILE));
  if (!file) return 0;
  SetVBuf(file.get(), nullptr, BUF_NONE, 0);
  if (FWrite(file.get(), head.data(), static_cast<uint32_t>(head.size()), 1) != 1 ||
      FWrite(file.get(), packed.data(), static_cast<uint32_t>(packed.size()), 1) != 1) {
    return 0;
  }
  SetFileComplete(file.get());
  return Close(file.release()) == DOSTRUE ? 1 : 0;
}
