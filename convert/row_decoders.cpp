/*
 * Turns one row of pens into packed RGB by table lookup, by lookup with a halved upper bank, or by
 * Hold-And-Modify. Both HAM entry points share one template and differ only in where the control
 * and data bits sit. The held colour lives in locals, so nothing carries over between calls and
 * rows can be decoded in any order.
 */
#include "convert/row_decoders.h"

namespace {

// shift: where the control bits start; data_shift: how far data moves up into a component.
template <unsigned shift, unsigned data_shift>
uint8_t* convert_ham(const uint8_t* pens, const uint8_t* palette, uint8_t* out, uint16_t count) {
  uint8_t r = palette[0], g = palette[1], b = palette[2];
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t pen = pens[i];
    // The cast drops the control bits pushed past bit 7. HAM6 pen 0x2A shifts to 0x2A0 and keeps
    // 0xA0, which control 2 puts in red.
    const auto data = static_cast<uint8_t>(pen << data_shift);
    switch ((pen >> shift) & 3) {
      case 0: {
        // The control bits are 0 here, so the pen is already the index and needs no mask.
        const uint8_t* entry = palette + pen * 3;
        r = entry[0];
        g = entry[1];
        b = entry[2];
        break;
      }
      case 1:
        b = data;
        break;
      case 2:
        r = data;
        break;
      default:
        g = data;
        break;
    }
    out[0] = r;
    out[1] = g;
    out[2] = b;
    out += 3;
  }
  return out;
}

}  // namespace

uint8_t* convert_8bit(const uint8_t* pens, const uint8_t* palette, uint8_t* out, uint16_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = palette + pens[i] * 3;
    const uint8_t r = entry[0], g = entry[1], b = entry[2];
    out[0] = r;
    out[1] = g;
    out[2] = b;
    out += 3;
  }
  return out;
}

uint8_t* convert_ehb(const uint8_t* pens, const uint8_t* palette, uint8_t* out, uint16_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t pen = pens[i];
    if (pen & 0x20) {
      // Pen 35 takes entry 3, and a component of 255 there becomes 127.
      const uint8_t* entry = palette + (pen & 0x1F) * 3;
      const uint8_t r = entry[0] >> 1, g = entry[1] >> 1, b = entry[2] >> 1;
      out[0] = r;
      out[1] = g;
      out[2] = b;
    } else {
      const uint8_t* entry = palette + pen * 3;
      const uint8_t r = entry[0], g = entry[1], b = entry[2];
      out[0] = r;
      out[1] = g;
      out[2] = b;
    }
    out += 3;
  }
  return out;
}

uint8_t* convert_ham6(const uint8_t* pens, const uint8_t* palette, uint8_t* out, uint16_t count) {
  return convert_ham<4, 4>(pens, palette, out, count);
}

uint8_t* convert_ham8(const uint8_t* pens, const uint8_t* palette, uint8_t* out, uint16_t count) {
  return convert_ham<6, 2>(pens, palette, out, count);
}
