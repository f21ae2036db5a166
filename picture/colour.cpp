#include "picture/colour.h"

#include <lcms2.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "picture/threads.h"

namespace {

struct ProfileCloser {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
using ProfilePtr = std::unique_ptr<void, ProfileCloser>;

}  // namespace

struct ColourTransform {
  cmsHTRANSFORM handle = nullptr;
  bool identity = false;
  ColourTransform() = default;
  ColourTransform(const ColourTransform&) = delete;
  ColourTransform& operator=(const ColourTransform&) = delete;
  ~ColourTransform() {
    if (handle != nullptr) cmsDeleteTransform(handle);
  }
};

namespace {

using Transform = ColourTransform;
using TransformPtr = std::shared_ptr<const Transform>;

const std::vector<uint8_t>& press_profile() {
  static const std::vector<uint8_t> profile = [] {
    std::vector<uint8_t> bytes;
#ifdef PICARELLO_PRESS_PROFILE
    std::ifstream in(PICARELLO_PRESS_PROFILE, std::ios::binary);
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
#endif
    return bytes;
  }();
  return profile;
}

cmsUInt32Number lcms_format(ColourLayout layout, bool inverted) {
  switch (layout) {
    case ColourLayout::Rgb8: return TYPE_RGB_8;
    case ColourLayout::Rgb16: return TYPE_RGB_16;
    case ColourLayout::Grey8: return TYPE_GRAY_8;
    case ColourLayout::Grey16: return TYPE_GRAY_16;
    case ColourLayout::Cmyk8: return inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8;
    case ColourLayout::Cmyk16: return inverted ? TYPE_CMYK_16_REV : TYPE_CMYK_16;
    case ColourLayout::Lab8: return TYPE_Lab_8;
    case ColourLayout::Lab16: return TYPE_Lab_16;
  }
  return TYPE_RGB_8;
}

cmsColorSpaceSignature space_of(ColourLayout layout) {
  switch (layout) {
    case ColourLayout::Rgb8:
    case ColourLayout::Rgb16: return cmsSigRgbData;
    case ColourLayout::Grey8:
    case ColourLayout::Grey16: return cmsSigGrayData;
    case ColourLayout::Cmyk8:
    case ColourLayout::Cmyk16: return cmsSigCmykData;
    case ColourLayout::Lab8:
    case ColourLayout::Lab16: return cmsSigLabData;
  }
  return cmsSigRgbData;
}

void quiet(cmsContext, cmsUInt32Number, const char*) {}

ProfilePtr open_profile(std::span<const uint8_t> icc) {
  static std::once_flag silenced;
  std::call_once(silenced, [] { cmsSetLogErrorHandler(quiet); });
  if (icc.empty() || icc.size() > UINT32_MAX) return nullptr;
  return ProfilePtr(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
}

// An 8-bit RGB transform that changes no value of a grid through the cube changes none.
bool leaves_rgb_as_is(cmsHTRANSFORM t) {
  std::vector<uint8_t> grid;
  for (int r = 0; r < 256; r += 15)
    for (int g = 0; g < 256; g += 15)
      for (int b = 0; b < 256; b += 15) grid.insert(grid.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
  std::vector<uint8_t> out(grid.size());
  cmsDoTransform(t, grid.data(), out.data(), static_cast<cmsUInt32Number>(grid.size() / 3));
  return out == grid;
}

TransformPtr make_transform(std::span<const uint8_t> icc, ColourLayout layout, bool inverted) {
  ProfilePtr in;
  if (!icc.empty()) {
    in = open_profile(icc);
    if (in && cmsGetColorSpace(in.get()) != space_of(layout)) in.reset();
  }
  if (!in) {
    switch (space_of(layout)) {
      case cmsSigCmykData:
        in = open_profile(press_profile());
        break;
      case cmsSigLabData:
        in = ProfilePtr(cmsCreateLab4Profile(nullptr));
        break;
      default:
        break;
    }
  }
  if (!in) return nullptr;
  const ProfilePtr srgb(cmsCreate_sRGBProfile());
  auto t = std::make_shared<Transform>();
  t->handle = cmsCreateTransform(in.get(), lcms_format(layout, inverted), srgb.get(), TYPE_RGB_8,
                                 INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
  if (t->handle == nullptr) return nullptr;
  if (layout == ColourLayout::Rgb8) t->identity = leaves_rgb_as_is(t->handle);
  return t;
}

// A few transforms, the latest used last.
struct CacheEntry {
  std::vector<uint8_t> icc;
  ColourLayout layout;
  bool inverted;
  TransformPtr transform;  // null: no transform can be made
};

TransformPtr cached_transform(std::span<const uint8_t> icc, ColourLayout layout, bool inverted) {
  static std::mutex mutex;
  static std::vector<CacheEntry> cache;
  constexpr std::size_t kKept = 8;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->layout == layout && it->inverted == inverted && it->icc.size() == icc.size() &&
          std::equal(icc.begin(), icc.end(), it->icc.begin())) {
        std::rotate(it, it + 1, cache.end());
        return cache.back().transform;
      }
    }
  }
  TransformPtr made = make_transform(icc, layout, inverted);
  const std::lock_guard<std::mutex> lock(mutex);
  if (cache.size() >= kKept) cache.erase(cache.begin());
  cache.push_back({std::vector<uint8_t>(icc.begin(), icc.end()), layout, inverted, made});
  return made;
}

uint32_t sample(const uint8_t* p, bool wide, std::size_t i) {
  if (!wide) return p[i];
  uint16_t v;
  std::memcpy(&v, p + i * 2, 2);
  return v;
}

// What the program shows without any profile: RGB and grey as they are, CMYK by the naive
// formula, each rounded to 8 bits.
void convert_without_profile(const ColourSource& s, const uint8_t* in, uint8_t* out, uint32_t width) {
  const bool wide = s.layout == ColourLayout::Rgb16 || s.layout == ColourLayout::Grey16 ||
                    s.layout == ColourLayout::Cmyk16 || s.layout == ColourLayout::Lab16;
  const uint32_t top = wide ? 65535 : 255;
  auto to8 = [&](uint64_t v) { return static_cast<uint8_t>(wide ? (v + 128) / 257 : v); };
  for (uint32_t x = 0; x < width; ++x, out += 3) {
    switch (space_of(s.layout)) {
      case cmsSigGrayData:
        out[0] = out[1] = out[2] = to8(sample(in, wide, x));
        break;
      case cmsSigCmykData: {
        auto paper = [&](std::size_t c) {
          const uint32_t v = sample(in, wide, std::size_t{x} * 4 + c);
          return uint64_t{s.inverted ? v : top - v};
        };
        const uint64_t full = uint64_t{top} * top;
        for (std::size_t c = 0; c < 3; ++c)
          out[c] = static_cast<uint8_t>((paper(c) * paper(3) * 255 + full / 2) / full);
        break;
      }
      default:
        for (std::size_t c = 0; c < 3; ++c) out[c] = to8(sample(in, wide, std::size_t{x} * 3 + c));
        break;
    }
  }
}

}  // namespace

bool profile_fits(std::span<const uint8_t> icc, ColourLayout layout) {
  const ProfilePtr p = open_profile(icc);
  return p && cmsGetColorSpace(p.get()) == space_of(layout);
}

ColourConversion::ColourConversion(const ColourSource& source) : source_(source) {
  const bool managed = !source.icc.empty() || space_of(source.layout) == cmsSigCmykData ||
                       space_of(source.layout) == cmsSigLabData;
  if (managed) transform_ = cached_transform(source.icc, source.layout, source.inverted);
}

void convert_to_srgb(const ColourSource& source, const uint8_t* in, std::size_t in_stride,
                     uint8_t* out, std::size_t out_stride, uint32_t width, uint32_t height) {
  ColourConversion(source).run(in, in_stride, out, out_stride, width, height);
}

void ColourConversion::run(const uint8_t* in, std::size_t in_stride, uint8_t* out,
                           std::size_t out_stride, uint32_t width, uint32_t height) const {
  if (width == 0 || height == 0) return;
  const ColourSource& source = source_;
  const TransformPtr& t = transform_;
  if (t && t->identity && in == out) return;
  auto run = [&](uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0; y < y1; ++y) {
      const uint8_t* i = in + std::size_t{y} * in_stride;
      uint8_t* o = out + std::size_t{y} * out_stride;
      if (t && !t->identity) {
        cmsDoTransform(t->handle, i, o, width);
      } else if (i != o) {
        convert_without_profile(source, i, o, width);
      }
    }
  };
  // Bands of at least a megapixel's worth each: below that a thread costs more than it saves.
  const uint64_t pixels = uint64_t{width} * height;
  const unsigned threads = static_cast<unsigned>(
      std::clamp<uint64_t>(pixels >> 20, 1, std::min(picture_thread_budget(), height)));
  if (threads <= 1 || !t || t->identity) {
    run(0, height);
    return;
  }
  std::vector<std::thread> workers;
  const uint32_t band = (height + threads - 1) / threads;
  try {
    for (unsigned k = 1; k < threads; ++k) {
      const uint32_t y0 = std::min(height, k * band), y1 = std::min(height, y0 + band);
      workers.emplace_back(run, y0, y1);
    }
  } catch (const std::system_error&) {
    // Fewer threads: the rows of those not started are done here.
    const uint32_t y0 = std::min(height, static_cast<uint32_t>(workers.size() + 1) * band);
    run(y0, height);
  }
  run(0, std::min(height, band));
  for (std::thread& w : workers) w.join();
}

void convert_bitmap_to_srgb(BitMap* bitmap, std::span<const uint8_t> icc) {
  if (bitmap == nullptr || icc.empty() || bitmap->format != PixelFormat::R8G8B8) return;
  const ProfilePtr p = open_profile(icc);
  if (!p) return;
  if (cmsGetColorSpace(p.get()) == cmsSigRgbData) {
    convert_to_srgb({ColourLayout::Rgb8, icc}, bitmap->row(0), bitmap->bytes_per_row,
                    bitmap->row(0), bitmap->bytes_per_row, bitmap->width, bitmap->height);
  } else if (cmsGetColorSpace(p.get()) == cmsSigGrayData) {
    std::vector<uint8_t> grey(std::size_t{bitmap->width} * bitmap->height);
    for (uint32_t y = 0; y < bitmap->height; ++y) {
      const uint8_t* row = bitmap->row(y);
      for (uint32_t x = 0; x < bitmap->width; ++x) grey[std::size_t{y} * bitmap->width + x] = row[x * 3];
    }
    convert_to_srgb({ColourLayout::Grey8, icc}, grey.data(), bitmap->width, bitmap->row(0),
                    bitmap->bytes_per_row, bitmap->width, bitmap->height);
  }
}
