#include "picture/formats/png_reader.h"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/stop_request.h"
#include "picture/colour.h"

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

// The decode, with the colour pipeline made in the caller's frame: no object with a
// destructor lives between setjmp and longjmp here.
bool read_png_rows(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                   std::size_t limit_bytes, std::optional<ColourPipeline>* pipeline) {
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
    if (pipeline->has_value()) (*pipeline)->abandon();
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

  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const bool alpha = png_get_channels(png, info) == 4;

  BitMap* result = AllocBitMap(width, height, 24, BMF_RGB24_DISPLAYABLE, nullptr).release();
  bitmap = result;
  if (result == nullptr) png_error(png, "out of memory");
  // An RGB profile converts bands of rows on other threads while the rest decode.
  if (icc != nullptr) {
    pipeline->emplace(std::span<const uint8_t>(icc, icc_size));
    (*pipeline)->start(result);
  }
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
        if (pass == passes - 1 && pipeline->has_value()) (*pipeline)->rows_done(y + 1);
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
        if (pass == passes - 1 && pipeline->has_value()) (*pipeline)->rows_done(y + 1);
      }
    }
  }
  png_read_end(png, nullptr);
  // No libpng call below can jump.

  png_destroy_read_struct(&png, &info, nullptr);
  std::free(buffer);
  out->bitmap.reset(result);
  out->width = width;
  out->height = height;
  if (pipeline->has_value() && (*pipeline)->converts()) {
    (*pipeline)->finish();
  } else if (icc != nullptr) {
    convert_icc_to_srgb(result, {icc, icc_size});  // a grey profile, say
  }
  std::free(icc);
  out->cregs.clear();
  for (int i = 0; i < palette_size; ++i) {
    out->cregs.push_back(gun32(palette[i].red));
    out->cregs.push_back(gun32(palette[i].green));
    out->cregs.push_back(gun32(palette[i].blue));
  }
  return true;
}

}  // namespace

bool read_png(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
              std::size_t limit_bytes) {
  std::optional<ColourPipeline> pipeline;
  return read_png_rows(data, out, reason, limit_bytes, &pipeline);
}
