#include "convert/write_picture.h"

#include <cerrno>

#include "convert/dos_file.h"
#include "convert/html_writer.h"
#include "convert/iff_writer.h"
#include "convert/jpeg_writer.h"
#include "convert/png_writer.h"

namespace {

// The writers that answer 1 or 0 leave why in IoErr().
int32_t failure_code() {
  const int32_t code = IoErr();
  // The writers promise a code; should one be missing, the failure still shows.
  return code != 0 ? code : ERROR_SYSTEM_BASE + EIO;
}

}  // namespace

int32_t write_picture(PictureFormat format, const char* path, const BitMap* bitmap,
                      const WriterOptions& options) {
  SetIoErr(0);
  if (options.rows != nullptr && format != PictureFormat::JPEG && is_picture_format(format) &&
      bitmap != nullptr && !options.rows->wait(GetBitMapAttr(bitmap, BMA_HEIGHT))) {
    // The picture will not be finished; nothing was opened.
    return ERROR_OBJECT_WRONG_TYPE;
  }
  switch (format) {
    case PictureFormat::IFF:
      return save_bitmap_as_iff(path, bitmap, &options.width) == 0 ? failure_code() : 0;
    case PictureFormat::JPEG:
      return save_bitmap_as_jpg(path, bitmap, options.width, options.cm, options.quality,
                                options.smoothing, options.rows, options.metadata);
    case PictureFormat::PNG:
      return save_bitmap_as_png(path, bitmap, options.width, options.cm, {}, options.metadata);
    case PictureFormat::HTML:
      return save_bitmap_as_html(path, bitmap, &options.width) == 0 ? failure_code() : 0;
  }
  return 0;
}
