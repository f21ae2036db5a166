/*
 * Makes the two kinds of picture for the preview box. loadlogo decodes a file and copies it into
 * the global pic.preview, while create_preview works only on its arguments and hands the scaled
 * bitmap back to its caller.
 */
#include "picture/preview.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/program_folder.h"
#include "picture/aspect_fit.h"
#include "picture/datatypes.h"
#include "picture/picture.h"

void loadlogo() {
  screen = LockPubScreen(nullptr);
  if (screen == nullptr) return;

  DecodedPicture decoded;
  std::string reason;
  if (!decode_picture(program_file("gfx/preview").c_str(), &decoded, &reason)) return;
  BitMapPtr copy = AllocBitMap(decoded.width, decoded.height, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  if (!copy) return;
  BltBitMap(decoded.bitmap.get(), 0, 0, copy.get(), 0, 0, static_cast<int32_t>(decoded.width),
            static_cast<int32_t>(decoded.height));
  // Replaced only here, once the copy is complete, so each earlier return keeps the old preview.
  pic.preview = std::move(copy);
}

BitMapPtr create_preview(const BitMap* source, int32_t source_width, int32_t* box_width,
                         int32_t* box_height) {
  if (source == nullptr || box_width == nullptr || box_height == nullptr) return nullptr;
  // The box places are input as well as output; a refused call returns before they are changed.
  if (source_width <= 0 || *box_width <= 0 || *box_height <= 0) return nullptr;
  const auto height = static_cast<int32_t>(GetBitMapAttr(source, BMA_HEIGHT));
  const auto depth = static_cast<int32_t>(GetBitMapAttr(source, BMA_DEPTH));
  if (height <= 0 || depth <= 0) return nullptr;

  // Shrinks the box in place, so the sizes read below are the fitted ones.
  fit_to_aspect(source_width, height, box_width, box_height);
  // A side of 0 (a 1 x 1000 source in a 160 x 120 box) would make no bitmap at all.
  *box_width = std::max(1, *box_width);
  *box_height = std::max(1, *box_height);

  // Full 32-bit sizes, as the scale driver passes them.
  return system_scale(source, static_cast<uint32_t>(source_width), static_cast<uint32_t>(height),
                      static_cast<uint32_t>(*box_width), static_cast<uint32_t>(*box_height));
}
