#include "convert/writers/jpeg_writer.h"

#include <cstdio>  // jpeglib.h needs size_t and FILE first
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/stop_request.h"
#include "convert/bitmap_rows.h"
#include "convert/dos_file.h"
#include "convert/metadata_write.h"

namespace {

constexpr std::size_t kBlock = 4096;
constexpr char kComment[] = "Dravendel Computers";

struct my_error_mgr {
  jpeg_error_mgr pub;
  jmp_buf setjmp_buffer;
};

[[noreturn]] void my_error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<my_error_mgr*>(cinfo->err)->setjmp_buffer, 1);
}

// Warnings and traces would go to stderr; the job explains failures itself.
void silent_output_message(j_common_ptr /*cinfo*/) {}

// The APP1 segments still being made when the encoding starts: the bytes libjpeg gives until
// they are ready wait here, and the segments go in where jpeg_write_marker would have put
// them, after the header and the comment.
struct HeldOutput {
  PendingMetadata* pending;
  std::vector<uint8_t> bytes;  // everything encoded so far
  std::size_t insert_at;       // where the segments go in bytes
};

// libjpeg's destination over one of our file handles.
struct DosDestination {
  jpeg_destination_mgr pub;
  BPTR file;
  JOCTET* buffer;
  int32_t faultCode;  // the file layer's code for a failed block write or flush
  HeldOutput* held;   // none: every block goes straight to the file
};

DosDestination* destination(j_compress_ptr cinfo) {
  return reinterpret_cast<DosDestination*>(cinfo->dest);
}

[[noreturn]] void write_failed(j_compress_ptr cinfo, int32_t code) {
  destination(cinfo)->faultCode = code;
  ERREXIT(cinfo, JERR_FILE_WRITE);
  std::abort();  // ERREXIT does not come back
}

// The held bytes with the segments in their place, to the file: 0, or the code of why not.
// No recovery point is crossed while its vectors live.
int32_t write_held(DosDestination* d) {
  HeldOutput* held = d->held;
  d->held = nullptr;
  std::vector<uint8_t> out;
  try {
    const std::vector<std::vector<uint8_t>> segments = jpeg_metadata_segments(held->pending->get());
    std::size_t size = held->bytes.size();
    for (const std::vector<uint8_t>& s : segments) size += 4 + s.size();
    out.reserve(size);
    const auto at = held->bytes.begin() + static_cast<std::ptrdiff_t>(held->insert_at);
    out.insert(out.end(), held->bytes.begin(), at);
    for (const std::vector<uint8_t>& s : segments) {
      const std::size_t length = s.size() + 2;
      out.insert(out.end(), {0xFF, JPEG_APP0 + 1, static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length & 0xFF)});
      out.insert(out.end(), s.begin(), s.end());
    }
    out.insert(out.end(), at, held->bytes.end());
  } catch (const std::bad_alloc&) {
    return ERROR_NO_FREE_STORE;
  }
  std::vector<uint8_t>().swap(held->bytes);
  if (FWrite(d->file, out.data(), static_cast<uint32_t>(out.size()), 1) != 1) return IoErr();
  return 0;
}

// One block of libjpeg's output, held while the segments are being made: 0, or the code of
// why not.
int32_t hold_block(DosDestination* d, const JOCTET* bytes, std::size_t n) {
  try {
    d->held->bytes.insert(d->held->bytes.end(), bytes, bytes + n);
  } catch (const std::bad_alloc&) {
    return ERROR_NO_FREE_STORE;
  }
  return d->held->pending->ready() ? write_held(d) : 0;
}

// One block of libjpeg's output: to the file, or held.
void put_block(j_compress_ptr cinfo, const JOCTET* bytes, std::size_t n) {
  DosDestination* d = destination(cinfo);
  int32_t code = 0;
  if (d->held != nullptr) {
    code = hold_block(d, bytes, n);
  } else if (n > 0 && FWrite(d->file, bytes, static_cast<uint32_t>(n), 1) != 1) {
    code = IoErr();
  }
  if (code != 0) write_failed(cinfo, code);
}

void init_destination(j_compress_ptr cinfo) {
  DosDestination* d = destination(cinfo);
  d->buffer = static_cast<JOCTET*>(
      (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, kBlock));
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kBlock;
  SetVBuf(d->file, nullptr, BUF_FULL, 32768);
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  DosDestination* d = destination(cinfo);
  put_block(cinfo, d->buffer, kBlock);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kBlock;
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  DosDestination* d = destination(cinfo);
  put_block(cinfo, d->buffer, kBlock - d->pub.free_in_buffer);
  // Waits for the segments.
  if (d->held != nullptr) {
    if (const int32_t code = write_held(d); code != 0) write_failed(cinfo, code);
  }
  if (FFlush(d->file) == DOSFALSE) write_failed(cinfo, IoErr());
}

// The library objects and everything one encoding reads, as plain values and raw pointers;
// it lives in the caller's frame, outside the function that holds the recovery point.
struct JpegJob {
  jpeg_compress_struct cinfo;
  my_error_mgr jerr;
  DosDestination dest;
  BitmapRows* rows;
  int quality;
  int smoothing;
  const std::vector<std::vector<uint8_t>>* segments;  // APP1 payloads, or none
  HeldOutput* held;  // APP1 payloads still being made, or none
};

