#include "picture/formats/png_reader.h"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "picture/formats/png_idat_decode.h"
#include "picture/formats/png_inflate.h"
#include "base/stop_request.h"
#include "base/threads.h"

namespace {

struct PngSource {
  const uint8_t* data;
  std::size_t size;
  std::size_t pos;
  char message[160];
};

void read_bytes(png_structp png, png_bytep out, std::size_t count) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > src->size - src->pos) png_error(png, "file ends early");
  std::memcpy(out, src->data + src->pos, count);
  src->pos += count;
}

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(src->message, sizeof src->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings concern chunks we do not use (a bad ancillary CRC, a dubious profile); the
// picture itself is fine, so they are dropped rather than printed.
void on_warning(png_structp, png_const_charp) {}

void composite_row(const uint8_t* rgba, uint8_t* rgb, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, rgba += 4, rgb += 3) {
    rgb[0] = over_white(rgba[0], rgba[3]);
    rgb[1] = over_white(rgba[1], rgba[3]);
    rgb[2] = over_white(rgba[2], rgba[3]);
  }
}

// The fast path's view of what libpng read before the image data.
PngImageFormat image_format(png_structp png, png_infop info) {
  PngImageFormat f;
  f.width = png_get_image_width(png, info);
  f.height = png_get_image_height(png, info);
  f.bit_depth = png_get_bit_depth(png, info);
  f.colour_type = png_get_color_type(png, info);
  std::memset(f.palette_alpha, 255, sizeof f.palette_alpha);
  png_colorp plte = nullptr;
  int count = 0;
  if (png_get_PLTE(png, info, &plte, &count) != 0) {
    for (int i = 0; i < count && i < 256; ++i) {
      f.palette[i][0] = plte[i].red;
      f.palette[i][1] = plte[i].green;
      f.palette[i][2] = plte[i].blue;
    }
  }
  png_bytep alpha = nullptr;
  int num_trans = 0;
  png_color_16p colour = nullptr;
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0 &&
      png_get_tRNS(png, info, &alpha, &num_trans, &colour) != 0) {
    if (f.colour_type == PNG_COLOR_TYPE_PALETTE) {
      if (alpha != nullptr && num_trans > 0) {
        f.palette_has_alpha = true;
        for (int i = 0; i < num_trans && i < 256; ++i) f.palette_alpha[i] = alpha[i];
      }
    } else if (colour != nullptr && (f.colour_type & PNG_COLOR_MASK_ALPHA) == 0) {
      f.transparent_colour = true;
      f.transparent_grey = colour->gray;
      f.transparent_red = colour->red;
      f.transparent_green = colour->green;
      f.transparent_blue = colour->blue;
    }
  }
  return f;
}

// The decoded picture into the record, converted through its profile (malloc'ed, or null:
// freed here), with the palette as the record's colours.
void hand_over(BitMapPtr bitmap, uint32_t width, uint32_t height, uint8_t* profile,
               std::size_t profile_size, const png_color* palette, int palette_size,
               DecodedPicture* out) {
  out->bitmap = std::move(bitmap);
  out->width = width;
  out->height = height;
  if (profile != nullptr) {
    convert_icc_to_srgb(out->bitmap.get(), {profile, profile_size});
    std::free(profile);
  }
  out->cregs.clear();
  for (int i = 0; i < palette_size; ++i) {
    out->cregs.push_back(gun32(palette[i].red));
    out->cregs.push_back(gun32(palette[i].green));
    out->cregs.push_back(gun32(palette[i].blue));
  }
}

// The fast path from the first IDAT chunk on; takes the profile (malloc'ed, or null).
bool read_image_data(std::span<const uint8_t> data, std::size_t idat_at,
                     const PngImageFormat& format, uint8_t* profile, std::size_t profile_size,
                     const png_color* palette, int palette_size, DecodedPicture* out,
                     std::string* reason) {
  const uint32_t width = format.width;
  const uint32_t height = format.height;
  BitMapPtr result = AllocBitMap(width, height, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  if (!result) {
    std::free(profile);
    *reason = "damaged data: out of memory";
    return false;
  }
  // Rows are final as they come unless a profile changes them afterwards.
  RowStream* offer = profile == nullptr ? out->stream : nullptr;
  bool offered = false;
  std::string message;
  if (!png_decode_image_data(data, idat_at, format, result.get(), offer,
                             picture_thread_budget(), &offered, &message)) {
    if (offered) offer->end();
    std::free(profile);
    *reason = "damaged data: " + message;
    return false;
  }
  hand_over(std::move(result), width, height, profile, profile_size, palette, palette_size, out);
  return true;
}

}  // namespace

