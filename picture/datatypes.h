// The picture decoders: one call turns a file into a 24-bit bitmap, the picture's size and,
// for palette pictures, its colour table.
//
// The decoder is chosen by the file's content, never by its name: PNG (libpng), JPEG
// (libjpeg-turbo), HEIC and AVIF (libheif), JPEG XL (libjxl), camera raw (LibRaw) and IFF
// ILBM/PBM, QOI, PSD, PCX and TGA (our own) are read directly; everything else goes to the
// installed Qt image plugins (GIF, BMP, PBM/PGM/PPM, TIFF, WebP, ICO, ...).
//
// What every decoder guarantees:
//   - the bitmap is R8G8B8 (depth 24) and exactly width x height;
//   - transparent pixels are composited over white, embedded colour profiles are converted
//     to sRGB and EXIF orientation is applied (HEIF: its own turn and mirror instead);
//   - a side above 65535, or a decoded size (4 bytes a pixel) above the limit, is refused
//     before the picture's pixels are allocated;
//   - damaged data (truncated, corrupt) is refused, never returned as a picture;
//   - nothing is printed; library messages end up in the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "picture/decoded_picture.h"

// Decodes the named file. False with a short reason for a person: "cannot read file: ...",
// "not a picture file", "unknown format: ...", "damaged data: ...", "too large: W x H",
// "not a picture: ..." (a broken IFF file). Only a regular file is read; anything else
// under the name (a FIFO, a socket, a device, a folder) is refused at once as "cannot read
// file: Is a FIFO" and the like.
bool decode_picture(const char* path, DecodedPicture* out, std::string* reason,
                    std::size_t limit_bytes = kDefaultDecodeLimit);

// The same for a file already in memory.
bool decode_picture_data(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                         std::size_t limit_bytes = kDefaultDecodeLimit);

// Whether the named file is a picture by its content: a decoder claims it (it may still turn
// out damaged). Reads only the start and the end of the file.
bool is_picture_file(const char* path);
