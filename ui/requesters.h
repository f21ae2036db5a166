// The requester form and the about text.
#pragma once

#include <optional>
#include <string>

// Makes, shows and disposes one requester titled "Picarello" through the GUI services.
// The answer: buttons 1, 2, ... from the left, the rightmost 0; none when not made.
std::optional<int> show_requester(int image, const char* body, const char* gadgets);

// The about text with its "\x1b" style switches, composed from the program name, version,
// build date, maker's notice line and the libpng notice.
std::string about_text();
