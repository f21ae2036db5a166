// Bitmap services: plain in-memory bitmaps under the platform's names.
//
// Three pixel formats exist:
//   pens   (depth 1-8)  one pen byte per pixel; the colours come from the bitmap's palette
//   R8G8B8 (depth 24)   bytes R, G, B per pixel
//   A8R8G8B8 (depth 32) one native 32-bit word 0xAARRGGBB per pixel
// Sizes, positions and bytes per row are full 32-bit values everywhere; every size
// computation is checked against overflow and against kMaxBitMapBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

// AllocBitMap flags.
inline constexpr uint32_t BMF_MINPLANES = 0x10;
inline constexpr uint32_t BMF_SPECIALFMT = 0x80;
inline constexpr uint32_t PIXFMT_RGB24 = 9;
inline constexpr uint32_t PIXFMT_ARGB32 = 11;
// The special-format flag and the format in the top byte; the displayable bit (0x02) of the
// 24-bit form is the platform's and changes nothing here.
inline constexpr uint32_t BMF_RGB24_DISPLAYABLE = 0x09000082;  // 24-bit source/preview form
inline constexpr uint32_t BMF_ARGB32 = 0x0B000080;             // 32-bit kernel destination form

// GetBitMapAttr attributes.
inline constexpr uint32_t BMA_HEIGHT = 0;
inline constexpr uint32_t BMA_DEPTH = 4;
inline constexpr uint32_t BMA_WIDTH = 8;

// RenderInfo pixel formats.
inline constexpr uint32_t RGBFB_CLUT = 1;
inline constexpr uint32_t RGBFB_R8G8B8 = 2;
inline constexpr uint32_t RGBFB_A8R8G8B8 = 6;

// Display mode ID flags.
inline constexpr uint32_t INVALID_ID = 0xFFFFFFFF;
inline constexpr uint32_t HAM_KEY = 0x800;
inline constexpr uint32_t EXTRAHALFBRITE_KEY = 0x80;

// The largest pixel store one bitmap may have. A 99999 x 99999 request fails here.
inline constexpr std::size_t kMaxBitMapBytes = std::size_t{4} << 30;

enum class PixelFormat : uint8_t { Pens, R8G8B8, A8R8G8B8 };

// The pixel store comes from calloc, or for a large one straight from the system: AllocBitMap
// promises cleared pixels, and such pages are zeroed already, where new[] plus a clear would
// write every byte of a picture that may be hundreds of megabytes. A failure is a null, not
// an exception. `mapped` is the size of a store from the system, 0 for one from calloc.
struct PlanesDeleter {
  std::size_t mapped = 0;
  void operator()(uint8_t* planes) const noexcept;
};
using Planes = std::unique_ptr<uint8_t[], PlanesDeleter>;

struct BitMap {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;  // 1-8, 24 or 32
  PixelFormat format = PixelFormat::R8G8B8;
  std::size_t bytes_per_row = 0;
  // Colours of pens 0-255 as 0x00RRGGBB; used only by pen bitmaps (what a true-colour
  // copy of them receives). Starts as a grey ramp.
  std::vector<uint32_t> palette;
  Planes planes;

  uint8_t* row(uint32_t y) { return planes.get() + std::size_t{y} * bytes_per_row; }
  const uint8_t* row(uint32_t y) const { return planes.get() + std::size_t{y} * bytes_per_row; }
};

// Maps in the pixel store's pages ahead of their first writes, from a thread other than the
// one about to fill the bitmap: the page faults then cost that thread nothing. Leaves the
// pixels as they are, so it may run while the bitmap is being written; only a hint.
void prefault_bitmap(const BitMap* bitmap);

// Copies and scales finish before they return, so nothing waits for the blitter before a
// bitmap is freed.
void FreeBitMap(BitMap* bitmap);

struct BitMapDeleter {
  void operator()(BitMap* bitmap) const { FreeBitMap(bitmap); }
};
using BitMapPtr = std::unique_ptr<BitMap, BitMapDeleter>;

// Checked size helper: bytes per row and total bytes for width x height pixels of
// bytes_per_pixel each. False on overflow or when the total exceeds limit.
bool checked_image_size(uint64_t width, uint64_t height, uint64_t bytes_per_pixel,
                        std::size_t* bytes_per_row, std::size_t* total,
                        std::size_t limit = kMaxBitMapBytes);

// The four forms: depth 24 with BMF_RGB24_DISPLAYABLE; depth 32 with BMF_ARGB32;
// the friend's depth with BMF_MINPLANES and a friend (the friend's format and palette);
// width x 1 with a depth and flags 0 (format from the depth). None on a zero side, an
// unsupported depth, overflow or lack of memory. Pixels start cleared (0).
BitMapPtr AllocBitMap(uint32_t width, uint32_t height, uint32_t depth, uint32_t flags,
                      const BitMap* friend_bitmap);

uint32_t GetBitMapAttr(const BitMap* bitmap, uint32_t attribute);

