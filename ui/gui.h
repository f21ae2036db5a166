// The GUI services the window program asks of the window system. Two implementations: the
// Qt 6 Widgets window (ui/qt) and a scripted one for tests (ui/scripted). The requesters
// alone (ui/requesters.h) are all the conversion job needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "picture/bitmap.h"
#include "ui/requesters.h"

// Gadget slots; the slot number is the gadget ID.
enum ObjectSlot : int {
  OBJ_TABS = 2,
  OBJ_SOURCE = 3,
  OBJ_DEST = 4,
  OBJ_FORMAT = 5,
  OBJ_PREVIEW = 6,
  OBJ_CONVERT = 7,
  OBJ_QUALITY_SLIDER = 8,
  OBJ_SMOOTH_SLIDER = 9,
  OBJ_QUALITY = 10,
  OBJ_SMOOTH = 11,
  OBJ_WIDTH = 12,
  OBJ_HEIGHT = 13,
  OBJ_WIDTH_PCT = 14,
  OBJ_HEIGHT_PCT = 15,
  OBJ_COUNT = 16,
};

enum class GadgetAttr {
  GA_Disabled,
  INTEGER_Number,
  SLIDER_Level,
  CHOOSER_Selected,
};

// Event words: class in the upper 16 bits, code in the lower.
inline constexpr uint32_t WMHI_LASTMSG = 0;
inline constexpr uint32_t WMHI_CLASSMASK = 0xffff0000;
inline constexpr uint32_t WMHI_GADGETMASK = 0xffff;
inline constexpr uint32_t WMHI_MENUMASK = 0xffff;
inline constexpr uint32_t WMHI_CLOSEWINDOW = 0x10000;
inline constexpr uint32_t WMHI_GADGETUP = 0x20000;
inline constexpr uint32_t WMHI_MENUPICK = 0x60000;
inline constexpr uint32_t WMHI_ICONIFY = 0x90000;
inline constexpr uint32_t WMHI_UNICONIFY = 0xa0000;

inline constexpr uint32_t SIGBREAKF_CTRL_C = 0x1000;

// The window's services; its requesters are the ones the job uses while it is open.
class GuiServices : public RequesterServices {
 public:
  // Gadgets by slot. Setting an attribute does not redraw; RefreshGList does.
  virtual void SetGadgetAttrs(int slot, GadgetAttr attr, int32_t value) = 0;
  virtual int32_t GetAttr(GadgetAttr attr, int slot) = 0;
  virtual std::string GetFullFile(int slot) = 0;  // GETFILE_FullFile
  // GA_Image of OBJ_PREVIEW: a bitmap image of width x height on bitmap; null shows nothing.
  virtual void SetPreviewImage(const BitMap* bitmap, int32_t width, int32_t height) = 0;
  virtual void RefreshGList(int slot) = 0;
  virtual void SetWindowPointer(bool busy) = 0;  // WA_BusyPointer

  // GFILE_REQUEST: true when a file was chosen; the path is then in the field.
  virtual bool RequestFile(int slot) = 0;

  // Window and input.
  virtual bool OpenWindow() = 0;  // WM_OPEN
  virtual bool Iconify() = 0;     // WM_ICONIFY: true when done
  virtual uint32_t WindowSignals() = 0;  // WINDOW_SigMask
  // Blocks until one of the signals arrives; returns those received.
  virtual uint32_t Wait(uint32_t signals) = 0;
  virtual uint32_t HandleInput() = 0;  // WM_HANDLEINPUT: next event word, 0 when none left
};

// The window's services in use (the window's or a test's); null without a window.
extern GuiServices* gui;
// Makes services the GUI in use and also the requesters' (null: neither).
void set_gui(GuiServices* services);
