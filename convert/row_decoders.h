// Row decoders: one row of pens (one byte per pixel) into packed R, G, B through a palette of
// 3-byte entries, for a plain palette, Extra-Half-Brite and the two Hold-And-Modify forms.
//
// Each returns out + 3 x count. Pixels are handled strictly left to right and pen i is read
// before pixel i is written, so the pen row may lie inside the output buffer at an offset of
// at least twice the count (the writers decode in place at (2 x count + 3) & ~3). A count of
// 0 writes nothing. HAM starts every row from palette entry 0.
#pragma once

#include <cstdint>

uint8_t* convert_8bit(const uint8_t* pens, const uint8_t* palette, uint8_t* out, uint16_t count);
uint8_t* convert_ehb(const uint8_t* pens, const uint8_t* palette, uint8_t* out, uint16_t count);
uint8_t* convert_ham6(const uint8_t* pens, const uint8_t* palette, uint8_t* out, uint16_t count);
uint8_t* convert_ham8(const uint8_t* pens, const uint8_t* palette, uint8_t* out, uint16_t count);

// Where the writers put the pen row inside a row buffer of 3 x count + 31 bytes.
constexpr uint32_t pen_row_offset(uint32_t count) { return (2 * count + 3) & ~3u; }
