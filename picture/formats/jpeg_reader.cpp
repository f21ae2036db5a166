#include "picture/formats/jpeg_reader.h"

#include <cstdio>
// jpeglib.h needs FILE and size_t first.
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/stop_request.h"
#include "picture/colour.h"

namespace {

constexpr int kMaxScans = 1000;

struct JpegErrors {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  const char* kind;  // the reason's first words
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  switch (cinfo->err->msg_code) {
    case JERR_OUT_OF_MEMORY:
      err->kind = "out of memory: ";
      break;
    case JERR_NO_BACKING_STORE:  // libjpeg's buffers would pass the memory limit
      err->kind = "too large: ";
      break;
    // Files of a kind this libjpeg does not decode, not damaged ones.
    case JERR_BAD_PRECISION:
      err->kind = "unknown format: ";
      std::snprintf(err->message, JMSG_LENGTH_MAX, "%d-bit JPEG (only 8-bit JPEG is supported)",
                    cinfo->err->msg_parm.i[0]);
      break;
    case JERR_SOF_UNSUPPORTED:
      err->kind = "unknown format: ";
      std::snprintf(err->message, JMSG_LENGTH_MAX, "lossless or hierarchical JPEG");
      break;
    default:
      err->kind = "damaged data: ";
      break;
  }
  std::longjmp(err->jump, 1);
}

// libjpeg only warns when the data ends early or is corrupt, and fills the rest of the
// picture with grey; such a picture is damaged, not a picture. Other warnings (extra bytes
// between markers, odd but harmless headers) are dropped, never printed.
void on_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
      on_error(cinfo);
    default:
      ++cinfo->err->num_warnings;
      return;
  }
}

void on_progress(j_common_ptr cinfo) {
  if (stop_requested()) {
    auto* err = reinterpret_cast<JpegErrors*>(cinfo->err);
    err->kind = "stopped";
    err->message[0] = '\0';
    std::longjmp(err->jump, 1);
  }
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    auto* err = reinterpret_cast<JpegErrors*>(cinfo->err);
    err->kind = "too large: ";
    std::snprintf(err->message, JMSG_LENGTH_MAX, "more than %d scans", kMaxScans);
    std::longjmp(err->jump, 1);
  }
}

int find_orientation(j_decompress_ptr cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 &&
        std::memcmp(m->data, "Exif\0\0", 6) == 0)
      return exif_orientation({m->data + 6, m->data_length - 6});
  }
  return 1;
}

// The decode, with the CMYK rows' colour conversion made in the caller's frame: no object
// with a destructor lives between setjmp and longjmp here.
bool read_jpeg_rows(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                    std::size_t limit_bytes, std::optional<ColourConversion>* conversion,
                    std::optional<ColourPipeline>* pipeline) {
  jpeg_decompress_struct cinfo{};
  JpegErrors err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_message;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = on_progress;

  // Between here and jpeg_finish_decompress only raw pointers and plain values live.
  BitMap* volatile bitmap = nullptr;
  uint8_t* volatile row_buffer = nullptr;
  JOCTET* volatile icc = nullptr;
  volatile unsigned int icc_size = 0;
  volatile int orientation = 1;
  RowStream* volatile stream = nullptr;
  if (setjmp(err.jump)) {
    // Whoever took the rows stops reading them before the bitmap goes.
    if (stream != nullptr) stream->end();
    if (pipeline->has_value()) (*pipeline)->abandon();
    jpeg_destroy_decompress(&cinfo);
    std::free(row_buffer);
    std::free(icc);
    FreeBitMap(bitmap);
    *reason = std::string(err.kind) + err.message;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);

  if (!check_picture_size(cinfo.image_width, cinfo.image_height, limit_bytes, reason)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // libjpeg's own buffers (a progressive picture keeps all its coefficients) stay within
  // the same limit.
  cinfo.mem->max_memory_to_use = static_cast<long>(limit_bytes);
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  orientation = find_orientation(&cinfo);
  {
    JOCTET* profile = nullptr;
    unsigned int length = 0;
    if (jpeg_read_icc_profile(&cinfo, &profile, &length)) {
      icc = profile;
      icc_size = length;
    }
  }
  jpeg_start_decompress(&cinfo);
  const uint32_t width = cinfo.output_width;
  const uint32_t height = cinfo.output_height;
  BitMap* result = AllocBitMap(width, height, 24, BMF_RGB24_DISPLAYABLE, nullptr).release();
  bitmap = result;
  if (result == nullptr) ERREXIT(&cinfo, JERR_OUT_OF_MEMORY);
  if (cmyk) {
    row_buffer = static_cast<uint8_t*>(std::malloc(std::size_t{width} * 4));
    if (row_buffer == nullptr) ERREXIT(&cinfo, JERR_OUT_OF_MEMORY);
    // Adobe's files store inverted inks (0 = full ink). The profile, if any, is a CMYK one.
    conversion->emplace(ColourSource{ColourLayout::Cmyk8,
                                     icc != nullptr ? std::span<const uint8_t>(icc, icc_size)
                                                    : std::span<const uint8_t>(),
                                     cinfo.saw_Adobe_marker != 0});
  }
  // An RGB picture's profile converts bands of rows on other threads while the rest decode.
  if (!cmyk && icc != nullptr) {
    pipeline->emplace(std::span<const uint8_t>(icc, icc_size));
    (*pipeline)->start(result);
  }
  // Rows are final as they come unless a profile or an orientation changes them afterwards
  // (a CMYK picture's profile is applied to each row as it comes).
  if (out->stream != nullptr && orientation == 1 && (icc == nullptr || cmyk) &&
      out->stream->begin(result, width, height)) {
    stream = out->stream;
  }
  while (cinfo.output_scanline < height) {
    const uint32_t y = cinfo.output_scanline;
    JSAMPROW row = cmyk ? row_buffer : result->row(y);
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) ERREXIT(&cinfo, JERR_INPUT_EOF);
    if (cmyk) (*conversion)->run(row_buffer, 0, result->row(y), 0, width, 1);
    if (pipeline->has_value()) (*pipeline)->rows_done(y + 1);
    if (stream != nullptr) stream->rows().publish(y + 1);
  }
  jpeg_finish_decompress(&cinfo);
  // No libjpeg call below can jump.

  jpeg_destroy_decompress(&cinfo);
  if (pipeline->has_value() && (*pipeline)->converts()) {
    (*pipeline)->finish();
  } else if (icc != nullptr && !cmyk) {
    convert_icc_to_srgb(result, {icc, icc_size});  // a grey profile, say
  }
  std::free(row_buffer);
  std::free(icc);
  out->bitmap.reset(result);
  out->width = width;
  out->height = height;
  out->cregs.clear();
  return apply_exif_orientation(out, orientation, reason);
}

}  // namespace

bool read_jpeg(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
               std::size_t limit_bytes) {
  std::optional<ColourConversion> conversion;
  std::optional<ColourPipeline> pipeline;
  return read_jpeg_rows(data, out, reason, limit_bytes, &conversion, &pipeline);
}
