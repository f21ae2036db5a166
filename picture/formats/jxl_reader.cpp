#include "picture/formats/jxl_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/threads.h"

namespace {

// libjxl writes what it finds wrong in a file to the standard error stream, unasked, and
// offers no hook for it; the stream points at /dev/null while libjxl runs. Decodes on
// several threads share one redirection: the first one in makes it, the last one out ends
// it. Whoever must print meanwhile writes to a copy of the stream of its own.
class QuietStderr {
 public:
  QuietStderr() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (users_++ > 0) return;
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    std::fflush(stderr);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, 2);
    if (null >= 0) ::close(null);
  }
  ~QuietStderr() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (--users_ > 0) return;
    std::fflush(stderr);
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline int saved_ = -1;
};

struct DecoderFree {
  void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};
struct RunnerFree {
  void operator()(void* r) const { JxlThreadParallelRunnerDestroy(r); }
};

// Where libjxl's rows of pixels go: straight into the bitmap, alpha composited on the way.
// libjxl calls this from its worker threads, each for its own pixels.
struct Sink {
  BitMap* bitmap;
  bool alpha;
};

void on_pixels(void* opaque, std::size_t x, std::size_t y, std::size_t count, const void* pixels) {
  const auto* sink = static_cast<const Sink*>(opaque);
  BitMap* bm = sink->bitmap;
  if (y >= bm->height || x >= bm->width) return;
  count = std::min<std::size_t>(count, bm->width - x);
  const auto* in = static_cast<const uint8_t*>(pixels);
  uint8_t* o = bm->row(static_cast<uint32_t>(y)) + x * 3;
  if (!sink->alpha) {
    std::memcpy(o, in, count * 3);
    return;
  }
  for (std::size_t i = 0; i < count; ++i, in += 4, o += 3) {
    o[0] = over_white(in[0], in[3]);
    o[1] = over_white(in[1], in[3]);
    o[2] = over_white(in[2], in[3]);
  }
}

bool is_srgb(const JxlColorEncoding& c) {
  return c.color_space == JXL_COLOR_SPACE_RGB && c.white_point == JXL_WHITE_POINT_D65 &&
         c.primaries == JXL_PRIMARIES_SRGB && c.transfer_function == JXL_TRANSFER_FUNCTION_SRGB;
}

// The profile of the decoded pixels, empty when they are sRGB already.
std::vector<uint8_t> data_profile(const JxlDecoder* dec) {
  JxlColorEncoding encoding{};
  if (JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                         &encoding) == JXL_DEC_SUCCESS &&
      is_srgb(encoding))
    return {};
  std::size_t size = 0;
  if (JxlDecoderGetICCProfileSize(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) !=
          JXL_DEC_SUCCESS ||
      size == 0)
    return {};
  std::vector<uint8_t> icc(size);
  if (JxlDecoderGetColorAsICCProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, icc.data(),
                                     icc.size()) != JXL_DEC_SUCCESS)
    return {};
  return icc;
}

}  // namespace

bool read_jxl(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
              std::size_t limit_bytes) {
  const QuietStderr quiet;
  std::unique_ptr<JxlDecoder, DecoderFree> dec(JxlDecoderCreate(nullptr));
  const std::size_t threads = std::clamp(picture_thread_budget(), 1u, 4u);
  std::unique_ptr<void, RunnerFree> runner(JxlThreadParallelRunnerCreate(nullptr, threads));
  if (!dec || !runner ||
      JxlDecoderSetParallelRunner(dec.get(), JxlThreadParallelRunner, runner.get()) != JXL_DEC_SUCCESS ||
      JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING |
                                               JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS) {
    *reason = "out of memory";
    return false;
  }
  JxlDecoderSetKeepOrientation(dec.get(), JXL_FALSE);
  JxlDecoderSetUnpremultiplyAlpha(dec.get(), JXL_TRUE);
  // The input stays open: with it closed, libjxl prints a line for a file that ends early.
  // A file that ends early asks for more input, which is the same answer.
  JxlDecoderSetInput(dec.get(), data.data(), data.size());

  JxlBasicInfo info{};
  DecodedPicture result;
  std::vector<uint8_t> icc;
  Sink sink{nullptr, false};
  for (;;) {
    switch (JxlDecoderProcessInput(dec.get())) {
      case JXL_DEC_BASIC_INFO: {
        if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) {
          *reason = "damaged data: the JPEG XL header is broken";
          return false;
        }
        if (!check_picture_size(info.xsize, info.ysize, limit_bytes, reason)) return false;
        break;
      }
      case JXL_DEC_COLOR_ENCODING: {
        if (!info.uses_original_profile) {
          // A colour-managed picture can be rendered in any space: ask for sRGB.
          JxlColorEncoding srgb{};
          srgb.color_space = info.num_color_channels == 1 ? JXL_COLOR_SPACE_GRAY : JXL_COLOR_SPACE_RGB;
          srgb.white_point = JXL_WHITE_POINT_D65;
          srgb.primaries = JXL_PRIMARIES_SRGB;
          srgb.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
          srgb.rendering_intent = JXL_RENDERING_INTENT_PERCEPTUAL;
          JxlDecoderSetPreferredColorProfile(dec.get(), &srgb);
        }
        icc = data_profile(dec.get());
        break;
      }
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        const bool turned = info.orientation >= JXL_ORIENT_TRANSPOSE;
        const uint32_t w = turned ? info.ysize : info.xsize;
        const uint32_t h = turned ? info.xsize : info.ysize;
        if (result.bitmap || !alloc_picture(&result, w, h, reason)) {
          if (result.bitmap) *reason = "damaged data: the JPEG XL file has no header";
          return false;
        }
        sink = {result.bitmap.get(), info.alpha_bits > 0};
        const JxlPixelFormat format{sink.alpha ? 4u : 3u, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
        if (JxlDecoderSetImageOutCallback(dec.get(), &format, on_pixels, &sink) != JXL_DEC_SUCCESS) {
          *reason = "damaged data: the JPEG XL picture cannot be decoded";
          return false;
        }
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        // The first frame is the picture; an animation's later frames are not read.
        if (!result.bitmap) {
          *reason = "damaged data: the JPEG XL file has no picture";
          return false;
        }
        convert_icc_to_srgb(result.bitmap.get(), icc);
        *out = std::move(result);
        return true;
      case JXL_DEC_NEED_MORE_INPUT:
        *reason = "damaged data: the JPEG XL file ends early";
        return false;
      case JXL_DEC_SUCCESS:
        *reason = "damaged data: the JPEG XL file has no picture";
        return false;
      case JXL_DEC_ERROR:
        *reason = "damaged data: the JPEG XL codestream is broken";
        return false;
      default:
        // Events not subscribed to; the box and JPEG buffers are never asked for.
        *reason = "damaged data: the JPEG XL file cannot be decoded";
        return false;
    }
  }
}
