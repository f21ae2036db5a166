/*
 * Converts RGB, grey, CMYK or Lab samples to 8-bit sRGB, by LittleCMS, by a table taken from it or
 * by a matrix kernel checked against it. The library is loaded at run time and called through a
 * table of function pointers. make_transform builds a transform for a profile and layout,
 * cached_transform shares it between callers, and ColourConversion::run picks the way for each row
 * and spreads large pictures over threads. ColourPipeline converts a 24-bit bitmap in place while
 * it is still being decoded: start, then rows_done as rows arrive, then finish or abandon.
 */
#include "picture/colour.h"

#include <lcms2.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/system_library.h"
#include "base/threads.h"
#include "picture/colour_shaper.h"

namespace {

// LittleCMS, opened for the first picture with a profile or in CMYK or Lab: linked into the
// programs, its relocations took a third of every start (the package depends on it).
struct Lcms {
  // decltype takes each pointer's type from the lcms2 header, so a call through the table is
  // checked like a direct one, yet nothing refers to the library at link time.
  decltype(&::cmsCloseProfile) cmsCloseProfile = nullptr;
  decltype(&::cmsCreateLab4Profile) cmsCreateLab4Profile = nullptr;
  decltype(&::cmsCreateTransform) cmsCreateTransform = nullptr;
  decltype(&::cmsCreate_sRGBProfile) cmsCreate_sRGBProfile = nullptr;
  decltype(&::cmsDeleteTransform) cmsDeleteTransform = nullptr;
  decltype(&::cmsDoTransform) cmsDoTransform = nullptr;
  decltype(&::cmsEvalToneCurveFloat) cmsEvalToneCurveFloat = nullptr;
  decltype(&::cmsFreeToneCurve) cmsFreeToneCurve = nullptr;
  decltype(&::cmsGetColorSpace) cmsGetColorSpace = nullptr;
  decltype(&::cmsIsMatrixShaper) cmsIsMatrixShaper = nullptr;
  decltype(&::cmsOpenProfileFromMem) cmsOpenProfileFromMem = nullptr;
  decltype(&::cmsReadTag) cmsReadTag = nullptr;
  decltype(&::cmsReverseToneCurve) cmsReverseToneCurve = nullptr;
  decltype(&::cmsSetLogErrorHandler) cmsSetLogErrorHandler = nullptr;
  bool ready = false;
};

// The static is filled once, by the first caller, even when several threads arrive together.
// `ready` is true only if every function was found; the chain stops at the first one missing.
const Lcms& lcms() {
  static const Lcms table = [] {
    Lcms t;
    void* library = open_system_library("liblcms2.so.2");
    if (library == nullptr) return t;
    t.ready = find_function(library, "cmsCloseProfile", t.cmsCloseProfile) &&
              find_function(library, "cmsCreateLab4Profile", t.cmsCreateLab4Profile) &&
              find_function(library, "cmsCreateTransform", t.cmsCreateTransform) &&
              find_function(library, "cmsCreate_sRGBProfile", t.cmsCreate_sRGBProfile) &&
              find_function(library, "cmsDeleteTransform", t.cmsDeleteTransform) &&
              find_function(library, "cmsDoTransform", t.cmsDoTransform) &&
              find_function(library, "cmsEvalToneCurveFloat", t.cmsEvalToneCurveFloat) &&
              find_function(library, "cmsFreeToneCurve", t.cmsFreeToneCurve) &&
              find_function(library, "cmsGetColorSpace", t.cmsGetColorSpace) &&
              find_function(library, "cmsIsMatrixShaper", t.cmsIsMatrixShaper) &&
              find_function(library, "cmsOpenProfileFromMem", t.cmsOpenProfileFromMem) &&
              find_function(library, "cmsReadTag", t.cmsReadTag) &&
              find_function(library, "cmsReverseToneCurve", t.cmsReverseToneCurve) &&
              find_function(library, "cmsSetLogErrorHandler", t.cmsSetLogErrorHandler);
    return t;
  }();
  return table;
}

}  // namespace

