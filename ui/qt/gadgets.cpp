#include "ui/qt/gadgets.h"

#include <algorithm>

#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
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
    : QSpinBox(parent), max_chars_(max_chars), min_visible_(min_visible) {
  setRange(minimum, maximum);
  setKeyboardTracking(false);
  setButtonSymbols(QAbstractSpinBox::NoButtons);
  setAlignment(Qt::AlignRight);
  setAccelerated(true);
}

void IntegerGadget::set_number(int value) {
  const QSignalBlocker blocker(this);
  setValue(value);
}

QSize IntegerGadget::sizeHint() const {
  QSize size = QSpinBox::sizeHint();
  const int chars = std::max(min_visible_, max_chars_);
  const int wanted = fontMetrics().horizontalAdvance(QString(chars + 1, u'0')) + 12;
  size.setWidth(std::max(size.width(), wanted));
  return size;
}

QSize IntegerGadget::minimumSizeHint() const { return sizeHint(); }

QValidator::State IntegerGadget::validate(QString& input, int& pos) const {
  if (input.size() > max_chars_) return QValidator::Invalid;
  return QSpinBox::validate(input, pos);
}
