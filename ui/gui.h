// The GUI services the window program asks of the window system. Two implementations: the
// Qt 6 Widgets window (ui/qt) and a scripted one for tests (ui/scripted). The requesters
// alone (ui/requesters.h) are all the conversion job needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  OBJ_PROGRESS = 16,  // a batch's progress bar with the count and the current name
  OBJ_CANCEL = 17,    // stops a batch after the current picture
  OBJ_LOSSLESS = 18,  // WebP, AVIF and JPEG XL without loss
  OBJ_METADATA = 19,  // what of the camera data the file keeps (MetadataChoice's order)
  OBJ_COUNT = 20,
};

// Set in a gadget code when the user typed into a file field (Return, or leaving it after
// typing) rather than pressing its button.
inline constexpr uint16_t GADGET_TYPED = 0x8000;

enum class GadgetAttr {
  GA_Disabled,
  INTEGER_Number,
  SLIDER_Level,
  CHOOSER_Selected,
  CHECKBOX_Checked,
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
  virtual void SetFullFile(int slot, const std::string& text) = 0;
  // Every file the last request of the field gave (several by multi-selection or a drop);
  // the field's one path when it gave none.
  virtual std::vector<std::string> GetFullFiles(int slot) = 0;
  // What the field's requester offers: files named *.<suffix> under name, and suffix added
  // to a typed name that has no extension; an empty suffix offers every file. folders: the
  // requester chooses a folder instead.
  virtual void SetFileFilter(int slot, const std::string& name, const std::string& suffix,
                             bool folders) = 0;
  // OBJ_PROGRESS: done of total with text beside; total 0 hides it, a negative total shows
  // work of unknown length (a moving bar).
  virtual void SetProgress(int32_t done, int32_t total, const std::string& text) = 0;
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
  // Sends signals to the task that waits; safe from any thread.
  virtual void Signal(uint32_t signals) = 0;
};

// A signal of our own that a worker sends to the waiting loop.
inline constexpr uint32_t SIGF_BATCH = 0x2000;

// The window's services in use (the window's or a test's); null without a window.
extern GuiServices* gui;
// Makes services the GUI in use and also the requesters' (null: neither).
void set_gui(GuiServices* services);
