// The event loop and its commands, driven through the scripted GUI services.
#include "app/window/event_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/window/startup.h"
#include "tests/app/app_fixture.h"
#include "job/save.h"
#include "picture/picture.h"
#include "scale/scale.h"
#include "ui/menu.h"
#include "ui/requesters.h"
#include "ui/scripted/scripted_gui.h"
#include "ui/strings.h"

namespace {

using Calls = std::vector<std::string>;

// Menu, item and subitem positions count from zero and have to match the order in Converter_menu,
// so moving an entry there means changing these too. NOSUB addresses an item itself, not an entry
// of its submenu.
constexpr uint16_t kAbout = FULLMENUNUM(0, 0, NOSUB);
constexpr uint16_t kQuit = FULLMENUNUM(0, 1, NOSUB);
constexpr uint16_t kScaleItem = FULLMENUNUM(1, 0, NOSUB);
constexpr uint16_t kPoor = FULLMENUNUM(1, 0, 0);
constexpr uint16_t kPhotos = FULLMENUNUM(1, 0, 1);
constexpr uint16_t kFigures = FULLMENUNUM(1, 0, 2);

// An event is one word: its class combined by OR with the gadget's id or the menu number, so
// neither may reach into the bits of the class.
constexpr uint32_t gadget_up(int id) { return WMHI_GADGETUP | static_cast<uint32_t>(id); }
constexpr uint32_t menu_pick_event(uint16_t number) { return WMHI_MENUPICK | number; }

// The picture record pic and status_scale are globals shared with the code under test, so they are
// reset both before and after each test; otherwise one test's bitmap or scale quality would leak
// into the next. The tests either call gadget_command() and menu_pick() directly, or queue events
// and let the loop dispatch them.
class EventLoop : public testing::Test {
 protected:
  void SetUp() override {
    reset_picture_record();
    strip_ = CreateMenus(Converter_menu);
    ASSERT_NE(strip_, nullptr);
    // state_ only borrows the menu strip. strip_ owns it and is declared before state_, so it is
    // destroyed after it.
    state_.strip = strip_.get();
    state_.signal_mask = ScriptedGui::kWindowSignal;
  }
  void TearDown() override { reset_picture_record(); }

  // Runs the loop over the queued wake-ups; the scripted Wait ends it with Ctrl-C at last.
  void run() { event_loop(state_); }

  // The recorded calls with the input plumbing left out.
  Calls commands() {
    Calls out;
    for (const std::string& call : gui_->calls) {
      // rfind(text, 0) looks only at position 0, so it is a test for a prefix. Dropping these
      // calls leaves lists that depend on what a command did, not on how often the window waited
      // meanwhile.
      if (call.rfind("Wait", 0) == 0 || call.rfind("HandleInput", 0) == 0) continue;
      out.push_back(call);
    }
    return out;
  }

