#include "picture/formats/heif_reader.h"
#include "picture/formats/jxl_reader.h"
#include "picture/formats/qt_reader.h"
#include "picture/module/qt_module.h"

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
#include <cstring>
#include <mutex>

#include "base/stop_request.h"
#include "picture/formats/gif_frame.h"

namespace {

thread_local QtMessages* collecting = nullptr;
QtMessageHandler outside = nullptr;

// The one handler, installed once: a message goes to its own thread's collection.
void route_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (collecting != nullptr) {
    collecting->add(message.toStdString().c_str());
  } else if (outside != nullptr) {
    outside(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
  }
}

// Collects the messages of Qt and of libtiff (whose handlers Qt's TIFF plugin leaves on
// stderr) during one read instead of letting them reach the terminal. libtiff's handlers
// and the allocation limit are process-wide, so reads through Qt take turns (qt_turn).
class MessageCapture {
 public:
  MessageCapture()
      : previous_tiff_error_(TIFFSetErrorHandler(&MessageCapture::handle_tiff)),
        previous_tiff_warning_(TIFFSetWarningHandler(&MessageCapture::ignore_tiff)) {
    active_ = this;
  }
  ~MessageCapture() {
    TIFFSetWarningHandler(previous_tiff_warning_);
    TIFFSetErrorHandler(previous_tiff_error_);
    active_ = nullptr;
  }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  const std::string& text() const { return qt_.text(); }

 private:
  static void handle_tiff(const char*, const char* format, va_list args) {
    char text[200];
    std::vsnprintf(text, sizeof text, format, args);
    if (active_ != nullptr) active_->qt_.add(text);
  }
  // Warnings are about tags we do not need.
  static void ignore_tiff(const char*, const char*, va_list) {}

  static inline MessageCapture* active_ = nullptr;
  QtMessages qt_;
  TIFFErrorHandler previous_tiff_error_;
  TIFFErrorHandler previous_tiff_warning_;
};

class AllocationLimit {
 public:
  explicit AllocationLimit(std::size_t bytes) : previous_(QImageReader::allocationLimit()) {
    const std::size_t mb = std::min<std::size_t>((bytes + (1u << 20) - 1) >> 20, INT32_MAX);
    QImageReader::setAllocationLimit(static_cast<int>(std::max<std::size_t>(mb, 1)));
  }
  ~AllocationLimit() { QImageReader::setAllocationLimit(previous_); }
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;