// From here on the library's plain names call through the table. A macro is not expanded again
// inside its own text, so the member of the same name after the dot stays as it is.
#define cmsCloseProfile (lcms().cmsCloseProfile)
#define cmsCreateLab4Profile (lcms().cmsCreateLab4Profile)
#define cmsCreateTransform (lcms().cmsCreateTransform)
#define cmsCreate_sRGBProfile (lcms().cmsCreate_sRGBProfile)
#define cmsDeleteTransform (lcms().cmsDeleteTransform)
#define cmsDoTransform (lcms().cmsDoTransform)
#define cmsEvalToneCurveFloat (lcms().cmsEvalToneCurveFloat)
#define cmsFreeToneCurve (lcms().cmsFreeToneCurve)
#define cmsGetColorSpace (lcms().cmsGetColorSpace)
#define cmsIsMatrixShaper (lcms().cmsIsMatrixShaper)
#define cmsOpenProfileFromMem (lcms().cmsOpenProfileFromMem)
#define cmsReadTag (lcms().cmsReadTag)
#define cmsReverseToneCurve (lcms().cmsReverseToneCurve)
#define cmsSetLogErrorHandler (lcms().cmsSetLogErrorHandler)


namespace {

struct ProfileCloser {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
using ProfilePtr = std::unique_ptr<void, ProfileCloser>;

}  // namespace

struct ColourTransform {
  // Owned and deleted with the object, which is why copying is forbidden; users share one
  // transform through a shared_ptr instead.
  cmsHTRANSFORM handle = nullptr;
  // Set only for 8-bit RGB, when the transform changes nothing; rows converted in place can then
  // be skipped.
  bool identity = false;
  // Null unless the layout is 8-bit RGB, the profile is of the matrix kind and the kernel passed
  // the comparison in make_shaper.
  std::unique_ptr<MatrixShaper> shaper;
  // 8-bit grey: LittleCMS's own result for each of the 256 values.
  std::unique_ptr<uint8_t[]> grey;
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

// Read once. Stays empty when no path was built in or the file cannot be read; open_profile then
// gives null, and CMYK without a usable profile of its own falls back to the naive formula.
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

// `inverted` matters for the CMYK layouts alone; the others ignore it.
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

// Swallows the library's messages; failures are noticed by the null results instead.
void quiet(cmsContext, cmsUInt32Number, const char*) {}

ProfilePtr open_profile(std::span<const uint8_t> icc) {
  // The handler is global to the library, so it is set once, before the first profile is opened.
  static std::once_flag silenced;
  std::call_once(silenced, [] { cmsSetLogErrorHandler(quiet); });
  // The library takes a 32-bit size; a larger profile would otherwise be cut short by the cast.
  if (icc.empty() || icc.size() > UINT32_MAX) return nullptr;
  return ProfilePtr(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
}

// An 8-bit RGB transform that changes no value of a grid through the cube changes none.
bool leaves_rgb_as_is(cmsHTRANSFORM t) {
  std::vector<uint8_t> grid;
  // Steps of 15 run from 0 to 255 inclusive, 18 values per channel, so 18 x 18 x 18 = 5,832
  // colours with both ends of each channel among them.
  for (int r = 0; r < 256; r += 15)
    for (int g = 0; g < 256; g += 15)
      for (int b = 0; b < 256; b += 15) grid.insert(grid.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
  std::vector<uint8_t> out(grid.size());
  cmsDoTransform(t, grid.data(), out.data(), static_cast<cmsUInt32Number>(grid.size() / 3));
  return out == grid;
}

bool colorants(cmsHPROFILE p, double m[3][3]) {
  const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
  for (int c = 0; c < 3; ++c) {
    // The tag's data belongs to the profile and must not be freed here.
    const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(p, tags[c]));
    if (xyz == nullptr) return false;
    // Each colorant fills a column, so the matrix takes linear R, G, B to X, Y, Z.
    m[0][c] = xyz->X, m[1][c] = xyz->Y, m[2][c] = xyz->Z;
  }
  return true;
}

bool invert(const double m[3][3], double r[3][3]) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  // A determinant this close to zero means colorants that span no real volume, and dividing by it
  // would give useless numbers.
  if (std::fabs(det) < 1e-9) return false;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Taking the indices cyclically builds the cofactor's sign in. For i = 0, j = 1 they are a =
      // 2, b = 0, c = 1, d = 2, giving m21 x m02 - m22 x m01, which is already the negated minor.
      const int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
      r[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
    }
  return true;
}

// Least squares of degree 4 through (u, y): the output curve above the knee.
bool fit_poly(const std::vector<double>& u, const std::vector<double>& y, float poly[5]) {
  // The normal equations: a 5 x 5 matrix of summed powers of u, with the right-hand side in the
  // sixth column.
  double a[5][6] = {};
  for (std::size_t k = 0; k < u.size(); ++k) {
    double powers[5] = {1, u[k], u[k] * u[k], u[k] * u[k] * u[k], u[k] * u[k] * u[k] * u[k]};
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 5; ++j) a[i][j] += powers[i] * powers[j];
      a[i][5] += powers[i] * y[k];
    }
  }
  for (int i = 0; i < 5; ++i) {
    // The largest remaining entry of the column becomes the pivot, which keeps rounding errors
    // small; a column with practically none means too few distinct points.
    int pivot = i;
    for (int r = i + 1; r < 5; ++r)
      if (std::fabs(a[r][i]) > std::fabs(a[pivot][i])) pivot = r;
    if (std::fabs(a[pivot][i]) < 1e-300) return false;
    std::swap(a[i], a[pivot]);
    // Clears the column above the pivot as well as below it, so each unknown can be read off at
    // the end without back substitution.
    for (int r = 0; r < 5; ++r) {
      if (r == i) continue;
      const double f = a[r][i] / a[i][i];
      for (int c = i; c < 6; ++c) a[r][c] -= f * a[i][c];
    }
  }
  for (int i = 0; i < 5; ++i) poly[i] = static_cast<float>(a[i][5] / a[i][i]);
  return true;
}

