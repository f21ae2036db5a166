// The window's own gadget widgets: the file field and the integer field.
#pragma once

#include <QSpinBox>
#include <QString>
#include <QStringList>
#include <QWidget>

class QLineEdit;
class QToolButton;

// getfile.gadget: a path field and a button that opens a file dialog. A path may also be
// typed or pasted into the field. The source's dialog takes several files at once.
class GetFileGadget : public QWidget {
  Q_OBJECT

 public:
  GetFileGadget(const char* title, bool save_mode, QWidget* parent = nullptr);

  QString full_file() const;
  // Shows the end of text, so that a long path's file name is what shows.
  void set_full_file(const QString& text);
  // Every file the last request chose; empty after the field was set or typed in.
  const QStringList& chosen_files() const { return chosen_; }
  void set_chosen_files(const QStringList& files);
  // What the dialog offers (see GuiServices::SetFileFilter).
  void set_filter(const QString& name, const QString& suffix, bool folders);
  // GFILE_REQUEST: opens the dialog; true when a file was chosen (it is then in the field).
  bool request();
  QLineEdit* edit() const { return edit_; }
  QToolButton* button() const { return button_; }

 Q_SIGNALS:
  void released();  // the button was pressed
  void entered();   // a typed path: Return, or the focus left after typing

 private:
  void remember_folder(const QString& path);

  QString title_;
  bool save_mode_;
  QString filter_name_;
  QString suffix_;
  bool folders_ = false;
  QStringList chosen_;
  QString last_folder_;  // where the files last chosen or typed are, for the next request
  QLineEdit* edit_;
  QToolButton* button_;
};

// integer.gadget: a number field. What the user types is held to the field's range and to a
// number of typed characters; values the program sets are shown as they are (the dimension
// commands may set 0 or 99999 in a field whose range is narrower), and set silently.
// released() comes each time the user presses Return, leaves the field after typing in it,
// or steps the value, also when the value stays the same.
class IntegerGadget : public QSpinBox {
  Q_OBJECT

 public:
  IntegerGadget(int minimum, int maximum, int max_chars, int min_visible,
                QWidget* parent = nullptr);

  void set_number(int value);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  void stepBy(int steps) override;

 Q_SIGNALS:
  void released();

 protected:
  QValidator::State validate(QString& input, int& pos) const override;
  StepEnabled stepEnabled() const override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void entry_finished();

  bool edited_ = false;  // typed into since the last release
  bool returned_ = false;

  int minimum_;
  int maximum_;
  int max_chars_;
  int min_visible_;
};
