/*
 * Streams a bitmap out as an HTML table, a block of pixels at a time. Each block is read as RGB,
 * its colours are patched as hex digits into cells built beforehand, and the cells go out in one
 * write. Both buffers are allocated before the output is opened, so a lack of memory never gets as
 * far as the file. The flag ok carries the first failure through both loops, and commit() comes
 * last.
 */
#include "convert/writers/html_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "base/stop_request.h"
#include "convert/dos_file.h"

namespace {

constexpr std::string_view kHeader =
    "<html><head></head><body bgcolor=\"#FFFFFF\"><table cellspacing=\"0\" "
    "cellpadding=\"0\">\n";
constexpr std::string_view kRowStart = "<tr>";
constexpr std::string_view kCell = "<td width=\"1\" height=\"1\" bgcolor=\"#000000\"> </td>";
// Counts the characters up to and including the # in kCell; the assertion below stops the build if
// the cell text changes without it.
constexpr std::size_t kDigits = 35;  // where the six colour digits start in a cell
constexpr std::string_view kRowEnd = "</tr>\n";
constexpr std::string_view kTrailer = "</table></body></html>";
static_assert(kHeader.size() == 83 && kCell.size() == 49 && kRowEnd.size() == 6 &&
              kTrailer.size() == 22 && kCell.substr(kDigits, 6) == "000000");

// Pixels are formatted this many at a time: a block of ready-made cells in which only the
// digits change.
constexpr uint32_t kChunk = 1024;

// Entries are two characters with no terminator, so they must be copied by length. Entry 165
// (0xA5) is 'a', '5'.
constexpr std::array<char[2], 256> make_hex() {
  std::array<char[2], 256> hex{};
  constexpr char digits[] = "0123456789abcdef";
  for (int i = 0; i < 256; ++i) {
    hex[i][0] = digits[i >> 4];
    hex[i][1] = digits[i & 15];
  }
  return hex;
}
constexpr auto kHex = make_hex();

}  // namespace

int32_t save_bitmap_as_html(const char* path, const BitMap* bitmap, const int32_t* width) {
  if (bitmap == nullptr || path == nullptr || width == nullptr) {
    SetIoErr(ERROR_REQUIRED_ARG_MISSING);
    return 0;
  }
  const uint32_t height = GetBitMapAttr(bitmap, BMA_HEIGHT);
  const int32_t w = *width;
  RastPort rp;
  rp.BitMap = const_cast<BitMap*>(bitmap);  // only read

  // A width of 0 or less still gives a chunk of 1, which keeps the allocations non-empty; the
  // column loop then never runs and the rows come out without cells.
  const uint32_t chunk = w > 0 ? std::min<uint32_t>(static_cast<uint32_t>(w), kChunk) : 1;
  std::unique_ptr<char[]> cells(new (std::nothrow) char[std::size_t{chunk} * kCell.size()]);
  std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[std::size_t{chunk} * 3]);
  if (!cells || !rgb) {
    SetIoErr(ERROR_NO_FREE_STORE);
    return 0;
  }
  for (uint32_t i = 0; i < chunk; ++i) std::memcpy(&cells[i * kCell.size()], kCell.data(), kCell.size());

  TextFile out;
  if (!out.open(path)) return 0;
  RenderInfo ri;
  ri.Memory = rgb.get();
  ri.BytesPerRow = static_cast<int32_t>(chunk * 3);
  ri.RGBFormat = RGBFB_R8G8B8;
  bool ok = out.write(kHeader);
  for (uint32_t y = 0; ok && y < height; ++y) {
    // A stop is looked for once per row, so one that comes in mid-row takes effect at the next.
    ok = !stop_requested() && out.write(kRowStart);
    // x is 64 bits wide so that adding chunk cannot overflow near the largest width. A width of
    // 2500 goes out as 1024, 1024 and 452 pixels.
    for (int64_t x = 0; ok && x < w; x += chunk) {
      const auto n = static_cast<uint32_t>(std::min<int64_t>(chunk, w - x));
      // Columns past the bitmap read as black, as a single pixel read would give there.
      std::memset(rgb.get(), 0, std::size_t{n} * 3);
      p96ReadPixelArray(&ri, 0, 0, &rp, static_cast<uint32_t>(x), y, n, 1);
      char* cell = cells.get() + kDigits;
      const uint8_t* p = rgb.get();
      // Stepping by a whole cell lands on the next cell's first digit. A pixel of 255, 128, 0
      // becomes ff8000.
      for (uint32_t i = 0; i < n; ++i, cell += kCell.size(), p += 3) {
        std::memcpy(cell, kHex[p[0]], 2);
        std::memcpy(cell + 2, kHex[p[1]], 2);
        std::memcpy(cell + 4, kHex[p[2]], 2);
      }
      // Only n cells are written: after a short last block, the cells beyond it still hold older
      // colours.
      ok = out.write(std::string_view(cells.get(), std::size_t{n} * kCell.size()));
    }
    if (ok) ok = out.write(kRowEnd);
  }
  if (ok) ok = out.write(kTrailer);
  if (!ok || !out.commit()) return 0;
  return 1;
}