void write_rows(JpegJob* job) {
  BitmapRows* rows = job->rows;
  if (rows->direct != nullptr) {
    // libjpeg only reads the rows it is given.
    JSAMPROW batch[16];
    for (uint32_t y = 0; y < rows->height;) {
      if (stop_requested()) std::longjmp(job->jerr.setjmp_buffer, 1);
      const uint32_t n = std::min<uint32_t>(16, rows->height - y);
      for (uint32_t i = 0; i < n; ++i) {
        batch[i] = const_cast<JSAMPROW>(read_bitmap_row(rows, y + i));
        if (batch[i] == nullptr) std::longjmp(job->jerr.setjmp_buffer, 1);
      }
      const JDIMENSION done = jpeg_write_scanlines(&job->cinfo, batch, n);
      // Only a suspending destination takes fewer; finishing then reports the short picture.
      if (done == 0) return;
      y += done;
    }
    return;
  }
  for (uint32_t y = 0; y < rows->height; ++y) {
    if (stop_requested()) std::longjmp(job->jerr.setjmp_buffer, 1);
    JSAMPROW row = const_cast<JSAMPROW>(read_bitmap_row(rows, y));
    if (row == nullptr) std::longjmp(job->jerr.setjmp_buffer, 1);
    jpeg_write_scanlines(&job->cinfo, &row, 1);
  }
}

// The only frame with a recovery point; nothing here has a destructor.
int32_t encode(JpegJob* job) {
  job->cinfo.err = jpeg_std_error(&job->jerr.pub);
  job->jerr.pub.error_exit = my_error_exit;
  job->jerr.pub.output_message = silent_output_message;
  if (setjmp(job->jerr.setjmp_buffer)) {
    const int32_t code = job->dest.faultCode != 0                         ? job->dest.faultCode
                         : job->jerr.pub.msg_code == JERR_OUT_OF_MEMORY ? ERROR_NO_FREE_STORE
                                                                          : ERROR_OBJECT_WRONG_TYPE;
    jpeg_destroy_compress(&job->cinfo);
    return code;
  }
  jpeg_create_compress(&job->cinfo);
  job->dest.pub.init_destination = init_destination;
  job->dest.pub.empty_output_buffer = empty_output_buffer;
  job->dest.pub.term_destination = term_destination;
  job->cinfo.dest = &job->dest.pub;
  job->cinfo.image_width = job->rows->width;
  job->cinfo.image_height = job->rows->height;
  job->cinfo.input_components = 3;
  job->cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&job->cinfo);
  jpeg_set_quality(&job->cinfo, job->quality, TRUE);
  job->cinfo.smoothing_factor = job->smoothing;
  jpeg_start_compress(&job->cinfo, TRUE);
  jpeg_write_marker(&job->cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(kComment),
                    sizeof kComment - 1);
  if (job->segments != nullptr) {
    for (const std::vector<uint8_t>& s : *job->segments) {
      jpeg_write_marker(&job->cinfo, JPEG_APP0 + 1, s.data(), static_cast<unsigned>(s.size()));
    }
  }
  if (job->held != nullptr) {
    // The header and the comment are still in the first block.
    job->held->insert_at = kBlock - job->dest.pub.free_in_buffer;
    job->dest.held = job->held;
  }
  write_rows(job);
  jpeg_finish_compress(&job->cinfo);
  jpeg_destroy_compress(&job->cinfo);
  return 0;
}

}  // namespace

int32_t save_bitmap_as_jpg(const char* path, const BitMap* bitmap, int32_t width,
                           const ColorMap* cm, int32_t quality, int32_t smoothing,
                           const RowProgress* progress, const Metadata* metadata,
                           PendingMetadata* pending) {
  if (bitmap == nullptr || path == nullptr) return failed(ERROR_REQUIRED_ARG_MISSING);
  if (quality < 0 || quality > 100 || width < 0 || smoothing < 0 || smoothing > 100) {
    return failed(ERROR_BAD_NUMBER);
  }
  // Buffers come before the file, so that a lack of memory touches nothing.
  BitmapRows rows;
  if (const int32_t rc =
          open_bitmap_rows(bitmap, static_cast<uint32_t>(width), cm, PenOutput::Rgb, &rows);
      rc != 0) {
    return failed(rc);
  }
  rows.progress = progress;
  if (static_cast<uint32_t>(width) > JPEG_MAX_DIMENSION || rows.height > JPEG_MAX_DIMENSION) {
    return failed(ERROR_JPEG_SIDE_TOO_LARGE);
  }
  std::vector<std::vector<uint8_t>> segments;
  if (metadata != nullptr) {
    try {
      segments = jpeg_metadata_segments(*metadata);
    } catch (const std::bad_alloc&) {
      return failed(ERROR_NO_FREE_STORE);
    }
  }
  std::unique_ptr<JpegJob> job(new (std::nothrow) JpegJob);
  if (!job) return failed(ERROR_NO_FREE_STORE);
  std::memset(job.get(), 0, sizeof(JpegJob));
  job->rows = &rows;
  job->quality = quality;
  job->smoothing = smoothing;
  job->segments = segments.empty() ? nullptr : &segments;
  HeldOutput held{pending, {}, 0};
  if (pending != nullptr && metadata == nullptr) {
    if (pending->ready()) {
      if (!pending->get().empty()) {
        try {
          segments = jpeg_metadata_segments(pending->get());
        } catch (const std::bad_alloc&) {
          return failed(ERROR_NO_FREE_STORE);
        }
        job->segments = segments.empty() ? nullptr : &segments;
      }
    } else {
      job->held = &held;
    }
  }

  BPTR file = Open(path, MODE_NEWFILE);
  if (file == nullptr) return IoErr();
  job->dest.file = file;
  int32_t rc = encode(job.get());
  if (rc == 0) SetFileComplete(file);
  if (Close(file) == DOSFALSE && rc == 0) rc = IoErr();
  if (rc != 0) SetIoErr(rc);
  return rc;
}
