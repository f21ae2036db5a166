// JPEG XL decoding through libjxl: files made by cjxl, bare and in the container, decode to
// their lossless sources, alpha over white, colour profiles to sRGB, the orientation
// applied, an animation to its first frame; a lossy file stays near its source; broken and
// oversized files are refused without a word on the terminal.
#include <jxl/encode.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <memory>

#include "coded_fixtures.h"

using namespace fixtures;

namespace {

enum class Source { Plain, Alpha, Wide, Turned };

struct JxlCase {
  const char* file;
  Source source;
};

class JxlFile : public ::testing::TestWithParam<JxlCase> {};

TEST_P(JxlFile, DecodesExactlyToItsSource) {
  const JxlCase& c = GetParam();
  const Decoded d = decode(data_file(c.file));
  ASSERT_TRUE(d.ok) << d.reason;
  const bool turned = c.source == Source::Turned;
  EXPECT_EQ(d.picture.width, turned ? kH : kW);
  EXPECT_EQ(d.picture.height, turned ? kW : kH);
  const std::vector<Rgb> expected = c.source == Source::Plain   ? picture_7x5()
                                    : c.source == Source::Alpha ? alpha_7x5_over_white()
                                    : c.source == Source::Wide  ? wide_7x5_in_srgb()
                                                                : turned_7x5_clockwise();
  // Through a profile, LittleCMS and the reference (Qt's colour transform) round apart.
  if (c.source == Source::Wide) {
    ASSERT_EQ(d.pixels.size(), expected.size());
    EXPECT_LE(max_difference(d.pixels, expected), 2) << describe(d.pixels) << "\n" << describe(expected);
  } else {
    EXPECT_EQ(d.pixels, expected) << describe(d.pixels) << "\n" << describe(expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, JxlFile,
                         ::testing::Values(JxlCase{"rgb.jxl", Source::Plain},
                                           JxlCase{"rgb-container.jxl", Source::Plain},
                                           JxlCase{"rgba.jxl", Source::Alpha},
                                           JxlCase{"icc.jxl", Source::Wide},
                                           JxlCase{"turned.jxl", Source::Turned},
                                           JxlCase{"animation.jxl", Source::Plain}));

TEST(Jxl, ALossyFileIsRenderedInSrgbNearItsSource) {
  const Decoded d = decode(data_file("lossy.jxl"));
  ASSERT_TRUE(d.ok) << d.reason;
  const std::vector<Rgb> source = picture_7x5();
  ASSERT_EQ(d.pixels.size(), source.size());
  double squares = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    squares += std::pow(d.pixels[i].r - source[i].r, 2) + std::pow(d.pixels[i].g - source[i].g, 2) +
               std::pow(d.pixels[i].b - source[i].b, 2);
  }
  const double psnr = 10 * std::log10(255.0 * 255.0 / (squares / (source.size() * 3.0)));
  // At distance 1 cjxl keeps this small, steep picture at 27.7 dB (the same as djxl's
  // decode); a decode in the wrong colour space (linear light, say) falls far below.
  EXPECT_GT(psnr, 25.0) << describe(d.pixels);
}

// A bare codestream header of w x h with default metadata and no frame: the size fields
// as the format packs them, least significant bit first.
std::vector<uint8_t> header_of(uint32_t w, uint32_t h, bool default_metadata = true) {
  std::vector<uint8_t> bytes = {0xFF, 0x0A};
  int n = 0;
  auto put = [&](uint32_t value, int count) {
    for (int i = 0; i < count; ++i, ++n) {
      if (n % 8 == 0) bytes.push_back(0);
      bytes.back() |= static_cast<uint8_t>(((value >> i) & 1) << (n % 8));
    }
  };
  auto put_side = [&](uint32_t side) {  // the 30-bit form of the size field
    put(3, 2);
    put(side - 1, 30);
  };
  put(0, 1);  // not a small picture
  put_side(h);
  put(0, 3);  // no aspect ratio: the width follows
  put_side(w);
  put(default_metadata ? 1 : 0, 1);  // all metadata at its defaults, or zeros that libjxl rejects
  bytes.resize(bytes.size() + 8, 0);
  return bytes;
}

TEST(Jxl, BrokenAndOversizedFilesAreRefusedQuietly) {
  const std::vector<uint8_t> bare = data_file("rgba.jxl");
  const std::vector<uint8_t> boxed = data_file("rgb-container.jxl");
  std::vector<uint8_t> scrambled = bare;
  for (std::size_t i = 12; i < scrambled.size(); ++i) scrambled[i] ^= 0x5A;
  const Refusal cases[] = {
      {"codestream cut in half", cut(bare, bare.size() / 2), kDefaultDecodeLimit, "damaged data: "},
      {"container cut before its codestream ends", cut(boxed, boxed.size() - 10), kDefaultDecodeLimit, "damaged data: "},
      {"signature only", cut(bare, 2), kDefaultDecodeLimit, "damaged data: "},
      {"scrambled codestream", scrambled, kDefaultDecodeLimit, "damaged data: "},
      {"7 x 5 past a limit of 100 bytes", bare, 100, "too large: "},
      {"a side of 65536 in the header", header_of(65536, 8), kDefaultDecodeLimit, "too large: 65536 x 8"},
      {"metadata with a white point of 0", header_of(8, 8, false), kDefaultDecodeLimit, "damaged data: "},
      {"40000 x 40000 in the header", header_of(40000, 40000), kDefaultDecodeLimit, "too large: 40000 x 40000"},
  };
  expect_refused_quietly(cases);
}

// A lossless file of frames of w x h pixels each, at (x, y) on a canvas of canvas_w x
// canvas_h, every frame of zero duration (composited into the first picture shown).
std::vector<uint8_t> frames_on_canvas(uint32_t canvas_w, uint32_t canvas_h, uint32_t w, uint32_t h,
                                      int frames, bool noise = false) {
  const std::unique_ptr<JxlEncoder, void (*)(JxlEncoder*)> enc(JxlEncoderCreate(nullptr),
                                                               JxlEncoderDestroy);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = canvas_w;
  info.ysize = canvas_h;
  info.bits_per_sample = 8;
  info.num_color_channels = 3;
  info.uses_original_profile = JXL_TRUE;
  info.have_animation = JXL_TRUE;
  info.animation.tps_numerator = 10;
  info.animation.tps_denominator = 1;
  EXPECT_EQ(JxlEncoderSetBasicInfo(enc.get(), &info), JXL_ENC_SUCCESS);
  JxlColorEncoding srgb;
  JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
  EXPECT_EQ(JxlEncoderSetColorEncoding(enc.get(), &srgb), JXL_ENC_SUCCESS);
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  JxlEncoderSetFrameLossless(settings, JXL_TRUE);
  JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 1);
  std::vector<uint8_t> pixels(std::size_t{w} * h * 3, 0x80);
  uint32_t state = 1;
  for (uint8_t& p : pixels) {
    if (!noise) break;
    state = state * 1664525u + 1013904223u;
    p = static_cast<uint8_t>(state >> 24);
  }
  const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  for (int i = 0; i < frames; ++i) {
    JxlFrameHeader header;
    JxlEncoderInitFrameHeader(&header);
    header.duration = i + 1 == frames ? 1 : 0;
    header.layer_info.have_crop = w != canvas_w || h != canvas_h;
    header.layer_info.crop_x0 = static_cast<int32_t>(i % 8);
    header.layer_info.xsize = w;
    header.layer_info.ysize = h;
    header.layer_info.blend_info.blendmode = JXL_BLEND_BLEND;
    EXPECT_EQ(JxlEncoderSetFrameHeader(settings, &header), JXL_ENC_SUCCESS);
    EXPECT_EQ(JxlEncoderAddImageFrame(settings, &format, pixels.data(), pixels.size()), JXL_ENC_SUCCESS);
  }
  JxlEncoderCloseInput(enc.get());
  std::vector<uint8_t> out(1 << 16);
  uint8_t* next = out.data();
  std::size_t left = out.size();
  JxlEncoderStatus status;
  while ((status = JxlEncoderProcessOutput(enc.get(), &next, &left)) == JXL_ENC_NEED_MORE_OUTPUT) {
    const std::size_t used = static_cast<std::size_t>(next - out.data());
    out.resize(out.size() * 2);
    next = out.data() + used;
    left = out.size() - used;
  }
  EXPECT_EQ(status, JXL_ENC_SUCCESS);
  out.resize(static_cast<std::size_t>(next - out.data()));
  return out;
}

// What libjxl holds is counted, not the picture alone: float planes of the whole canvas,
// however small the frames on it, and the frames it composites into the first picture. A
// few bytes can ask for gigabytes or minutes; they are refused before any of it.
TEST(Jxl, WhatLibjxlWouldHoldOrCompositeIsCountedAgainstTheLimit) {
  const Refusal cases[] = {
      // 1 GiB at 4 bytes a pixel, about 4 GB in libjxl.
      {"a 16384 x 16384 canvas", header_of(16384, 16384), kDefaultDecodeLimit, "too large: 16384 x 16384"},
      {"one small frame on it", frames_on_canvas(16384, 16384, 8, 8, 1), kDefaultDecodeLimit,
       "too large: 16384 x 16384"},
      {"30 frames composited on 4096 x 4096", frames_on_canvas(4096, 4096, 8, 8, 30),
       kDefaultDecodeLimit, "too large: 4096 x 4096"},
      {"2000 frames", frames_on_canvas(1024, 1024, 4, 4, 2000), kDefaultDecodeLimit, "too large: 1024 x 1024"},
  };
  for (const Refusal& c : cases) EXPECT_LT(c.bytes.size(), 100000u) << c.name;
  expect_refused_quietly(cases);
  // Within the limit, frames are composited as before.
  const Decoded d = decode(frames_on_canvas(64, 48, 8, 8, 5));
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_EQ(d.picture.width, 64u);
}

// libjxl has no stop check of its own: the child it decodes in is killed.
TEST(Jxl, AStopRequestEndsADecodeUnderWay) {
  const std::vector<uint8_t> file = frames_on_canvas(3000, 3000, 3000, 3000, 1, true);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    request_stop(2);
  });
  const Decoded d = decode(file);
  stopper.join();
  clear_stop_request();
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.reason, "stopped");
  EXPECT_TRUE(decode(file).ok) << "the file itself decodes";
}

}  // namespace
