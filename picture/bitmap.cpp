#include "picture/bitmap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#define BITMAP_X86 1
#include <immintrin.h>
#else
#define BITMAP_X86 0
#endif

namespace {

uint32_t bytes_per_pixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::Pens:
      return 1;
    case PixelFormat::R8G8B8:
      return 3;
    case PixelFormat::A8R8G8B8:
      return 4;
  }
  return 0;
}

bool format_for_depth(uint32_t depth, PixelFormat* format) {
  if (depth >= 1 && depth <= 8) {
    *format = PixelFormat::Pens;
  } else if (depth == 24) {
    *format = PixelFormat::R8G8B8;
  } else if (depth == 32) {
    *format = PixelFormat::A8R8G8B8;
  } else {
    return false;
  }
  return true;
}

std::vector<uint32_t> grey_ramp() {
  std::vector<uint32_t> ramp(256);
  for (uint32_t i = 0; i < 256; ++i) ramp[i] = i * 0x010101u;
  return ramp;
}

// Reads pixel (x, y) as 0xAARRGGBB; the caller has checked the bounds.
inline uint32_t argb_at(const BitMap& bm, uint32_t x, uint32_t y) {
  const uint8_t* row = bm.row(y);
  switch (bm.format) {
    case PixelFormat::Pens:
      return bm.palette[row[x]] & 0x00FFFFFFu;
    case PixelFormat::R8G8B8: {
      const uint8_t* p = row + std::size_t{x} * 3;
      return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    }
    case PixelFormat::A8R8G8B8: {
      uint32_t v;
      std::memcpy(&v, row + std::size_t{x} * 4, 4);
      return v;
    }
  }
  return 0;
}

inline void put_rgb(uint8_t* p, uint32_t argb) {
  p[0] = static_cast<uint8_t>(argb >> 16);
  p[1] = static_cast<uint8_t>(argb >> 8);
  p[2] = static_cast<uint8_t>(argb);
}

// Gives advice on the whole pages inside a block (an allocation rarely starts on one).
void advise_pages(void* memory, std::size_t size, int advice) {
  const long page = sysconf(_SC_PAGESIZE);
  if (memory == nullptr || page <= 0) return;
  const auto start = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + size) / page * page;
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, advice);
}

// Asks for huge pages on a large block not yet touched: a picture of some megabytes
// otherwise costs a page fault per 4 KiB as its decoder first writes it, more than the
// writing itself. Only a hint.
void advise_huge_pages(void* memory, std::size_t size) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (size >= 2 * kHuge) advise_pages(memory, size, MADV_HUGEPAGE);
}

// A large store is a mapping of its own that a fork leaves out: the helper that forks the
// decoders' children (child_decode.h) would otherwise keep the pictures the program held at
// that moment for as long as it lives. It is never malloc's, so no allocation in a child can
// land on those pages. From 32 MiB only, where malloc maps each block afresh anyway; below,
// malloc's reuse of freed memory saves a batch the page faults of each new picture.
constexpr std::size_t kOwnMapping = std::size_t{32} << 20;

Planes alloc_planes(std::size_t size) {
  if (size < kOwnMapping) return Planes(static_cast<uint8_t*>(std::calloc(size, 1)));
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  madvise(memory, size, MADV_DONTFORK);
  return Planes(static_cast<uint8_t*>(memory), PlanesDeleter{size});
}

}  // namespace

void PlanesDeleter::operator()(uint8_t* planes) const noexcept {
  if (mapped != 0) {
    munmap(planes, mapped);
  } else {
    std::free(planes);
  }
}

void prefault_bitmap(const BitMap* bitmap) {
#ifdef MADV_POPULATE_WRITE
  // Maps pages only; what is in them stays as it is (the decoder may be writing there).
  if (bitmap != nullptr && bitmap->planes) {
    advise_pages(bitmap->planes.get(), std::size_t{bitmap->height} * bitmap->bytes_per_row,
                 MADV_POPULATE_WRITE);
  }
#endif
}

namespace {

#if BITMAP_X86
bool has_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}

// R, G, B bytes to 0x00RRGGBB words, four pixels a step; the pixels a step cannot take
// (fewer than six left, as each load reads 16 bytes) are left to the caller. Returns how
// many were converted.
__attribute__((target("ssse3"))) uint32_t rgb_to_words_ssse3(const uint8_t* in, uint32_t n,
                                                             uint8_t* out) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  uint32_t i = 0;
  for (; i + 6 <= n; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + std::size_t{i} * 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{i} * 4), _mm_shuffle_epi8(v, order));
  }
  return i;
}