 private:
  int previous_;
};

// Reads through Qt take turns: its message handler and allocation limit are process-wide.
std::mutex& qt_turn() {
  static std::mutex turn;
  return turn;
}

uint32_t le16(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// Qt widens the 5- and 6-bit channels of 16-bit BMPs by a shift (31 -> 248); each channel
// of up to 8 bits is scaled by rounding instead (31 -> 255), from the same top bits.
void widen_bmp16(std::span<const uint8_t> d, BitMap* bitmap) {
  if (d.size() < 54 || le16(&d[28]) != 16) return;
  const uint32_t header = le32(&d[14]), compression = le32(&d[30]);
  uint32_t masks[3] = {0x7C00, 0x03E0, 0x001F};
  if (compression == 3 || compression == 6) {
    if (d.size() < 66 || header < 40) return;
    for (int c = 0; c < 3; ++c) masks[c] = le32(&d[54 + 4 * c]);
  } else if (compression != 0) {
    return;
  }
  // With an alpha mask the colours reach the bitmap over white already.
  if (header >= 56 && d.size() >= 70 && le32(&d[66]) != 0) return;
  uint8_t table[3][256];
  for (int c = 0; c < 3; ++c) {
    const int bits = __builtin_popcount(masks[c]);
    if (bits == 0 || bits >= 8) return;
    const uint32_t top = (1u << bits) - 1;
    for (uint32_t v = 0; v < 256; ++v)
      table[c][v] = static_cast<uint8_t>(((v >> (8 - bits)) * 255 + top / 2) / top);
  }
  for (uint32_t y = 0; y < bitmap->height; ++y) {
    uint8_t* p = bitmap->row(y);
    for (uint32_t x = 0; x < bitmap->width; ++x, p += 3)
      for (int c = 0; c < 3; ++c) p[c] = table[c][p[c]];
  }
}

// The orientation in a WebP's EXIF chunk (1 if none), which Qt's reader leaves unapplied.
int webp_orientation(std::span<const uint8_t> d) {
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WEBP", 4) != 0)
    return 1;
  for (std::size_t pos = 12; pos + 8 <= d.size();) {
    const uint32_t size = le32(&d[pos + 4]);
    if (size > d.size() - pos - 8) return 1;
    if (std::memcmp(&d[pos], "EXIF", 4) == 0) {
      std::span<const uint8_t> exif = d.subspan(pos + 8, size);
      // Some writers keep JPEG's "Exif\0\0" before the TIFF header.
      if (exif.size() >= 6 && std::memcmp(exif.data(), "Exif\0\0", 6) == 0) exif = exif.subspan(6);
      return exif_orientation(exif);
    }
    pos += 8 + size + (size & 1);
  }
  return 1;
}

// The size a BMP header promises; false if the header is cut.
bool bmp_size(std::span<const uint8_t> d, uint64_t* width, uint64_t* height) {
  if (d.size() < 26) return false;
  if (le32(&d[14]) == 12) {
    *width = le16(&d[18]);
    *height = le16(&d[20]);
    return true;
  }
  const auto signed_width = static_cast<int32_t>(le32(&d[18]));
  const auto signed_height = static_cast<int32_t>(le32(&d[22]));  // negative: top-down
  *width = static_cast<uint64_t>(signed_width < 0 ? -int64_t{signed_width} : signed_width);
  *height = static_cast<uint64_t>(signed_height < 0 ? -int64_t{signed_height} : signed_height);
  return true;
}

// Compares the BMP's pixel array, or its RLE stream, with what the header promises.
bool bmp_pixels_complete(std::span<const uint8_t> d) {
  if (d.size() < 26) return false;
  const uint32_t offset = le32(&d[10]);
  const uint32_t header = le32(&d[14]);
  uint64_t width = 0, height = 0, bpp, compression = 0;
  bmp_size(d, &width, &height);
  if (header == 12) {
    bpp = le16(&d[24]);
  } else {
    if (d.size() < 34) return false;
    bpp = le16(&d[28]);
    compression = le32(&d[30]);
  }
  if (offset > d.size()) return false;
  if (compression == 1 || compression == 2) {
    uint64_t line_ends = 0;
    for (std::size_t pos = offset; pos + 1 < d.size();) {
      const uint8_t count = d[pos], value = d[pos + 1];
      pos += 2;
      if (count != 0) continue;
      if (value == 0) {
        ++line_ends;
      } else if (value == 1) {
        return true;
      } else if (value == 2) {
        pos += 2;
      } else {
        const std::size_t bytes = compression == 1 ? value : (value + 1u) / 2;
        pos += (bytes + 1) & ~std::size_t{1};
      }
    }
    return line_ends >= height;
  }
  if (compression != 0 && compression != 3 && compression != 6) return true;
  const uint64_t stride = (width * bpp + 31) / 32 * 4;
  return stride * height <= d.size() - offset;
}

// The numbers of a PNM header (width, height and, but for P1/P4, the maximum value) and
// where the pixels start; false if the header is cut.
bool pnm_header(std::span<const uint8_t> d, uint64_t value[3], std::size_t* pixels) {
  if (d.size() < 3 || d[0] != 'P' || d[1] < '1' || d[1] > '6') return false;
  const int fields = d[1] == '1' || d[1] == '4' ? 2 : 3;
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
  *pixels = pos + 1;  // after one white-space byte
  return true;
}

// Binary PNM: the header, then exactly the pixel bytes it promises.
bool pnm_pixels_complete(std::span<const uint8_t> d) {
  uint64_t value[3] = {0, 0, 0};
  std::size_t pos = 0;
  if (!pnm_header(d, value, &pos)) return false;
  if (d[1] < '4') return true;  // text forms fail in Qt when cut
  uint64_t bytes;
  if (d[1] == '4') {
    bytes = (value[0] + 7) / 8 * value[1];
  } else {
    const uint64_t samples = d[1] == '5' ? 1 : 3;
    bytes = value[0] * value[1] * samples * (value[2] > 255 ? 2 : 1);
  }
  return pos <= d.size() && bytes <= d.size() - pos;
}

// XBM is C source; a cut one still parses, but lacks the array's closing brace.
bool xbm_complete(std::span<const uint8_t> d) {
  return std::find(d.begin(), d.end(), uint8_t{'}'}) != d.end();
}

// The size the file's header promises, read before Qt allocates anything; false where we do
// not know the format's header, or it is cut.
bool promised_size(const QByteArray& format, std::span<const uint8_t> d, uint64_t* width,
                   uint64_t* height) {
  if (format == "gif" && d.size() >= 10) {
    *width = le16(&d[6]);
    *height = le16(&d[8]);
    return true;
  }
  if (format == "bmp") return bmp_size(d, width, height);
  if ((format == "pbm" || format == "pgm" || format == "ppm")) {
    uint64_t value[3] = {0, 0, 0};
    std::size_t pos = 0;
    if (!pnm_header(d, value, &pos)) return false;
    *width = value[0];
    *height = value[1];
    return true;
  }
  return false;
}

bool structure_complete(const QByteArray& format, std::span<const uint8_t> data) {
  if (format == "gif") return gif_first_frame(data).complete;
  if (format == "bmp") return bmp_pixels_complete(data);
  if (format == "pbm" || format == "pgm" || format == "ppm") return pnm_pixels_complete(data);
  if (format == "xbm") return xbm_complete(data);
  return true;
}

// In our own words: Qt's and libtiff's texts name their classes, tags and placeholder
// file names, which mean nothing to the person converting a picture.
std::string failure(bool too_large, const QByteArray& format) {
  const std::string name = format.toUpper().toStdString();
  return too_large ? "too large: the " + name + " picture needs more memory than allowed"
                   : "damaged data: the " + name + " data cannot be read";
}

bool read_picture(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                  std::size_t limit_bytes) {
  if (data.size() > static_cast<std::size_t>(INT32_MAX)) {
    *reason = "too large: file of " + std::to_string(data.size()) + " bytes";
    return false;
  }
  const std::lock_guard<std::mutex> turn(qt_turn());
  MessageCapture messages;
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
  // TGA has a decoder of its own; what Qt's plugin alone would take for one is no picture.
  if (format.isEmpty() || format == "tga") {
    *reason = "not a picture file";
    return false;
  }
  uint64_t promised_width = 0, promised_height = 0;
  if (promised_size(format, data, &promised_width, &promised_height)) {
    if (!check_picture_size(promised_width, promised_height, limit_bytes, reason)) return false;
  } else if (const QSize size = reader.size(); size.isValid()) {
    if (!check_picture_size(size.width(), size.height(), limit_bytes, reason)) return false;
  }

  QImage image;
  {
    AllocationLimit limit(limit_bytes);
    // Qt's readers cannot be stopped inside a picture: before and after it is.
    if (stop_requested() || !reader.read(&image) || image.isNull() || stop_requested()) {
      const bool refused = messages.text().find("allocation limit") != std::string::npos;
      *reason = failure(refused, format);
      return false;
    }
  }
  if (!structure_complete(format, data)) {
    *reason = "damaged data: " + format.toStdString() + " file ends early";
    return false;
  }
  if (!check_picture_size(image.width(), image.height(), limit_bytes, reason)) return false;

  // Colours are converted by the program's own colour management once the bitmap is made.
  const QByteArray icc = image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb)
                             ? image.colorSpace().iccProfile()
                             : QByteArray();

  out->cregs.clear();
  if (format == "gif") {
    // Qt hands GIF frames over in 32 bits; the table comes from the file.
    const GifFrame frame = gif_first_frame(data);
    for (std::size_t i = 0; i < frame.colours * 3; ++i) out->cregs.push_back(gun32(data[frame.table + i]));
  } else if (image.format() == QImage::Format_Indexed8 || image.format() == QImage::Format_Mono ||
      image.format() == QImage::Format_MonoLSB) {
    for (const QRgb c : image.colorTable()) {
      out->cregs.push_back(gun32(static_cast<uint8_t>(qRed(c))));
      out->cregs.push_back(gun32(static_cast<uint8_t>(qGreen(c))));
      out->cregs.push_back(gun32(static_cast<uint8_t>(qBlue(c))));
    }
  }

  // 32-bit pictures (what most of Qt's readers give) are read as they are; anything else is
  // converted once, to straight ARGB or to RGB.
  const bool alpha = image.hasAlphaChannel();
  if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32 &&
      image.format() != QImage::Format_RGB888)
    image.convertTo(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB888);
  if (image.isNull()) {
    *reason = "out of memory";
    return false;
  }
  const auto width = static_cast<uint32_t>(image.width());
  const auto height = static_cast<uint32_t>(image.height());
  if (!alloc_picture(out, width, height, reason)) return false;
  BitMap* bitmap = out->bitmap.get();
  for (uint32_t y = 0; y < height; ++y) {
    const uchar* line = image.constScanLine(static_cast<int>(y));
    uint8_t* row = bitmap->row(y);
    if (image.format() == QImage::Format_RGB888) {
      std::copy_n(line, std::size_t{width} * 3, row);
      continue;
    }
    const auto* in = reinterpret_cast<const QRgb*>(line);
    const bool straight_alpha = image.format() == QImage::Format_ARGB32;
    for (uint32_t x = 0; x < width; ++x, row += 3) {
      const auto a = static_cast<uint8_t>(straight_alpha ? qAlpha(in[x]) : 255);
      row[0] = over_white(static_cast<uint8_t>(qRed(in[x])), a);
      row[1] = over_white(static_cast<uint8_t>(qGreen(in[x])), a);
      row[2] = over_white(static_cast<uint8_t>(qBlue(in[x])), a);
    }
  }
  if (format == "bmp") widen_bmp16(data, bitmap);
  if (!icc.isEmpty())
    convert_icc_to_srgb(bitmap, {reinterpret_cast<const uint8_t*>(icc.constData()), static_cast<std::size_t>(icc.size())});
  if (format == "webp") return apply_exif_orientation(out, webp_orientation(data), reason);
  return true;
}

