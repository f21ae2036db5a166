/*
 * Converts a program bitmap pixel by pixel into an opaque 32-bit Qt image, and that image into a
 * pixmap for a widget. The result owns its pixels, so the bitmap need not outlive it. A null image
 * carries through as a null pixmap.
 */
#include "ui/qt/preview_image.h"

#include <algorithm>
#include <cstring>

QImage bitmap_image(const BitMap* bitmap, int width, int height) {
  if (bitmap == nullptr || bitmap->planes == nullptr || width <= 0 || height <= 0) return {};
  const int w = std::min<int64_t>(width, bitmap->width);
  const int h = std::min<int64_t>(height, bitmap->height);
  if (w <= 0 || h <= 0) return {};
  QImage image(w, h, QImage::Format_RGB32);
  if (image.isNull()) return {};
  for (int y = 0; y < h; ++y) {
    const uint8_t* in = bitmap->row(static_cast<uint32_t>(y));
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      switch (bitmap->format) {
        case PixelFormat::R8G8B8:
          out[x] = qRgb(in[3 * x], in[3 * x + 1], in[3 * x + 2]);
          break;
        case PixelFormat::A8R8G8B8: {
          uint32_t word;
          // memcpy reads the word in the machine's byte order and needs no alignment of the row.
          std::memcpy(&word, in + 4 * x, sizeof word);
          // Alpha is 0 in copies of 24-bit pictures: the picture is shown opaque.
          out[x] = 0xff000000u | (word & 0x00ffffffu);
          break;
        }
        case PixelFormat::Pens: {
          const uint8_t pen = in[x];
          // A pen beyond the palette shows black instead of reading past its end.
          const uint32_t colour = pen < bitmap->palette.size() ? bitmap->palette[pen] : 0;
          out[x] = 0xff000000u | (colour & 0x00ffffffu);
          break;
        }
      }
    }
  }
  return image;
}

QPixmap preview_pixmap(const BitMap* bitmap, int width, int height) {
  const QImage image = bitmap_image(bitmap, width, height);
  return image.isNull() ? QPixmap() : QPixmap::fromImage(image);
}
