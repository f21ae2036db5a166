// TGA decoder, written from the public format description.
//
// Accepted: image types 1, 2, 3 (colour-mapped, true-colour, grey) and their run-length
// forms 9, 10, 11; 8- and 16-bit indices into a colour map of 15-, 16-, 24- or 32-bit
// entries starting at any first index; 15-, 16-, 24- and 32-bit true colour; 8-bit grey
// and 16-bit grey with alpha. Both origin bits are honoured (bottom-up or top-down,
// left-to-right or right-to-left); the image ID is skipped; runs may cross rows.
//
// Alpha (the 16-bit attribute bit, the alpha byte of 32-bit pixels and entries, the alpha
// of grey) is composited over white only when the descriptor declares attribute bits and
// a version 2 extension area, if present, does not call them meaningless; otherwise the
// picture is opaque.
//
// Refused as "damaged data: ...": a header or colour map cut short, pixels missing, a run
// past the picture's end, an index outside the colour map. Image types and depths beyond
// the above are "unknown format: ...". Sides above 65535 and decoded sizes above the limit
// are "too large" before anything is allocated, and so is a file too short to hold the
// declared picture even at the run-length form's best ratio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "picture/decoded_picture.h"

bool decode_tga(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                std::size_t limit_bytes = kDefaultDecodeLimit);

// The version 2 footer ("TRUEVISION-XFILE.") ends the file: a signature.
bool has_tga_footer(std::span<const uint8_t> data);

// TGA has no signature: true only when every header field is one a real file holds (a
// known image type, a depth that fits it, colour-map fields consistent with the type, sides
// above 0, no interleaving, at most 8 attribute bits) and the file is long enough for the
// picture. Meant to be asked after every format that has a signature.
bool looks_like_tga(std::span<const uint8_t> data);

// The same header test alone, whatever follows: for telling a TGA cut short from a file that
// is no picture at all.
bool has_tga_header(std::span<const uint8_t> data);
