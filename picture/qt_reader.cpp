/*
 * Decodes a picture held in memory with Qt and delivers it as 24-bit rows, blended over white
 * where it has alpha. read_with_qt checks the promised size, reads under an allocation limit, then
 * has structure_complete walk the raw bytes of some formats to catch files that end early. Two
 * scope objects change process-wide state for the read and put it back: MessageCapture the message
 * handlers, AllocationLimit Qt's memory limit. Captured messages end up in the failure text.
 */
#include "picture/qt_reader.h"

#include <QBuffer>
#include <QByteArray>
#include <QColorSpace>
#include <QImage>
#include <QImageReader>
#include <QString>
#include <QtGlobal>

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace {

// Collects the messages of Qt and of libtiff (whose handlers Qt's TIFF plugin leaves on
// stderr) during one read instead of letting them reach the terminal. The program decodes
// on its only thread, so process-wide handlers are safe here.
class MessageCapture {
 public:
  MessageCapture()
      : previous_(qInstallMessageHandler(&MessageCapture::handle_qt)),
        previous_tiff_error_(TIFFSetErrorHandler(&MessageCapture::handle_tiff)),
        previous_tiff_warning_(TIFFSetWarningHandler(&MessageCapture::ignore_tiff)) {
    // The handlers are static functions and reach the object through this pointer; add drops a
    // message while it is null.
    active_ = this;
  }
  ~MessageCapture() {
    TIFFSetWarningHandler(previous_tiff_warning_);
    TIFFSetErrorHandler(previous_tiff_error_);
    qInstallMessageHandler(previous_);
    active_ = nullptr;
  }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  const std::string& text() const { return text_; }

 private:
  static void add(const char* message) {
    // Tested before appending, so the text can pass 200 characters by one message but stops
    // growing after that.
    if (active_ == nullptr || active_->text_.size() > 200) return;
    if (!active_->text_.empty()) active_->text_ += "; ";
    active_->text_ += message;
  }
  static void handle_qt(QtMsgType, const QMessageLogContext&, const QString& message) {
    add(message.toStdString().c_str());
  }
  static void handle_tiff(const char*, const char* format, va_list args) {
    char text[200];
    // Cuts a longer message to 199 characters and the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    add(text);
  }
  // Warnings are about tags we do not need.
  static void ignore_tiff(const char*, const char*, va_list) {}

  static inline MessageCapture* active_ = nullptr;
  QtMessageHandler previous_;
  TIFFErrorHandler previous_tiff_error_;
  TIFFErrorHandler previous_tiff_warning_;
  std::string text_;
};

// Holds Qt's global allocation limit at the given size for one scope, then restores the former
// value.
class AllocationLimit {
 public:
  explicit AllocationLimit(std::size_t bytes) : previous_(QImageReader::allocationLimit()) {
    // Qt counts in megabytes, so bytes are rounded up: 1048577 becomes 2. The floor of 1 below
    // matters because Qt takes 0 as no limit.
    const std::size_t mb = std::min<std::size_t>((bytes + (1u << 20) - 1) >> 20, INT32_MAX);
    QImageReader::setAllocationLimit(static_cast<int>(std::max<std::size_t>(mb, 1)));
  }
  ~AllocationLimit() { QImageReader::setAllocationLimit(previous_); }
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;

 private:
  int previous_;
};

// Built byte by byte, so neither alignment nor the machine's byte order matters: 34 12 gives
// 0x1234.
uint32_t le16(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// Walks the GIF blocks up to the end of the first frame's image data.
bool gif_first_frame_complete(std::span<const uint8_t> d) {
  // The 6-byte signature and the 7-byte screen descriptor.
  std::size_t pos = 13;
  if (d.size() < pos) return false;
  // The low three bits give the colour table's size: 7 means 3 << 8, or 768 bytes for 256 colours.
  if (d[10] & 0x80) pos += 3u << ((d[10] & 7) + 1);
  // True only when the zero-length block that ends a chain is found. A length that leaps past the
  // end stops the loop and gives false.
  auto skip_sub_blocks = [&]() {
    while (pos < d.size()) {
      const uint8_t n = d[pos++];
      if (n == 0) return true;
      pos += n;
    }
    return false;
  };
  while (pos < d.size()) {
    const uint8_t tag = d[pos++];
    if (tag == 0x21) {
      if (pos >= d.size()) return false;
      ++pos;  // label
      if (!skip_sub_blocks()) return false;
    } else if (tag == 0x2C) {
      if (d.size() - pos < 9) return false;
      const uint8_t packed = d[pos + 8];
      pos += 9;
      if (packed & 0x80) pos += 3u << ((packed & 7) + 1);
      if (pos >= d.size()) return false;
      ++pos;  // LZW minimum code size
      // The first frame decides; whatever follows it is not looked at.
      return skip_sub_blocks();
    } else {
      // The trailer lands here too, so a file without a frame counts as incomplete.
      return false;
    }
  }
  return false;
}

// Compares the BMP's pixel array, or its RLE stream, with what the header promises.
bool bmp_pixels_complete(std::span<const uint8_t> d) {
  if (d.size() < 26) return false;
  const uint32_t offset = le32(&d[10]);
  const uint32_t header = le32(&d[14]);
  uint64_t width, height, bpp, compression = 0;
  // The old 12-byte header has 16-bit sizes; the longer ones have 32-bit fields up to byte 33,
  // hence the second length test.
  if (header == 12) {
    width = le16(&d[18]);
    height = le16(&d[20]);
    bpp = le16(&d[24]);
  } else {
    if (d.size() < 34) return false;
    width = le32(&d[18]);
    const auto signed_height = static_cast<int32_t>(le32(&d[22]));  // negative: top-down
    // Widening before negating also handles the lowest value: -5 gives 5, and INT32_MIN gives
    // 2147483648.
    height = signed_height < 0 ? 0 - static_cast<uint64_t>(signed_height) : signed_height;
    bpp = le16(&d[28]);
    compression = le32(&d[30]);
  }
  if (offset > d.size()) return false;
  if (compression == 1 || compression == 2) {
    uint64_t line_ends = 0;
    for (std::size_t pos = offset; pos + 1 < d.size();) {
      const uint8_t count = d[pos], value = d[pos + 1];
      pos += 2;
      // A non-zero count is a run, complete in its two bytes; zero starts an escape: end of line,
      // end of bitmap, a move with two more bytes, or literal pixels.
      if (count != 0) continue;
      if (value == 0) {
        ++line_ends;
      } else if (value == 1) {
        return true;
      } else if (value == 2) {
        pos += 2;
      } else {
        // Literals take a byte each in RLE8 and half a byte in RLE4, padded to an even count: 5
        // pixels in RLE4 are 3 bytes, stored as 4.
        const std::size_t bytes = compression == 1 ? value : (value + 1u) / 2;
        pos += (bytes + 1) & ~std::size_t{1};
      }
    }
    // Without an end-of-bitmap mark, the stream still passes if it closed as many lines as the
    // header promises.
    return line_ends >= height;
  }
  if (compression != 0 && compression != 3 && compression != 6) return true;
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, so 16 bytes.
  const uint64_t stride = (width * bpp + 31) / 32 * 4;
  return stride * height <= d.size() - offset;
}

// Binary PNM: the header's three (two for P4) numbers, one white-space byte, then the pixels.
bool pnm_pixels_complete(std::span<const uint8_t> d) {
  // The text forms P1 to P3 have no fixed pixel size, so they pass unmeasured.
  if (d.size() < 3 || d[0] != 'P' || d[1] < '4' || d[1] > '6') return true;
  const int fields = d[1] == '4' ? 2 : 3;
  uint64_t value[3] = {0, 0, 0};
  std::size_t pos = 2;
  for (int f = 0; f < fields; ++f) {
    for (;;) {
      if (pos >= d.size()) return false;
      if (d[pos] == '#') {
        while (pos < d.size() && d[pos] != '\n') ++pos;
      } else if (d[pos] == ' ' || d[pos] == '\t' || d[pos] == '\n' || d[pos] == '\r') {
        ++pos;
      } else {
        break;
      }
    }
    while (pos < d.size() && d[pos] >= '0' && d[pos] <= '9' && value[f] < (1u << 30))
      value[f] = value[f] * 10 + (d[pos++] - '0');
  }
  ++pos;
  uint64_t bytes;
  if (d[1] == '4') {
    // P4 packs eight pixels to a byte and starts each row on a new one: a width of 10 takes 2
    // bytes.
    bytes = (value[0] + 7) / 8 * value[1];
  } else {
    const uint64_t samples = d[1] == '5' ? 1 : 3;
    // A maximum above 255 makes each sample two bytes wide.
    bytes = value[0] * value[1] * samples * (value[2] > 255 ? 2 : 1);
  }
  return pos <= d.size() && bytes <= d.size() - pos;
}

// Uncompressed TGA: header, id, colour map, then the pixels. RLE streams are left to Qt.
bool tga_pixels_complete(std::span<const uint8_t> d) {
  if (d.size() < 18) return false;
  const uint8_t type = d[2];
  if (type != 1 && type != 2 && type != 3) return true;
  // Entry bits are rounded up to bytes, so a 15-bit entry takes 2.
  const uint64_t map_bytes = d[1] != 0 ? le16(&d[5]) * uint64_t{(d[7] + 7u) / 8} : 0;
  const uint64_t pixels = uint64_t{le16(&d[12])} * le16(&d[14]) * ((d[16] + 7u) / 8);
  return 18 + uint64_t{d[0]} + map_bytes + pixels <= d.size();
}

// XBM is C source; a cut one still parses, but lacks the array's closing brace.
bool xbm_complete(std::span<const uint8_t> d) {
  return std::find(d.begin(), d.end(), uint8_t{'}'}) != d.end();
}

// A format without a check of its own counts as complete.
bool structure_complete(const QByteArray& format, std::span<const uint8_t> data) {
  if (format == "gif") return gif_first_frame_complete(data);
  if (format == "bmp") return bmp_pixels_complete(data);
  if (format == "pbm" || format == "pgm" || format == "ppm") return pnm_pixels_complete(data);
  if (format == "tga") return tga_pixels_complete(data);
  if (format == "xbm") return xbm_complete(data);
  return true;
}

// Joins the parts as "kind: detail (messages)", leaving out whichever of the last two is empty.
std::string failure(const char* kind, const QString& detail, const MessageCapture& messages) {
  std::string text = kind;
  std::string more = detail.toStdString();
  if (!messages.text().empty()) more = more.empty() ? messages.text() : more + " (" + messages.text() + ")";
  if (!more.empty()) text += ": " + more;
  return text;
}

}  // namespace

bool read_with_qt(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                  std::size_t limit_bytes) {
  if (data.size() > static_cast<std::size_t>(INT32_MAX)) {
    *reason = "too large: file of " + std::to_string(data.size()) + " bytes";
    return false;
  }
  // Declared before the reader, so it is destroyed after it and still catches messages from the
  // reader's clean-up.
  MessageCapture messages;
  // Wraps the caller's bytes without copying; data must stay valid while device and reader exist.
  const QByteArray bytes =
      QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
  QBuffer device;
  device.setData(bytes);
  if (!device.open(QIODevice::ReadOnly)) {
    *reason = "cannot read file";
    return false;
  }
  QImageReader reader(&device);
  reader.setAutoTransform(true);
  const QByteArray format = reader.format();
  if (format.isEmpty()) {
    *reason = "not a picture file";
    return false;
  }
  // Refuses an oversized picture from its header, before any pixels are decoded; some formats give
  // no size here.
  const QSize promised = reader.size();
  if (promised.isValid() && !check_picture_size(promised.width(), promised.height(), limit_bytes, reason))
    return false;

  QImage image;
  {
    AllocationLimit limit(limit_bytes);
    if (!reader.read(&image) || image.isNull()) {
      // Qt's size refusal is recognised by its message text, so this depends on Qt's wording.
      const bool refused = messages.text().find("allocation limit") != std::string::npos;
      *reason = failure(refused ? "too large" : "damaged data", reader.errorString(), messages);
      return false;
    }
  }
  // Checked after the read because Qt can return an image even when the data was cut short.
  if (!structure_complete(format, data)) {
    *reason = "damaged data: " + format.toStdString() + " file ends early";
    return false;
  }
  // Repeated on the real image, as the header may have given no size and the automatic transform
  // can swap the sides.
  if (!check_picture_size(image.width(), image.height(), limit_bytes, reason)) return false;

  if (image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb))
    image.convertToColorSpace(QColorSpace(QColorSpace::SRgb));

  // Taken before the conversion below, which drops the colour table.
  out->cregs.clear();
  if (image.format() == QImage::Format_Indexed8 || image.format() == QImage::Format_Mono ||
      image.format() == QImage::Format_MonoLSB) {
    for (const QRgb c : image.colorTable()) {
      out->cregs.push_back(gun32(static_cast<uint8_t>(qRed(c))));
      out->cregs.push_back(gun32(static_cast<uint8_t>(qGreen(c))));
      out->cregs.push_back(gun32(static_cast<uint8_t>(qBlue(c))));
    }
  }

  const bool alpha = image.hasAlphaChannel();
  // ARGB32 keeps colours not multiplied by alpha, and RGB888 has the byte order of the output
  // rows. A failed conversion leaves a null image.
  image.convertTo(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB888);
  if (image.isNull()) {
    *reason = "out of memory";
    return false;
  }
  const auto width = static_cast<uint32_t>(image.width());
  const auto height = static_cast<uint32_t>(image.height());
  if (!alloc_picture(out, width, height, reason)) return false;
  BitMap* bitmap = out->bitmap.get();
  if (alpha) {
    for (uint32_t y = 0; y < height; ++y) {
      const auto* in = reinterpret_cast<const QRgb*>(image.constScanLine(static_cast<int>(y)));
      uint8_t* row = bitmap->row(y);
      for (uint32_t x = 0; x < width; ++x, row += 3) {
        const auto a = static_cast<uint8_t>(qAlpha(in[x]));
        row[0] = over_white(static_cast<uint8_t>(qRed(in[x])), a);
        row[1] = over_white(static_cast<uint8_t>(qGreen(in[x])), a);
        row[2] = over_white(static_cast<uint8_t>(qBlue(in[x])), a);
      }
    }
  } else {
    // Copied row by row, since Qt pads its scan lines to 4 bytes and only width * 3 of them are
    // pixels.
    for (uint32_t y = 0; y < height; ++y)
      std::copy_n(image.constScanLine(static_cast<int>(y)), std::size_t{width} * 3, bitmap->row(y));
  }
  return true;
}
