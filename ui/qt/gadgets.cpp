#include "ui/qt/gadgets.h"

#include <algorithm>
#include <limits>

#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>

#include "picture/datatypes.h"
#include "ui/strings.h"

GetFileGadget::GetFileGadget(const char* title, bool save_mode, QWidget* parent)
    : QWidget(parent),
      title_(QString::fromUtf8(title != nullptr ? title : "")),
      save_mode_(save_mode),
      edit_(new QLineEdit(this)),
      button_(new QToolButton(this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  // A picture dropped anywhere on the window is a new source; the field must not take the
  // drop as text for itself.
  edit_->setAcceptDrops(false);
  edit_->setMinimumWidth(edit_->fontMetrics().averageCharWidth() * 24);
  button_->setIcon(style()->standardIcon(save_mode ? QStyle::SP_DialogSaveButton
                                                   : QStyle::SP_DialogOpenButton));
  button_->setToolTip(title_);
  layout->addWidget(edit_, 1);
  layout->addWidget(button_);
  setFocusProxy(edit_);
  connect(button_, &QToolButton::clicked, this, &GetFileGadget::released);
  connect(edit_, &QLineEdit::editingFinished, this, [this] {
    if (!edit_->isModified()) return;
    edit_->setModified(false);
    chosen_.clear();
    remember_folder(edit_->text());
    Q_EMIT entered();
  });
}

QString GetFileGadget::full_file() const { return edit_->text(); }

void GetFileGadget::set_full_file(const QString& text) {
  chosen_.clear();
  edit_->setText(text);
  edit_->setModified(false);
  // A path too long for the field shows its end, the file's name, as the cursor is there.
  edit_->setCursorPosition(static_cast<int>(text.size()));
  remember_folder(text);
}

void GetFileGadget::remember_folder(const QString& path) {
  const QFileInfo info(path);
  if (path.isEmpty() || !info.exists()) return;
  last_folder_ = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
}

void GetFileGadget::set_chosen_files(const QStringList& files) {
  set_full_file(files.isEmpty() ? QString() : files.front());
  chosen_ = files;
}

void GetFileGadget::set_filter(const QString& name, const QString& suffix, bool folders) {
  filter_name_ = name;
  suffix_ = suffix;
  folders_ = folders;
}

bool GetFileGadget::request() {
  const QString current = full_file();
  QFileDialog dialog(window(), title_);
  if (folders_) {
    // Titled by its purpose: it asks for a folder, not a file.
    if (!filter_name_.isEmpty()) dialog.setWindowTitle(filter_name_);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    if (QFileInfo(current).isDir()) dialog.setDirectory(current);
  } else if (save_mode_) {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The conversion job asks before replacing a file; the dialog must not ask too.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    if (!suffix_.isEmpty()) {
      dialog.setNameFilter(QStringLiteral("%1 (*.%2)").arg(filter_name_, suffix_));
      dialog.setDefaultSuffix(suffix_);
    }
    if (!current.isEmpty()) dialog.selectFile(current);
  } else {
    dialog.setFileMode(QFileDialog::ExistingFiles);
    // The decoder goes by content, so a picture with another name is one choice away.
    const QString pictures = QString::fromUtf8(STR_TX_REQ_PICTURES);
    const QString all_files = QString::fromUtf8(STR_TX_REQ_ALL_FILES);
    dialog.setNameFilters({QStringLiteral("%1 (%2)").arg(pictures, picture_name_patterns()),
                           QStringLiteral("%1 (*)").arg(all_files)});
    // Where the source is (also when the field shows a batch's count), not wherever the
    // last dialog of any field was.
    if (!current.isEmpty() && QFileInfo(current).exists()) {
      dialog.setDirectory(QFileInfo(current).absolutePath());
    } else if (!last_folder_.isEmpty()) {
      dialog.setDirectory(last_folder_);
    }
  }
  if (dialog.exec() != QDialog::Accepted) return false;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) return false;
  set_chosen_files(chosen);
  return true;
}

IntegerGadget::IntegerGadget(int minimum, int maximum, int max_chars, int min_visible,
                             QWidget* parent)
    : QSpinBox(parent),
      minimum_(minimum),
      maximum_(maximum),
      max_chars_(max_chars),
      min_visible_(min_visible) {
  // The widget's own range is wide so that a value the program sets is shown unchanged;
  // the field's range applies to what the user enters.
  setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  setValue(minimum);
  setKeyboardTracking(false);
  setButtonSymbols(QAbstractSpinBox::NoButtons);
  setAlignment(Qt::AlignRight);
  setAccelerated(true);
  connect(this, &QAbstractSpinBox::editingFinished, this, &IntegerGadget::entry_finished);
  connect(lineEdit(), &QLineEdit::textEdited, this, [this] { edited_ = true; });
}

void IntegerGadget::set_number(int value) {
  const QSignalBlocker blocker(this);
  setValue(value);
}

void IntegerGadget::keyPressEvent(QKeyEvent* event) {
  returned_ = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  QSpinBox::keyPressEvent(event);
  returned_ = false;
}

void IntegerGadget::entry_finished() {
  // Leaving a field without typing in it (a requester opening, a click elsewhere) is no
  // entry; Return always is.
  if (!isEnabled() || !(returned_ || edited_)) return;
  edited_ = false;
  const int held = std::clamp(value(), minimum_, maximum_);
  if (held != value()) setValue(held);
  Q_EMIT released();
}

void IntegerGadget::stepBy(int steps) {
  const long long wanted = static_cast<long long>(value()) + steps;
  const int held = static_cast<int>(std::clamp<long long>(wanted, minimum_, maximum_));
  if (held != value()) setValue(held);
  Q_EMIT released();
}

QAbstractSpinBox::StepEnabled IntegerGadget::stepEnabled() const {
  StepEnabled enabled = StepNone;
  if (value() > minimum_) enabled |= StepDownEnabled;
  if (value() < maximum_) enabled |= StepUpEnabled;
  return enabled;
}

QSize IntegerGadget::sizeHint() const {
  // Sized by the characters the field takes, not by the widget's wide range.
  QSize size = QSpinBox::sizeHint();
  const int chars = std::max(min_visible_, max_chars_);
  size.setWidth(fontMetrics().horizontalAdvance(QString(chars + 1, u'0')) + 20);
  return size;
}

QSize IntegerGadget::minimumSizeHint() const { return sizeHint(); }

QValidator::State IntegerGadget::validate(QString& input, int& /*pos*/) const {
  if (input.isEmpty()) return QValidator::Intermediate;
  if (input.size() > max_chars_) return QValidator::Invalid;
  for (const QChar c : input) {
    if (!c.isDigit()) return QValidator::Invalid;
  }
  // Any number of the allowed length; the range is applied when the entry ends.
  return QValidator::Acceptable;
}
