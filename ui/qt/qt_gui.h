// The GUI services on Qt 6 Widgets: the window of window.h, its gadgets by slot, modal
// message boxes for requesters, file dialogs, the menu bar, and a Wait that runs Qt's event
// processing until the window has input or SIGINT arrived.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/gui.h"
#include "ui/menu.h"

class MainWindow;
class QSocketNotifier;

class QtGui final : public QObject, public GuiServices {
  Q_OBJECT

 public:
  // Needs a QApplication. Catches SIGINT for as long as it lives.
  QtGui();
  ~QtGui() override;

  // make_window: builds the window (not shown) and makes this the gui in use.
  void make_window(const char* const* tab_labels, const char* const* format_labels);
  void link_number_fields();
  // Builds the menu bar from the strip; its picks arrive as WMHI_MENUPICK events.
  void SetMenuStrip(const MenuStrip* strip);
  // Closes and frees the window with every gadget; Objects and gui are cleared.
  void DisposeObject();
  MainWindow* window() const { return window_; }

  // Takes paths as the source exactly as files dropped on the window.
  void drop_source_files(const std::vector<std::string>& paths);

  // For tests and scripts: when set, these answer in place of the dialogs. The file hook
  // gives the chosen path (several: one a line) or none (cancelled); the requester hook
  // gives the answer.
  std::function<std::optional<std::string>(int slot)> file_hook;
  std::function<std::optional<int>(const Requester&)> requester_hook;

  void SetGadgetAttrs(int slot, GadgetAttr attr, int32_t value) override;
  int32_t GetAttr(GadgetAttr attr, int slot) override;
  std::string GetFullFile(int slot) override;
  void SetPreviewImage(const BitMap* bitmap, int32_t width, int32_t height) override;
  void RefreshGList(int slot) override;
  void SetWindowPointer(bool busy) override;
  bool RequestFile(int slot) override;
  std::optional<int> OpenRequester(const Requester& requester) override;
  bool OpenWindow() override;
  bool Iconify() override;
  uint32_t WindowSignals() override;
  uint32_t Wait(uint32_t signals) override;
  uint32_t HandleInput() override;
  void SetFullFile(int slot, const std::string& text) override;
  std::vector<std::string> GetFullFiles(int slot) override;
  void SetFileFilter(int slot, const std::string& name, const std::string& suffix,
                     bool folders) override;
  void SetProgress(int32_t done, int32_t total, const std::string& text) override;
  void Signal(uint32_t signals) override;

 private:
  std::atomic<uint32_t> signals_{0};
  MainWindow* window_ = nullptr;
  bool shown_before_ = false;
  bool busy_ = false;
  QSocketNotifier* sigint_notifier_ = nullptr;
  QPointer<QWidget> refocus_;  // disabled while it held the focus
};

// A requester as a modal message box titled as the requester says; gives the answer.
int show_message_box(QWidget* parent, const Requester& requester);
