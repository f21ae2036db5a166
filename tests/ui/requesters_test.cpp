// The requester form through the GUI services, and the about text.
#include "ui/requesters.h"

#include <gtest/gtest.h>
#include <png.h>

#include "ui/scripted/scripted_gui.h"

namespace {

// Calls show_requester against scripted GUI services whose queued answers play the user's button
// presses, then compares the result, the recorded requesters and the call log. With the service
// pointer null, the same function must give no answer. The remaining tests read the string from
// about_text for its opening, the order of its parts and the number of its person lines.
TEST(Requester, IsTitledPicarelloAndGivesTheButtonPressed) {
  ScopedScriptedGui scripted;
  // Used up in order, one for each call; nullopt plays a requester that could not be made.
  scripted->answers = {1, 0, std::nullopt};
  EXPECT_EQ(show_requester(REQIMAGE_QUESTION, "Should I?", "_Yes|_No"), 1);
  EXPECT_EQ(show_requester(REQIMAGE_ERROR, "No save path", "_Ok"), 0);
  // A requester that could not be made answers nothing.
  EXPECT_EQ(show_requester(REQIMAGE_INFO, "Finished", "_Ok"), std::nullopt);
  // The third call appears in the call log but adds no requester, since none was made.
  ASSERT_EQ(scripted->requesters.size(), 2u);
  EXPECT_EQ(scripted->requesters[0].title, "Picarello");
  EXPECT_EQ(scripted->requesters[0].image, REQIMAGE_QUESTION);
  EXPECT_EQ(scripted->requesters[0].body, "Should I?");
  EXPECT_EQ(scripted->requesters[0].gadgets, "_Yes|_No");
  const std::vector<std::string> expected = {"OpenRequester(4, \"Should I?\", \"_Yes|_No\") -> 1",
                                             "OpenRequester(3, \"No save path\", \"_Ok\") -> 0",
                                             "OpenRequester(1, \"Finished\", \"_Ok\") -> not made"};
  EXPECT_EQ(scripted->calls, expected);
}

TEST(Requester, WithoutGuiServicesNothingIsShown) {
  // The pointer is global, so it is put back for later tests. The check in between is an EXPECT,
  // which does not leave the function, so the restore is reached even if it fails.
  RequesterServices* previous = requester_services;
  requester_services = nullptr;
  EXPECT_EQ(show_requester(REQIMAGE_INFO, "Finished", "_Ok"), std::nullopt);
  requester_services = previous;
}

TEST(AboutText, StartsWithNameVersionDateAndTheMakersLine) {
  const std::string text = about_text();
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // the text has this prefix.
  EXPECT_EQ(text.rfind("Picarello Version 1.0 (Mar 21 2008)\n(c) 2008 Dravendel Computers\n"
                       "\x1bn\x1buProgrammer\x1bn\n     \x1bi",
                       0),
            0u)
      << text;
}

TEST(AboutText, HasTheHeadingsPersonLinesAndLibraryNotices) {
  const std::string text = about_text();
  const char* const pieces[] = {"\x1buGraphic artist\x1bn\n     \x1bi",
                                "\x1buTesters\x1bn\n",
                                "\nSpecial thanks goes to:\n\x1bi",
                                "Picarello uses the libjpeg and libpng:\x1bi\n\x1bi",
                                "libjpeg-turbo version ",
                                "Independent JPEG Group"};
  // Each search starts where the previous piece was found, so the pieces must also appear in this
  // order.
  std::size_t at = 0;
  for (const char* piece : pieces) {
    const std::size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found;
  }
  // Asks the linked libpng for its notice, so the check holds whichever release is used.
  EXPECT_NE(text.find(png_get_copyright(nullptr)), std::string::npos);
  // Two programmers, one artist, seven testers: ten person lines.
  std::size_t persons = 0;
  for (std::size_t pos = text.find("\n     \x1bi"); pos != std::string::npos;
       pos = text.find("\n     \x1bi", pos + 1)) {
    ++persons;
  }
  EXPECT_EQ(persons, 10u);
}

}  // namespace
