/*
 * Turns the primary picture of a HEIF file held in memory into 8-bit RGB rows, using libheif for
 * the parsing and decoding. Control runs straight through read_heif: parse, check the sizes the
 * file declares, fetch the colour profile, decode, check the size that came out, copy the rows,
 * convert to sRGB. Declared sizes are tested before decoding because decoding is where the large
 * allocations happen. The small deleter types tie each libheif object to a unique_ptr, so an early
 * return releases whatever exists by then. The caller's picture is assigned only at the very end,
 * so a refusal leaves it as it was.
 */
#include "picture/heif_reader.h"

#include <libheif/heif.h>

#include <QByteArray>
#include <QColorSpace>
#include <QPointF>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "picture/threads.h"

namespace {

// unique_ptr skips its deleter for a null pointer, so a libheif call that fails without handing
// anything over needs no special case.
struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct NclxFree {
  void operator()(heif_color_profile_nclx* n) const { heif_nclx_color_profile_free(n); }
};
struct OptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

// Our own words for what went wrong; libheif's texts name its internals.
std::string reason_for(const heif_error& e) {
  // The subcode is looked at first because it is the more precise of the two: a memory allocation
  // error with the subcode for an exceeded security limit becomes "too large", not "out of
  // memory".
  switch (e.subcode) {
    case heif_suberror_Security_limit_exceeded:
      return "too large: the HEIF file asks for more memory than allowed";
    case heif_suberror_End_of_data:
      return "damaged data: the HEIF file ends early";
    case heif_suberror_Unsupported_codec:
    case heif_suberror_Unsupported_image_type:
      return "unknown format: HEIF picture in a coding that cannot be read";
    case heif_suberror_Unsupported_bit_depth:
      return "unknown format: HEIF picture of an unsupported sample depth";
    default:
      break;
  }
  switch (e.code) {
    case heif_error_Memory_allocation_error:
      return "out of memory";
    case heif_error_Unsupported_filetype:
    case heif_error_Unsupported_feature:
      return "unknown format: HEIF file without a picture that can be read";
    case heif_error_Decoder_plugin_error:
      return "damaged data: the coded HEIF picture cannot be decoded";
    default:
      return "damaged data: the HEIF file's structure is broken";
  }
}

// A colour space given by code points (nclx) rather than by a profile, as an ICC profile
// for the one conversion all readers share; empty for sRGB and for what Qt cannot describe
// (the HDR curves).
std::vector<uint8_t> nclx_as_icc(const heif_image_handle* handle) {
  heif_color_profile_nclx* raw = nullptr;
  const heif_error e = heif_image_handle_get_nclx_color_profile(handle, &raw);
  // libheif may hand over the profile with an error about its code points.
  const std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx(raw);
  if (e.code != heif_error_Ok || !nclx) return {};
  auto transfer = QColorSpace::TransferFunction::SRgb;
  float gamma = 0;
  switch (static_cast<int>(nclx->transfer_characteristics)) {
    case 1: case 2: case 6: case 13: case 14: case 15:  // sRGB, and the video curves near it
      break;
    case 4:
      transfer = QColorSpace::TransferFunction::Gamma, gamma = 2.2f;
      break;
    case 5:
      transfer = QColorSpace::TransferFunction::Gamma, gamma = 2.8f;
      break;
    case 8:
      transfer = QColorSpace::TransferFunction::Linear;
      break;
    // The HDR curves, 16 (PQ) and 18 (HLG), end here with the unknown code points.
    default:
      return {};
  }
  const int primaries = static_cast<int>(nclx->color_primaries);
  // Code point 1 is BT.709, whose primaries sRGB shares; 2 means unspecified and is taken as sRGB
  // too.
  const bool srgb_primaries = primaries == 1 || primaries == 2;
  // Primaries 1 with transfer 13 is plain sRGB and needs no profile. Primaries 12 with transfer 13
  // goes on and gets one built from the file's white point and three chromaticities.
  if (srgb_primaries && transfer == QColorSpace::TransferFunction::SRgb) return {};
  const QColorSpace space =
      srgb_primaries
          ? QColorSpace(QColorSpace::Primaries::SRgb, transfer, gamma)
          : QColorSpace(QPointF(nclx->color_primary_white_x, nclx->color_primary_white_y),
                        QPointF(nclx->color_primary_red_x, nclx->color_primary_red_y),
                        QPointF(nclx->color_primary_green_x, nclx->color_primary_green_y),
                        QPointF(nclx->color_primary_blue_x, nclx->color_primary_blue_y),
                        transfer, gamma);
  // The chromaticities come from the file and may describe no real colour space; the result is
  // then empty, as if none had been given.
  if (!space.isValid()) return {};
  const QByteArray icc = space.iccProfile();
  return {icc.begin(), icc.end()};
}

// Puts one row over white. Premultiplied colour already carries its alpha, so only the white share
// is added: colour 100 at alpha 128 gives 100 + 255 - 128 = 227. The cap matters when a file's
// colour exceeds its alpha: 200 at alpha 100 gives 355, which the cast alone would wrap to 99.
void composite_row(const uint8_t* rgba, uint8_t* rgb, uint32_t width, bool premultiplied) {
  for (uint32_t x = 0; x < width; ++x, rgba += 4, rgb += 3) {
    for (int c = 0; c < 3; ++c) {
      rgb[c] = premultiplied
                   ? static_cast<uint8_t>(std::min(255, rgba[c] + 255 - rgba[3]))
                   : over_white(rgba[c], rgba[3]);
    }
  }
}

}  // namespace

