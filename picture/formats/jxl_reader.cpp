#include "picture/formats/jxl_reader.h"

#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/threads.h"
#include "picture/sandbox/child_decode.h"

namespace {

struct DecoderFree {
  void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};
struct RunnerFree {
  void operator()(void* r) const { JxlThreadParallelRunnerDestroy(r); }
};

// Where libjxl's rows of pixels go: straight into the bitmap, alpha composited on the way.
// libjxl calls this from its worker threads, each for its own pixels.
struct Sink {
  uint8_t* rows;
  uint32_t width, height;
  bool alpha;
};

void on_pixels(void* opaque, std::size_t x, std::size_t y, std::size_t count, const void* pixels) {
  const auto* sink = static_cast<const Sink*>(opaque);
  if (y >= sink->height || x >= sink->width) return;
  count = std::min<std::size_t>(count, sink->width - x);
  const auto* in = static_cast<const uint8_t*>(pixels);
  uint8_t* o = sink->rows + (y * sink->width + x) * 3;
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


// What libjxl holds while it decodes, beyond the picture it hands over: a plane of 32-bit
// floats for each channel of the whole canvas, whatever the size of the frames drawn on it,
// and a second canvas once frames are blended.
constexpr uint64_t kFloatBytes = 4;

// The frames libjxl composites into the first displayed picture, the layers of a still
// picture or an animation's zero-duration frames, found without decoding their pixels.
struct FramePlan {
  uint64_t frames = 0;
  uint64_t layer_pixels = 0;  // what compositing them costs, in pixels
};

// Past these the picture is refused rather than composited: a few bytes a frame can ask for
// a whole canvas of work each time.
constexpr uint64_t kMaxFrames = 1000;

// Reads the frame headers up to the first displayed picture; false with a reason when they
// ask for more than limit_bytes allows. A file that ends early or is damaged is left to the
// decode to say so.
bool plan_frames(std::span<const uint8_t> data, std::size_t limit_bytes, const JxlBasicInfo& info,
                 std::string* reason) {
  std::unique_ptr<JxlDecoder, DecoderFree> dec(JxlDecoderCreate(nullptr));
  if (!dec || JxlDecoderSetCoalescing(dec.get(), JXL_FALSE) != JXL_DEC_SUCCESS ||
      JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_FRAME) != JXL_DEC_SUCCESS) {
    *reason = "out of memory";
    return false;
  }
  JxlDecoderSetInput(dec.get(), data.data(), data.size());
  const uint64_t canvas = uint64_t{info.xsize} * info.ysize;
  const uint64_t channels = uint64_t{info.num_color_channels} + info.num_extra_channels;
  const uint64_t limit_pixels = limit_bytes / 4;
  FramePlan plan;
  const auto too_many = [&] {
    *reason = "too large: " + std::to_string(info.xsize) + " x " + std::to_string(info.ysize) +
              " in more than " + std::to_string(plan.frames - 1) + " frames";
    return false;
  };
  for (;;) {
    if (JxlDecoderProcessInput(dec.get()) != JXL_DEC_FRAME) return true;
    JxlFrameHeader frame{};
    if (JxlDecoderGetFrameHeader(dec.get(), &frame) != JXL_DEC_SUCCESS) return true;
    ++plan.frames;
    const JxlLayerInfo& layer = frame.layer_info;
    // However small its crop, each frame costs libjxl work on the whole canvas.
    plan.layer_pixels += std::max<uint64_t>(uint64_t{layer.xsize} * layer.ysize, canvas);
    if (plan.frames > kMaxFrames || plan.layer_pixels > limit_pixels) return too_many();
    if (plan.frames == 2 && canvas * (channels * kFloatBytes * 2 + 3) > limit_bytes) {
      *reason = "too large: " + std::to_string(info.xsize) + " x " + std::to_string(info.ysize) +
                " in several frames";
      return false;
    }
    if (frame.is_last || (info.have_animation && frame.duration != 0)) return true;
  }
}

}  // namespace

