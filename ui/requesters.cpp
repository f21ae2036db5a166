/*
 * Passes questions and messages to whichever RequesterServices is in use and composes the about
 * text. The short show_requester reads the global requester_services at the moment of the call and
 * leaves the work to the longer one. about_text shows nothing itself; it returns the finished
 * string, style switches included.
 */
#include "ui/requesters.h"

#include <cstdio>  // before jpeglib.h, which needs FILE

#include <jpeglib.h>
#include <png.h>

#include "ui/strings.h"

RequesterServices* requester_services = nullptr;

std::optional<int> show_requester(int image, const char* body, const char* gadgets) {
  return show_requester(requester_services, image, body, gadgets);
}

std::optional<int> show_requester(RequesterServices* services, int image, const char* body,
                                  const char* gadgets) {
  // Without services there is no answer at all, which callers must tell apart from 0, the
  // rightmost button.
  if (services == nullptr) return std::nullopt;
  Requester requester;
  requester.image = image;
  // A std::string must not be built from a null pointer, so null texts become empty ones.
  requester.body = body != nullptr ? body : "";
  requester.gadgets = gadgets != nullptr ? gadgets : "";
  return services->OpenRequester(requester);
}

namespace {

// Two steps let the argument expand first: with JPEG_LIB_VERSION defined as 80 the pair gives
// "80", the inner macro alone "JPEG_LIB_VERSION".
#define PICARELLO_STRINGIFY_(x) #x
#define PICARELLO_STRINGIFY(x) PICARELLO_STRINGIFY_(x)
// The library this program is built against, as its headers name it.
#ifdef LIBJPEG_TURBO_VERSION
constexpr const char* kJpegLibrary =
    "libjpeg-turbo version " PICARELLO_STRINGIFY(LIBJPEG_TURBO_VERSION);
#else
constexpr const char* kJpegLibrary = "libjpeg version " PICARELLO_STRINGIFY(JPEG_LIB_VERSION);
#endif
constexpr const char* kJpegNotice =
    "This software is based in part on the work of the Independent JPEG Group.";

// The people named here are placeholders of our own making.
constexpr const char* kAboutFormat =
    "%s %s (%s)\n"
    "%s\n"
    "\x1bn\x1bu%s\x1bn\n"
    "     \x1biZebulon Quackenwhirl\x1bn\n"
    "     \x1biPerpetua Inkwhistle\x1bn\n"
    "\x1bu%s\x1bn\n"
    "     \x1biFerdinand Pixelbrook\x1bn\n"
    "\x1bu%s\x1bn\n"
    "     \x1biMarigold Tesselhoff\x1bn\n"
    "     \x1biBarnaby Bitwhistle\x1bn\n"
    "     \x1biOphelia Rasterfeld\x1bn\n"
    "     \x1biCornelius Gradientkov\x1bn\n"
    "     \x1biWilhelmina Dithersby\x1bn\n"
    "     \x1biTobias Moirebottom\x1bn\n"
    "     \x1biEglantine Scanwick\x1bn\n"
    "\n%s\n\x1bi"
    "Hortensia Palettebloom"
    "\n\n"
    "%s\x1bi\n"
    "\x1bi%s\n"
    "%s\n"
    "    %s";

}  // namespace

std::string about_text() {
  const char* png_notice = png_get_copyright(nullptr);
  if (png_notice == nullptr) png_notice = "";
  const char* const args[] = {"Picarello", "Version 1.0", "Mar 21 2008",
                              "(c) 2008 Dravendel Computers"};
  // The headings in the user's language; names and notices as they are.
  const int length =
      std::snprintf(nullptr, 0, kAboutFormat, args[0], args[1], args[2], args[3],
                    STR_TX_ABOUT_PROGRAMMER, STR_TX_ABOUT_ARTIST, STR_TX_ABOUT_TESTERS,
                    STR_TX_ABOUT_THANKS, STR_TX_ABOUT_USES, png_notice, kJpegLibrary, kJpegNotice);
  // The first pass only measures; an error (negative) gives an empty text.
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  // The arguments must match the measuring pass, or the length is wrong. The + 1 lets snprintf put
  // its closing null on the string's own terminator.
  std::snprintf(text.data(), text.size() + 1, kAboutFormat, args[0], args[1], args[2], args[3],
                STR_TX_ABOUT_PROGRAMMER, STR_TX_ABOUT_ARTIST, STR_TX_ABOUT_TESTERS,
                STR_TX_ABOUT_THANKS, STR_TX_ABOUT_USES, png_notice, kJpegLibrary, kJpegNotice);
  return text;
}
