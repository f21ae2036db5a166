/*
 * Runs the program's window on Qt Widgets behind a loop of signals and events: the caller sleeps
 * in Wait until a signal bit arrives, then empties the window's queue through HandleInput. Menu
 * picks and dropped files enter that queue as event words, signals from other threads gather in
 * signals_, and SIGINT comes in through a flag and a pipe. Gadgets are found by slot in the shared
 * table Objects, which is emptied when the window goes. make_window has to come before
 * SetMenuStrip and OpenWindow, which have no effect without a window.
 */
#include "ui/qt/qt_gui.h"

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QFile>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QSocketNotifier>
#include <QSpacerItem>
#include <QTabWidget>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include "ui/qt/gadgets.h"
#include "ui/qt/preview_image.h"
#include "ui/qt/text.h"
#include "ui/qt/window.h"

namespace {

// This bit is not kept in signals_: Wait derives it from the window's queue. It must differ from
// SIGBREAKF_CTRL_C and the signals sent through Signal.
constexpr uint32_t kWindowSignal = 1u << 20;
// What a title bar needs beside its text: the close, maximise and minimise buttons.
constexpr int kTitleFrameRoom = 160;
// Lines of a requester's body shown before it scrolls.
constexpr int kScrollLines = 20;

// SIGINT: the handler only sets a flag and writes a byte to wake the event processing up.
volatile std::sig_atomic_t sigint_arrived = 0;
// -1 marks a pipe that is not open. The pipe belongs to the process, not to a QtGui, so a later
// object uses it again.
int sigint_pipe[2] = {-1, -1};
struct sigaction previous_sigint;

// Runs in signal context, where only async-signal-safe calls such as write are allowed; no Qt call
// may be added. The flag is set before the byte is written, so a loop woken by the byte finds it.
// A write that fails on a full pipe loses nothing, as the pipe is then readable anyway.
extern "C" void on_sigint(int) {
  sigint_arrived = 1;
  if (sigint_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(sigint_pipe[1], &byte, 1);
  }
}

bool open_sigint_pipe() {
  if (sigint_pipe[0] >= 0) return true;
  // Non-blocking at both ends: the handler must not hang on a full pipe, and the loop that drains
  // it ends when read finds nothing.
  if (pipe2(sigint_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    sigint_pipe[0] = sigint_pipe[1] = -1;
    return false;
  }
  return true;
}

// Null for a slot out of range as well as for an empty one, so callers need a single check.
QWidget* object(int slot) { return slot >= 0 && slot < OBJ_COUNT ? Objects[slot] : nullptr; }

QMessageBox::Icon box_icon(int image) {
  switch (image) {
    case REQIMAGE_ERROR: return QMessageBox::Critical;
    case REQIMAGE_QUESTION: return QMessageBox::Question;
    case REQIMAGE_INFO:
    default: return QMessageBox::Information;
  }
}

// A dialog opened by a command under the busy pointer waits for the user: it shows the
// normal pointer while it is open.
class NormalPointer {
 public:
  // Override cursors form a stack: the arrow is pushed over the busy pointer, and popping it
  // brings the busy pointer back. Without an override there is nothing to cover, and the
  // destructor must then pop nothing.
  NormalPointer() : pushed_(QApplication::overrideCursor() != nullptr) {
    if (pushed_) QApplication::setOverrideCursor(Qt::ArrowCursor);
  }
  ~NormalPointer() {
    if (pushed_) QApplication::restoreOverrideCursor();
  }
  NormalPointer(const NormalPointer&) = delete;
  NormalPointer& operator=(const NormalPointer&) = delete;

 private:
  bool pushed_;
};

}  // namespace

// Answers are numbered from the left starting at 1, except the rightmost, which is 0: "Yes|No"
// gives 1 for Yes and 0 for No, and three buttons give 1, 2 and 0.
int show_message_box(QWidget* parent, const Requester& requester) {
  QMessageBox box(parent);
  box.setWindowTitle(QString::fromStdString(requester.title));
  box.setIcon(box_icon(requester.image));
  box.setTextFormat(Qt::RichText);
  box.setText(body_rich_text(requester.body.c_str()));
  std::vector<QPushButton*> buttons;
  // KeepEmptyParts yields at least one label even for an empty text, so buttons.back() below is
  // valid.
  const QStringList labels =
      QString::fromStdString(requester.gadgets).split(u'|', Qt::KeepEmptyParts);
  for (const QString& label : labels) {
    // One role for all keeps the buttons in the order given, left to right.
    buttons.push_back(box.addButton(mnemonic_text(label.toUtf8().constData()),
                                    QMessageBox::ActionRole));
  }
  // Return and Escape both give the rightmost answer, which is always the one that changes
  // nothing (No, Cancel, Ok).
  box.setDefaultButton(buttons.back());
  box.setEscapeButton(buttons.back());
  // A window manager cuts a title that is wider than the box; make room for it beside the
  // frame's buttons.
  const int title_width = QFontMetrics(QApplication::font("QMdiSubWindowTitleBar"))
                              .horizontalAdvance(box.windowTitle()) +
                          kTitleFrameRoom;
  // The layout and the label's object name are Qt's own inner details; if either is not found, the
  // box still opens, without the extra width or the scrolling.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    // An item of no height in a new last row, spanning all columns, widens the box without
    // changing how it looks.
    grid->addItem(new QSpacerItem(title_width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
    // A long body (a batch's failures) scrolls inside a box that fits on the screen.
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    // Counts line breaks, not wrapped lines: 19 breaks make 20 lines and stay as they are, 20
    // breaks make 21 and scroll.
    const auto lines = std::count(requester.body.begin(), requester.body.end(), '\n') + 1;
    const int index = label != nullptr ? grid->indexOf(label) : -1;
    if (lines > kScrollLines && index >= 0) {
      int row = 0, column = 0, row_span = 0, column_span = 0;
      // The position has to be read before the label is removed, since the index is no longer
      // valid afterwards.
      grid->getItemPosition(index, &row, &column, &row_span, &column_span);
      grid->removeWidget(label);
      auto* area = new QScrollArea(&box);
      area->setObjectName(QStringLiteral("requester_scroll"));
      area->setWidgetResizable(true);
      area->setFrameShape(QFrame::NoFrame);
      area->setWidget(label);
      area->setMinimumSize(label->sizeHint().width() + 24,
                           label->fontMetrics().lineSpacing() * kScrollLines);
      grid->addWidget(area, row, column, row_span, column_span);
    }
  }
  const NormalPointer normal_pointer;
  box.exec();
  // When no listed button was clicked, the loop finds no match and the answer is 0, the same as
  // the rightmost button.
  const QAbstractButton* clicked = box.clickedButton();
  const int count = static_cast<int>(buttons.size());
  for (int i = 0; i < count; ++i) {
    if (buttons[static_cast<size_t>(i)] == clicked) return i == count - 1 ? 0 : i + 1;
  }
  return 0;
}

QtGui::QtGui() {
  if (open_sigint_pipe()) {
    sigint_notifier_ = new QSocketNotifier(sigint_pipe[0], QSocketNotifier::Read, this);
    connect(sigint_notifier_, &QSocketNotifier::activated, this, [] {
      char buffer[64];
      // Emptying the pipe stops the notifier from firing again for the same bytes. Their content
      // does not matter: Wait looks at the flag, and the notifier only ends its sleep.
      while (read(sigint_pipe[0], buffer, sizeof buffer) > 0) {
      }
    });
  }
  struct sigaction action = {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  // With SA_RESTART interrupted system calls may resume instead of failing, so the pipe, not the
  // interruption, is what wakes the loop.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previous_sigint);
  // A flag left set from an earlier object must not end this one's first Wait.
  sigint_arrived = 0;
}

QtGui::~QtGui() {
  DisposeObject();
  sigaction(SIGINT, &previous_sigint, nullptr);
}

void QtGui::make_window(const char* const* tab_labels, const char* const* format_labels) {
  // The old window goes first: DisposeObject empties Objects and may take this object out of gui,
  // so set_gui has to follow it.
  DisposeObject();
  window_ = ::make_window(tab_labels, format_labels);
  shown_before_ = false;
  set_gui(this);
}

// The leading :: picks the free function; without it the method would call itself.
void QtGui::link_number_fields() { ::link_number_fields(); }

// Each action keeps only its packed number, so the strip later used to look up a pick must have
// the same order of menus, items and sub-items as this one.
void QtGui::SetMenuStrip(const MenuStrip* strip) {
  if (window_ == nullptr) return;
  QMenuBar* bar = window_->menuBar();
  // Cleared before the null check, so a null strip removes the menus.
  bar->clear();
  if (strip == nullptr) return;
  MainWindow* window = window_;
  // Menu titles take Alt letters that the window's own buttons and tabs leave free.
  QString used;
  for (const QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
    const QChar letter = mnemonic_letter(button->text());
    if (!letter.isNull()) used.append(letter);
  }
  for (const QTabWidget* tabs : window->findChildren<QTabWidget*>()) {
    for (int i = 0; i < tabs->count(); ++i) {
      const QChar letter = mnemonic_letter(tabs->tabText(i));
      if (!letter.isNull()) used.append(letter);
    }
  }
  // Makes a handler that queues one event word. Example: "Quit" is menu 0, item 1 with no
  // sub-item, so its number is 0xF820 and the word 0x6F820. It captures the window, which is also
  // the connection's context, so the connection ends with the window.
  auto pick = [window](uint16_t menu_number) {
    return [window, menu_number] { window->queue_event(WMHI_MENUPICK | menu_number); };
  };
  for (size_t m = 0; m < strip->size(); ++m) {
    const Menu& menu_entry = (*strip)[m];
    QMenu* menu = bar->addMenu(menu_title_text(menu_entry.label, &used));
    for (size_t i = 0; i < menu_entry.items.size(); ++i) {
      const MenuItem& item = menu_entry.items[i];
      // An item with sub-items becomes a submenu and queues no event of its own; its command key
      // and check flags are not used.
      if (!item.subs.empty()) {
        QMenu* sub_menu = menu->addMenu(mnemonic_text(item.label));
        auto* group = new QActionGroup(sub_menu);
        group->setExclusive(true);
        for (size_t s = 0; s < item.subs.size(); ++s) {
          const MenuItem& sub = item.subs[s];
          QAction* action = sub_menu->addAction(mnemonic_text(sub.label));
          if ((sub.flags & CHECKIT) != 0) {
            action->setCheckable(true);
            action->setChecked((sub.flags & CHECKED) != 0);
            // Just whether the mask is zero counts here: all sub-items with a non-zero mask share
            // one exclusive group, whichever bits are set.
            if (sub.mutual_exclude != 0) group->addAction(action);
          }
          connect(action, &QAction::triggered, window,
                  pick(FULLMENUNUM(static_cast<uint16_t>(m), static_cast<uint16_t>(i),
                                   static_cast<uint16_t>(s))));
        }
        continue;
      }
      QAction* action = menu->addAction(mnemonic_text(item.label));
      if (item.command_key != nullptr && item.command_key[0] != '\0') {
        QList<QKeySequence> keys = {
            QKeySequence(QStringLiteral("Ctrl+") + QString::fromUtf8(item.command_key))};
        // Help is where desktop users look for the about text.
        if (item.user_data == MENU_USERDATA_BASE + MENU_ABOUT) {
          keys.append(QKeySequence(Qt::Key_F1));
        }
        action->setShortcuts(keys);
        action->setShortcutContext(Qt::WindowShortcut);
      }
      if ((item.flags & CHECKIT) != 0) {
        action->setCheckable(true);
        action->setChecked((item.flags & CHECKED) != 0);
      }
      connect(action, &QAction::triggered, window,
              pick(FULLMENUNUM(static_cast<uint16_t>(m), static_cast<uint16_t>(i), NOSUB)));
    }
  }
}

// May be called repeatedly: without a window the delete does nothing and the slots are simply
// emptied again.
void QtGui::DisposeObject() {
  // Takes the busy pointer off the application's cursor stack, where it would otherwise outlast
  // the window.
  if (busy_) SetWindowPointer(false);
  delete window_;
  window_ = nullptr;
  // Deleting the window deletes its child widgets, so slots naming them would dangle.
  for (QWidget*& slot : Objects) slot = nullptr;
  // Another GUI that has been set meanwhile stays in use.
  if (gui == this) set_gui(nullptr);
}

void QtGui::drop_source_files(const std::vector<std::string>& paths) {
  if (window_ == nullptr || paths.empty()) return;
  QStringList files;
  for (const std::string& path : paths) files.append(QFile::decodeName(path.c_str()));
  // The files are queued before the event, so that RequestFile finds them when the event is
  // handled. The word is OBJ_SOURCE's gadget event without GADGET_TYPED.
  window_->queue_source_files(files);
  window_->queue_event(WMHI_GADGETUP | OBJ_SOURCE);
}

// An empty slot, or a widget of another kind than the attribute needs, is passed over silently.
void QtGui::SetGadgetAttrs(int slot, GadgetAttr attr, int32_t value) {
  QWidget* widget = object(slot);
  if (widget == nullptr) return;
  switch (attr) {
    case GadgetAttr::GA_Disabled: {
      // A command that disables the gadget holding the focus (Convert while it runs) gives
      // the focus back to it when it is enabled again, instead of leaving it wherever Qt
      // moved it meanwhile.
      const QWidget* focus = QApplication::focusWidget();
      // Read before setEnabled, because disabling moves the focus away. The ancestor test covers
      // gadgets such as the file field, where an inner line edit holds the focus.
      const bool holds_focus = focus != nullptr && (focus == widget || widget->isAncestorOf(focus));
      if (value != 0 && holds_focus && refocus_ == nullptr) refocus_ = widget;
      widget->setEnabled(value == 0);
      if (value == 0 && refocus_ == widget) {
        refocus_ = nullptr;
        widget->setFocus(Qt::OtherFocusReason);
      }
      break;
    }
    case GadgetAttr::INTEGER_Number:
      if (auto* field = qobject_cast<IntegerGadget*>(widget)) field->set_number(value);
      break;
    case GadgetAttr::SLIDER_Level:
      if (auto* slider = qobject_cast<QSlider*>(widget)) {
        // With its signals blocked, a value set by the program is not reported as a change by the
        // user; the chooser and the checkbox below need the same.
        const QSignalBlocker blocker(slider);
        slider->setValue(value);
      }
      break;
    case GadgetAttr::CHOOSER_Selected:
      if (auto* chooser = qobject_cast<QComboBox*>(widget)) {
        const QSignalBlocker blocker(chooser);
        chooser->setCurrentIndex(value);
      }
      break;
    case GadgetAttr::CHECKBOX_Checked:
      if (auto* box = qobject_cast<QCheckBox*>(widget)) {
        const QSignalBlocker blocker(box);
        box->setChecked(value != 0);
      }
      break;
  }
}

int32_t QtGui::GetAttr(GadgetAttr attr, int slot) {
  QWidget* widget = object(slot);
  if (widget == nullptr) return 0;
  switch (attr) {
    // This attribute tells whether the gadget itself was disabled; isEnabled would also report one
    // that is only inside a disabled parent.
    case GadgetAttr::GA_Disabled: return widget->testAttribute(Qt::WA_ForceDisabled) ? 1 : 0;
    case GadgetAttr::INTEGER_Number:
      if (auto* field = qobject_cast<IntegerGadget*>(widget)) return field->value();
      return 0;
    case GadgetAttr::SLIDER_Level:
      if (auto* slider = qobject_cast<QSlider*>(widget)) return slider->value();
      return 0;
    case GadgetAttr::CHOOSER_Selected:
      if (auto* chooser = qobject_cast<QComboBox*>(widget)) return chooser->currentIndex();
      return 0;
    case GadgetAttr::CHECKBOX_Checked:
      if (auto* box = qobject_cast<QCheckBox*>(widget)) return box->isChecked() ? 1 : 0;
      return 0;
  }
  return 0;
}

// encodeName turns the text into the file system's encoding, the reverse of decodeName in
// SetFullFile, so paths from the field can go to file calls.
std::string QtGui::GetFullFile(int slot) {
  auto* field = qobject_cast<GetFileGadget*>(object(slot));
  if (field == nullptr) return {};
  return QFile::encodeName(field->full_file()).toStdString();
}

void QtGui::SetPreviewImage(const BitMap* bitmap, int32_t width, int32_t height) {
  auto* preview = qobject_cast<QLabel*>(object(OBJ_PREVIEW));
  if (preview == nullptr) return;
  // The label keeps a copy: the bitmap may be freed while the picture is still shown.
  const QPixmap pixmap = preview_pixmap(bitmap, width, height);
  if (!pixmap.isNull()) {
    preview->setPixmap(pixmap);
  } else if (window_ != nullptr && !window_->placeholder().isNull()) {
    // No picture: the placeholder, as at start.
    preview->setPixmap(window_->placeholder());
  } else {
    preview->clear();
  }
}

void QtGui::SetFullFile(int slot, const std::string& text) {
  if (auto* field = qobject_cast<GetFileGadget*>(object(slot))) {
    field->set_full_file(QFile::decodeName(text.c_str()));
  }
}

std::vector<std::string> QtGui::GetFullFiles(int slot) {
  std::vector<std::string> files;
  auto* field = qobject_cast<GetFileGadget*>(object(slot));
  if (field == nullptr) return files;
  for (const QString& file : field->chosen_files()) {
    files.push_back(QFile::encodeName(file).toStdString());
  }
  // An empty field gives an empty list, not a list holding one empty path.
  if (files.empty() && !field->full_file().isEmpty()) files.push_back(GetFullFile(slot));
  return files;
}

void QtGui::SetFileFilter(int slot, const std::string& name, const std::string& suffix,
                          bool folders) {
  if (auto* field = qobject_cast<GetFileGadget*>(object(slot))) {
    field->set_filter(QString::fromStdString(name), QString::fromStdString(suffix), folders);
  }
}

void QtGui::SetProgress(int32_t done, int32_t total, const std::string& text) {
  auto* bar = qobject_cast<QProgressBar*>(object(OBJ_PROGRESS));
  QWidget* cancel = object(OBJ_CANCEL);
  if (bar == nullptr || cancel == nullptr) return;
  if (total == 0) {
    bar->hide();
    cancel->hide();
    return;
  }
  if (total < 0) {
    // A range of 0 to 0 is how Qt shows a moving bar.
    bar->setRange(0, 0);
  } else {
    // The range comes first because setValue ignores a value outside the current one: with 0 to 5
    // still set, 8 of 10 would be dropped.
    bar->setRange(0, total);
    bar->setValue(done);
  }
  // The bar's own text: "%" of the catalog text would be read as Qt's placeholders.
  QString shown = QString::fromStdString(text);
  shown.replace(u'%', QStringLiteral("%%"));
  bar->setFormat(shown);
  bar->show();
  cancel->show();
}

void QtGui::Signal(uint32_t signals) {
  // The bits are stored before the wake-up is posted, so the woken Wait finds them. The same bit
  // sent twice before Wait takes it counts once. Wait does not take the window or Ctrl-C bits from
  // here.
  signals_.fetch_or(signals);
  // Wakes the GUI thread's event processing up from any thread.
  QMetaObject::invokeMethod(this, [] {}, Qt::QueuedConnection);
}

void QtGui::RefreshGList(int slot) {
  // repaint draws at once, where update would wait for the event loop, so a change shows even
  // while a long command runs.
  if (QWidget* widget = object(slot)) widget->repaint();
}

void QtGui::SetWindowPointer(bool busy) {
  // Repeated calls with the same state must not push or pop again, or the cursor stack would lose
  // its balance.
  if (busy == busy_) return;
  busy_ = busy;
  if (busy) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
  // Let the pointer change reach the screen before a long command goes on; input events
  // wait for the event loop.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// Looks for an answer in a fixed order: files dropped on the window (source field only), then
// file_hook, then the dialog. The first two open nothing.
bool QtGui::RequestFile(int slot) {
  auto* field = qobject_cast<GetFileGadget*>(object(slot));
  if (field == nullptr) return false;
  QStringList dropped;
  if (slot == OBJ_SOURCE && window_ != nullptr && window_->take_source_files(&dropped)) {
    field->set_chosen_files(dropped);
    return true;
  }
  if (file_hook) {
    const std::optional<std::string> chosen = file_hook(slot);
    if (!chosen) return false;
    // Several files chosen at once come as one text, a line each.
    QStringList files = QFile::decodeName(chosen->c_str()).split(u'\n', Qt::SkipEmptyParts);
    // An empty answer from the hook still counts as a choice: it becomes one empty path and the
    // call returns true.
    if (files.isEmpty()) files.append(QString());
    field->set_chosen_files(files);
    return true;
  }
  const NormalPointer normal_pointer;
  return field->request();
}

std::optional<int> QtGui::OpenRequester(const Requester& requester) {
  // The hook's result is passed on as it is, also when it holds no value; the message box gives a
  // number in every case.
  if (requester_hook) return requester_hook(requester);
  return show_message_box(window_, requester);
}

bool QtGui::OpenWindow() {
  if (window_ == nullptr) return false;
  if (!shown_before_) {
    shown_before_ = true;
    // Sized before it is placed, so that the centring uses the final size. Example: a frame of 800
    // x 600 in a free area of 1920 x 1040 starting at 0,0 goes to 560,220.
    window_->adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = window_->frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      window_->move(frame.topLeft());
    }
    window_->show();
    window_->activateWindow();
  } else {
    // Later calls bring the window back from the icon and leave its position to the window.
    window_->restore();
  }
  return true;
}

bool QtGui::Iconify() {
  if (window_ == nullptr) return false;
  // A window that is already minimised counts as done.
  if (!window_->isMinimized()) window_->minimise();
  return true;
}

uint32_t QtGui::WindowSignals() { return window_ != nullptr ? kWindowSignal : 0; }

// Checks every source before it sleeps, so a signal that came earlier returns at once. Several may
// be returned together. A mask of 0 would never return.
uint32_t QtGui::Wait(uint32_t signals) {
  for (;;) {
    uint32_t received = 0;
    // This signal is not used up here: it is reported again on each call until HandleInput has
    // emptied the queue.
    if ((signals & kWindowSignal) != 0 && window_ != nullptr && window_->has_input()) {
      received |= kWindowSignal;
    }
    const uint32_t own = signals & ~(kWindowSignal | SIGBREAKF_CTRL_C);
    // Takes and clears just the bits asked for, in one atomic step, so a bit set by another thread
    // meanwhile is not lost. Example: with 0x6000 stored and 0x2000 asked for, 0x2000 is returned
    // and 0x4000 stays for a later call.
    if (own != 0) received |= signals_.fetch_and(~own) & own;
    if ((signals & SIGBREAKF_CTRL_C) != 0 && sigint_arrived != 0) {
      // Cleared when reported, so presses of Ctrl-C that came before this count as one.
      sigint_arrived = 0;
      received |= SIGBREAKF_CTRL_C;
    }
    if (received != 0) return received;
    // Sleeps until Qt has an event, such as user input, the call posted by Signal or the pipe's
    // notifier. Many events set none of the signals, hence the loop.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

// Gives one event per call, so the caller repeats it until 0; without a window it is 0 at once.
uint32_t QtGui::HandleInput() { return window_ != nullptr ? window_->take_event() : 0; }
