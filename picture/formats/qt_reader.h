// Every other picture format, through the installed Qt image plugins (GIF's first frame,
// BMP, PBM/PGM/PPM, TIFF, WebP, ICO, ...), chosen by content. Qt's allocation limit is
// set to ours for the read, EXIF orientation is applied, colour profiles are converted to
// sRGB, alpha is composited over white and a colour table is delivered for palette pictures.
//
// Several of Qt's readers return a full-size picture for a file cut inside its pixel data;
// for those formats the file's own structure is checked against what it promises (GIF: the
// first frame's data blocks run to their terminator; BMP: the pixel array is all there, or
// an RLE stream reaches its end; binary PNM: the pixel bytes are present).
// Qt's messages are collected into the reason, never printed.
//
// The reading itself is done in the Qt module (qt_module.h), opened on the first call; when
// it cannot be opened the call fails with the module's reason ("cannot read this format:
// the Qt image module is missing").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "picture/decoded_picture.h"

bool read_with_qt(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                  std::size_t limit_bytes);

// Whether one of Qt's readers claims the data (the start of a file) by its content. False
// without the Qt module.
bool qt_claims_picture(std::span<const uint8_t> head);

// Inside the reader module: collects the Qt messages of the calling thread while it lives,
// instead of letting them reach the terminal; messages of other threads are not mixed in,
// so decodes on several threads may each collect their own. Messages outside any
// collection go where they went.
class QtMessages {
 public:
  QtMessages();
  ~QtMessages();
  QtMessages(const QtMessages&) = delete;
  QtMessages& operator=(const QtMessages&) = delete;

  void add(const char* message);
  const std::string& text() const { return text_; }

 private:
  QtMessages* outer_;
  std::string text_;
};
