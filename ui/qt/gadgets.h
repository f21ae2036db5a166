// The window's own gadget widgets: the file field and the integer field.
#pragma once

#include <QSpinBox>
#include <QString>
#include <QWidget>

class QLineEdit;
class QToolButton;

// getfile.gadget: a path field and a button that opens a file dialog. The source field
// only shows its path; the destination field may also be typed in.
class GetFileGadget : public QWidget {
  Q_OBJECT

 public:
  GetFileGadget(const char* title, bool save_mode, QWidget* parent = nullptr);

  QString full_file() const;
  void set_full_file(const QString& path);
  // GFILE_REQUEST: opens the dialog; true when a file was chosen (it is then in the field).
  bool request();
  QLineEdit* edit() const { return edit_; }
  QToolButton* button() const { return button_; }

 Q_SIGNALS:
  void released();  // the button was pressed

 private:
  QString title_;
  bool save_mode_;
  QLineEdit* edit_;
  QToolButton* button_;
};

// integer.gadget: a number field held to its range and to a number of typed characters.
// valueChanged comes only from the user: values set by the program are set silently.
class IntegerGadget : public QSpinBox {
  Q_OBJECT

 public:
  IntegerGadget(int minimum, int maximum, int max_chars, int min_visible,
                QWidget* parent = nullptr);

  void set_number(int value);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  QValidator::State validate(QString& input, int& pos) const override;

 private:
  int max_chars_;
  int min_visible_;
};