// 0xAARRGGBB words to R, G, B bytes, four pixels a step; each store writes 16 bytes, so the
// last pixels (fewer than six) are left to the caller. Returns how many were converted.
__attribute__((target("ssse3"))) uint32_t words_to_rgb_ssse3(const uint8_t* in, uint32_t n,
                                                             uint8_t* out) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  uint32_t i = 0;
  for (; i + 6 <= n; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + std::size_t{i} * 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{i} * 3), _mm_shuffle_epi8(v, order));
  }
  return i;
}
#endif

// Converts n pixels of row y from column x into out, in format `to`, with the switches
// hoisted out of the pixel loops. Alpha survives only an A8R8G8B8 to A8R8G8B8 copy when
// keep_alpha is set; otherwise true-colour words get alpha 0.
void convert_row(const BitMap& bm, uint32_t y, uint32_t x, uint32_t n, PixelFormat to,
                 uint8_t* out, bool keep_alpha) {
  const uint8_t* in = bm.row(y);
  switch (bm.format) {
    case PixelFormat::Pens: {
      const uint8_t* pens = in + x;
      const uint32_t* pal = bm.palette.data();
      if (to == PixelFormat::R8G8B8) {
        for (uint32_t i = 0; i < n; ++i) put_rgb(out + std::size_t{i} * 3, pal[pens[i]]);
      } else {
        for (uint32_t i = 0; i < n; ++i) {
          const uint32_t v = pal[pens[i]] & 0x00FFFFFFu;
          std::memcpy(out + std::size_t{i} * 4, &v, 4);
        }
      }
      return;
    }
    case PixelFormat::R8G8B8: {
      const uint8_t* p = in + std::size_t{x} * 3;
      if (to == PixelFormat::R8G8B8) {
        std::memcpy(out, p, std::size_t{n} * 3);
      } else {
        uint32_t i = 0;
#if BITMAP_X86
        if (has_ssse3()) {
          i = rgb_to_words_ssse3(p, n, out);
          p += std::size_t{i} * 3;
        }
#endif
        if constexpr (std::endian::native == std::endian::little) {
          // One 4-byte load per pixel; the last pixel is left out, since its fourth byte
          // may lie past the row.
          for (; i + 1 < n; ++i, p += 3) {
            uint32_t w;
            std::memcpy(&w, p, 4);
            const uint32_t v = __builtin_bswap32(w) >> 8;
            std::memcpy(out + std::size_t{i} * 4, &v, 4);
          }
        }
        for (; i < n; ++i, p += 3) {
          const uint32_t v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
          std::memcpy(out + std::size_t{i} * 4, &v, 4);
        }
      }
      return;
    }
    case PixelFormat::A8R8G8B8: {
      const uint8_t* p = in + std::size_t{x} * 4;
      if (to == PixelFormat::R8G8B8) {
        uint32_t i = 0;
#if BITMAP_X86
        if (has_ssse3()) i = words_to_rgb_ssse3(p, n, out);
#endif
        for (; i < n; ++i) {
          uint32_t v;
          std::memcpy(&v, p + std::size_t{i} * 4, 4);
          put_rgb(out + std::size_t{i} * 3, v);
        }
      } else if (keep_alpha) {
        std::memcpy(out, p, std::size_t{n} * 4);
      } else {
        for (uint32_t i = 0; i < n; ++i) {
          uint32_t v;
          std::memcpy(&v, p + std::size_t{i} * 4, 4);
          v &= 0x00FFFFFFu;
          std::memcpy(out + std::size_t{i} * 4, &v, 4);
        }
      }
      return;
    }
  }
}

// Clips a rectangle at (x, y) of w x h against [0, limit_w) x [0, limit_h); false if empty.
bool clip(int64_t* x, int64_t* y, int64_t* w, int64_t* h, int64_t limit_w, int64_t limit_h,
          int64_t* shift_x, int64_t* shift_y) {
  *shift_x = 0;
  *shift_y = 0;
  if (*x < 0) {
    *shift_x = -*x;
    *w += *x;
    *x = 0;
  }
  if (*y < 0) {
    *shift_y = -*y;
    *h += *y;
    *y = 0;
  }
  *w = std::min(*w, limit_w - *x);
  *h = std::min(*h, limit_h - *y);
  return *w > 0 && *h > 0;
}

Screen& default_screen() {
  // Made once, in place (the colour map and viewport point at each other), and only read
  // afterwards: several threads may ask for it at once.
  static Screen screen;
  static const bool made = [] {
    screen.ViewPort.ColorMap = &screen.ColorMap;
    screen.ViewPort.ModeID = 0;
    screen.ColorMap.VPModeID = 0;
    screen.ColorMap.cm_vp = &screen.ViewPort;
    for (uint32_t i = 0; i < 256; ++i) {
      for (uint32_t c = 0; c < 3; ++c) screen.ColorMap.colors[i][c] = i * 0x01010101u;
    }
    return true;
  }();
  (void)made;
  return screen;
}

}  // namespace

