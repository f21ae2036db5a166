#include "convert/jpeg_writer.h"

#include <cstdio>  // jpeglib.h needs size_t and FILE first
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>

#include "convert/dos_file.h"
#include "convert/row_decoders.h"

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

// libjpeg's destination over one of our file handles.
struct DosDestination {
  jpeg_destination_mgr pub;
  BPTR file;
  JOCTET* buffer;
  int32_t faultCode;  // the file layer's code for a failed block write or flush
};

DosDestination* destination(j_compress_ptr cinfo) {
  return reinterpret_cast<DosDestination*>(cinfo->dest);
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
  if (FWrite(d->file, d->buffer, kBlock, 1) != 1) {
    d->faultCode = IoErr();
    ERREXIT(cinfo, JERR_FILE_WRITE);
  }
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kBlock;
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  DosDestination* d = destination(cinfo);
  const auto rest = static_cast<uint32_t>(kBlock - d->pub.free_in_buffer);
  if ((rest > 0 && FWrite(d->file, d->buffer, rest, 1) != 1) || FFlush(d->file) == DOSFALSE) {
    d->faultCode = IoErr();
    ERREXIT(cinfo, JERR_FILE_WRITE);
  }
}

using Decoder = uint8_t* (*)(const uint8_t*, const uint8_t*, uint8_t*, uint16_t);

// The library objects and everything one encoding reads, as plain values and raw pointers;
// it lives in the caller's frame, outside the function that holds the recovery point.
struct JpegJob {
  jpeg_compress_struct cinfo;
  my_error_mgr jerr;
  DosDestination dest;
  const RastPort* rp;
  const BitMap* direct;  // set when the bitmap's own rows are what libjpeg takes
  RastPort* work_rp;
  uint32_t width;
  uint32_t height;
  int quality;
  int smoothing;
  uint8_t* row;
  uint8_t* pens;
  const uint8_t* palette;
  Decoder decode;  // none: true colour
};

void write_rows(JpegJob* job) {
  RenderInfo ri;
  ri.Memory = job->row;
  ri.BytesPerRow = 0;
  ri.RGBFormat = RGBFB_R8G8B8;
  if (job->direct != nullptr) {
    // libjpeg only reads the rows it is given.
    JSAMPROW rows[16];
    for (uint32_t y = 0; y < job->height;) {
      const uint32_t n = std::min<uint32_t>(16, job->height - y);
      for (uint32_t i = 0; i < n; ++i) rows[i] = const_cast<JSAMPROW>(job->direct->row(y + i));
      const JDIMENSION done = jpeg_write_scanlines(&job->cinfo, rows, n);
      // Only a suspending destination takes fewer; finishing then reports the short picture.
      if (done == 0) return;
      y += done;
    }
    return;
  }
  JSAMPROW row = job->row;
  for (uint32_t y = 0; y < job->height; ++y) {
    if (job->decode == nullptr) {
      p96ReadPixelArray(&ri, 0, 0, job->rp, 0, y, job->width, 1);
    } else {
      const uint32_t got = ReadPixelLine8(job->rp, 0, y, job->width, job->pens, job->work_rp);
      // Columns past the bitmap are pen 0; the buffer still holds the last row's colours.
      if (got < job->width) std::memset(job->pens + got, 0, job->width - got);
      job->decode(job->pens, job->palette, job->row, static_cast<uint16_t>(job->width));
    }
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
  job->cinfo.image_width = job->width;
  job->cinfo.image_height = job->height;
  job->cinfo.input_components = 3;
  job->cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&job->cinfo);
  jpeg_set_quality(&job->cinfo, job->quality, TRUE);
  job->cinfo.smoothing_factor = job->smoothing;
  jpeg_start_compress(&job->cinfo, TRUE);
  jpeg_write_marker(&job->cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(kComment),
                    sizeof kComment - 1);
  write_rows(job);
  jpeg_finish_compress(&job->cinfo);
  jpeg_destroy_compress(&job->cinfo);
  return 0;
}

}  // namespace

int32_t save_bitmap_as_jpg(const char* path, const BitMap* bitmap, int32_t width,
                           const ColorMap* cm, int32_t quality, int32_t smoothing) {
  if (bitmap == nullptr || path == nullptr) return failed(ERROR_REQUIRED_ARG_MISSING);
  if (quality < 0 || quality > 100 || width < 0 || smoothing < 0 || smoothing > 100) {
    return failed(ERROR_BAD_NUMBER);
  }
  RastPort rp;
  InitRastPort(&rp);
  rp.BitMap = const_cast<BitMap*>(bitmap);  // only read
  const uint32_t depth = GetBitMapAttr(bitmap, BMA_DEPTH);
  if (depth <= 8 && cm == nullptr) return failed(ERROR_REQUIRED_ARG_MISSING);
  const uint32_t mode = colour_map_mode_id(cm);
  const auto w = static_cast<uint32_t>(width);

  std::unique_ptr<JpegJob> job(new (std::nothrow) JpegJob);
  if (!job) return failed(ERROR_NO_FREE_STORE);
  std::memset(job.get(), 0, sizeof(JpegJob));
  job->rp = &rp;
  job->width = w;
  job->height = GetBitMapAttr(bitmap, BMA_HEIGHT);
  job->quality = quality;
  job->smoothing = smoothing;

  if (depth > 8 && bitmap->format == PixelFormat::R8G8B8 && w <= bitmap->width) job->direct = bitmap;

  // Entries the mode does not fill stay black, so that no pen reads an unset colour.
  std::array<uint8_t, 256 * 3> palette{};
  if (depth <= 8) {
    uint32_t n = 1u << depth;
    job->decode = convert_8bit;
    if (mode != INVALID_ID && (mode & HAM_KEY)) {
      job->decode = depth == 6 ? convert_ham6 : convert_ham8;
      n /= 4;
    } else if (mode != INVALID_ID && (mode & EXTRAHALFBRITE_KEY)) {
      job->decode = convert_ehb;
      n /= 2;
    }
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t rgb[3];
      GetRGB32(cm, i, 1, rgb);
      for (int c = 0; c < 3; ++c) palette[i * 3 + c] = static_cast<uint8_t>(rgb[c] >> 24);
    }
    job->palette = palette.data();
  }

  // Buffers come before the file, so that a lack of memory touches nothing.
  const std::size_t row_size = std::size_t{w} * 3 + 31;
  std::unique_ptr<uint8_t, FreeVecDeleter> row(static_cast<uint8_t*>(AllocVec(row_size, MEMF_ANY)));
  if (!row) return failed(ERROR_NO_FREE_STORE);
  std::memset(row.get(), 0, row_size);  // columns past the bitmap stay black
  job->row = row.get();
  job->pens = row.get() + pen_row_offset(w);
  BitMapPtr work;
  RastPort work_rp;
  // A width of 0 has no row to read; libjpeg refuses the empty picture.
  if (depth <= 8 && w > 0) {
    work = AllocBitMap(w, 1, depth, 0, nullptr);
    if (!work) return failed(ERROR_NO_FREE_STORE);
    InitRastPort(&work_rp);
    work_rp.BitMap = work.get();
    job->work_rp = &work_rp;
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
