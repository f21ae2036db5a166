#include "convert/writers/avif_writer.h"

#include <avif/avif.h>

#include <algorithm>
#include <memory>

#include "convert/bitmap_rows.h"
#include "convert/dos_file.h"
#include "base/stop_request.h"
#include "base/threads.h"

namespace {

// AV1's frame size fields hold 16 bits.
constexpr uint32_t kMaxSide = 65536;

struct ImageFree {
  void operator()(avifImage* image) const { avifImageDestroy(image); }
};
using ImagePtr = std::unique_ptr<avifImage, ImageFree>;

struct EncoderFree {
  void operator()(avifEncoder* encoder) const { avifEncoderDestroy(encoder); }
};
using EncoderPtr = std::unique_ptr<avifEncoder, EncoderFree>;

struct RWDataFree {
  void operator()(avifRWData* data) const { avifRWDataFree(data); }
};
using RWDataPtr = std::unique_ptr<avifRWData, RWDataFree>;

int32_t code_of(avifResult result) {
  return result == AVIF_RESULT_OUT_OF_MEMORY ? ERROR_NO_FREE_STORE : ERROR_OBJECT_WRONG_TYPE;
}

// libavif's own quality scale (its later versions take a quality and map it so).
int quantizer_of(int32_t quality) { return ((100 - quality) * 63 + 50) / 100; }

int floor_log2(uint32_t n) {
  int log = 0;
  while (n > 1) {
    n >>= 1;
    ++log;
  }
  return log;
}

// libaom works on tiles in parallel. Their number follows the picture alone, one per
// megapixel up to 16, so that the file does not depend on the threads a batch gives; each
// costs a little size (eight on 24 megapixels: 0.2 %). Columns first, as libavif splits.
void set_tiles(avifEncoder* encoder, uint32_t width, uint32_t height) {
  const auto tiles =
      static_cast<uint32_t>(std::clamp<uint64_t>(uint64_t{width} * height >> 20, 1, 16));
  const int tiles_log2 = floor_log2(tiles);
  encoder->tileColsLog2 = (tiles_log2 + 1) / 2;
  encoder->tileRowsLog2 = tiles_log2 - encoder->tileColsLog2;
}

}  // namespace

int32_t save_bitmap_as_avif(const char* path, const BitMap* bitmap, int32_t width,
                            const ColorMap* cm, const AvifEncoding& encoding) {
  if (bitmap == nullptr || path == nullptr) return failed(ERROR_REQUIRED_ARG_MISSING);
  if (width <= 0 || encoding.quality < 0 || encoding.quality > 100 || encoding.speed < -1 ||
      encoding.speed > 10) {
    return failed(ERROR_BAD_NUMBER);
  }
  if (static_cast<uint32_t>(width) > kMaxSide || GetBitMapAttr(bitmap, BMA_HEIGHT) > kMaxSide) {
    return failed(ERROR_OBJECT_WRONG_TYPE);
  }
  if (avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE) == nullptr) {
    return failed(ERROR_OBJECT_WRONG_TYPE);
  }

  // Pixels, planes and the whole file are made before the file is opened, so that a lack
  // of memory or a refusal touches nothing.
  RgbImage rgb_image;
  if (const int32_t rc = read_rgb_image(bitmap, static_cast<uint32_t>(width), cm, &rgb_image);
      rc != 0) {
    return failed(rc);
  }
  if (rgb_image.stride > UINT32_MAX) return failed(ERROR_OBJECT_WRONG_TYPE);
  const avifPixelFormat yuv =
      encoding.lossless ? AVIF_PIXEL_FORMAT_YUV444 : AVIF_PIXEL_FORMAT_YUV420;
  ImagePtr image(avifImageCreate(static_cast<int>(rgb_image.width),
                                 static_cast<int>(rgb_image.height), 8, yuv));
  if (!image) return failed(ERROR_NO_FREE_STORE);
  image->yuvRange = AVIF_RANGE_FULL;
  image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
  image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
  image->matrixCoefficients =
      encoding.lossless ? AVIF_MATRIX_COEFFICIENTS_IDENTITY : AVIF_MATRIX_COEFFICIENTS_BT601;

  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image.get());
  rgb.format = AVIF_RGB_FORMAT_RGB;
  rgb.depth = 8;
  rgb.pixels = const_cast<uint8_t*>(rgb_image.pixels);  // only read
  rgb.rowBytes = static_cast<uint32_t>(rgb_image.stride);
  if (const avifResult result = avifImageRGBToYUV(image.get(), &rgb); result != AVIF_RESULT_OK) {
    return failed(code_of(result));
  }
  rgb_image = {};  // a decoded copy is no longer needed
  if (stop_requested()) return failed(ERROR_OBJECT_WRONG_TYPE);
  // libavif puts the Exif item's offset to the TIFF header before the block itself.
  if (const Metadata* m = encoding.metadata; m != nullptr) {
    if (!m->exif.empty()) avifImageSetMetadataExif(image.get(), m->exif.data(), m->exif.size());
    if (!m->xmp.empty()) {
      avifImageSetMetadataXMP(image.get(), reinterpret_cast<const uint8_t*>(m->xmp.data()),
                              m->xmp.size());
    }
  }

  EncoderPtr encoder(avifEncoderCreate());
  if (!encoder) return failed(ERROR_NO_FREE_STORE);
  const unsigned threads = encoding.threads == 0 ? picture_thread_budget() : encoding.threads;
  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  encoder->maxThreads = static_cast<int>(std::min(threads, 64u));
  encoder->speed = encoding.speed >= 0 ? encoding.speed : encoding.lossless ? 8 : 6;
  const int q = encoding.lossless ? AVIF_QUANTIZER_LOSSLESS : quantizer_of(encoding.quality);
  encoder->minQuantizer = q;
  encoder->maxQuantizer = q;
  set_tiles(encoder.get(), image->width, image->height);

  avifRWData output = AVIF_DATA_EMPTY;
  RWDataPtr output_owner(&output);
  if (const avifResult result = avifEncoderWrite(encoder.get(), image.get(), &output);
      result != AVIF_RESULT_OK) {
    return failed(code_of(result));
  }
  // libaom cannot be interrupted; a stop during the encoding still leaves no file.
  if (stop_requested()) return failed(ERROR_OBJECT_WRONG_TYPE);
  encoder.reset();
  image.reset();
  return write_whole_file(path, output.data, output.size);
}