int decode_jxl(std::span<const uint8_t> data, ChildSink& sink, std::string* reason,
               std::size_t limit_bytes) {
  std::unique_ptr<JxlDecoder, DecoderFree> dec(JxlDecoderCreate(nullptr));
  const std::size_t threads = std::clamp(picture_thread_budget(), 1u, 4u);
  std::unique_ptr<void, RunnerFree> runner(JxlThreadParallelRunnerCreate(nullptr, threads));
  if (!dec || !runner ||
      JxlDecoderSetParallelRunner(dec.get(), JxlThreadParallelRunner, runner.get()) != JXL_DEC_SUCCESS ||
      JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING |
                                               JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS) {
    *reason = "out of memory";
    return 0;
  }
  JxlDecoderSetKeepOrientation(dec.get(), JXL_FALSE);
  JxlDecoderSetUnpremultiplyAlpha(dec.get(), JXL_TRUE);
  // The input stays open: with it closed, libjxl prints a line for a file that ends early.
  // A file that ends early asks for more input, which is the same answer.
  JxlDecoderSetInput(dec.get(), data.data(), data.size());

  JxlBasicInfo info{};
  std::vector<uint8_t> icc;
  Sink out{nullptr, 0, 0, false};
  for (;;) {
    switch (JxlDecoderProcessInput(dec.get())) {
      case JXL_DEC_BASIC_INFO: {
        if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) {
          *reason = "damaged data: the JPEG XL header is broken";
          return 0;
        }
        if (!check_picture_size(info.xsize, info.ysize, limit_bytes, reason)) return 0;
        const uint64_t canvas = uint64_t{info.xsize} * info.ysize;
        const uint64_t channels = uint64_t{info.num_color_channels} + info.num_extra_channels;
        if (canvas * (channels * kFloatBytes + 3) > limit_bytes) {
          *reason = "too large: " + std::to_string(info.xsize) + " x " + std::to_string(info.ysize);
          return 0;
        }
        if (!plan_frames(data, limit_bytes, info, reason)) return 0;
        sink.identified(canvas);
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
        if (out.rows != nullptr) {
          *reason = "damaged data: the JPEG XL file has no header";
          return 0;
        }
        out = {sink.picture(w, h, icc, reason), w, h, info.alpha_bits > 0};
        if (out.rows == nullptr) return 0;
        const JxlPixelFormat format{out.alpha ? 4u : 3u, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
        if (JxlDecoderSetImageOutCallback(dec.get(), &format, on_pixels, &out) != JXL_DEC_SUCCESS) {
          *reason = "damaged data: the JPEG XL picture cannot be decoded";
          return 0;
        }
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        // The first frame is the picture; an animation's later frames are not read.
        if (out.rows == nullptr) {
          *reason = "damaged data: the JPEG XL file has no picture";
          return 0;
        }
        return 1;
      case JXL_DEC_NEED_MORE_INPUT:
        *reason = "damaged data: the JPEG XL file ends early";
        return 0;
      case JXL_DEC_SUCCESS:
        *reason = "damaged data: the JPEG XL file has no picture";
        return 0;
      case JXL_DEC_ERROR:
        *reason = "damaged data: the JPEG XL codestream is broken";
        return 0;
      default:
        // Events not subscribed to; the box and JPEG buffers are never asked for.
        *reason = "damaged data: the JPEG XL file cannot be decoded";
        return 0;
    }
  }
}

// libjxl aborts the process on an allocation it cannot make, holds several times the
// picture's size, and prints what it finds wrong to standard error, unasked: it decodes in a
// child process, where its messages go nowhere and its end is only ever a refusal here.
bool read_jxl(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
              std::size_t limit_bytes) {
  DecodedPicture result;
  const ChildOutcome outcome = decode_in_child(decode_jxl, data, &result, reason, limit_bytes);
  if (!child_made_picture(outcome, result,
                          {"damaged data: the JPEG XL codestream is broken",
                           "damaged data: the JPEG XL codestream is broken",
                           "damaged data: the JPEG XL file takes too long to decode"},
                          reason)) {
    return false;
  }
  convert_icc_to_srgb(result.bitmap.get(), outcome.extra);
  *out = std::move(result);
  return true;
}
