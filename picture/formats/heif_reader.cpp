#include "picture/formats/heif_reader.h"

#include <libheif/heif.h>

#include <QByteArray>
#include <QColorSpace>
#include <QPointF>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/threads.h"
#include "picture/sandbox/child_decode.h"

namespace {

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

// A colour space given by code points (nclx) rather than by a profile, as the child reads
// it from libheif: plain values, since Qt stays in the parent.
struct Nclx {
  int32_t transfer = 0, primaries = 0;
  float white_x = 0, white_y = 0, red_x = 0, red_y = 0, green_x = 0, green_y = 0, blue_x = 0,
        blue_y = 0;
};

// What goes along with the child's picture: a kind byte, then the ICC profile or the Nclx.
enum ColourKind : uint8_t { kNoColour = 0, kProfile = 1, kCodePoints = 2 };

std::vector<uint8_t> colour_of(const heif_image_handle* handle) {
  std::vector<uint8_t> colour(1 + heif_image_handle_get_raw_color_profile_size(handle));
  if (colour.size() > 1 &&
      heif_image_handle_get_raw_color_profile(handle, colour.data() + 1).code == heif_error_Ok) {
    colour[0] = kProfile;
    return colour;
  }
  heif_color_profile_nclx* raw = nullptr;
  const heif_error e = heif_image_handle_get_nclx_color_profile(handle, &raw);
  // libheif may hand over the profile with an error about its code points.
  const std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx(raw);
  if (e.code != heif_error_Ok || !nclx) return {kNoColour};
  const Nclx n{static_cast<int32_t>(nclx->transfer_characteristics),
               static_cast<int32_t>(nclx->color_primaries),
               nclx->color_primary_white_x, nclx->color_primary_white_y,
               nclx->color_primary_red_x, nclx->color_primary_red_y,
               nclx->color_primary_green_x, nclx->color_primary_green_y,
               nclx->color_primary_blue_x, nclx->color_primary_blue_y};
  colour.assign(1 + sizeof n, kCodePoints);
  std::memcpy(colour.data() + 1, &n, sizeof n);
  return colour;
}

// Code points as an ICC profile for the one conversion all readers share; empty for sRGB and
// for what Qt cannot describe (the HDR curves).
std::vector<uint8_t> nclx_as_icc(const Nclx& nclx) {
  auto transfer = QColorSpace::TransferFunction::SRgb;
  float gamma = 0;
  switch (nclx.transfer) {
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
    default:
      return {};
  }
  const bool srgb_primaries = nclx.primaries == 1 || nclx.primaries == 2;
  if (srgb_primaries && transfer == QColorSpace::TransferFunction::SRgb) return {};
  const QColorSpace space =
      srgb_primaries
          ? QColorSpace(QColorSpace::Primaries::SRgb, transfer, gamma)
          : QColorSpace(QPointF(nclx.white_x, nclx.white_y), QPointF(nclx.red_x, nclx.red_y),
                        QPointF(nclx.green_x, nclx.green_y), QPointF(nclx.blue_x, nclx.blue_y),
                        transfer, gamma);
  if (!space.isValid()) return {};
  const QByteArray icc = space.iccProfile();
  return {icc.begin(), icc.end()};
}

std::vector<uint8_t> profile_from(std::span<const uint8_t> colour) {
  if (colour.empty()) return {};
  if (colour[0] == kProfile) return {colour.begin() + 1, colour.end()};
  Nclx nclx;
  if (colour[0] != kCodePoints || colour.size() != 1 + sizeof nclx) return {};
  std::memcpy(&nclx, colour.data() + 1, sizeof nclx);
  return nclx_as_icc(nclx);
}

void composite_row(const uint8_t* rgba, uint8_t* rgb, uint32_t width, bool premultiplied) {
  for (uint32_t x = 0; x < width; ++x, rgba += 4, rgb += 3) {
    for (int c = 0; c < 3; ++c) {
      rgb[c] = premultiplied
                   ? static_cast<uint8_t>(std::min(255, rgba[c] + 255 - rgba[3]))
                   : over_white(rgba[c], rgba[3]);
    }
  }
}

// The boxes of an ISO base media file, read with every length checked against its parent.
struct Box {
  uint32_t type = 0;
  std::span<const uint8_t> body;  // after the size and type
};

constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t{static_cast<uint8_t>(s[0])} << 24 | uint32_t{static_cast<uint8_t>(s[1])} << 16 |
         uint32_t{static_cast<uint8_t>(s[2])} << 8 | static_cast<uint8_t>(s[3]);
}

uint64_t be(std::span<const uint8_t> d, std::size_t at, std::size_t bytes) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | d[at + i];
  return v;
}

