// The scripted GUI services play the user from queues and record what the program did.
#include <gtest/gtest.h>

#include "ui/scripted/scripted_gui.h"

namespace {

// Drives ScriptedGui directly, without the program: events, signals, file choices and gadget
// values are put in first, then read back through the calls a window loop would make. Calls made
// through the services leave lines of text in a log, which the tests compare as well.
TEST(ScriptedGui, WakeupsDeliverTheirEventsThenZeroAndEndWithCtrlC) {
  ScriptedGui gui;
  gui.queue_events({WMHI_GADGETUP | OBJ_CONVERT, WMHI_MENUPICK | 0x1001});
  // A wakeup with no window events, only the break signal.
  gui.queue_events({}, SIGBREAKF_CTRL_C);
  const uint32_t mask = gui.WindowSignals() | SIGBREAKF_CTRL_C;
  EXPECT_EQ(gui.Wait(mask), ScriptedGui::kWindowSignal);
  EXPECT_EQ(gui.HandleInput(), WMHI_GADGETUP | OBJ_CONVERT);
  EXPECT_EQ(gui.HandleInput(), WMHI_MENUPICK | 0x1001);
  EXPECT_EQ(gui.HandleInput(), WMHI_LASTMSG);
  EXPECT_EQ(gui.Wait(mask), SIGBREAKF_CTRL_C);
  // Nothing left to play: the loop is told to stop rather than left waiting.
  EXPECT_EQ(gui.Wait(ScriptedGui::kWindowSignal), SIGBREAKF_CTRL_C);
  EXPECT_EQ(gui.calls_starting_with("Wait").size(), 3u);
  EXPECT_EQ(gui.calls[2], "HandleInput -> 0x20007");
}

TEST(ScriptedGui, FileChoicesFillTheFieldAndGadgetValuesReadBack) {
  ScriptedGui gui;
  // One entry for each RequestFile call; nullopt plays a user who cancels, which leaves the field
  // as it was.
  gui.file_choices = {std::string("/pictures/a.png"), std::nullopt};
  EXPECT_TRUE(gui.RequestFile(OBJ_SOURCE));
  EXPECT_EQ(gui.GetFullFile(OBJ_SOURCE), "/pictures/a.png");
  EXPECT_FALSE(gui.RequestFile(OBJ_DEST));
  EXPECT_FALSE(gui.RequestFile(OBJ_DEST));  // none queued: cancelled
  EXPECT_EQ(gui.GetFullFile(OBJ_DEST), "");

  gui.SetGadgetAttrs(OBJ_WIDTH, GadgetAttr::INTEGER_Number, 320);
  gui.RefreshGList(OBJ_WIDTH);
  // Plays the user changing a gadget and adds nothing to the log: the expected tail goes straight
  // from RefreshGList to GetAttr.
  gui.set_value(OBJ_FORMAT, GadgetAttr::CHOOSER_Selected, 2);
  EXPECT_EQ(gui.GetAttr(GadgetAttr::INTEGER_Number, OBJ_WIDTH), 320);
  EXPECT_EQ(gui.GetAttr(GadgetAttr::CHOOSER_Selected, OBJ_FORMAT), 2);
  const std::vector<std::string> tail(gui.calls.end() - 4, gui.calls.end());
  const std::vector<std::string> expected = {
      "SetGadgetAttrs(OBJ_WIDTH, INTEGER_Number, 320)", "RefreshGList(OBJ_WIDTH)",
      "GetAttr(INTEGER_Number, OBJ_WIDTH) -> 320", "GetAttr(CHOOSER_Selected, OBJ_FORMAT) -> 2"};
  EXPECT_EQ(tail, expected);
}

}  // namespace
