/*
 * Builds the main window with its two pages of gadgets and turns what the user does into numbered
 * events. The window holds two first-in, first-out queues: events, and batches of source paths
 * that accompany source events. Signal handlers and the overridden Qt event handlers only append
 * to them; the program's loop collects the entries with take_event and take_source_files.
 * make_window creates the widgets, publishes them by slot in Objects and connects their signals,
 * and link_number_fields, which looks the gadgets up there, has to run after it.
 */
#include "ui/qt/window.h"

#include <QAbstractButton>
#include <QAction>
#include <QCloseEvent>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSlider>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <iterator>

#include "picture/picture.h"
#include "picture/preview.h"
#include "ui/qt/gadgets.h"
#include "ui/qt/preview_image.h"
#include "ui/qt/text.h"
#include "ui/strings.h"

// Gadgets by slot, null until make_window fills them in. The pointers do not own the widgets:
// those belong to the window and die with it, so entries must not be used after the window is
// gone.
QWidget* Objects[OBJ_COUNT] = {};

namespace {

constexpr int kPreviewWidth = 160;
constexpr int kPreviewHeight = 120;

// The local files and folders of a drop, in the order dropped.
QStringList local_files(const QMimeData* mime) {
  QStringList files;
  if (mime == nullptr || !mime->hasUrls()) return files;
  for (const QUrl& url : mime->urls()) {
    // Links to web pages and other remote URLs are skipped, so a mixed drop still yields its local
    // part.
    if (!url.isLocalFile()) continue;
    const QFileInfo info(url.toLocalFile());
    // A path that is neither an existing file nor an existing folder is left out; an empty result
    // is what makes the callers refuse the drop.
    if (info.isFile() || info.isDir()) files.append(url.toLocalFile());
  }
  return files;
}

QGroupBox* group_frame(const char* title, QWidget* parent) {
  return new QGroupBox(mnemonic_text(title), parent);
}

QLabel* percent_text(QWidget* parent) {
  auto* label = new QLabel(QStringLiteral("%"), parent);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

QLabel* gadget_label(const char* text, QWidget* buddy, QWidget* parent) {
  auto* label = new QLabel(mnemonic_text(text), parent);
  // The buddy gives the label's marked letter its effect: Alt with that letter moves the focus to
  // the gadget.
  label->setBuddy(buddy);
  return label;
}

QSlider* jpeg_slider(int id, QWidget* parent) {
  auto* slider = new QSlider(Qt::Horizontal, parent);
  slider->setObjectName(QStringLiteral("gadget%1").arg(id));
  slider->setRange(0, 100);
  slider->setTickPosition(QSlider::TicksBelow);
  slider->setTickInterval(10);  // 11 ticks from 0 to 100
  slider->setPageStep(10);
  slider->setMinimumWidth(160);
  // Starts disabled, like the number fields; nothing in make_window enables it.
  slider->setEnabled(false);
  return slider;
}

// Sets target to value without the target reporting it: a link moves the other gadget but
// sends no release of its own.
void follow(QSlider* target, int value) {
  // Signals are blocked only until the function returns. Without this, moving the slider to match
  // its field would emit valueChanged, which is connected back to the field's set_number.
  const QSignalBlocker blocker(target);
  target->setValue(value);
}

}  // namespace

// Qt delivers drag and drop events only to widgets that accept drops, so dragEnterEvent and
// dropEvent depend on this call.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) { setAcceptDrops(true); }

void MainWindow::queue_event(uint32_t event) { events_.push_back(event); }

// Takes the oldest event. An empty queue gives WMHI_LASTMSG, so a caller can keep taking events
// until it sees that value.
uint32_t MainWindow::take_event() {
  if (events_.empty()) return WMHI_LASTMSG;
  const uint32_t event = events_.front();
  events_.pop_front();
  return event;
}

// One call queues one batch, however many paths it holds. Both callers here follow it with one
// OBJ_SOURCE event, so batches and their events stay in step.
void MainWindow::queue_source_files(const QStringList& paths) { dropped_.push_back(paths); }

bool MainWindow::take_source_files(QStringList* paths) {
  // With nothing queued, *paths is left untouched; the false result is what separates a source
  // event without a batch from a dropped or typed source.
  if (dropped_.empty()) return false;
  *paths = dropped_.front();
  dropped_.pop_front();
  return true;
}

void MainWindow::minimise() {
  // While the flag is set, changeEvent queues nothing, so a state change the program makes itself
  // is not reported back to it as the user's.
  changing_state_ = true;
  showMinimized();
  changing_state_ = false;
}

void MainWindow::restore() {
  changing_state_ = true;
  // A minimised window needs showNormal, because show alone would leave it minimised. A window
  // that is merely hidden takes the other branch and keeps its state.
  if (isMinimized()) {
    showNormal();
  } else {
    show();
  }
  raise();
  activateWindow();
  changing_state_ = false;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The event loop decides; shutdown disposes the window.
  event->ignore();
  queue_event(WMHI_CLOSEWINDOW);
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || changing_state_) return;
  const auto* change = static_cast<QWindowStateChangeEvent*>(event);
  // The same Qt event also reports maximising and full screen, so old and new state are compared.
  // Going from normal to maximised is minimised neither before nor after and queues nothing.
  const bool was_minimised = (change->oldState() & Qt::WindowMinimized) != 0;
  if (isMinimized() && !was_minimised) {
    queue_event(WMHI_ICONIFY);
  } else if (!isMinimized() && was_minimised) {
    queue_event(WMHI_UNICONIFY);
  }
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  // Accepting the drag here is what lets Qt send the later dropEvent; a drag without usable local
  // paths is refused at once.
  if (!local_files(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
  const QStringList paths = local_files(event->mimeData());
  QWidget* source = Objects[OBJ_SOURCE];
  // While the source gadget is disabled, drops are refused too, so they cannot get round a locked
  // source. The null check covers a window whose gadgets are not in Objects.
  if (paths.isEmpty() || source == nullptr || !source->isEnabled()) return;
  event->acceptProposedAction();
  // The same command as files chosen in the source requester, which then opens no dialog.
  queue_source_files(paths);
  queue_event(WMHI_GADGETUP | OBJ_SOURCE);
}

void MainWindow::set_placeholder(const QPixmap& placeholder) { placeholder_ = placeholder; }

// Returns a hidden window without a parent, which the caller has to free; the widgets are its
// descendants and go with it. Both label arrays may be null, and format_labels must otherwise end
// with a null pointer.
MainWindow* make_window(const char* const* tab_labels, const char* const* format_labels) {
  auto* window = new MainWindow;
  window->setWindowTitle(QStringLiteral("Picarello"));
  window->setWindowIconText(QStringLiteral("Picarello"));
  auto* root = new QWidget(window);
  window->setCentralWidget(root);

  auto* source = new GetFileGadget(STR_TX_REQ_FILE, false, root);
  auto* dest = new GetFileGadget(STR_TX_REQ_FILE, true, root);
  auto* format = new QComboBox(root);
  for (const char* const* label = format_labels; label != nullptr && *label != nullptr; ++label) {
    format->addItem(QString::fromUtf8(*label));
  }
  format->setCurrentIndex(0);

  auto* preview = new QLabel(root);
  preview->setFixedSize(kPreviewWidth, kPreviewHeight);
  preview->setAlignment(Qt::AlignCenter);
  // The picture is rendered once, from what pic.preview holds at this moment, and serves both as
  // the first preview and as the window's stored placeholder.
  const QPixmap placeholder = preview_pixmap(pic.preview.get(), kPreviewWidth, kPreviewHeight);
  preview->setPixmap(placeholder);
  window->set_placeholder(placeholder);

  auto* convert = new QPushButton(mnemonic_text(STR_TX_OBJ_CON), root);
  convert->setEnabled(false);
  // A batch's progress and its Cancel, shown only while one runs.
  auto* progress = new QProgressBar(root);
  progress->setTextVisible(true);
  progress->setMinimumWidth(200);
  progress->hide();
  auto* cancel = new QPushButton(mnemonic_text(STR_TX_OBJ_CANCEL), root);
  // Disabled as well as hidden: the Escape shortcut below checks only whether Cancel is enabled.
  cancel->setEnabled(false);
  cancel->hide();

  auto* width = new IntegerGadget(1, 99999, 5, 4, root);
  auto* height = new IntegerGadget(1, 99999, 5, 4, root);
  auto* quality = new IntegerGadget(0, 100, 3, 3, root);
  auto* smooth = new IntegerGadget(0, 100, 3, 3, root);
  QSlider* quality_slider = jpeg_slider(OBJ_QUALITY_SLIDER, root);
  QSlider* smooth_slider = jpeg_slider(OBJ_SMOOTH_SLIDER, root);
  // This is the slider-to-field half of the link. The field-to-slider half is added by
  // link_number_fields.
  QObject::connect(quality_slider, &QSlider::valueChanged, quality, &IntegerGadget::set_number);
  QObject::connect(smooth_slider, &QSlider::valueChanged, smooth, &IntegerGadget::set_number);
  auto* lossless = new QCheckBox(mnemonic_text(STR_TX_OBJ_LOSSLESS), root);
  lossless->setEnabled(false);
  auto* metadata = new QComboBox(root);
  for (const char* label : {STR_TX_OBJ_META_NO_PLACE, STR_TX_OBJ_META_KEEP, STR_TX_OBJ_META_STRIP}) {
    metadata->addItem(QString::fromUtf8(label));
  }
  metadata->setCurrentIndex(0);
  metadata->setEnabled(false);
  auto* width_pct = new IntegerGadget(0, 1000, 3, 3, root);
  auto* height_pct = new IntegerGadget(0, 1000, 3, 3, root);
  for (IntegerGadget* field : {width, height, quality, smooth, width_pct, height_pct}) {
    field->setEnabled(false);
  }

  // Page "Main": the preview beside the paths, the format and Convert.
  auto* tabs = new QTabWidget(root);
  auto* main_page = new QWidget(tabs);
  auto* main_layout = new QHBoxLayout(main_page);
  QGroupBox* preview_frame = group_frame(STR_TX_OBJ_PRE, main_page);
  auto* preview_layout = new QVBoxLayout(preview_frame);
  preview_layout->addWidget(preview, 0, Qt::AlignCenter);
  preview_layout->addStretch(1);
  QGroupBox* path_frame = group_frame(STR_TX_OBJ_PF, main_page);
  auto* path_layout = new QFormLayout(path_frame);
  // The gadgets were created as children of root; adding them to a page's layout moves them under
  // that page's frame. The button search further down finds them by that parentage.
  path_layout->addRow(gadget_label(STR_TX_OBJ_SOU, source, path_frame), source);
  path_layout->addRow(gadget_label(STR_TX_OBJ_DES, dest, path_frame), dest);
  path_layout->addRow(gadget_label(STR_TX_OBJ_DESF, format, path_frame), format);
  path_layout->addRow(convert);
  auto* progress_row = new QHBoxLayout;
  progress_row->addWidget(progress, 1);
  progress_row->addWidget(cancel, 0);
  path_layout->addRow(progress_row);
  main_layout->addWidget(preview_frame, 0);
  main_layout->addWidget(path_frame, 1);

  // Page "Options": the quality settings and the destination dimensions.
  auto* options_page = new QWidget(tabs);
  auto* options_layout = new QVBoxLayout(options_page);
  QGroupBox* jpeg_frame = group_frame(STR_TX_OBJ_JPG, options_page);
  auto* jpeg_layout = new QGridLayout(jpeg_frame);
  jpeg_layout->addWidget(gadget_label(STR_TX_OBJ_QUA, quality_slider, jpeg_frame), 0, 0);
  jpeg_layout->addWidget(quality_slider, 0, 1);
  jpeg_layout->addWidget(quality, 0, 2);
  jpeg_layout->addWidget(percent_text(jpeg_frame), 0, 3);
  jpeg_layout->addWidget(gadget_label(STR_TX_OBJ_SMO, smooth_slider, jpeg_frame), 1, 0);
  jpeg_layout->addWidget(smooth_slider, 1, 1);
  jpeg_layout->addWidget(smooth, 1, 2);
  jpeg_layout->addWidget(percent_text(jpeg_frame), 1, 3);
  // Row 2, from column 1 across three columns, so the check box lines up with the sliders and may
  // run on under the number and percent columns.
  jpeg_layout->addWidget(lossless, 2, 1, 1, 3);
  jpeg_layout->setColumnStretch(1, 1);
  QGroupBox* dimension_frame = group_frame(STR_TX_OBJ_DIM, options_page);
  auto* dimension_layout = new QGridLayout(dimension_frame);
  dimension_layout->addWidget(gadget_label("X:", width, dimension_frame), 0, 0);
  dimension_layout->addWidget(width, 0, 1);
  dimension_layout->addWidget(width_pct, 0, 3);
  dimension_layout->addWidget(percent_text(dimension_frame), 0, 4);
  dimension_layout->addWidget(gadget_label("Y:", height, dimension_frame), 1, 0);
  dimension_layout->addWidget(height, 1, 1);
  dimension_layout->addWidget(height_pct, 1, 3);
  dimension_layout->addWidget(percent_text(dimension_frame), 1, 4);
  // Column 2 holds no widget and forms the gap between the absolute size and the percentage; the
  // stretch on the empty column 5 keeps the fields to the left.
  dimension_layout->setColumnMinimumWidth(2, 16);
  dimension_layout->setColumnStretch(5, 1);
  options_layout->addWidget(jpeg_frame);
  options_layout->addWidget(dimension_frame);
  auto* metadata_layout = new QFormLayout;
  metadata_layout->addRow(gadget_label(STR_TX_OBJ_METADATA, metadata, options_page), metadata);
  options_layout->addLayout(metadata_layout);
  options_layout->addStretch(1);

  // A button's Alt letter works from the other page too (Alt+C converts from "Options"):
  // a window action stands in for it while its page is hidden.
  for (QWidget* page : {main_page, options_page}) {
    for (QAbstractButton* button : page->findChildren<QAbstractButton*>()) {
      const QKeySequence key = QKeySequence::mnemonic(button->text());
      // A button whose text marks no letter has no key to stand in for.
      if (key.isEmpty()) continue;
      auto* stand_in = new QAction(window);
      stand_in->setShortcut(key);
      stand_in->setShortcutContext(Qt::WindowShortcut);
      stand_in->setEnabled(false);
      window->addAction(stand_in);
      // Naming the button as context drops the connection when the button is destroyed, so the
      // captured pointer cannot outlive it.
      QObject::connect(stand_in, &QAction::triggered, button, [button] {
        if (button->isEnabled()) button->click();
      });
      QObject::connect(tabs, &QTabWidget::currentChanged, stand_in, [stand_in, tabs, page](int) {
        stand_in->setEnabled(tabs->currentWidget() != page);
      });
    }
  }

  // The second label is read only if the first exists, so a list that ends early is not read past
  // its end. A missing label gives an empty tab title.
  const char* main_label = tab_labels != nullptr ? tab_labels[0] : nullptr;
  const char* options_label = main_label != nullptr ? tab_labels[1] : nullptr;
  tabs->addTab(main_page, mnemonic_text(main_label));
  tabs->addTab(options_page, mnemonic_text(options_label));
  tabs->setCurrentIndex(0);

  auto* logo = new QLabel(root);
  logo->setAlignment(Qt::AlignCenter);
  logo->setPixmap(QPixmap(QString::fromStdString(program_file("gfx/logo"))));

  auto* root_layout = new QVBoxLayout(root);
  root_layout->addWidget(logo, 0);
  root_layout->addWidget(tabs, 1);

  // Tab moves through each page in reading order.
  QWidget* const chain[] = {source, dest, format, convert, quality_slider, quality,
                            smooth_slider, smooth, width, width_pct, height, height_pct,
                            lossless, metadata};
  // Each call places one widget directly after its predecessor, so the pairs have to be set from
  // front to back.
  for (size_t i = 1; i < std::size(chain); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);

  Objects[OBJ_TABS] = tabs;
  Objects[OBJ_SOURCE] = source;
  Objects[OBJ_DEST] = dest;
  Objects[OBJ_FORMAT] = format;
  Objects[OBJ_PREVIEW] = preview;
  Objects[OBJ_CONVERT] = convert;
  Objects[OBJ_QUALITY_SLIDER] = quality_slider;
  Objects[OBJ_SMOOTH_SLIDER] = smooth_slider;
  Objects[OBJ_QUALITY] = quality;
  Objects[OBJ_SMOOTH] = smooth;
  Objects[OBJ_WIDTH] = width;
  Objects[OBJ_HEIGHT] = height;
  Objects[OBJ_WIDTH_PCT] = width_pct;
  Objects[OBJ_HEIGHT_PCT] = height_pct;
  Objects[OBJ_PROGRESS] = progress;
  Objects[OBJ_CANCEL] = cancel;
  Objects[OBJ_LOSSLESS] = lossless;
  Objects[OBJ_METADATA] = metadata;

  // Makes a handler that queues a gadget's slot number combined with WMHI_GADGETUP. It takes no
  // arguments, so it fits clicked, activated and released alike, whatever values those signals
  // carry.
  const auto release = [window](int id) {
    return [window, id] { window->queue_event(WMHI_GADGETUP | static_cast<uint32_t>(id)); };
  };
  QObject::connect(source, &GetFileGadget::released, window, release(OBJ_SOURCE));
  QObject::connect(dest, &GetFileGadget::released, window, release(OBJ_DEST));
  QObject::connect(cancel, &QPushButton::clicked, window, release(OBJ_CANCEL));
  // Escape is what a progress box answers to: it stops whatever work Cancel would stop,
  // also before the bar shows.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
  escape->setContext(Qt::WindowShortcut);
  // Goes through click, so Escape queues the same OBJ_CANCEL event as the button itself.
  QObject::connect(escape, &QShortcut::activated, cancel, [cancel] {
    if (cancel->isEnabled()) cancel->click();
  });
  // A typed source is taken as a dropped one; a typed destination is reported as typed.
  QObject::connect(source, &GetFileGadget::entered, window, [window, source] {
    window->queue_source_files({source->full_file()});
    window->queue_event(WMHI_GADGETUP | OBJ_SOURCE);
  });
  // The added GADGET_TYPED bit lets the receiver tell a typed destination from the plain OBJ_DEST
  // event that released queues.
  QObject::connect(dest, &GetFileGadget::entered, window,
                   release(static_cast<int>(GADGET_TYPED | OBJ_DEST)));
  // activated fires only when the user picks an entry, so setting the index from code queues no
  // event.
  QObject::connect(format, &QComboBox::activated, window, release(OBJ_FORMAT));
  QObject::connect(convert, &QPushButton::clicked, window, release(OBJ_CONVERT));
  // Looks the fields up by slot, so this loop has to stay below the assignments to Objects.
  for (int id : {OBJ_QUALITY, OBJ_SMOOTH, OBJ_WIDTH, OBJ_HEIGHT, OBJ_WIDTH_PCT, OBJ_HEIGHT_PCT}) {
    QObject::connect(static_cast<IntegerGadget*>(Objects[id]), &IntegerGadget::released, window,
                     release(id));
  }
  return window;
}

// Makes each slider follow its number field. Typing 75 into the quality field emits
// valueChanged(75), and follow moves the slider to 75 silently, which ends the round trip there.
void link_number_fields() {
  const std::pair<int, int> links[] = {{OBJ_QUALITY, OBJ_QUALITY_SLIDER},
                                       {OBJ_SMOOTH, OBJ_SMOOTH_SLIDER}};
  for (const auto& [field_slot, slider_slot] : links) {
    auto* field = qobject_cast<IntegerGadget*>(Objects[field_slot]);
    auto* slider = qobject_cast<QSlider*>(Objects[slider_slot]);
    // An empty slot or a widget of another type casts to null and its pair is skipped, so a call
    // before make_window links nothing.
    if (field == nullptr || slider == nullptr) continue;
    QObject::connect(field, &QSpinBox::valueChanged, slider,
                     [slider](int value) { follow(slider, value); });
  }
}