std::vector<Box> boxes_in(std::span<const uint8_t> d) {
  std::vector<Box> found;
  std::size_t at = 0;
  while (d.size() - at >= 8) {
    uint64_t size = be(d, at, 4);
    std::size_t header = 8;
    if (size == 1) {
      if (d.size() - at < 16) break;
      size = be(d, at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = d.size() - at;
    }
    if (size < header || size > d.size() - at) break;
    found.push_back({static_cast<uint32_t>(be(d, at + 4, 4)), d.subspan(at + header, size - header)});
    at += size;
  }
  return found;
}

// A grid item's descriptor: its output size and how many tiles it is made of.
struct Grid {
  uint32_t width, height;
  uint32_t tiles;
};

// What libheif 1.15 spends on each tile of a grid beyond its pixels: a decoder of its own,
// started and torn down for every tile. A few kilobytes of file can name 65025 tiles.
constexpr uint64_t kTileCost = uint64_t{256} << 10;

// Output sizes of the grid items of the file's meta box, as their descriptors state them.
// libheif 1.15 makes a grid's canvas that size, whatever size the picture states elsewhere:
// a descriptor saying 64248 x 65530 on a 7 x 5 picture allocates gigabytes.
std::vector<Grid> grid_sizes(std::span<const uint8_t> file) {
  std::vector<Grid> sizes;
  std::span<const uint8_t> meta;
  for (const Box& b : boxes_in(file)) {
    if (b.type == fourcc("meta") && b.body.size() >= 4) meta = b.body.subspan(4);
  }
  std::vector<uint32_t> grids;
  std::span<const uint8_t> iloc, idat;
  for (const Box& b : boxes_in(meta)) {
    if (b.type == fourcc("iloc")) iloc = b.body;
    if (b.type == fourcc("idat")) idat = b.body;
    if (b.type != fourcc("iinf") || b.body.size() < 6) continue;
    const std::size_t count_bytes = b.body[0] == 0 ? 2 : 4;
    if (b.body.size() < 4 + count_bytes) continue;
    for (const Box& e : boxes_in(b.body.subspan(4 + count_bytes))) {
      if (e.type != fourcc("infe") || e.body.size() < 4) continue;
      const uint8_t version = e.body[0];
      const std::size_t id_bytes = version == 3 ? 4 : 2;
      if (version < 2 || e.body.size() < 4 + id_bytes + 2 + 4) continue;
      if (be(e.body, 4 + id_bytes + 2, 4) == fourcc("grid"))
        grids.push_back(static_cast<uint32_t>(be(e.body, 4, id_bytes)));
    }
  }
  if (grids.empty() || iloc.size() < 8) return sizes;

  // Where each grid's descriptor lies: iloc version 0 to 2, offsets in the file (method 0)
  // or in the idat box (method 1).
  const uint8_t version = iloc[0];
  if (version > 2) return sizes;
  const std::size_t offset_bytes = iloc[4] >> 4, length_bytes = iloc[4] & 15;
  const std::size_t base_bytes = iloc[5] >> 4, index_bytes = version > 0 ? iloc[5] & 15 : 0;
  std::size_t at = 6;
  const std::size_t count_bytes = version < 2 ? 2 : 4;
  const std::size_t id_bytes = version < 2 ? 2 : 4;
  if (iloc.size() < at + count_bytes) return sizes;
  const uint64_t items = be(iloc, at, count_bytes);
  at += count_bytes;
  for (uint64_t i = 0; i < items; ++i) {
    const std::size_t fixed = id_bytes + (version > 0 ? 2 : 0) + 2 + base_bytes + 2;
    if (iloc.size() - at < fixed) break;
    const auto id = static_cast<uint32_t>(be(iloc, at, id_bytes));
    at += id_bytes;
    const uint64_t method = version > 0 ? be(iloc, at, 2) & 15 : 0;
    at += version > 0 ? 2 : 0;
    at += 2;  // data reference index
    const uint64_t base = be(iloc, at, base_bytes);
    at += base_bytes;
    const uint64_t extents = be(iloc, at, 2);
    at += 2;
    const std::size_t extent_bytes = index_bytes + offset_bytes + length_bytes;
    if (extent_bytes == 0 || (iloc.size() - at) / extent_bytes < extents) break;
    const uint64_t offset = be(iloc, at + index_bytes, offset_bytes);
    at += extents * extent_bytes;
    if (extents == 0 || std::find(grids.begin(), grids.end(), id) == grids.end()) continue;
    const std::span<const uint8_t> where = method == 0 ? file : method == 1 ? idat : std::span<const uint8_t>{};
    const uint64_t start = base + offset;
    if (start < base || start >= where.size() || where.size() - start < 8) continue;
    const std::span<const uint8_t> grid = where.subspan(static_cast<std::size_t>(start));
    const bool wide = (grid[1] & 1) != 0;
    if (wide && grid.size() < 12) continue;
    const std::size_t side = wide ? 4 : 2;
    sizes.push_back({static_cast<uint32_t>(be(grid, 4, side)), static_cast<uint32_t>(be(grid, 4 + side, side)),
                     (uint32_t{grid[2]} + 1) * (uint32_t{grid[3]} + 1)});
  }
  return sizes;
}

// The decode itself, in a child process (child_decode.h): 1 when it made the picture.
int decode_heif(std::span<const uint8_t> data, ChildSink& sink, std::string* reason,
                std::size_t limit_bytes) {
  std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
  if (!context) {
    *reason = "out of memory";
    return 0;
  }
  heif_context_set_maximum_image_size_limit(context.get(), static_cast<int>(kMaxPictureSide));
  heif_context_set_max_decoding_threads(
      context.get(), static_cast<int>(std::clamp(picture_thread_budget(), 1u, 4u)));
  heif_error e = heif_context_read_from_memory_without_copy(context.get(), data.data(),
                                                           data.size(), nullptr);
  if (e.code != heif_error_Ok) {
    *reason = reason_for(e);
    return 0;
  }
  heif_image_handle* raw_handle = nullptr;
  e = heif_context_get_primary_image_handle(context.get(), &raw_handle);
  std::unique_ptr<heif_image_handle, HandleFree> handle(raw_handle);
  if (e.code != heif_error_Ok) {
    *reason = reason_for(e);
    return 0;
  }
  // The coded size before the turn and crop is what the decoder allocates.
  const int coded_w = heif_image_handle_get_ispe_width(handle.get());
  const int coded_h = heif_image_handle_get_ispe_height(handle.get());
  const int shown_w = heif_image_handle_get_width(handle.get());
  const int shown_h = heif_image_handle_get_height(handle.get());
  if (coded_w < 0 || coded_h < 0 || shown_w < 0 || shown_h < 0) {
    *reason = "damaged data: the HEIF picture has no size";
    return 0;
  }
  if (!check_picture_size(static_cast<uint32_t>(coded_w), static_cast<uint32_t>(coded_h),
                          limit_bytes, reason) ||
      !check_picture_size(static_cast<uint32_t>(shown_w), static_cast<uint32_t>(shown_h),
                          limit_bytes, reason))
    return 0;
  sink.identified(uint64_t(coded_w) * uint64_t(coded_h));
  const std::vector<uint8_t> colour = colour_of(handle.get());

  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
  if (!options) {
    *reason = "out of memory";
    return 0;
  }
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
    return 0;
  }
  int stride = 0;
  const uint8_t* pixels =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  const int channels = alpha ? 4 : 3;
  if (pixels == nullptr || width <= 0 || height <= 0 ||
      heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) != 8 ||
      stride < width * channels) {
    *reason = "damaged data: the HEIF picture decodes to nothing";
    return 0;
  }
  // A decoded picture larger than the handle said would pass the checks above unseen.
  const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  if (!check_picture_size(w, h, limit_bytes, reason)) return 0;
  uint8_t* rows = sink.picture(w, h, colour, reason);
  if (rows == nullptr) return 0;
  const bool premultiplied = alpha && heif_image_is_premultiplied_alpha(image.get()) != 0;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* in = pixels + std::size_t{y} * static_cast<std::size_t>(stride);
    uint8_t* row = rows + std::size_t{y} * w * 3;
    if (alpha)
      composite_row(in, row, w, premultiplied);
    else
      std::memcpy(row, in, std::size_t{w} * 3);
  }
  return 1;
}

}  // namespace

