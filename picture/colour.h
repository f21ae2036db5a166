// Colour management: every conversion of a picture's colours to sRGB, through LittleCMS 2.
// Readers hand over rows in the layout they decoded and the ICC profile the file embeds (or
// none); this module calls no reader, and lives in the picture layer itself so that a PNG,
// JPEG or TIFF with a profile maps no Qt.
//
// Transforms are made once per profile and layout and kept (a few at a time); a large
// picture is converted in bands on the calling thread's budget of threads (threads.h). The
// intent is perceptual, as peers use by default (a matrix profile without perceptual tables
// gives LittleCMS's relative colorimetric). A transform that leaves every 8-bit value as it
// is (an sRGB profile) is not run at all.
//
// Without a profile RGB and grey are sRGB already, and CMYK goes through the standard press
// profile: Artifex's "CMYK SWOP" profile from Ghostscript's colour profiles (libgs-common),
// found where the build found it; without that file, through the naive formula
// (255 - C) x (255 - K) / 255.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "picture/bitmap.h"

// Samples as a reader has them: interleaved, 16-bit samples in the machine's order. CMYK is
// 0 for no ink unless `inverted`; Lab is ICC's 8/16-bit encoding (L 0..max, a and b offset
// by half the range).
enum class ColourLayout { Rgb8, Rgb16, Grey8, Grey16, Cmyk8, Cmyk16, Lab8, Lab16 };

struct ColourSource {
  ColourLayout layout = ColourLayout::Rgb8;
  std::span<const uint8_t> icc;  // empty: the layout's default (see above)
  bool inverted = false;         // CMYK stored as 255 - ink (PSD, Adobe's JPEG)
};

struct ColourTransform;

// One source's conversion, its transform looked up once: for a reader that converts band
// by band. `source.icc` must outlive it.
class ColourConversion {
 public:
  explicit ColourConversion(const ColourSource& source);
  // As convert_to_srgb.
  void run(const uint8_t* in, std::size_t in_stride, uint8_t* out, std::size_t out_stride,
           uint32_t width, uint32_t height) const;

 private:
  ColourSource source_;
  std::shared_ptr<const ColourTransform> transform_;
};

// Converts a 24-bit bitmap in place, from an RGB profile's space to sRGB, while a decoder is
// still filling it: bands of rows are converted on a helper thread (when the calling
// thread's budget allows one) as the decoder reports them done, so that little is left once
// the last row is in.
// For a decoder that fills its rows in order; nothing is converted until start().
class ColourPipeline {
 public:
  // `icc` must outlive the pipeline; a profile that is not RGB converts nothing.
  explicit ColourPipeline(std::span<const uint8_t> icc);
  ~ColourPipeline();  // as abandon()
  ColourPipeline(const ColourPipeline&) = delete;
  ColourPipeline& operator=(const ColourPipeline&) = delete;

  // Whether the profile converts anything at all.
  bool converts() const;
  void start(BitMap* bitmap);
  // Rows [0, rows) are final in the decoder's terms. Cheap: call it after every row.
  void rows_done(uint32_t rows);
  // Every row is decoded: converts what is left and waits for the other threads.
  void finish();
  // The decode failed: stops and waits, touching no more rows (before the bitmap goes).
  void abandon();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// Converts `height` rows of `width` pixels from `in` (rows `in_stride` bytes apart) to
// packed 8-bit sRGB in `out` (rows `out_stride` bytes apart). A profile that does not fit
// the layout, or that LittleCMS refuses, is ignored as if absent. `in` and `out` may be the
// same rows for Rgb8.
void convert_to_srgb(const ColourSource& source, const uint8_t* in, std::size_t in_stride,
                     uint8_t* out, std::size_t out_stride, uint32_t width, uint32_t height);

// Whether the profile's colour space is what `layout` holds (RGB, grey, CMYK, Lab).
bool profile_fits(std::span<const uint8_t> icc, ColourLayout layout);

// Converts a 24-bit bitmap in place from an RGB (or, on its red channel, grey) profile's
// space to sRGB; profiles of other spaces leave the pixels as they are.
void convert_bitmap_to_srgb(BitMap* bitmap, std::span<const uint8_t> icc);

// For tests and benchmarks: whether the source's conversion runs on tables of its own
// rather than LittleCMS's per-pixel transform (8-bit RGB through a matrix/TRC profile,
// 8-bit grey through a grey profile).
bool colour_fast_path(const ColourSource& source);

// For tests and benchmarks: the widest kernels to run where the processor has them (as on
// a processor without AVX-512).
enum class ColourKernels { Portable, Widest };
void use_colour_kernels(ColourKernels widest);