bool claims(std::span<const uint8_t> head) {
  if (head.empty() || head.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const std::lock_guard<std::mutex> turn(qt_turn());
  MessageCapture messages;
  QBuffer device;
  device.setData(QByteArray(reinterpret_cast<const char*>(head.data()),
                            static_cast<qsizetype>(head.size())));
  if (!device.open(QIODevice::ReadOnly)) return false;
  return !QImageReader::imageFormat(&device).isEmpty();
}

void make_plugins() {
  const std::lock_guard<std::mutex> turn(qt_turn());
  MessageCapture messages;
  // Listing the formats makes every plugin's instance.
  (void)QImageReader::supportedImageFormats();
}

}  // namespace

QtMessages::QtMessages() : outer_(collecting) {
  static const bool installed = [] {
    outside = qInstallMessageHandler(&route_message);
    return true;
  }();
  (void)installed;
  collecting = this;
}

QtMessages::~QtMessages() { collecting = outer_; }

void QtMessages::add(const char* message) {
  if (text_.size() > 200) return;
  if (!text_.empty()) text_ += "; ";
  text_ += message;
}

extern "C" __attribute__((visibility("default"))) const QtModule* picarello_qt_module(
    uint32_t abi) {
  static const QtModule module{kQtModuleAbi,     sizeof(QtModule), &read_picture,
                               &claims,          &make_plugins,    &read_heif,
                               &read_jxl,        &read_camera_raw, &read_unclaimed_raw,
                               [] { start_child_helper(decode_jxl); }};
  return abi == kQtModuleAbi ? &module : nullptr;
}
