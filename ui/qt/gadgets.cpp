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

GetFileGadget::GetFileGadget(const char* title, bool save_mode, QWidget* parent)
    : QWidget(parent),
      title_(QString::fromUtf8(title != nullptr ? title : "")),
      save_mode_(save_mode),
      edit_(new QLineEdit(this)),
      button_(new QToolButton(this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  edit_->setReadOnly(!save_mode);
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
}

QString GetFileGadget::full_file() const { return edit_->text(); }

void GetFileGadget::set_full_file(const QString& path) { edit_->setText(path); }

bool GetFileGadget::request() {
  const QString current = full_file();
  QString chosen;
  if (save_mode_) {
    // The conversion job asks before replacing a file; the dialog must not ask too.
    chosen = QFileDialog::getSaveFileName(window(), title_, current, QString(), nullptr,
                                          QFileDialog::DontConfirmOverwrite);
  } else {
    const QString start = current.isEmpty() ? QString() : QFileInfo(current).absolutePath();
    chosen = QFileDialog::getOpenFileName(window(), title_, start);
  }
  if (chosen.isEmpty()) return false;
  set_full_file(chosen);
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