// libheif 1.15 and its codecs still crash on some broken files: they decode in a child
// process, and only the colour conversion (Qt) is done here.
bool read_heif(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
               std::size_t limit_bytes) {
  static const bool initialised = heif_init(nullptr).code == heif_error_Ok;
  if (!initialised) {
    *reason = "unknown format: HEIF decoding is not available";
    return false;
  }
  for (const Grid& grid : grid_sizes(data)) {
    if (!check_picture_size(grid.width, grid.height, limit_bytes, reason)) return false;
    if (uint64_t{grid.width} * grid.height * 4 + grid.tiles * kTileCost > limit_bytes) {
      *reason = "too large: " + std::to_string(grid.width) + " x " + std::to_string(grid.height) +
                " in " + std::to_string(grid.tiles) + " tiles";
      return false;
    }
  }
  DecodedPicture result;
  const ChildOutcome outcome = decode_in_child(decode_heif, data, &result, reason, limit_bytes);
  if (!child_made_picture(outcome, result,
                          {"damaged data: the HEIF data is broken",
                           "damaged data: the HEIF data is broken",
                           "damaged data: the HEIF file takes too long to decode"},
                          reason)) {
    return false;
  }
  convert_icc_to_srgb(result.bitmap.get(), profile_from(outcome.extra));
  *out = std::move(result);
  return true;
}
