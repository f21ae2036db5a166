// bitmap.image: a program bitmap shown in a widget.
#pragma once

#include <QImage>
#include <QPixmap>

#include "picture/bitmap.h"

// A copy of the top-left width x height pixels of bitmap (clipped to it), in any of the
// three pixel formats; a null image for no bitmap or an empty size.
QImage bitmap_image(const BitMap* bitmap, int width, int height);
QPixmap preview_pixmap(const BitMap* bitmap, int width, int height);