  ScopedScriptedGui gui_;
  std::unique_ptr<MenuStrip> strip_;
  LoopState state_;
  TempDir dir_;
};

// The typed field is read and left alone, and each of the other three is set and then redrawn at
// once. Width 320 of 640 is a half, which gives height 240 and 50 percent twice.
TEST_F(EventLoop, DimensionFieldsFollowTheTypedValueAndRedrawEachField) {
  fake_loaded_source(640, 480);
  gui_->set_value(OBJ_WIDTH, GadgetAttr::INTEGER_Number, 320);
  gadget_command(OBJ_WIDTH);
  EXPECT_EQ(gui_->calls, (Calls{"GetAttr(INTEGER_Number, OBJ_WIDTH) -> 320",
                                "SetGadgetAttrs(OBJ_HEIGHT, INTEGER_Number, 240)",
                                "RefreshGList(OBJ_HEIGHT)",
                                "SetGadgetAttrs(OBJ_WIDTH_PCT, INTEGER_Number, 50)",
                                "RefreshGList(OBJ_WIDTH_PCT)",
                                "SetGadgetAttrs(OBJ_HEIGHT_PCT, INTEGER_Number, 50)",
                                "RefreshGList(OBJ_HEIGHT_PCT)"}));

  gui_->clear_record();
  gui_->set_value(OBJ_HEIGHT_PCT, GadgetAttr::INTEGER_Number, 33);
  gadget_command(OBJ_HEIGHT_PCT);
  // A typed percentage goes to the other percentage first, and both sizes are then worked out from
  // it, rounded down: 640 * 33 / 100 = 211.2 gives 211, and 480 * 33 / 100 = 158.4 gives 158.
  EXPECT_EQ(gui_->calls, (Calls{"GetAttr(INTEGER_Number, OBJ_HEIGHT_PCT) -> 33",
                                "SetGadgetAttrs(OBJ_WIDTH_PCT, INTEGER_Number, 33)",
                                "RefreshGList(OBJ_WIDTH_PCT)",
                                "SetGadgetAttrs(OBJ_WIDTH, INTEGER_Number, 211)",
                                "RefreshGList(OBJ_WIDTH)",
                                "SetGadgetAttrs(OBJ_HEIGHT, INTEGER_Number, 158)",
                                "RefreshGList(OBJ_HEIGHT)"}));
}

TEST_F(EventLoop, DimensionExamplesSetTheOtherThreeFields) {
  struct Case {
    uint32_t w, h;
    int typed_slot;
    int32_t value;
    int32_t width, height, width_pct, height_pct;
  };
  // Results are cut off, not rounded. In 100x50 with width 29, the height 14.5 becomes 14, and the
  // width's percentage is 28 because 29 / 100 * 100 comes out just under 29 in double arithmetic.
  // In 1000x333 the height 166.5 becomes 166, and 166 of 333 is 49.8, hence 49 beside the width's
  // 50. A typed percentage stays as typed even where the sizes lose a fraction (7 percent: 44.8
  // and 33.6). The last row shows that large values are not clamped.
  const Case cases[] = {
      {640, 480, OBJ_WIDTH, 320, 320, 240, 50, 50},
      {100, 50, OBJ_WIDTH, 29, 29, 14, 28, 28},
      {1000, 333, OBJ_WIDTH, 500, 500, 166, 50, 49},
      {640, 480, OBJ_WIDTH_PCT, 33, 211, 158, 33, 33},
      {640, 480, OBJ_WIDTH_PCT, 7, 44, 33, 7, 7},
      {640, 480, OBJ_HEIGHT, 240, 320, 240, 50, 50},
      {100, 100, OBJ_WIDTH, 99999, 99999, 99999, 99999, 99999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " slot " << c.typed_slot << " = "
                                    << c.value);
    // The source size changes from case to case, so the picture of the case before is dropped
    // first. The gadget values are compared here, not the calls, so the record may keep growing.
    reset_picture_record();
    fake_loaded_source(c.w, c.h);
    gui_->set_value(c.typed_slot, GadgetAttr::INTEGER_Number, c.value);
    gadget_command(static_cast<uint16_t>(c.typed_slot));
    EXPECT_EQ(gui_->value(OBJ_WIDTH, GadgetAttr::INTEGER_Number), c.width);
    EXPECT_EQ(gui_->value(OBJ_HEIGHT, GadgetAttr::INTEGER_Number), c.height);
    EXPECT_EQ(gui_->value(OBJ_WIDTH_PCT, GadgetAttr::INTEGER_Number), c.width_pct);
    EXPECT_EQ(gui_->value(OBJ_HEIGHT_PCT, GadgetAttr::INTEGER_Number), c.height_pct);
  }
}

TEST_F(EventLoop, DimensionFieldsDoNothingWithoutASource) {
  pic.width = 640;  // a size from an earlier picture stays, but no bitmap
  pic.height = 480;
  // The bitmap decides, not the size. The empty record also shows that the command returns before
  // it even reads the typed value.
  for (int slot : {OBJ_WIDTH, OBJ_HEIGHT, OBJ_WIDTH_PCT, OBJ_HEIGHT_PCT}) {
    gadget_command(static_cast<uint16_t>(slot));
  }
  EXPECT_TRUE(gui_->calls.empty());
}

TEST_F(EventLoop, PickingASourceShowsItsPreviewAndSizeAndEnablesConvert) {
  const std::string path = write_picture(dir_, "wide.png", 800, 200);
  // Stands for a scaled copy left by an earlier picture. Loading a new source must free it, or the
  // next conversion could write the old picture.
  pic.scaled = AllocBitMap(10, 10, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  gui_->file_choices.push_back(path);
  gadget_command(OBJ_SOURCE);

  ASSERT_NE(pic.bitmap, nullptr);
  EXPECT_EQ(pic.width, 800u);
  EXPECT_EQ(pic.height, 200u);
  EXPECT_EQ(pic.scaled, nullptr);
  ASSERT_NE(pic.preview, nullptr);
  // The window gets a plain pointer to the bitmap that pic.preview owns, so the window must be
  // given another image whenever that bitmap is replaced or freed.
  EXPECT_EQ(gui_->preview_bitmap, pic.preview.get());
  // Order matters here: Cancel is live only during the load, each size is set before its field is
  // enabled, Convert comes on after all four fields, and the normal pointer comes last. The
  // 800x200 picture is shown at a fifth of its size, 160x40, which keeps its shape.
  EXPECT_EQ(commands(), (Calls{"RequestFile(OBJ_SOURCE) -> \"" + path + "\"",
                                "SetWindowPointer(busy)",
                                // the load runs off the window's thread, with Cancel ready
                                "SetGadgetAttrs(OBJ_CANCEL, GA_Disabled, 0)",
                                "RefreshGList(OBJ_CANCEL)",
                                "SetGadgetAttrs(OBJ_CANCEL, GA_Disabled, 1)",
                                "RefreshGList(OBJ_CANCEL)",
                                "SetPreviewImage(160x40)",
                                "RefreshGList(OBJ_PREVIEW)",
                                "SetGadgetAttrs(OBJ_WIDTH, INTEGER_Number, 800)",
                                "SetGadgetAttrs(OBJ_WIDTH, GA_Disabled, 0)",
                                "RefreshGList(OBJ_WIDTH)",
                                "SetGadgetAttrs(OBJ_HEIGHT, INTEGER_Number, 200)",
                                "SetGadgetAttrs(OBJ_HEIGHT, GA_Disabled, 0)",
                                "RefreshGList(OBJ_HEIGHT)",
                                "SetGadgetAttrs(OBJ_WIDTH_PCT, INTEGER_Number, 100)",
                                "SetGadgetAttrs(OBJ_WIDTH_PCT, GA_Disabled, 0)",
                                "RefreshGList(OBJ_WIDTH_PCT)",
                                "SetGadgetAttrs(OBJ_HEIGHT_PCT, INTEGER_Number, 100)",
                                "SetGadgetAttrs(OBJ_HEIGHT_PCT, GA_Disabled, 0)",
                                "RefreshGList(OBJ_HEIGHT_PCT)",
                                "SetGadgetAttrs(OBJ_CONVERT, GA_Disabled, 0)",
                                "RefreshGList(OBJ_CONVERT)",
                                "SetWindowPointer(normal)"}));
}

// An empty choice (nullopt) plays the user's Cancel. The earlier source is not kept: bitmap and
// preview are both freed, and the preview gadget is told so with an empty 0x0 image.
TEST_F(EventLoop, CancellingTheSourceRequesterDropsTheSourceAndDisablesConvert) {
  fake_loaded_source(640, 480);
  gui_->file_choices.push_back(std::nullopt);
  gadget_command(OBJ_SOURCE);
  EXPECT_EQ(pic.bitmap, nullptr);
  // The window tells the truth: no path, the placeholder, nothing to convert or size.
  EXPECT_EQ(gui_->calls,
            (Calls{"RequestFile(OBJ_SOURCE) -> cancelled", "SetFullFile(OBJ_SOURCE, \"\")",
                   "SetPreviewImage(0x0)", "RefreshGList(OBJ_PREVIEW)",
                   "SetGadgetAttrs(OBJ_CONVERT, GA_Disabled, 1)", "RefreshGList(OBJ_CONVERT)",
                   "SetGadgetAttrs(OBJ_WIDTH, GA_Disabled, 1)", "RefreshGList(OBJ_WIDTH)",
                   "SetGadgetAttrs(OBJ_HEIGHT, GA_Disabled, 1)", "RefreshGList(OBJ_HEIGHT)",
                   "SetGadgetAttrs(OBJ_WIDTH_PCT, GA_Disabled, 1)", "RefreshGList(OBJ_WIDTH_PCT)",
                   "SetGadgetAttrs(OBJ_HEIGHT_PCT, GA_Disabled, 1)",
                   "RefreshGList(OBJ_HEIGHT_PCT)", "SetWindowPointer(normal)"}));
  EXPECT_EQ(pic.preview, nullptr);
  // Typing in a dimension field (were it enabled) changes nothing.
  gui_->clear_record();
  // With the bitmap gone the command stops at once, as in the test without a source, so even a
  // stray event from a disabled field does no harm to the values shown.
  gadget_command(OBJ_WIDTH);
  EXPECT_TRUE(gui_->calls.empty());
}

TEST_F(EventLoop, AnUnloadableSourceIsReportedWithItsPathAndReason) {
  const std::string path = dir_.file("notes.txt");
  std::ofstream(path) << "not a picture at all\n";
  gui_->file_choices.push_back(path);
  gadget_command(OBJ_SOURCE);

  EXPECT_EQ(pic.bitmap, nullptr);
  EXPECT_EQ(gui_->value(OBJ_CONVERT, GadgetAttr::GA_Disabled), 1);
  EXPECT_FALSE(gui_->busy);
  ASSERT_EQ(gui_->requesters.size(), 1u);
  const Requester& shown = gui_->requesters[0];
  EXPECT_EQ(shown.image, REQIMAGE_ERROR);
  EXPECT_EQ(shown.title, "Picarello");
  EXPECT_EQ(shown.gadgets, "_Ok");
  EXPECT_EQ(shown.body, "Cannot load " + path + ":\nNot a picture file");
  // The requester comes after the window is usable again.
  const Calls calls = commands();
  // Guards the next line: size() is unsigned, so size() - 2 on a shorter list would wrap round to
  // a huge index.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "SetWindowPointer(normal)");
  // Only the start is compared, as the rest holds the temporary folder's path. The 3 is
  // REQIMAGE_ERROR as the record prints it.
  EXPECT_EQ(calls.back().rfind("OpenRequester(3, ", 0), 0u);
}

TEST_F(EventLoop, AFifoAsSourceIsRefusedAtOnceAndSaysSo) {
  // Nobody ever writes into it: a source opened as a file would wait here for ever.
  const std::string path = dir_.file("pipe.png");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  gui_->file_choices.push_back(path);
  // Opening a FIFO for reading normally blocks until a writer appears, so a regression here would
  // hang the test instead of failing it.
  gadget_command(OBJ_SOURCE);
  EXPECT_EQ(pic.bitmap, nullptr);
  ASSERT_EQ(gui_->requesters.size(), 1u);
  EXPECT_EQ(gui_->requesters[0].body, "Cannot load " + path + ":\nCannot read file: Is a FIFO");
}

TEST_F(EventLoop, APercentSignInThePathIsShownAsItStands) {
  // If the path were ever used as part of a format string, %s and %d would take arguments that are
  // not there. The body has to contain the name byte for byte.
  const std::string path = dir_.file("100%s %d.txt");
  std::ofstream(path) << "x";
  gui_->file_choices.push_back(path);
  gadget_command(OBJ_SOURCE);
  ASSERT_EQ(gui_->requesters.size(), 1u);
  EXPECT_EQ(gui_->requesters[0].body.rfind("Cannot load " + path + ":\n", 0), 0u);
}

// A requester's body takes escape codes of its own (style switches) and line breaks: a
// name's are shown escaped.
TEST_F(EventLoop, ANameWithControlCharactersIsShownEscaped) {
  // The literal is split because a hex escape takes as many hex digits as follow: \x1bb would be
  // read as one number, not as ESC and the letter b.
  const std::string path = dir_.file("two\nlines\x1b" "b.txt");
  std::ofstream(path) << "x";
  gui_->file_choices.push_back(path);
  gadget_command(OBJ_SOURCE);
  ASSERT_EQ(gui_->requesters.size(), 1u);
  // The line break in the name turns into a backslash and an n, and ESC into a backslash and an e;
  // the b after it is the name's own letter. The line break after the colon is the message's and
  // stays real.
  EXPECT_EQ(gui_->requesters[0].body.rfind("Cannot load " + dir_.file("two\\nlines\\eb.txt") + ":\n", 0), 0u)
      << gui_->requesters[0].body;
}

// Quality for JPEG, WebP, AVIF and JPEG XL, smoothing for JPEG alone, Lossless for the three
// that have a choice, Camera data for all but IFF and HTML; each change followed by its
// redraw, the first four gadgets first.
TEST_F(EventLoop, QualityGadgetsFollowTheFormat) {
  struct Case {
    int32_t format;
    // Kept as text because the values are pasted into the expected call strings. "1" means
    // disabled, so a "0" marks a gadget that can be used with the format.
    const char* quality;  // the GA_Disabled value of each
    const char* smooth;
    const char* lossless;
    const char* metadata;
  };
  // Format 1 is the only one with smoothing, and 4, 5 and 6 are the ones with a Lossless choice.
  // Formats 0 and 3 are the two without Camera data; 3 is HTML, as the conversion test below
  // shows.
  const Case cases[] = {{1, "0", "0", "1", "0"}, {0, "1", "1", "1", "1"}, {2, "1", "1", "1", "0"},
                        {3, "1", "1", "1", "1"}, {4, "0", "1", "0", "0"}, {5, "0", "1", "0", "0"},
                        {6, "0", "1", "0", "0"}, {7, "1", "1", "1", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    gui_->clear_record();
    gui_->set_value(OBJ_FORMAT, GadgetAttr::CHOOSER_Selected, c.format);
    gadget_command(OBJ_FORMAT);
    Calls expected = {"GetAttr(CHOOSER_Selected, OBJ_FORMAT) -> " + std::to_string(c.format)};
    // The order is part of the check: both sliders, then their number fields, then Lossless and
    // Camera data. A gadget is set and redrawn even when its state stays the same, so every format
    // gives the same number of calls.
    const std::pair<std::string, const char*> slots[] = {{"OBJ_QUALITY_SLIDER", c.quality},
                                                         {"OBJ_SMOOTH_SLIDER", c.smooth},
                                                         {"OBJ_QUALITY", c.quality},
                                                         {"OBJ_SMOOTH", c.smooth},
                                                         {"OBJ_LOSSLESS", c.lossless},
                                                         {"OBJ_METADATA", c.metadata}};
    for (const auto& [slot, disabled] : slots) {
      expected.push_back("SetGadgetAttrs(" + slot + ", GA_Disabled, " + disabled + ")");
      expected.push_back("RefreshGList(" + slot + ")");
    }
    EXPECT_EQ(gui_->calls, expected);
  }
  gui_->clear_record();
  // One past the last format in the table. The selection is read, but no gadget is touched.
  gui_->set_value(OBJ_FORMAT, GadgetAttr::CHOOSER_Selected, 8);
  gadget_command(OBJ_FORMAT);
  EXPECT_EQ(gui_->calls, (Calls{"GetAttr(CHOOSER_Selected, OBJ_FORMAT) -> 8"}));
}

TEST_F(EventLoop, ConvertWithAnEmptyDestinationAsksForOneAndWritesIt) {
  fake_loaded_source(64, 48);
  const std::string dest = dir_.file("out.html");
  gui_->set_value(OBJ_FORMAT, GadgetAttr::CHOOSER_Selected,
                  static_cast<int32_t>(PictureFormat::HTML));
  gui_->set_value(OBJ_QUALITY, GadgetAttr::INTEGER_Number, 80);
  gui_->set_value(OBJ_WIDTH, GadgetAttr::INTEGER_Number, 32);
  gui_->set_value(OBJ_HEIGHT, GadgetAttr::INTEGER_Number, 24);
  // The answer waiting for the destination requester, which opens only because the destination
  // field is empty.
  gui_->file_choices.push_back(dest);
  gadget_command(OBJ_CONVERT);

  EXPECT_TRUE(std::filesystem::exists(dest));
  // The size typed in the window, not the source's 64x48, is the one the job leaves in the picture
  // record beside its scaled copy.
  EXPECT_EQ(pic.scaled_width, 32);
  EXPECT_EQ(pic.scaled_height, 24);
  const Calls calls = commands();
  // The first 27 calls run up to the moment Source is enabled again. All settings are read before
  // the job starts, and Convert, Source, Destination and Format are disabled before Cancel comes
  // on, so no second job or new source can get in while one runs. The "Finished" requester appears
  // while those four are still off.
  const Calls head(calls.begin(), calls.begin() + 27);
  EXPECT_EQ(head, (Calls{"SetWindowPointer(busy)",
                         "GetAttr(CHOOSER_Selected, OBJ_FORMAT) -> 3",
                         "GetFullFile(OBJ_DEST) -> \"\"",
                         // the requester offers HTML files, adding ".html" to a bare name
                         "SetFileFilter(OBJ_DEST, \"HTML\", \"html\")",
                         "RequestFile(OBJ_DEST) -> \"" + dest + "\"",
                         "GetFullFile(OBJ_DEST) -> \"" + dest + "\"",
                         "GetAttr(INTEGER_Number, OBJ_QUALITY) -> 80",
                         "GetAttr(INTEGER_Number, OBJ_SMOOTH) -> 0",
                         "GetAttr(CHECKBOX_Checked, OBJ_LOSSLESS) -> 0",
                         "GetAttr(CHOOSER_Selected, OBJ_METADATA) -> 0",
                         "GetAttr(INTEGER_Number, OBJ_WIDTH) -> 32",
                         "GetAttr(INTEGER_Number, OBJ_HEIGHT) -> 24",
                         "SetGadgetAttrs(OBJ_CONVERT, GA_Disabled, 1)",
                         "SetGadgetAttrs(OBJ_SOURCE, GA_Disabled, 1)",
                         "SetGadgetAttrs(OBJ_DEST, GA_Disabled, 1)",
                         "SetGadgetAttrs(OBJ_FORMAT, GA_Disabled, 1)",
                         "RefreshGList(OBJ_CONVERT)", "RefreshGList(OBJ_SOURCE)",
                         "RefreshGList(OBJ_DEST)", "RefreshGList(OBJ_FORMAT)",
                         // the job runs off the window's thread, with Cancel ready
                         "SetGadgetAttrs(OBJ_CANCEL, GA_Disabled, 0)",
                         "RefreshGList(OBJ_CANCEL)",
                         // the job's own requester, shown on the window's thread
                         "OpenRequester(1, \"Finished\", \"_Ok\") -> 0",
                         "SetGadgetAttrs(OBJ_CANCEL, GA_Disabled, 1)",
                         "RefreshGList(OBJ_CANCEL)",
                         "SetGadgetAttrs(OBJ_CONVERT, GA_Disabled, 0)",
                         "SetGadgetAttrs(OBJ_SOURCE, GA_Disabled, 0)"}));
  // The last 7 calls start with Destination being enabled again. The four gadgets are all enabled
  // first and redrawn afterwards, and the busy pointer goes last.
  const Calls tail(calls.end() - 7, calls.end());
  EXPECT_EQ(tail, (Calls{"SetGadgetAttrs(OBJ_DEST, GA_Disabled, 0)",
                         "SetGadgetAttrs(OBJ_FORMAT, GA_Disabled, 0)",
                         "RefreshGList(OBJ_CONVERT)", "RefreshGList(OBJ_SOURCE)",
                         "RefreshGList(OBJ_DEST)", "RefreshGList(OBJ_FORMAT)",
                         "SetWindowPointer(normal)"}));
}

TEST_F(EventLoop, ChoosingAScaleQualityFreesTheCacheOnlyWhenItChanges) {
  pic.scaled = AllocBitMap(4, 4, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  // Photos is the quality in force after set-up, so picking it is no change and the scaled copy
  // remains valid.
  menu_pick(state_, kPhotos);  // already in force
  EXPECT_NE(pic.scaled, nullptr);
  EXPECT_EQ(status_scale, ScaleQuality::Photos);

  // The scaled copy was made for another quality. Keeping it would let a conversion reuse pixels
  // scaled the old way, so a real change has to free it.
  menu_pick(state_, kPoor);
  EXPECT_EQ(pic.scaled, nullptr);
  EXPECT_EQ(status_scale, ScaleQuality::Poor);

  pic.scaled = AllocBitMap(4, 4, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  menu_pick(state_, kPoor);  // twice in a row: kept
  EXPECT_NE(pic.scaled, nullptr);

  menu_pick(state_, kFigures);
  EXPECT_EQ(pic.scaled, nullptr);
  EXPECT_EQ(status_scale, ScaleQuality::Figures);

  // Neither the item that only opens the submenu nor MENUNULL, the value for no selection, carries
  // a command: quality and quit flag keep their values.
  menu_pick(state_, kScaleItem);  // the "Scale quality" item itself
  menu_pick(state_, MENUNULL);
  EXPECT_EQ(status_scale, ScaleQuality::Figures);
  EXPECT_FALSE(state_.quit);
  // Choosing a quality changes only the program's own state. The gadgets are neither read nor
  // redrawn.
  EXPECT_TRUE(gui_->calls.empty());
}

TEST_F(EventLoop, AboutShowsTheAboutTextWithOneOkButton) {
  menu_pick(state_, kAbout);
  ASSERT_EQ(gui_->requesters.size(), 1u);
  EXPECT_EQ(gui_->requesters[0].image, REQIMAGE_DEFAULT);
  EXPECT_EQ(gui_->requesters[0].gadgets, "Ok");
  EXPECT_EQ(gui_->requesters[0].body, about_text());
  // Compared separately from about_text() so that an unintended change to the version line is
  // noticed, which the comparison above cannot do by itself.
  EXPECT_EQ(gui_->requesters[0].body.rfind("Picarello Version 1.0 (Mar 21 2008)", 0), 0u);
}

TEST_F(EventLoop, QuitTakesEffectAfterThePendingInput) {
  gui_->set_value(OBJ_FORMAT, GadgetAttr::CHOOSER_Selected, 1);
  // Quit comes first in the same wake-up as a format change. The flag only stops the next wait, so
  // the format event behind it is still handled.
  gui_->queue_events({menu_pick_event(kQuit), gadget_up(OBJ_FORMAT)});
  gui_->queue_events({gadget_up(OBJ_DEST)});  // never reached
  run();
  EXPECT_TRUE(state_.quit);
  // Smoothing is enabled only by handling the format event (1 is the format that has it), so this
  // proves that the input after Quit was not thrown away.
  EXPECT_EQ(gui_->value(OBJ_SMOOTH, GadgetAttr::GA_Disabled), 0);
  // The second wake-up is still in the queue: the loop never waited for it, and so no destination
  // requester opened.
  EXPECT_EQ(gui_->wakeups.size(), 1u);
  EXPECT_TRUE(gui_->calls_starting_with("RequestFile").empty());
}

TEST_F(EventLoop, CtrlCEndsTheLoopAfterThePendingInput) {
  gui_->set_value(OBJ_FORMAT, GadgetAttr::CHOOSER_Selected, 1);
  gui_->queue_events({gadget_up(OBJ_FORMAT)});
  // This wake-up carries both signals at once. The window's input has to be handled before Ctrl-C
  // ends the loop, or the pick of kPoor would be lost.
  gui_->queue_events({gadget_up(OBJ_FORMAT), menu_pick_event(kPoor)},
                     ScriptedGui::kWindowSignal | SIGBREAKF_CTRL_C);
  gui_->queue_events({menu_pick_event(kFigures)});  // never reached
  run();
  // Two waits and two reads of the format show that both wake-ups were handled in full. Poor, not
  // Figures, shows that the third was left alone.
  EXPECT_EQ(gui_->calls_starting_with("Wait").size(), 2u);
  EXPECT_EQ(gui_->calls_starting_with("GetAttr(CHOOSER_Selected").size(), 2u);
  EXPECT_EQ(status_scale, ScaleQuality::Poor);
  // The mask is the window's 0x100 together with 0x1000 for Ctrl-C. The first wait returns the
  // window's bit alone, so the loop goes on.
  EXPECT_EQ(gui_->calls_starting_with("Wait")[0],
            "Wait(0x1100) -> 0x100");  // the window's signals and Ctrl-C
}

TEST_F(EventLoop, CloseGadgetEndsTheLoop) {
  // The unknown class follows the close event in the same wake-up, so it is still passed to the
  // handler, which has to ignore it without undoing the quit flag.
  gui_->queue_events({WMHI_CLOSEWINDOW, 0x70000 /* an unknown class */});
  gui_->queue_events({gadget_up(OBJ_DEST)});
  run();
  EXPECT_TRUE(state_.quit);
  EXPECT_EQ(gui_->wakeups.size(), 1u);
}

TEST_F(EventLoop, IconifyClosesTheWindowAndUniconifyReopensIt) {
  // One round of the loop by hand. run() would go on until Ctrl-C, which leaves no place to look
  // at window_open between the events.
  auto wake_and_handle = [this] {
    gui->Wait(state_.signal_mask);
    handle_input(state_);
  };
  gui_->queue_events({WMHI_ICONIFY});
  wake_and_handle();
  EXPECT_FALSE(state_.window_open);
  EXPECT_EQ(gui_->calls_starting_with("Iconify"), (Calls{"Iconify -> done"}));

  gui_->queue_events({WMHI_UNICONIFY});
  wake_and_handle();
  EXPECT_TRUE(state_.window_open);
  EXPECT_EQ(gui_->calls_starting_with("OpenWindow"), (Calls{"OpenWindow -> open"}));

  // Makes the scripted Iconify report failure. window_open must follow the result and not the
  // request, or the program would believe its open window closed.
  gui_->iconify_result = false;
  gui_->queue_events({WMHI_ICONIFY});
  wake_and_handle();
  EXPECT_TRUE(state_.window_open);  // not iconified: the window stays open
}

// The size of our HTML file of w x h pixels: a header and one cell per pixel.
std::uintmax_t html_file_size(std::uintmax_t w, std::uintmax_t h) {
  // 105 bytes for the file, 10 for each row and 49 for each pixel. 10x5 pixels give 105 + 5 * (10
  // + 490) = 2605, and 5x10 give 105 + 10 * (10 + 245) = 2655, so a picture written with its sides
  // swapped is noticed too.
  return 105 + h * (10 + 49 * w);
}

// The batch's states in order: gadgets off and the progress shown while it runs, a progress
// step as each picture starts, everything back and one summary at the end.
TEST_F(EventLoop, ABatchRunsInOrderAndEndsInOneSummary) {
  const std::string out = dir_.file("out");
  std::filesystem::create_directory(out);
  // Two pictures of different shape, so that one size applied to both would show in the files.
  gui_->multi_choices[OBJ_SOURCE] = {write_picture(dir_, "one.png", 20, 10),
                                     write_picture(dir_, "two.png", 10, 20)};
  gadget_command(OBJ_SOURCE);
  // With several files chosen there is still a bitmap loaded, and the source field shows their
  // number instead of a path.
  ASSERT_NE(pic.bitmap, nullptr);
  EXPECT_EQ(gui_->full_files[OBJ_SOURCE], "2 pictures");
  // The destination is a folder here. Each output takes its source's name with the format's
  // extension: one.png becomes out/one.html.
  gui_->full_files[OBJ_DEST] = out;
  gui_->set_value(OBJ_FORMAT, GadgetAttr::CHOOSER_Selected,
                  static_cast<int32_t>(PictureFormat::HTML));
  // A batch is scaled by percentage, each picture from its own size: 20x10 becomes 10x5 and 10x20
  // becomes 5x10.
  gui_->set_value(OBJ_WIDTH_PCT, GadgetAttr::INTEGER_Number, 50);
  gui_->clear_record();
  gadget_command(OBJ_CONVERT);

  EXPECT_EQ(std::filesystem::file_size(out + "/one.html"), html_file_size(10, 5));
  EXPECT_EQ(std::filesystem::file_size(out + "/two.html"), html_file_size(5, 10));
  const Calls progress = gui_->calls_starting_with("SetProgress");
  // Only the first and last steps are fixed, so the number of steps between them is left open. The
  // last one, 0 of 0 with no text, clears the display.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), "SetProgress(0, 2, \"0 of 2: \")");
  EXPECT_EQ(progress.back(), "SetProgress(0, 0, \"\")");
  const Calls calls = commands();
  // The position of the first matching call, so that the order of two calls can be compared
  // without listing the whole record.
  const auto at = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  EXPECT_LT(at("SetGadgetAttrs(OBJ_CONVERT, GA_Disabled, 1)"), at(progress.front()));
  EXPECT_LT(at("SetGadgetAttrs(OBJ_CANCEL, GA_Disabled, 0)"), at(progress.back()));
  EXPECT_LT(at(progress.back()), at("SetGadgetAttrs(OBJ_CONVERT, GA_Disabled, 0)"));
  // The summary is the very last call, after the window is usable again, and it replaces the
  // "Finished" requester that a single conversion shows.
  EXPECT_EQ(calls.back(), "OpenRequester(1, \"2 of 2 pictures written.\", \"_Ok\") -> 0");
  EXPECT_EQ(gui_->requesters.size(), 1u);
}

}  // namespace
