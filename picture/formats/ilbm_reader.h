// IFF ILBM decoder, written from the public format description; also reads the chunky
// "PBM " form of the same container.
//
// Accepted: FORM ILBM with BMHD, CMAP, CAMG and BODY (other chunks skipped, odd lengths
// padded); uncompressed and ByteRun1 bodies; 1-8 planes through the colour map,
// Extra-Half-Brite (CAMG 0x80, 6 planes), HAM6 and HAM8 (CAMG 0x800, 6 or 8 planes), 24
// planes (red, green, blue, 8 planes each, lowest bit first) and 32 planes (plus alpha,
// composited over white). A mask plane (mskHasMask) is skipped; a transparent colour is
// ignored: its pixels show that colour. FORM PBM: 1-8 planes, one byte a pixel, rows of
// even length.
//
// The old display modes are read by one rule:
//   - every HAM row starts from colour 0 of the colour map;
//   - a HAM6 modify sets its component to the 4-bit value times 17 (what a 12-bit display
//     shows);
//   - a HAM8 modify replaces the upper six bits of its component and keeps the lower two;
//   - EHB colours 32-63 are always half (each gun shifted right by one) of colours 0-31,
//     whatever the CMAP holds beyond 32 colours;
//   - CMAP values are taken as they are (no widening of 4-bit values).
//
// Refused as "not a picture: ...": a missing BMHD or BODY, a chunk longer than its FORM, a
// side of 0, a plane count other than 1-8, 24 or 32, an unknown compression, a missing CMAP
// where the planes need one (a CMAP shorter than they need is read, the colours it leaves
// out black), a short BODY, or a run that overflows a row. Every length and count
// from the file is checked before it is used. Sides above 65535 and decoded sizes above the
// limit are refused as "too large" before the bitmap is allocated, and so is a BODY too
// short to hold the declared picture even at ByteRun1's best ratio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "picture/decoded_picture.h"

// Decodes an IFF ILBM (or PBM) image from memory. False with a reason on anything invalid.
bool read_ilbm(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
               std::size_t limit_bytes = kDefaultDecodeLimit);