// The largest difference, in levels, between a shaper's kernel and LittleCMS's transform
// on a grid through the cube.
int shaper_error(const MatrixShaper& shaper, cmsHTRANSFORM reference, ColourKernels kernels) {
  std::vector<uint8_t> grid;
  for (int r = 0; r < 256; r += 15)
    for (int g = 0; g < 256; g += 15)
      for (int b = 0; b < 256; b += 15) grid.insert(grid.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
  std::vector<uint8_t> ours(grid.size()), theirs(grid.size());
  // Runs the one kernel the caller names, so the portable and the widest can be judged separately.
  shaper.run(grid.data(), ours.data(), static_cast<uint32_t>(grid.size() / 3), kernels);
  cmsDoTransform(reference, grid.data(), theirs.data(), static_cast<cmsUInt32Number>(grid.size() / 3));
  int worst = 0;
  for (std::size_t i = 0; i < grid.size(); ++i) worst = std::max(worst, std::abs(int{ours[i]} - int{theirs[i]}));
  return worst;
}

// An RGB matrix/TRC profile to sRGB from LittleCMS's own numbers: the profile's curves
// evaluated, its colorants and sRGB's (D50-adapted, as LittleCMS keeps them), sRGB's
// curve reversed.
std::unique_ptr<MatrixShaper> make_shaper(cmsHPROFILE in, cmsHPROFILE srgb, cmsHTRANSFORM reference) {
  // Other kinds, such as profiles built on lookup tables, cannot be expressed as curves and one
  // matrix; they stay with LittleCMS.
  if (!cmsIsMatrixShaper(in) || cmsGetColorSpace(in) != cmsSigRgbData) return nullptr;
  double src[3][3], dst[3][3], inverse[3][3];
  if (!colorants(in, src) || !colorants(srgb, dst) || !invert(dst, inverse)) return nullptr;
  const cmsTagSignature trcs[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  auto shaper = std::make_unique<MatrixShaper>();
  for (int c = 0; c < 3; ++c) {
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(in, trcs[c]));
    if (curve == nullptr) return nullptr;
    // Each 8-bit value gets its linear light on a scale of 0 to 65535. The clamp comes before the
    // rounding because a curve may leave 0 to 1, and the result has to fit 16 bits.
    for (int v = 0; v < 256; ++v)
      shaper->in[c][v] = static_cast<uint16_t>(
          std::lround(std::clamp(cmsEvalToneCurveFloat(curve, v / 255.0f), 0.0f, 1.0f) * 65535));
  }
  // Source colorants first, then the inverse of sRGB's: linear source RGB to XYZ to linear sRGB. A
  // profile with sRGB's own colorants gives the identity matrix.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double v = 0;
      for (int k = 0; k < 3; ++k) v += inverse[i][k] * src[k][j];
      shaper->matrix[i][j] = static_cast<float>(v);
    }
  // The red curve serves all three channels, as sRGB encodes them alike.
  const auto* out_curve = static_cast<const cmsToneCurve*>(cmsReadTag(srgb, cmsSigRedTRCTag));
  if (out_curve == nullptr) return nullptr;
  cmsToneCurve* reverse = cmsReverseToneCurve(out_curve);
  if (reverse == nullptr) return nullptr;
  auto encoded = [&](double x) { return 255.0 * cmsEvalToneCurveFloat(reverse, static_cast<float>(x)); };
  // sRGB's straight segment ends at this much linear light.
  constexpr double kKnee = 0.0031308;
  shaper->knee = static_cast<float>(kKnee);
  // The slope of the straight segment, measured at its middle, in levels per unit of light: about
  // 12.92 x 255 = 3,295.
  shaper->toe = static_cast<float>(encoded(kKnee / 2) / (kKnee / 2));
  std::vector<double> u, y;
  // The polynomial is fitted in the fourth root of the light, where the curve is much smoother
  // near black. Samples run evenly from the root of the knee, about 0.237, up to 1.
  const double u0 = std::sqrt(std::sqrt(kKnee));
  for (int k = 0; k <= 512; ++k) {
    const double uk = u0 + (1 - u0) * k / 512;
    u.push_back(uk);
    y.push_back(encoded(uk * uk * uk * uk));
  }
  cmsFreeToneCurve(reverse);
  if (!fit_poly(u, y, shaper->poly)) return nullptr;
  // Called once the tables, matrix, knee, toe and polynomial are all in place; a shaper left with
  // an empty `encoded` is given up.
  shaper->prepare();
  if (shaper->encoded.empty()) return nullptr;
  // Used only where it gives LittleCMS's own results, give or take a level.
  for (const ColourKernels kernels : {ColourKernels::Portable, ColourKernels::Widest})
    if (shaper_error(*shaper, reference, kernels) > 1) return nullptr;
  return shaper;
}

