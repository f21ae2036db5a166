/*
 * Turns a bitmap into RGB pixels, hands them to libjxl and writes the finished stream to a file.
 * Arguments, pixels, metadata and frame settings are all dealt with before the destination is
 * opened, so a failure there never reaches the file. The compressed bytes are then pulled out
 * block by block, and the file is marked complete only after the last one. A stop request is
 * looked for between these stages and, through the parallel runner, inside libjxl's own work.
 */
#include "convert/writers/jxl_writer.h"

#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "convert/bitmap_rows.h"
#include "convert/dos_file.h"
#include "base/stop_request.h"
#include "base/threads.h"

namespace {

struct EncoderFree {
  void operator()(JxlEncoder* encoder) const { JxlEncoderDestroy(encoder); }
};
using EncoderPtr = std::unique_ptr<JxlEncoder, EncoderFree>;

// The runner is an untyped pointer, which unique_ptr cannot delete by itself, so this deleter is
// required.
struct RunnerFree {
  void operator()(void* runner) const { JxlThreadParallelRunnerDestroy(runner); }
};
using RunnerPtr = std::unique_ptr<void, RunnerFree>;

// libjxl has no way to be interrupted but through its runner: a run that fails ends the
// encoding with an error.
JxlParallelRetCode stoppable_runner(void* runner, void* jpegxl_opaque, JxlParallelRunInit init,
                                    JxlParallelRunFunction func, uint32_t start_range,
                                    uint32_t end_range) {
  // Any value but 0 tells libjxl that the run failed. The check comes once per run, so a run
  // already under way goes on to its end.
  if (stop_requested()) return -1;
  return JxlThreadParallelRunner(runner, jpegxl_opaque, init, func, start_range, end_range);
}

// cjxl's mapping of a quality to a distance.
float distance_of(int32_t quality) {
  // Quality 50 gives 0.1 + 50 * 0.09 = 4.6.
  if (quality >= 30) return 0.1f + static_cast<float>(100 - quality) * 0.09f;
  // Quality 20 gives 6.4 + 2.5^2 / 6.25 = 7.4. The divisor 5.0 keeps the exponent fractional; a
  // whole-number division would make steps of five qualities.
  return 6.4f + static_cast<float>(std::pow(2.5, (30 - quality) / 5.0)) / 6.25f;
}

int32_t code_of(JxlEncoder* encoder) {
  return JxlEncoderGetError(encoder) == JXL_ENC_ERR_OOM ? ERROR_NO_FREE_STORE
                                                        : ERROR_OBJECT_WRONG_TYPE;
}

// The camera data as boxes before the codestream, which needs the container; none, and the
// file stays a bare codestream.
bool add_metadata_boxes(JxlEncoder* encoder, const Metadata* metadata) {
  if (metadata == nullptr || metadata->empty()) return true;
  if (JxlEncoderUseBoxes(encoder) != JXL_ENC_SUCCESS) return false;
  if (!metadata->exif.empty()) {
    // The box starts with the offset of the TIFF header after these four bytes.
    std::vector<uint8_t> exif(4, 0);
    // The four zero bytes are an offset of 0, so the block must begin with the TIFF header itself.
    exif.insert(exif.end(), metadata->exif.begin(), metadata->exif.end());
    if (JxlEncoderAddBox(encoder, "Exif", exif.data(), exif.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
      return false;
  }
  if (!metadata->xmp.empty() &&
      JxlEncoderAddBox(encoder, "xml ", reinterpret_cast<const uint8_t*>(metadata->xmp.data()),
                       metadata->xmp.size(), JXL_FALSE) != JXL_ENC_SUCCESS) {
    return false;
  }
  JxlEncoderCloseBoxes(encoder);
  return true;
}

// Everything but the pixels: header, colour and frame settings.
bool set_up(JxlEncoder* encoder, const RgbImage& image, const JxlEncoding& encoding,
            bool lossless) {
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = image.width;
  info.ysize = image.height;
  info.bits_per_sample = 8;
  info.num_color_channels = 3;
  // Lossless needs the original profile: otherwise libjxl converts to its XYB colour space, which
  // does not give the exact bytes back.
  info.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
  if (JxlEncoderSetBasicInfo(encoder, &info) != JXL_ENC_SUCCESS) return false;
  JxlColorEncoding colour;
  JxlColorEncodingSetToSRGB(&colour, JXL_FALSE);
  if (JxlEncoderSetColorEncoding(encoder, &colour) != JXL_ENC_SUCCESS) return false;
  // The encoder owns the frame settings; they are not freed here.
  JxlEncoderFrameSettings* frame = JxlEncoderFrameSettingsCreate(encoder, nullptr);
  if (frame == nullptr || JxlEncoderFrameSettingsSetOption(frame, JXL_ENC_FRAME_SETTING_EFFORT,
                                                           encoding.effort) != JXL_ENC_SUCCESS) {
    return false;
  }
  if (lossless) {
    if (JxlEncoderSetFrameLossless(frame, JXL_TRUE) != JXL_ENC_SUCCESS) return false;
  } else if (JxlEncoderSetFrameDistance(frame, distance_of(encoding.quality)) != JXL_ENC_SUCCESS) {
    return false;
  }
  if (!add_metadata_boxes(encoder, encoding.metadata)) return false;
  // Rows one stride apart: scanlines aligned to the stride, which is at least a row's bytes.
  const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, image.stride};
  if (JxlEncoderAddImageFrame(frame, &format, image.pixels, image.stride * image.height) !=
      JXL_ENC_SUCCESS) {
    return false;
  }
  // Tells the encoder that this frame is the last; without it the stream would not be finished.
  JxlEncoderCloseInput(encoder);
  return true;
}

// Encodes into the file as the codestream comes out.
int32_t write_output(JxlEncoder* encoder, BPTR file) {
  std::vector<uint8_t> buffer(std::size_t{1} << 20);
  for (;;) {
    // Each round starts again at the front of the buffer, because the bytes of the round before
    // are already written.
    uint8_t* next = buffer.data();
    std::size_t available = buffer.size();
    const JxlEncoderStatus status = JxlEncoderProcessOutput(encoder, &next, &available);
    // A stopped run also surfaces as an encoder error, so the stop is asked about first and gets
    // its code whatever error libjxl recorded.
    if (status == JXL_ENC_ERROR)
      return stop_requested() ? ERROR_OBJECT_WRONG_TYPE : code_of(encoder);
    const auto produced = static_cast<uint32_t>(next - buffer.data());
    if (produced > 0 && FWrite(file, buffer.data(), produced, 1) != 1) return IoErr();
    // Tested after the write, since the call that reports success can also deliver the last bytes.
    if (status == JXL_ENC_SUCCESS) return 0;
  }
}

}  // namespace

int32_t save_bitmap_as_jxl(const char* path, const BitMap* bitmap, int32_t width,
                           const ColorMap* cm, const JxlEncoding& encoding) {
  if (bitmap == nullptr || path == nullptr) return failed(ERROR_REQUIRED_ARG_MISSING);
  if (width <= 0 || encoding.quality < 0 || encoding.quality > 100 || encoding.effort < 1 ||
      encoding.effort > 9) {
    return failed(ERROR_BAD_NUMBER);
  }
  // By the distance formula quality 100 would still be lossy, at 0.1.
  const bool lossless = encoding.lossless || encoding.quality == 100;

  RgbImage image;
  if (const int32_t rc = read_rgb_image(bitmap, static_cast<uint32_t>(width), cm, &image);
      rc != 0) {
    return failed(rc);
  }
  if (stop_requested()) return failed(ERROR_OBJECT_WRONG_TYPE);
  EncoderPtr encoder(JxlEncoderCreate(nullptr));
  if (!encoder) return failed(ERROR_NO_FREE_STORE);
  const unsigned threads = encoding.threads == 0 ? picture_thread_budget() : encoding.threads;
  // No workers: the runner runs everything on the calling thread.
  RunnerPtr runner(JxlThreadParallelRunnerCreate(nullptr, threads > 1 ? threads : 0));
  // The same condition as in add_metadata_boxes, so the container is chosen exactly when there are
  // boxes to add.
  if (encoding.metadata != nullptr && !encoding.metadata->empty() &&
      JxlEncoderUseContainer(encoder.get(), JXL_TRUE) != JXL_ENC_SUCCESS) {
    return failed(code_of(encoder.get()));
  }
  if (!runner || JxlEncoderSetParallelRunner(encoder.get(), stoppable_runner, runner.get()) !=
                     JXL_ENC_SUCCESS) {
    return failed(ERROR_NO_FREE_STORE);
  }
  // libjxl copies the pixels as it takes the frame.
  if (!set_up(encoder.get(), image, encoding, lossless)) return failed(code_of(encoder.get()));
  // Drops our pixels before the encoding, so that they do not take up memory beside libjxl's copy.
  image = {};
  if (stop_requested()) return failed(ERROR_OBJECT_WRONG_TYPE);

  BPTR file = Open(path, MODE_NEWFILE);
  if (file == nullptr) return IoErr();
  // The output already comes in blocks of up to 1 MiB, so a file buffer would gain nothing.
  SetVBuf(file, nullptr, BUF_NONE, 0);
  int32_t rc = write_output(encoder.get(), file);
  if (rc == 0) SetFileComplete(file);
  // A failing Close counts only when nothing failed before it; the first error is the one
  // reported.
  if (Close(file) == DOSFALSE && rc == 0) rc = IoErr();
  if (rc != 0) SetIoErr(rc);
  return rc;
}