bool read_png(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
              std::size_t limit_bytes) {
  PngSource src{data.data(), data.size(), 0, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, on_error, on_warning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    *reason = "out of memory";
    return false;
  }
  // Between here and png_read_end only raw pointers and plain values live.
  BitMap* volatile bitmap = nullptr;
  uint8_t* volatile buffer = nullptr;
  png_color palette[256];
  volatile int palette_size = 0;
  uint8_t* volatile icc = nullptr;
  volatile png_uint_32 icc_size = 0;
  volatile bool too_large = false;
  RowStream* volatile stream = nullptr;

  if (setjmp(png_jmpbuf(png))) {
    // Whoever took the rows stops reading them before the bitmap goes.
    if (stream != nullptr) stream->end();
    png_destroy_read_struct(&png, &info, nullptr);
    std::free(buffer);
    std::free(icc);
    FreeBitMap(bitmap);
    if (!too_large) *reason = std::string("damaged data: ") + src.message;
    return false;
  }
  png_set_read_fn(png, &src, read_bytes);
  png_read_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!check_picture_size(width, height, limit_bytes, reason)) {
    too_large = true;
    png_longjmp(png, 1);
  }
  const int colour_type = png_get_color_type(png, info);
  if (colour_type == PNG_COLOR_TYPE_PALETTE) {
    png_colorp plte = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &plte, &count) != 0 && count > 0) {
      palette_size = count > 256 ? 256 : count;
      std::memcpy(palette, plte, sizeof(png_color) * palette_size);
    }
  }
  if (png_get_valid(png, info, PNG_INFO_iCCP) != 0) {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) != 0 && length > 0) {
      icc = static_cast<uint8_t*>(std::malloc(length));
      if (icc != nullptr) {
        std::memcpy(icc, profile, length);
        icc_size = length;
      }
    }
  }

  // A plain (non-interlaced) picture takes the fast path from its first IDAT chunk on,
  // where png_read_info stopped; libpng has nothing more to do.
  if (png_get_interlace_type(png, info) == PNG_INTERLACE_NONE && src.pos >= 8 &&
      std::memcmp(data.data() + src.pos - 4, "IDAT", 4) == 0 && idat_inflate_available()) {
    const PngImageFormat format = image_format(png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    return read_image_data(data, src.pos - 8, format, icc, icc_size, palette, palette_size, out,
                           reason);
  }

  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const bool alpha = png_get_channels(png, info) == 4;

  BitMap* result = AllocBitMap(width, height, 24, BMF_RGB24_DISPLAYABLE, nullptr).release();
  bitmap = result;
  if (result == nullptr) png_error(png, "out of memory");
  // Rows are final as they come unless later passes or a profile change them.
  if (out->stream != nullptr && passes == 1 && icc == nullptr &&
      out->stream->begin(result, width, height)) {
    stream = out->stream;
  }
  if (!alpha) {
    // Rows land straight in the bitmap, whose rows are exactly width x 3 bytes.
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y) {
        if (stop_requested()) png_error(png, "stopped");
        png_read_row(png, result->row(y), nullptr);
        if (stream != nullptr) stream->rows().publish(y + 1);
      }
  } else {
    // An interlaced picture is complete only after the last pass: keep every RGBA row.
    const std::size_t rows = passes > 1 ? height : 1;
    const std::size_t row_bytes = std::size_t{width} * 4;
    uint8_t* rgba = static_cast<uint8_t*>(std::calloc(rows, row_bytes));
    buffer = rgba;
    if (rgba == nullptr) png_error(png, "out of memory");
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < height; ++y) {
        if (stop_requested()) png_error(png, "stopped");
        uint8_t* row = rgba + (rows > 1 ? y * row_bytes : 0);
        png_read_row(png, row, nullptr);
        if (pass == passes - 1) composite_row(row, result->row(y), width);
        if (stream != nullptr) stream->rows().publish(y + 1);
      }
    }
  }
  png_read_end(png, nullptr);
  // No libpng call below can jump.

  png_destroy_read_struct(&png, &info, nullptr);
  std::free(buffer);
  hand_over(BitMapPtr(result), width, height, icc, icc_size, palette, palette_size, out);
  return true;
}