bool checked_image_size(uint64_t width, uint64_t height, uint64_t bytes_per_pixel,
                        std::size_t* bytes_per_row, std::size_t* total, std::size_t limit) {
  if (width == 0 || height == 0 || bytes_per_pixel == 0) return false;
  const uint64_t max = limit;
  if (width > max / bytes_per_pixel) return false;
  const uint64_t row = width * bytes_per_pixel;
  if (height > max / row) return false;
  *bytes_per_row = static_cast<std::size_t>(row);
  *total = static_cast<std::size_t>(row * height);
  return true;
}

void FreeBitMap(BitMap* bitmap) {
  if (bitmap == nullptr) return;
  delete bitmap;
}

BitMapPtr AllocBitMap(uint32_t width, uint32_t height, uint32_t depth, uint32_t flags,
                      const BitMap* friend_bitmap) {
  PixelFormat format;
  if (flags & BMF_SPECIALFMT) {
    switch (flags >> 24) {
      case PIXFMT_RGB24:
        format = PixelFormat::R8G8B8;
        depth = 24;
        break;
      case PIXFMT_ARGB32:
        format = PixelFormat::A8R8G8B8;
        depth = 32;
        break;
      default:
        return nullptr;
    }
  } else if ((flags & BMF_MINPLANES) && friend_bitmap != nullptr &&
             friend_bitmap->depth == depth) {
    format = friend_bitmap->format;
  } else if (!format_for_depth(depth, &format)) {
    return nullptr;
  }

  std::size_t row = 0;
  std::size_t total = 0;
  if (!checked_image_size(width, height, bytes_per_pixel(format), &row, &total)) return nullptr;

  auto* bm = new (std::nothrow) BitMap;
  if (bm == nullptr) return nullptr;
  BitMapPtr owner(bm);
  bm->planes = alloc_planes(total);
  if (!bm->planes) return nullptr;
  advise_huge_pages(bm->planes.get(), total);
  bm->width = width;
  bm->height = height;
  bm->depth = depth;
  bm->format = format;
  bm->bytes_per_row = row;
  if (format == PixelFormat::Pens) {
    try {
      bm->palette = (friend_bitmap != nullptr && friend_bitmap->format == PixelFormat::Pens)
                        ? friend_bitmap->palette
                        : grey_ramp();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return owner;
}

uint32_t GetBitMapAttr(const BitMap* bitmap, uint32_t attribute) {
  if (bitmap == nullptr) return 0;
  switch (attribute) {
    case BMA_HEIGHT:
      return bitmap->height;
    case BMA_DEPTH:
      return bitmap->depth;
    case BMA_WIDTH:
      return bitmap->width;
    default:
      return 0;
  }
}

uint32_t BltBitMap(const BitMap* src, int32_t src_x, int32_t src_y, BitMap* dst, int32_t dst_x,
                   int32_t dst_y, int32_t width, int32_t height) {
  if (src == nullptr || dst == nullptr || width <= 0 || height <= 0) return 0;
  if (src->format != PixelFormat::Pens && dst->format == PixelFormat::Pens) return 0;

  int64_t sx = src_x, sy = src_y, w = width, h = height, shx, shy;
  if (!clip(&sx, &sy, &w, &h, src->width, src->height, &shx, &shy)) return 0;
  int64_t dx = int64_t{dst_x} + shx, dy = int64_t{dst_y} + shy, dshx, dshy;
  if (!clip(&dx, &dy, &w, &h, dst->width, dst->height, &dshx, &dshy)) return 0;
  sx += dshx;
  sy += dshy;

  const auto W = static_cast<uint32_t>(w);
  for (int64_t r = 0; r < h; ++r) {
    const auto ys = static_cast<uint32_t>(sy + r);
    const auto yd = static_cast<uint32_t>(dy + r);
    const auto xs = static_cast<uint32_t>(sx);
    const auto xd = static_cast<uint32_t>(dx);
    if (src->format == dst->format) {
      const uint32_t bpp = bytes_per_pixel(src->format);
      std::memmove(dst->row(yd) + std::size_t{xd} * bpp, src->row(ys) + std::size_t{xs} * bpp,
                   std::size_t{W} * bpp);
      continue;
    }
    // A 24-bit or pen source has no transparency to carry over.
    convert_row(*src, ys, xs, W, dst->format,
                dst->row(yd) + std::size_t{xd} * bytes_per_pixel(dst->format), true);
  }
  return dst->depth;
}

uint32_t ScalerDiv(uint32_t factor, uint32_t numerator, uint32_t denominator) {
  if (denominator == 0) return 0;
  if (factor == 0 || numerator == 0) return 0;
  const uint64_t q = (uint64_t{factor} * numerator + denominator / 2) / denominator;
  return static_cast<uint32_t>(std::clamp<uint64_t>(q, 1, UINT32_MAX));
}

void BitMapScale(BitScaleArgs* a) {
  if (a == nullptr || a->bsa_SrcBitMap == nullptr || a->bsa_DestBitMap == nullptr) return;
  const BitMap& src = *a->bsa_SrcBitMap;
  BitMap& dst = *a->bsa_DestBitMap;
  if (src.format != dst.format) return;
  const uint32_t dw = ScalerDiv(a->bsa_SrcWidth, a->bsa_XDestFactor, a->bsa_XSrcFactor);
  const uint32_t dh = ScalerDiv(a->bsa_SrcHeight, a->bsa_YDestFactor, a->bsa_YSrcFactor);
  a->bsa_DestWidth = dw;
  a->bsa_DestHeight = dh;
  if (dw == 0 || dh == 0) return;
  // The source rectangle, clipped to the source bitmap.
  if (a->bsa_SrcX >= src.width || a->bsa_SrcY >= src.height) return;
  const uint32_t sw = std::min(a->bsa_SrcWidth, src.width - a->bsa_SrcX);
  const uint32_t sh = std::min(a->bsa_SrcHeight, src.height - a->bsa_SrcY);
  if (sw == 0 || sh == 0) return;
  if (a->bsa_DestX >= dst.width || a->bsa_DestY >= dst.height) return;
  const uint32_t fill_w = std::min(dw, dst.width - a->bsa_DestX);
  const uint32_t fill_h = std::min(dh, dst.height - a->bsa_DestY);
  const uint32_t bpp = bytes_per_pixel(src.format);

  std::vector<uint32_t> column(fill_w);
  for (uint32_t x = 0; x < fill_w; ++x) {
    // Sample at the centre of each destination pixel.
    const uint64_t c = ((uint64_t{x} * 2 + 1) * sw) / (uint64_t{dw} * 2);
    column[x] = a->bsa_SrcX + static_cast<uint32_t>(std::min<uint64_t>(c, sw - 1));
  }
  for (uint32_t y = 0; y < fill_h; ++y) {
    const uint64_t r = ((uint64_t{y} * 2 + 1) * sh) / (uint64_t{dh} * 2);
    const uint8_t* in = src.row(a->bsa_SrcY + static_cast<uint32_t>(std::min<uint64_t>(r, sh - 1)));
    uint8_t* out = dst.row(a->bsa_DestY + y) + std::size_t{a->bsa_DestX} * bpp;
    switch (bpp) {
      case 1:
        for (uint32_t x = 0; x < fill_w; ++x) out[x] = in[column[x]];
        break;
      case 3:
        for (uint32_t x = 0; x < fill_w; ++x) std::memcpy(out + x * 3, in + std::size_t{column[x]} * 3, 3);
        break;
      default:
        for (uint32_t x = 0; x < fill_w; ++x) std::memcpy(out + x * 4, in + std::size_t{column[x]} * 4, 4);
        break;
    }
  }
}

void p96ReadPixelArray(const RenderInfo* ri, uint32_t dst_x, uint32_t dst_y, const RastPort* rp,
                       uint32_t src_x, uint32_t src_y, uint32_t width, uint32_t height) {
  if (ri == nullptr || ri->Memory == nullptr || rp == nullptr || rp->BitMap == nullptr) return;
  const BitMap& bm = *rp->BitMap;
  if (src_x >= bm.width || src_y >= bm.height) return;
  width = std::min(width, bm.width - src_x);
  height = std::min(height, bm.height - src_y);
  auto* base = static_cast<uint8_t*>(ri->Memory);
  const int64_t bpr = ri->BytesPerRow;

  for (uint32_t r = 0; r < height; ++r) {
    uint8_t* out = base + (int64_t{dst_y} + r) * bpr;
    const uint32_t y = src_y + r;
    switch (ri->RGBFormat) {
      case RGBFB_CLUT:
        if (bm.format != PixelFormat::Pens) return;
        std::memcpy(out + dst_x, bm.row(y) + src_x, width);
        break;
      case RGBFB_R8G8B8:
        convert_row(bm, y, src_x, width, PixelFormat::R8G8B8, out + std::size_t{dst_x} * 3, false);
        break;
      case RGBFB_A8R8G8B8:
        convert_row(bm, y, src_x, width, PixelFormat::A8R8G8B8, out + std::size_t{dst_x} * 4,
                    true);
        break;
      default:
        return;
    }
  }
}

uint32_t p96LockBitMap(BitMap* bitmap, RenderInfo* ri) {
  if (bitmap == nullptr || ri == nullptr || !bitmap->planes) return 0;
  if (bitmap->bytes_per_row > static_cast<std::size_t>(INT32_MAX)) return 0;
  ri->Memory = bitmap->planes.get();
  ri->BytesPerRow = static_cast<int32_t>(bitmap->bytes_per_row);
  switch (bitmap->format) {
    case PixelFormat::Pens:
      ri->RGBFormat = RGBFB_CLUT;
      break;
    case PixelFormat::R8G8B8:
      ri->RGBFormat = RGBFB_R8G8B8;
      break;
    case PixelFormat::A8R8G8B8:
      ri->RGBFormat = RGBFB_A8R8G8B8;
      break;
  }
  return 1;
}

uint32_t p96ReadPixel(const RastPort* rp, uint32_t x, uint32_t y) {
  if (rp == nullptr || rp->BitMap == nullptr) return 0;
  const BitMap& bm = *rp->BitMap;
  if (x >= bm.width || y >= bm.height) return 0;
  const uint32_t v = argb_at(bm, x, y);
  return bm.format == PixelFormat::A8R8G8B8 ? v : v & 0x00FFFFFFu;
}

uint32_t ReadPixelLine8(const RastPort* rp, uint32_t x, uint32_t y, uint32_t width,
                        uint8_t* array) {
  if (rp == nullptr || rp->BitMap == nullptr || array == nullptr) return 0;
  const BitMap& bm = *rp->BitMap;
  if (bm.format != PixelFormat::Pens || x >= bm.width || y >= bm.height) return 0;
  width = std::min(width, bm.width - x);
  std::memcpy(array, bm.row(y) + x, width);
  return width;
}

void GetRGB32(const ColorMap* cm, uint32_t first, uint32_t count, uint32_t* table) {
  if (cm == nullptr || table == nullptr) return;
  for (uint32_t i = 0; i < count && first + i < 256; ++i) {
    for (uint32_t c = 0; c < 3; ++c) table[i * 3 + c] = cm->colors[first + i][c];
  }
}

void SetRGB32CM(ColorMap* cm, uint32_t pen, uint32_t r32, uint32_t g32, uint32_t b32) {
  if (cm == nullptr || pen >= 256) return;
  cm->colors[pen][0] = r32;
  cm->colors[pen][1] = g32;
  cm->colors[pen][2] = b32;
}

uint32_t GetVPModeID(const ViewPort* vp) { return vp == nullptr ? INVALID_ID : vp->ModeID; }

uint32_t colour_map_mode_id(const ColorMap* cm) {
  if (cm == nullptr) return INVALID_ID;
  return cm->cm_vp != nullptr ? GetVPModeID(cm->cm_vp) : cm->VPModeID;
}

Screen* LockPubScreen(const char* /*name*/) { return &default_screen(); }

void* AllocVec(std::size_t size) {
  if (size == 0 || size > kMaxBitMapBytes) return nullptr;
  return std::malloc(size);
}

void FreeVec(void* memory) { std::free(memory); }

BitMapPtr system_scale(const BitMap* source, uint32_t source_width, uint32_t source_height,
                       uint32_t dest_width, uint32_t dest_height) {
  if (source == nullptr) return nullptr;
  const uint32_t xs = ScalerDiv(source_width, dest_width, source_width);
  const uint32_t ys = ScalerDiv(source_height, dest_height, source_height);
  BitMapPtr dest = AllocBitMap(xs, ys, source->depth, BMF_MINPLANES, source);
  if (!dest) return nullptr;
  BitScaleArgs args;
  args.bsa_SrcX = 0;
  args.bsa_SrcY = 0;
  args.bsa_SrcWidth = source_width;
  args.bsa_SrcHeight = source_height;
  args.bsa_XSrcFactor = source_width;
  args.bsa_YSrcFactor = source_height;
  args.bsa_DestX = 0;
  args.bsa_DestY = 0;
  args.bsa_DestWidth = dest_width;
  args.bsa_DestHeight = dest_height;
  args.bsa_XDestFactor = dest_width;
  args.bsa_YDestFactor = dest_height;
  args.bsa_SrcBitMap = source;
  args.bsa_DestBitMap = dest.get();
  BitMapScale(&args);
  return dest;
}