TransformPtr make_transform(std::span<const uint8_t> icc, ColourLayout layout, bool inverted) {
  // Without LittleCMS the picture keeps its stored colours.
  if (!lcms().ready) return nullptr;
  ProfilePtr in;
  if (!icc.empty()) {
    in = open_profile(icc);
    // A profile for another colour space cannot describe these samples, for instance a grey
    // profile on RGB data. It is dropped, and the picture is treated as if it had none.
    if (in && cmsGetColorSpace(in.get()) != space_of(layout)) in.reset();
  }
  if (!in) {
    // CMYK and Lab need some profile to become RGB at all, so they get a default one. RGB and grey
    // get none, and the null result below leaves their values as stored.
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
  // Without the library's one-pixel cache the transform holds no state that a conversion changes,
  // so the bands in ColourConversion::run can share it between threads.
  t->handle = cmsCreateTransform(in.get(), lcms_format(layout, inverted), srgb.get(), TYPE_RGB_8,
                                 INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
  if (t->handle == nullptr) return nullptr;
  if (layout == ColourLayout::Rgb8) {
    // Tested first, since an identity needs no shaper. When make_shaper gives null, the rows go
    // through the handle.
    t->identity = leaves_rgb_as_is(t->handle);
    if (!t->identity) t->shaper = make_shaper(in.get(), srgb.get(), t->handle);
  } else if (layout == ColourLayout::Grey8) {
    uint8_t values[256];
    for (int v = 0; v < 256; ++v) values[v] = static_cast<uint8_t>(v);
    // Three bytes per grey value: the colour of value v begins at 3 x v.
    t->grey = std::make_unique<uint8_t[]>(256 * 3);
    cmsDoTransform(t->handle, values, t->grey.get(), 256);
  }
  return t;
}

// A few transforms, the latest used last.
struct CacheEntry {
  // A copy of the whole profile, compared byte for byte; the caller's span may be gone by the next
  // lookup.
  std::vector<uint8_t> icc;
  ColourLayout layout;
  bool inverted;
  TransformPtr transform;  // null: no transform can be made
};

// The cache's lock, held across a fork: a decoding child (child_decode.h) is a fork of a
// program whose other threads may be converting colours, and must not start with it taken.
std::mutex& cache_mutex() {
  static std::mutex mutex;
  // Registers the fork handlers once, on first use: the lock is taken before the fork and released
  // in both processes after it, so the child finds both the mutex and the cache's contents whole.
  static const bool guarded = [] {
    ::pthread_atfork([] { mutex.lock(); }, [] { mutex.unlock(); }, [] { mutex.unlock(); });
    return true;
  }();
  (void)guarded;
  return mutex;
}

TransformPtr cached_transform(std::span<const uint8_t> icc, ColourLayout layout, bool inverted) {
  std::mutex& mutex = cache_mutex();
  static std::vector<CacheEntry> cache;
  constexpr std::size_t kKept = 8;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->layout == layout && it->inverted == inverted && it->icc.size() == icc.size() &&
          std::equal(icc.begin(), icc.end(), it->icc.begin())) {
        // Moves the hit to the end and keeps the order of the rest: with A B C D, a hit on B
        // leaves A C D B.
        std::rotate(it, it + 1, cache.end());
        return cache.back().transform;
      }
    }
  }
  // Made without the lock, so a slow profile holds up neither other conversions nor a fork. Two
  // threads missing on the same key each make and store one, and either entry gives the same
  // conversion.
  TransformPtr made = make_transform(icc, layout, inverted);
  const std::lock_guard<std::mutex> lock(mutex);
  // The front entry is the one unused for longest. A conversion still using it holds its own
  // shared_ptr, so the transform outlives the entry.
  if (cache.size() >= kKept) cache.erase(cache.begin());
  // A null result is stored too, so a profile that cannot be used is not tried again for every
  // picture.
  cache.push_back({std::vector<uint8_t>(icc.begin(), icc.end()), layout, inverted, made});
  return made;
}

