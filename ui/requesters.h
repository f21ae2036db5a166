// Requesters: the one way the conversion job asks and tells the user, and the about text.
#pragma once

#include <optional>
#include <string>

// Requester symbols.
inline constexpr int REQIMAGE_DEFAULT = 0;
inline constexpr int REQIMAGE_INFO = 1;
inline constexpr int REQIMAGE_ERROR = 3;
inline constexpr int REQIMAGE_QUESTION = 4;

struct Requester {
  int image = REQIMAGE_DEFAULT;  // REQ_Image
  std::string title = "Picarello";
  std::string body;     // REQ_BodyText; "\x1b" + n/u/i switch the style
  std::string gadgets;  // REQ_GadgetText: buttons separated by '|', '_' marks a shortcut
};

// What shows requesters: the window, the command line's console, or a test's script.
class RequesterServices {
 public:
  virtual ~RequesterServices() = default;
  // RM_OPENREQ: the button pressed (1, 2, ... from the left, the rightmost 0), or none when
  // the requester could not be made.
  virtual std::optional<int> OpenRequester(const Requester& requester) = 0;
};

// The requesters in use; null shows none.
extern RequesterServices* requester_services;

// Makes, shows and disposes one requester titled "Picarello" through requester_services.
// The answer: buttons 1, 2, ... from the left, the rightmost 0; none when not made.
std::optional<int> show_requester(int image, const char* body, const char* gadgets);
// The same through the given services (a batch worker's own); null shows none.
std::optional<int> show_requester(RequesterServices* services, int image, const char* body,
                                  const char* gadgets);

// The about text with its "\x1b" style switches, composed from the program name, version,
// build date, maker's notice line and the libpng notice.
std::string about_text();
