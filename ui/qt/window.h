// The program's one window: a header with the logo above two tab pages of gadgets. Its
// input (gadget releases, menu picks, close, iconify, drops) is queued as event words for
// the event loop, which takes them one at a time.
#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <QStringList>

#include <cstdint>
#include <deque>

#include "ui/gui.h"

// The gadget table: slot = gadget ID. The window owns every widget; these only point.
extern QWidget* Objects[OBJ_COUNT];

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);

  void queue_event(uint32_t event);
  bool has_input() const { return !events_.empty(); }
  uint32_t take_event();  // WMHI_LASTMSG when none is left

  // Pictures dropped on the window (or typed as the source), one list per drop, for the
  // source requester to take in order.
  void queue_source_files(const QStringList& paths);
  bool take_source_files(QStringList* paths);

  // What the preview shows without a picture.
  void set_placeholder(const QPixmap& placeholder);
  const QPixmap& placeholder() const { return placeholder_; }

  // Minimising and restoring by the program itself send no iconify events.
  void minimise();
  void restore();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  std::deque<uint32_t> events_;
  std::deque<QStringList> dropped_;
  QPixmap placeholder_;
  bool changing_state_ = false;
};

// Builds the window around pic.preview and fills Objects; the window is not shown. Both
// arrays end with a null.
MainWindow* make_window(const char* const* tab_labels, const char* const* format_labels);

// The link from the JPEG number fields to their sliders (the sliders drive the fields from
// the start).
void link_number_fields();
