// Camera raw decoder (LibRaw): DNG and the makers' raw files (CR2, CR3, NEF, ARW, ORF,
// RW2, PEF, RAF, ...), rendered the way LibRaw renders by default but with the white
// balance the camera recorded, in sRGB at 8 bits, turned upright by the file's orientation.
//
// Many raw formats are TIFF files underneath, so a TIFF is taken as camera raw only when
// LibRaw recognises it as one: a DNG, or a maker's file whose picture is a colour filter
// mosaic. Every other TIFF is left to the TIFF reader.
//
// LibRaw runs in a child process (child_decode.h): a file that crashes it is refused as
// "damaged data: the camera raw data is broken", or, when it is a TIFF LibRaw had not yet
// recognised, left to the TIFF reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "picture/decoded_picture.h"

enum class RawResult { NotRaw, Decoded, Refused };

// Whether the data starts as a TIFF file does.
bool is_tiff(std::span<const uint8_t> data);

// Whether the data may be a camera raw file: a raw format's own signature, or a TIFF that
// is a DNG, or that names a camera maker and holds something other than ordinary pictures
// (a colour filter mosaic, linear raw data, a directory without a photometric
// interpretation, a maker's own compression). Opens no library.
bool might_be_camera_raw(std::span<const uint8_t> data);

// NotRaw (nothing touched) for a file that is no camera raw; otherwise Decoded, or Refused
// with a reason.
RawResult read_camera_raw(std::span<const uint8_t> data, DecodedPicture* out,
                          std::string* reason, std::size_t limit_bytes);

// A file that no reader claims, offered to LibRaw as it is: headerless raw files (older
// Kodak cameras) are known to it only by their size. NotRaw when LibRaw does not know it.
RawResult read_unclaimed_raw(std::span<const uint8_t> data, DecodedPicture* out,
                             std::string* reason, std::size_t limit_bytes);
