// Reference readers for the writer tests: libpng, libjpeg, Qt and external programs read our
// files back, and the files' own structure (chunks, markers) is listed.
#pragma once

#include <jpeglib.h>
#include <png.h>

#include <QImage>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/convert/fixtures.h"

namespace readers {

// A decoded picture: 0xRRGGBB per pixel, row by row; for an indexed PNG also the raw
// indices and the palette.
struct Pixels {
  // Stays false until a reader has finished, so an early return reports failure without further
  // work.
  bool ok = false;
  uint32_t width = 0, height = 0;
  // Set by read_png alone; pictures from the other readers keep -1 and 0.
  int colour_type = -1, bit_depth = 0;
  std::vector<uint32_t> rgb;
  std::vector<uint8_t> indices;
  std::vector<uint32_t> plte;
  // There is no bounds check: an x past the width lands in the next row, and rgb must have been
  // filled.
  uint32_t at(uint32_t x, uint32_t y) const { return rgb[y * width + x]; }
};

// PNG stores numbers with the high byte first: 00 00 01 02 is 258. Widening before the shift
// matters, as a top byte of 0x80 or more would overflow a signed int.
inline uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
};

// The chunks of a PNG file in order; empty if the signature is wrong.
inline std::vector<Chunk> png_chunks(const std::vector<uint8_t>& file) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
  std::vector<Chunk> out;
  if (file.size() < 8 || std::memcmp(file.data(), sig, 8) != 0) return out;
  std::size_t pos = 8;
  // Twelve bytes are the smallest chunk: length, type and CRC of four bytes each, with no data.
  while (pos + 12 <= file.size()) {
    const uint32_t len = be32(&file[pos]);
    // A length that runs past the end of the file stops the walk, and the chunks found so far are
    // still returned.
    if (pos + 12 + len > file.size()) break;
    out.push_back({std::string(reinterpret_cast<const char*>(&file[pos + 4]), 4),
                   std::vector<uint8_t>(file.begin() + pos + 8, file.begin() + pos + 8 + len)});
    // Steps over the CRC without checking it. An IHDR at 8 with 13 bytes of data puts the next
    // chunk at 33.
    pos += 12 + len;
  }
  return out;
}

struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
};

// libpng does not allow an error handler to return, so this jumps back to the setjmp in png_rows.
inline void png_silent_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
inline void png_silent_warning(png_structp, png_const_charp) {}

// The rows and header of an open PNG file, with libpng and no transformations; the only
// frame with a recovery point, so nothing here is closed or freed by its end.
inline bool png_rows(FILE* f, Pixels* px, std::vector<uint8_t>* rows, std::size_t* rowbytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_silent_error, png_silent_warning);
  png_infop info = png_create_info_struct(png);
  // Both pointers are set before this point and unchanged until the jump, so their values still
  // hold when an error lands here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  px->width = png_get_image_width(png, info);
  px->height = png_get_image_height(png, info);
  px->colour_type = png_get_color_type(png, info);
  px->bit_depth = png_get_bit_depth(png, info);
  *rowbytes = png_get_rowbytes(png, info);
  rows->resize(*rowbytes * px->height);
  // A single pass over the rows is enough as long as the file is not interlaced.
  for (uint32_t y = 0; y < px->height; ++y) png_read_row(png, rows->data() + y * *rowbytes, nullptr);
  // Reads on to IEND, so damage after the last row also makes the reading fail.
  png_read_end(png, nullptr);
  png_colorp plte = nullptr;
  int n = 0;
  if (png_get_PLTE(png, info, &plte, &n) != 0) {
    for (int i = 0; i < n; ++i) px->plte.push_back(uint32_t{plte[i].red} << 16 | plte[i].green << 8 | plte[i].blue);
  }
  // The palette belongs to info, which is why its entries were copied out before this call.
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Reads with libpng without transformations: indices stay indices.
inline Pixels read_png(const std::string& path) {
  Pixels px;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return px;
  std::vector<uint8_t>* rows_store = new std::vector<uint8_t>;
  std::size_t rowbytes = 0;
  const bool read = png_rows(f, &px, rows_store, &rowbytes);
  std::fclose(f);
  if (!read) {
    delete rows_store;
    // A fresh result, so that header fields read before the error do not reach the caller.
    return Pixels{};
  }
  const uint32_t w = px.width, h = px.height;
  const int ct = px.colour_type, bd = px.bit_depth;
  const std::vector<uint8_t>& rows = *rows_store;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // Only 8-bit RGB and 8-bit indexed rows are unpacked; for other kinds rgb stays empty
      // although ok is set.
      if (ct == PNG_COLOR_TYPE_RGB && bd == 8) {
        const uint8_t* p = &rows[y * rowbytes + x * 3];
        px.rgb.push_back(uint32_t{p[0]} << 16 | p[1] << 8 | p[2]);
      } else if (ct == PNG_COLOR_TYPE_PALETTE && bd == 8) {
        const uint8_t i = rows[y * rowbytes + x];
        px.indices.push_back(i);
        // An index beyond the palette becomes the marker 0xDEAD instead of a read past the end of
        // plte.
        px.rgb.push_back(i < px.plte.size() ? px.plte[i] : 0xDEAD);
      }
    }
  }
  delete rows_store;
  px.ok = true;
  return px;
}

struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to it, and jpeg_silent_exit casts
  // that to the whole JpegError.
  jpeg_error_mgr pub;
  jmp_buf jump;
};
inline void jpeg_silent_exit(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
inline void jpeg_silent_message(j_common_ptr) {}

// Decodes into *out (0xRRGGBB per pixel); false on a libjpeg error.
inline bool decode_jpeg(const std::vector<uint8_t>* data, std::vector<uint32_t>* out, uint32_t* w, uint32_t* h) {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  // Fills in the default handlers, so the two replacements have to come after it.
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpeg_silent_exit;
  err.pub.output_message = jpeg_silent_message;
  // Set before the decompressor is created, because creation can already raise an error. The
  // zeroed cinfo lets the destroy call work even then.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data->data(), static_cast<unsigned long>(data->size()));
  jpeg_read_header(&cinfo, TRUE);
  // Reading the header sets a default output colour space, so this goes after it and before
  // decompression starts.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  *w = cinfo.output_width;
  *h = cinfo.output_height;
  out->resize(std::size_t{*w} * *h);
  // JPEG stores its width in 16 bits, so a row of RGB fits.
  uint8_t row[65536 * 3];
  while (cinfo.output_scanline < cinfo.output_height) {
    // Taken before the read, which advances output_scanline.
    const uint32_t y = cinfo.output_scanline;
    JSAMPROW r = row;
    jpeg_read_scanlines(&cinfo, &r, 1);
    for (uint32_t x = 0; x < *w; ++x)
      (*out)[y * *w + x] = uint32_t{row[x * 3]} << 16 | row[x * 3 + 1] << 8 | row[x * 3 + 2];
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

inline Pixels read_jpeg(const std::string& path) {
  Pixels px;
  const std::vector<uint8_t> data = fixtures::read_file(path);
  // On failure ok is false, but the size and rgb may already hold part of the picture.
  px.ok = !data.empty() && decode_jpeg(&data, &px.rgb, &px.width, &px.height);
  return px;
}

inline Pixels read_qt(const std::string& path) {
  Pixels px;
  QImage image(QString::fromStdString(path));
  // Qt gives a null image for a file it cannot load, and the result then keeps ok false.
  if (image.isNull()) return px;
  px.width = static_cast<uint32_t>(image.width());
  px.height = static_cast<uint32_t>(image.height());
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) px.rgb.push_back(image.pixel(x, y) & 0xFFFFFFu);
  px.ok = true;
  return px;
}

// Standard output of a shell command.
inline std::vector<uint8_t> run(const std::string& command) {
  std::vector<uint8_t> out;
  FILE* p = ::popen(command.c_str(), "r");
  // A failed start and a command without output both give an empty vector; the exit status is not
  // passed on.
  if (p == nullptr) return out;
  uint8_t buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  ::pclose(p);
  return out;
}

// Keeps spaces and shell characters literal; the string itself must not contain a single quote.
inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// ffmpeg's reading as RGBA: 0xAARRGGBB per pixel; width and height must be known.
inline std::vector<uint32_t> ffmpeg_rgba(const std::string& path) {
  const auto raw = run("ffmpeg -nostdin -v error -i " + quoted(path) + " -f rawvideo -pix_fmt rgba - 2>/dev/null");
  std::vector<uint32_t> out;
  for (std::size_t i = 0; i + 4 <= raw.size(); i += 4)
    out.push_back(uint32_t{raw[i + 3]} << 24 | uint32_t{raw[i]} << 16 | raw[i + 1] << 8 | raw[i + 2]);
  return out;
}

// A binary PPM (P6, maxval 255) as produced by netpbm.
inline Pixels parse_ppm(const std::vector<uint8_t>& data) {
  Pixels px;
  std::size_t pos = 0;
  // Skips white space and # comments, then collects up to the next white space without consuming
  // it. At the end of the data it returns an empty string.
  auto token = [&]() {
    while (pos < data.size() && (std::isspace(data[pos]) || data[pos] == '#')) {
      if (data[pos] == '#') {
        while (pos < data.size() && data[pos] != '\n') ++pos;
      } else {
        ++pos;
      }
    }
    std::string t;
    while (pos < data.size() && !std::isspace(data[pos])) t += static_cast<char>(data[pos++]);
    return t;
  };
  // Empty output from a failed tool ends here, before std::stoul could throw on a missing number.
  if (token() != "P6") return px;
  const uint32_t w = static_cast<uint32_t>(std::stoul(token()));
  const uint32_t h = static_cast<uint32_t>(std::stoul(token()));
  if (token() != "255") return px;
  // Exactly one white-space byte separates the header from the pixels. Skipping more could swallow
  // pixel bytes that look like white space.
  ++pos;
  if (data.size() < pos + std::size_t{w} * h * 3) return px;
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    const uint8_t* p = &data[pos + i * 3];
    px.rgb.push_back(uint32_t{p[0]} << 16 | p[1] << 8 | p[2]);
  }
  px.width = w;
  px.height = h;
  px.ok = true;
  return px;
}

inline Pixels ilbmtoppm(const std::string& path) {
  return parse_ppm(run("ilbmtoppm " + quoted(path) + " 2>/dev/null"));
}

}  // namespace readers