// Wide samples are in the machine's byte order; memcpy is used because the rows need not be
// aligned for 16-bit reads.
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
  // 65535 is 255 x 257, so dividing by 257 maps the ranges exactly, and adding 128 rounds to
  // nearest: 32767 gives 127, 32768 gives 128.
  auto to8 = [&](uint64_t v) { return static_cast<uint8_t>(wide ? (v + 128) / 257 : v); };
  for (uint32_t x = 0; x < width; ++x, out += 3) {
    switch (space_of(s.layout)) {
      case cmsSigGrayData:
        out[0] = out[1] = out[2] = to8(sample(in, wide, x));
        break;
      case cmsSigCmykData: {
        // How much of the paper shows through an ink, `top` meaning no ink; inverted data is
        // stored that way already.
        auto paper = [&](std::size_t c) {
          const uint32_t v = sample(in, wide, std::size_t{x} * 4 + c);
          return uint64_t{s.inverted ? v : top - v};
        };
        // Adding half of the divisor rounds to nearest: 8-bit paper values 200 and 128 give (200 x
        // 128 x 255 + 32512) / 65025 = 100. At 16 bits the product passes 32 bits, hence uint64_t.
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

// False for an empty or unreadable profile too, as open_profile gives null for both.
bool profile_fits(std::span<const uint8_t> icc, ColourLayout layout) {
  const ProfilePtr p = open_profile(icc);
  return p && cmsGetColorSpace(p.get()) == space_of(layout);
}

bool colour_fast_path(const ColourSource& source) {
  if (source.icc.empty()) return false;
  // Really makes the transform on a miss, so a conversion that follows with the same source
  // normally finds it in the cache. An identity transform has neither shaper nor table and answers
  // false.
  const TransformPtr t = cached_transform(source.icc, source.layout, source.inverted);
  return t && (t->shaper || t->grey);
}

ColourConversion::ColourConversion(const ColourSource& source) : source_(source) {
  // RGB and grey without a profile never reach LittleCMS, so such pictures do not cause the
  // library to be loaded here.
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
  // In place there is nothing to do. With separate buffers the identity case still runs, and its
  // rows are copied by convert_without_profile.
  if (t && t->identity && in == out) return;
  auto run = [&](uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0; y < y1; ++y) {
      const uint8_t* i = in + std::size_t{y} * in_stride;
      uint8_t* o = out + std::size_t{y} * out_stride;
      if (t && t->shaper) {
        t->shaper->run(i, o, width);
      } else if (t && t->grey) {
        // Backwards: `in` may be the first third of `out`'s row.
        for (uint32_t x = width; x-- > 0;) std::memcpy(o + 3 * std::size_t{x}, &t->grey[3 * std::size_t{i[x]}], 3);
      } else if (t && !t->identity) {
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
  // Rows that are merely copied or go through the plain formula stay on the calling thread.
  if (threads <= 1 || !t || t->identity) {
    run(0, height);
    return;
  }
  std::vector<std::thread> workers;
  // Rounded up so that the bands cover every row: 10 rows on 4 threads make bands of 3, 3, 3 and
  // 1.
  const uint32_t band = (height + threads - 1) / threads;
  try {
    for (unsigned k = 1; k < threads; ++k) {
      // Rounding up can use the rows before the threads, so both ends are held to the height: with
      // 5 rows on 4 threads the last band is 5 to 5, empty.
      const uint32_t y0 = std::min(height, k * band), y1 = std::min(height, y0 + band);
      workers.emplace_back(run, y0, y1);
    }
  } catch (const std::system_error&) {
    // Fewer threads: the rows of those not started are done here.
    const uint32_t y0 = std::min(height, static_cast<uint32_t>(workers.size() + 1) * band);
    // Band 0 is done below and the started workers have the bands after it. With 3 workers
    // started, the rest therefore begins at band 4.
    run(y0, height);
  }
  run(0, std::min(height, band));
  // The workers use this call's variables by reference, so all must have ended before it returns.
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
    // A grey profile needs one channel, and a grey picture in 24 bits holds its value three times,
    // so the R byte is enough. The samples go to a packed buffer, whose stride is therefore the
    // width.
    std::vector<uint8_t> grey(std::size_t{bitmap->width} * bitmap->height);
    for (uint32_t y = 0; y < bitmap->height; ++y) {
      const uint8_t* row = bitmap->row(y);
      for (uint32_t x = 0; x < bitmap->width; ++x) grey[std::size_t{y} * bitmap->width + x] = row[x * 3];
    }
    convert_to_srgb({ColourLayout::Grey8, icc}, grey.data(), bitmap->width, bitmap->row(0),
                    bitmap->bytes_per_row, bitmap->width, bitmap->height);
  }
}

// Bands of rows, taken in order by whichever thread is free once the decoder has passed them.
struct ColourPipeline::Shared {
  // Rows per band, the unit in which rows are handed out.
  static constexpr uint32_t kBand = 32;
  // A sleeping helper is woken for this many bands at once: each wake-up costs the decoder.
  static constexpr uint32_t kWakeBands = 8;
  explicit Shared(std::span<const uint8_t> icc) : conversion({ColourLayout::Rgb8, icc}) {}

  ColourConversion conversion;
  bool converts = false;
  // Null before start and again after finish or abandon; the calls that follow start test it and
  // do nothing then.
  BitMap* bitmap = nullptr;
  uint32_t bands = 0;
  std::mutex mutex;
  std::condition_variable more;
  uint32_t done_rows = 0;  // under mutex
  uint32_t next_band = 0;  // under mutex
  bool ending = false;     // under mutex: no more rows will come (finish or abandon)
  bool abandoned = false;  // under mutex
  bool waiting = false;    // under mutex: the helper sleeps
  std::thread helper;      // not joinable: none

  // Converts bands while there are decoded ones; with `wait`, waits for more until the end.
  void work(bool wait) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (abandoned || next_band >= bands) return;
      // The last band may be short: 100 rows make 4 bands, the last from row 96 to 100.
      const uint32_t y0 = next_band * kBand, y1 = std::min(bitmap->height, y0 + kBand);
      if (done_rows >= y1) {
        // Claimed under the lock, so no two threads convert the same rows, which would apply the
        // profile twice to them.
        ++next_band;
        // The conversion itself runs unlocked; otherwise rows_done would stall the decoder for a
        // whole band.
        lock.unlock();
        conversion.run(bitmap->row(y0), bitmap->bytes_per_row, bitmap->row(y0), bitmap->bytes_per_row,
                       bitmap->width, y1 - y0);
        lock.lock();
        continue;
      }
      if (!wait || ending) return;
      waiting = true;
      // The loop tests everything again after waking, so a spurious wake-up does no harm.
      more.wait(lock);
      waiting = false;
    }
  }

  void join() {
    if (helper.joinable()) helper.join();
  }
};

ColourPipeline::ColourPipeline(std::span<const uint8_t> icc) : shared_(std::make_unique<Shared>(icc)) {
  const ProfilePtr p = open_profile(icc);
  shared_->converts = p && cmsGetColorSpace(p.get()) == cmsSigRgbData;
  if (shared_->converts) {
    // Normally a hit, as `conversion` asked for the same transform when Shared was made. An
    // identity transform turns the pipeline off, since the rows are right as decoded.
    const TransformPtr t = cached_transform(icc, ColourLayout::Rgb8, false);
    shared_->converts = t && !t->identity;
  }
}

// Does nothing after finish. Otherwise the helper has to be joined here: destroying a running
// std::thread ends the program, and the helper still uses Shared.
ColourPipeline::~ColourPipeline() { abandon(); }

bool ColourPipeline::converts() const { return shared_->converts; }

void ColourPipeline::start(BitMap* bitmap) {
  Shared& s = *shared_;
  if (!s.converts || bitmap == nullptr || bitmap->format != PixelFormat::R8G8B8) return;
  s.bitmap = bitmap;
  s.bands = (bitmap->height + Shared::kBand - 1) / Shared::kBand;
  // The decoder keeps one core; a small picture is converted at the end, on its thread.
  const uint64_t pixels = uint64_t{bitmap->width} * bitmap->height;
  // Below 1,048,576 pixels, such as 1024 x 1024, no helper starts; `bitmap` is set all the same,
  // so finish converts every band.
  if (pixels < (uint64_t{1} << 20)) return;
  // One helper converts faster than the decoder decodes, even by the portable kernel; more
  // would only add their starts and wake-ups, which the decoder pays for.
  if (picture_thread_budget() < 2) return;
  try {
    s.helper = std::thread([&s] { s.work(true); });
  } catch (const std::system_error&) {
    // No helper: finish() does it all.
  }
}

void ColourPipeline::rows_done(uint32_t rows) {
  Shared& s = *shared_;
  // `rows` is the number of rows finished from the top. The lock is taken only at the end of a
  // band or of the picture: for 100 rows, at 32, 64, 96 and 100.
  if (s.bitmap == nullptr || !s.helper.joinable() || (rows % Shared::kBand != 0 && rows != s.bitmap->height)) return;
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.done_rows = std::max(s.done_rows, rows);
    // With next_band at 2 the sleeping helper is woken at (2 + 8) x 32 = 320 rows, or at the
    // bitmap's height if that comes sooner.
    wake = s.waiting && s.done_rows >= std::min(s.bitmap->height, (s.next_band + Shared::kWakeBands) * Shared::kBand);
  }
  // Notified after the lock is released, so the helper does not wake only to wait for it.
  if (wake) s.more.notify_one();
}

void ColourPipeline::finish() {
  Shared& s = *shared_;
  if (s.bitmap == nullptr) return;
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    // Declares every row decoded, so call this only once the decoder has written the last one.
    s.done_rows = s.bitmap->height;
    s.ending = true;
  }
  s.more.notify_all();
  // The calling thread takes bands alongside the helper, or all of them when there is none.
  s.work(false);
  // All bands are claimed by now, but the helper may still be converting its last one; the bitmap
  // is complete only after the join.
  s.join();
  s.bitmap = nullptr;
}

void ColourPipeline::abandon() {
  Shared& s = *shared_;
  if (s.bitmap == nullptr) return;
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    // Bands not yet claimed stay unconverted, while one under way is completed, so the bitmap is
    // left with a mix of both.
    s.abandoned = s.ending = true;
  }
  s.more.notify_all();
  // After this no thread touches the bitmap any more, and the caller can free it.
  s.join();
  s.bitmap = nullptr;
}
