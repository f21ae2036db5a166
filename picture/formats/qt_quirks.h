// Files that Qt's readers take otherwise than the other readers do, set right before Qt sees
// them: a rewritten copy where Qt refuses what the others read, a refusal where Qt reads
// what the others refuse.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// A copy of the file in the form Qt's reader reads, or false when the file needs none:
//   - a PNM header with comments (netpbm allows them wherever white space may stand, also
//     right after the magic number) gets its numbers alone, one white-space byte after the
//     last as before; a plain PBM whose pixels stand without white space between them
//     ("0110...", which the format allows) gets a space after each;
//   - a BMP with a 52- or 56-byte header (the colour masks, with or without alpha, after the
//     40-byte header) gets the 108-byte header that holds the same masks.
bool rewrite_for_qt(std::span<const uint8_t> data, std::vector<uint8_t>* rewritten);

// False with "damaged data: ..." when the first frame of a GIF sends an LZW code that is not
// in the code table and is not the one being defined, which the other readers refuse and
// Qt's reader would take as the one being defined, or has an LZW minimum code size above 8
// (or 0), which Qt's reader shows as a blank picture. True for every other file.
bool gif_codes_in_table(std::span<const uint8_t> data, std::string* reason);