// Plain copy of a rectangle, clipped to both bitmaps. Pens to pens copies pen numbers;
// pens to true colour gives the pens' colours; true colour to true colour converts
// between R8G8B8 and A8R8G8B8 (alpha 0 when coming from 24 bits). True colour to pens
// is not possible and copies nothing. Always a plain copy of every plane, so the platform's
// minterm and plane mask have no counterpart. Returns the number of planes copied (0 on
// failure).
uint32_t BltBitMap(const BitMap* src, int32_t src_x, int32_t src_y, BitMap* dst, int32_t dst_x,
                   int32_t dst_y, int32_t width, int32_t height);

// A read context: the bitmap the pixel calls read. Starts with none.
struct RastPort {
  struct BitMap* BitMap = nullptr;
};

// The size BitMapScale produces for factor, scaled by numerator / denominator: rounded to
// nearest, at least 1 for a non-zero factor and numerator, 0 if the denominator is 0.
uint32_t ScalerDiv(uint32_t factor, uint32_t numerator, uint32_t denominator);

struct BitScaleArgs {
  uint32_t bsa_SrcX = 0, bsa_SrcY = 0;
  uint32_t bsa_SrcWidth = 0, bsa_SrcHeight = 0;
  uint32_t bsa_XSrcFactor = 0, bsa_YSrcFactor = 0;
  uint32_t bsa_DestX = 0, bsa_DestY = 0;
  uint32_t bsa_DestWidth = 0, bsa_DestHeight = 0;
  uint32_t bsa_XDestFactor = 0, bsa_YDestFactor = 0;
  const BitMap* bsa_SrcBitMap = nullptr;
  BitMap* bsa_DestBitMap = nullptr;
};

// Nearest-neighbour scaler. Fills exactly ScalerDiv(SrcWidth, XDestFactor, XSrcFactor) by
// ScalerDiv(SrcHeight, YDestFactor, YSrcFactor) pixels (clipped to the destination) and
// writes that size into bsa_DestWidth / bsa_DestHeight. Source and destination must have
// the same pixel format.
void BitMapScale(BitScaleArgs* args);

struct RenderInfo {
  void* Memory = nullptr;
  int32_t BytesPerRow = 0;
  uint32_t RGBFormat = 0;
};

// Converts a rectangle of the rast port's bitmap into memory at (dst_x, dst_y) of ri.
// RGBFB_CLUT only from pen bitmaps; RGBFB_R8G8B8 and RGBFB_A8R8G8B8 from every bitmap
// (pens through the palette; alpha 0 from pens and from 24 bits). The rectangle is clipped
// to the bitmap.
void p96ReadPixelArray(const RenderInfo* ri, uint32_t dst_x, uint32_t dst_y, const RastPort* rp,
                       uint32_t src_x, uint32_t src_y, uint32_t width, uint32_t height);

// Gives the bitmap's memory, bytes per row and format; 0 when it cannot be locked. Bitmaps
// in memory never move, so a lock needs no release.
uint32_t p96LockBitMap(BitMap* bitmap, RenderInfo* ri);

// One pixel as 0xAARRGGBB (alpha 0 from pens and from 24 bits); 0 outside the bitmap.
uint32_t p96ReadPixel(const RastPort* rp, uint32_t x, uint32_t y);

// One row of pen numbers from a pen bitmap; writes exactly width bytes (fewer if clipped)
// and returns how many it wrote. 0 for a true-colour bitmap. The pens are read straight
// from memory, so no work bitmap is needed.
uint32_t ReadPixelLine8(const RastPort* rp, uint32_t x, uint32_t y, uint32_t width,
                        uint8_t* array);

// Display: a colour map with 256 pens (32 bits per gun, the 8-bit value in every byte),
// its viewport and the virtual default public screen (true colour, mode without HAM/EHB).
struct ViewPort;
struct ColorMap {
  ViewPort* cm_vp = nullptr;
  uint32_t VPModeID = INVALID_ID;
  uint32_t colors[256][3] = {};
};
struct ViewPort {
  struct ColorMap* ColorMap = nullptr;
  uint32_t ModeID = 0;
};
struct Screen {
  struct ViewPort ViewPort;
  struct ColorMap ColorMap;
};

void GetRGB32(const ColorMap* cm, uint32_t first, uint32_t count, uint32_t* table);
void SetRGB32CM(ColorMap* cm, uint32_t pen, uint32_t r32, uint32_t g32, uint32_t b32);
uint32_t GetVPModeID(const ViewPort* vp);
// The display mode a colour map belongs to: its viewport's when it has one, else the mode
// stored in it; INVALID_ID without a colour map.
uint32_t colour_map_mode_id(const ColorMap* cm);

// The default public screen; the same object for the whole run, so it needs no unlocking.
Screen* LockPubScreen(const char* name);

// Memory of any kind (there is only one here); none for 0 bytes or above kMaxBitMapBytes.
void* AllocVec(std::size_t size);
void FreeVec(void* memory);

struct FreeVecDeleter {
  void operator()(void* memory) const { FreeVec(memory); }
};

// The system scaler's path: a bitmap like the source (BMF_MINPLANES, the source as friend)
// of the size ScalerDiv predicts for dest_width x dest_height, filled by BitMapScale from the
// whole source_width x source_height source. None when it cannot be allocated.
BitMapPtr system_scale(const BitMap* source, uint32_t source_width, uint32_t source_height,
                       uint32_t dest_width, uint32_t dest_height);
