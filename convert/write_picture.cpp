/*
 * Sends one bitmap to the writer of its format and brings two return conventions down to one code.
 * The IFF and HTML writers answer 1 or 0 and leave the reason in IoErr(), while the others return
 * the code themselves. WebP, AVIF, JPEG XL and TIFF are reached through a table of functions that
 * may be absent. Before the dispatch, unfinished rows are waited for first and pending metadata is
 * resolved second; JPEG skips both steps because its writer receives those objects directly.
 */
#include "convert/write_picture.h"

#include <cerrno>

#include "convert/dos_file.h"
#include "convert/module/writer_module.h"
#include "convert/writers/html_writer.h"
#include "convert/writers/iff_writer.h"
#include "convert/writers/jpeg_writer.h"
#include "convert/writers/png_writer.h"

namespace {

// The writers that answer 1 or 0 leave why in IoErr().
int32_t failure_code() {
  const int32_t code = IoErr();
  // The writers promise a code; should one be missing, the failure still shows.
  return code != 0 ? code : ERROR_SYSTEM_BASE + EIO;
}

// The module's writers, or none with the file layer's code left for IoErr().
const WriterModule* writers() {
  const WriterModule* module = writer_module(nullptr);
  if (module == nullptr) SetIoErr(ERROR_NO_WRITER_MODULE);
  return module;
}

// The formats whose writers live in the writer module.
int32_t write_with_module(PictureFormat format, const char* path, const BitMap* bitmap,
                          const WriterOptions& options) {
  const WriterModule* module = writers();
  // writers() has already left this same code for IoErr(), so both ways of asking agree.
  if (module == nullptr) return ERROR_NO_WRITER_MODULE;
  const FormatOptions& o = options.encoding;
  switch (format) {
    case PictureFormat::WEBP:
      return module->webp(path, bitmap, options.width, options.cm,
                          WebpEncoding{.quality = o.quality, .lossless = o.lossless,
                                       .metadata = options.metadata});
    case PictureFormat::AVIF:
      // The fields not named here, threads and speed, keep AvifEncoding's defaults of 0 and -1.
      return module->avif(path, bitmap, options.width, options.cm,
                          AvifEncoding{.quality = o.quality, .lossless = o.lossless,
                                       .metadata = options.metadata});
    case PictureFormat::JXL:
      return module->jxl(path, bitmap, options.width, options.cm,
                         JxlEncoding{.quality = o.quality, .lossless = o.lossless,
                                      .metadata = options.metadata});
    // Stands for TIFF, the one other format write_picture sends here. A format added to that case
    // list without a case of its own in this switch would be written as TIFF.
    default:
      return module->tiff(path, bitmap, options.width, options.cm, TiffEncoding{.metadata = options.metadata});
  }
}

}  // namespace

int32_t check_picture_size(PictureFormat format, int32_t width, int32_t height) {
  constexpr int32_t kWebpMaxSide = 16383;
  // Each side is tested alone: 16383 passes, 16384 does not. A 0 for another format is no promise,
  // as the IFF writer itself refuses sides over 65535.
  if (format == PictureFormat::WEBP && (width > kWebpMaxSide || height > kWebpMaxSide)) {
    return ERROR_WEBP_SIDE_TOO_LARGE;
  }
  return 0;
}

int32_t write_picture(PictureFormat format, const char* path, const BitMap* bitmap,
                      const WriterOptions& options) {
  // Clears any older code, which failure_code() would otherwise report for a writer that failed
  // without setting one.
  SetIoErr(0);
  // A null bitmap skips the wait so that the writer can refuse it with its own code, and an
  // unknown format skips it to reach the final return.
  if (options.rows != nullptr && format != PictureFormat::JPEG && is_picture_format(format) &&
      bitmap != nullptr && !options.rows->wait(GetBitMapAttr(bitmap, BMA_HEIGHT))) {
    // The picture will not be finished; nothing was opened.
    return ERROR_OBJECT_WRONG_TYPE;
  }
  if (options.pending_metadata != nullptr && format != PictureFormat::JPEG) {
    WriterOptions made = options;
    // Ends the recursion: the nested call finds no pending metadata and goes on to the switch.
    made.pending_metadata = nullptr;
    const Metadata& blocks = options.pending_metadata->get();
    // Empty blocks become null, so that the writer sees no metadata at all. The pointer need only
    // last for the nested call, which returns before blocks leaves scope.
    made.metadata = blocks.empty() ? nullptr : &blocks;
    return write_picture(format, path, bitmap, made);
  }
  switch (format) {
    case PictureFormat::IFF:
      return save_bitmap_as_iff(path, bitmap, &options.width) == 0 ? failure_code() : 0;
    case PictureFormat::JPEG:
      return save_bitmap_as_jpg(path, bitmap, options.width, options.cm,
                                options.encoding.quality, options.encoding.jpeg_smoothing,
                                options.rows, options.metadata, options.pending_metadata);
    case PictureFormat::PNG:
      return save_bitmap_as_png(path, bitmap, options.width, options.cm, {}, options.metadata);
    case PictureFormat::HTML:
      return save_bitmap_as_html(path, bitmap, &options.width) == 0 ? failure_code() : 0;
    case PictureFormat::WEBP:
    case PictureFormat::AVIF:
    case PictureFormat::JXL:
    case PictureFormat::TIFF:
      return write_with_module(format, path, bitmap, options);
  }
  return 0;
}