bool read_heif(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
               std::size_t limit_bytes) {
  // Runs once per process, on the first call; a failure is remembered, and later calls are refused
  // as well.
  static const bool initialised = heif_init(nullptr).code == heif_error_Ok;
  if (!initialised) {
    *reason = "unknown format: HEIF decoding is not available";
    return false;
  }
  std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
  if (!context) {
    *reason = "out of memory";
    return false;
  }
  // Set before the file is read, so that the limit already holds while libheif parses it.
  heif_context_set_maximum_image_size_limit(context.get(), static_cast<int>(kMaxPictureSide));
  // At least one thread and at most four: a budget of 0 gives 1, a budget of 16 gives 4.
  heif_context_set_max_decoding_threads(
      context.get(), static_cast<int>(std::clamp(picture_thread_budget(), 1u, 4u)));
  // The context goes on reading from the caller's bytes, so `data` must stay alive and unchanged
  // until the context is freed on return.
  heif_error e = heif_context_read_from_memory_without_copy(context.get(), data.data(),
                                                           data.size(), nullptr);
  if (e.code != heif_error_Ok) {
    *reason = reason_for(e);
    return false;
  }
  heif_image_handle* raw_handle = nullptr;
  e = heif_context_get_primary_image_handle(context.get(), &raw_handle);
  std::unique_ptr<heif_image_handle, HandleFree> handle(raw_handle);
  if (e.code != heif_error_Ok) {
    *reason = reason_for(e);
    return false;
  }
  // The coded size before the turn and crop is what the decoder allocates.
  const int coded_w = heif_image_handle_get_ispe_width(handle.get());
  const int coded_h = heif_image_handle_get_ispe_height(handle.get());
  const int shown_w = heif_image_handle_get_width(handle.get());
  const int shown_h = heif_image_handle_get_height(handle.get());
  // Must precede the casts below, where -1 would turn into 4294967295.
  if (coded_w < 0 || coded_h < 0 || shown_w < 0 || shown_h < 0) {
    *reason = "damaged data: the HEIF picture has no size";
    return false;
  }
  // Both sizes count: a crop can show 100 x 100 pixels of a coded picture many thousands wide.
  if (!check_picture_size(static_cast<uint32_t>(coded_w), static_cast<uint32_t>(coded_h),
                          limit_bytes, reason) ||
      !check_picture_size(static_cast<uint32_t>(shown_w), static_cast<uint32_t>(shown_h),
                          limit_bytes, reason))
    return false;

  std::vector<uint8_t> icc(heif_image_handle_get_raw_color_profile_size(handle.get()));
  // An ICC profile that cannot be fetched is dropped rather than failing the picture. The code
  // points are consulted only when no ICC profile is left.
  if (!icc.empty() &&
      heif_image_handle_get_raw_color_profile(handle.get(), icc.data()).code != heif_error_Ok)
    icc.clear();
  if (icc.empty()) icc = nclx_as_icc(handle.get());

  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
  if (!options) {
    *reason = "out of memory";
    return false;
  }
  // Zero keeps the file's own turn, mirror and crop in force, so the pixels arrive as they are to
  // be shown.
  options->ignore_transformations = 0;
  options->convert_hdr_to_8bit = 1;
  // AV1 through libaom: libheif's dav1d path leaks on some broken files. Other codings
  // ignore the name and take their own decoder.
  options->decoder_id = "aom";
  heif_image* raw_image = nullptr;
  e = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                        options.get());
  std::unique_ptr<heif_image, ImageFree> image(raw_image);
  if (e.code != heif_error_Ok) {
    *reason = reason_for(e);
    return false;
  }
  int stride = 0;
  // The plane belongs to `image`; this pointer is good only until the reset further down.
  const uint8_t* pixels =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  const int channels = alpha ? 4 : 3;
  // The row loop relies on these: 8-bit samples, and a stride that holds a full row. With alpha, a
  // width of 100 needs at least 400 bytes.
  if (pixels == nullptr || width <= 0 || height <= 0 ||
      heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) != 8 ||
      stride < width * channels) {
    *reason = "damaged data: the HEIF picture decodes to nothing";
    return false;
  }
  // A decoded picture larger than the handle said would pass the checks above unseen.
  if (!check_picture_size(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                          limit_bytes, reason))
    return false;
  DecodedPicture result;
  if (!alloc_picture(&result, static_cast<uint32_t>(width), static_cast<uint32_t>(height), reason))
    return false;
  const bool premultiplied = alpha && heif_image_is_premultiplied_alpha(image.get()) != 0;
  for (uint32_t y = 0; y < result.height; ++y) {
    // Rows are stepped by stride, which may include padding: 101 RGB pixels fill 303 bytes, and
    // only those are copied even if the stride is 304. The product is formed in size_t, as it
    // could outgrow an int.
    const uint8_t* in = pixels + std::size_t{y} * static_cast<std::size_t>(stride);
    if (alpha)
      composite_row(in, result.bitmap->row(y), result.width, premultiplied);
    else
      std::memcpy(result.bitmap->row(y), in, std::size_t{result.width} * 3);
  }
  // Gives the decoded copy back before the colour conversion, so the two pictures are not both
  // held through it; `pixels` dangles from here on.
  image.reset();
  // Comes after the compositing, so transparency is blended in the file's own colour space and the
  // conversion sees plain RGB.
  convert_icc_to_srgb(result.bitmap.get(), icc);
  *out = std::move(result);
  return true;
}
