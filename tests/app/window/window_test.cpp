// The program on the real Qt widgets (offscreen platform): startup's start state, the
// gadgets and their links, the commands typed and clicked into the window, the requesters
// and shutdown.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <cstdlib>
#include <QComboBox>
#include <QCursor>
#include <QFileDialog>
#include <QImage>
#include <QImageReader>
#include <QProgressBar>
#include <QScrollArea>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QElapsedTimer>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>
#include <sched.h>
#include <zlib.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "app/window/event_loop.h"
#include "app/window/qt_window_system.h"
#include "app/window/startup.h"
#include "tests/app/app_fixture.h"
#include "ui/qt/gadgets.h"
#include "ui/qt/qt_gui.h"
#include "ui/qt/text.h"
#include "ui/qt/window.h"
#include "ui/requesters.h"

namespace {

// Qt widgets need a living QApplication, so one is made before the first test and deleted after
// the last, rather than at static destruction.
class QtEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so these must
    // not be locals of this call.
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    application_ = new QApplication(argc, argv);
  }
  void TearDown() override {
    delete application_;
    application_ = nullptr;
  }

 private:
  QApplication* application_ = nullptr;
};
// Registered during static initialisation, before the tests are run. GoogleTest takes ownership of
// the environment, so nothing here deletes it.
const testing::Environment* const qt_environment =
    testing::AddGlobalTestEnvironment(new QtEnvironment);

// Finds a widget by its slot in Objects. An empty slot or a widget of another class gives null and
// a failure that names the slot.
template <typename T>
T* gadget(int slot) {
  auto* widget = qobject_cast<T*>(Objects[slot]);
  EXPECT_NE(widget, nullptr) << "slot " << slot;
  return widget;
}

IntegerGadget* field(int slot) { return gadget<IntegerGadget>(slot); }

// Runs the started program on real widgets. A test sends keys and clicks, handle() lets the
// program act on them, and the two hooks answer in place of modal dialogs, which would otherwise
// block the test. What the hooks were asked is kept for the checks.
class Window : public testing::Test {
 protected:
  void SetUp() override {
    reset_picture_record();
    // Records the requester, then takes the next queued answer. The hooks are set before startup
    // so that a requester shown there is caught as well.
    qt_.requester_hook = [this](const Requester& requester) -> std::optional<int> {
      shown_.push_back(requester);
      // An override cursor is the sign of the busy pointer; noting it here tells whether the
      // requester appeared during a command's busy time.
      busy_at_requester_.push_back(QApplication::overrideCursor() != nullptr);
      // With no answer queued the reply is 0, the number of the rightmost gadget: "No", "Cancel"
      // or a lone "Ok". Tests therefore queue answers just for the questions they care about.
      int answer = 0;
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.erase(answers_.begin());
      }
      return answer;
    };
    qt_.file_hook = [this](int slot) -> std::optional<std::string> {
      file_requests_.push_back(slot);
      // An empty queue gives no value at all, which differs from a queued empty string.
      if (file_choices_.empty()) return std::nullopt;
      std::string chosen = file_choices_.front();
      file_choices_.erase(file_choices_.begin());
      return chosen;
    };
    int code = 0;
    // A fatal check: without a running program the tests would reach for widgets that do not
    // exist.
    ASSERT_EQ(startup(window_system_, program_, &code), Started::Running);
    window_ = qt_.window();
    ASSERT_NE(window_, nullptr);
    // Focus and keyboard shortcuts work in the active window, so the tests wait for that before
    // sending keys.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_));
  }
  void TearDown() override {
    // Runs also after a test that has already called shutdown itself, so shutdown has to bear a
    // second call.
    shutdown(window_system_);
    reset_picture_record();
  }

  // Lets Qt deliver what the test did, then runs the commands it queued.
  void handle() {
    // The order matters: Qt first turns the sent events into queued input, then handle_input works
    // through that input. In reverse the commands would wait for the next call.
    QCoreApplication::processEvents();
    handle_input(program_.loop);
  }

  // Types into a number field as a user does: replaces its text and presses Return.
  void type(int slot, const QString& text) {
    IntegerGadget* spin = field(slot);
    spin->setFocus();
    // Selecting first makes the typed digits replace the old number instead of being added to it.
    spin->selectAll();
    QTest::keyClicks(spin, text);
    // Return ends the entry and sends the field's command, also when the number is unchanged.
    QTest::keyClick(spin, Qt::Key_Return);
    handle();
  }

  // Queues the path first, because the click makes the program ask file_hook for it while handle()
  // runs. Newlines in the string separate several paths.
  void load_source(const std::string& path) {
    file_choices_.push_back(path);
    QTest::mouseClick(gadget<GetFileGadget>(OBJ_SOURCE)->button(), Qt::LeftButton);
    handle();
  }

  // Moves the selection one entry per key press, so index must be one of the list's own, 0 to 7;
  // the loops end when it is reached. The program handles the input after the last step.
  void choose_format(int index) {
    auto* combo = gadget<QComboBox>(OBJ_FORMAT);
    combo->setFocus();
    while (combo->currentIndex() < index) QTest::keyClick(combo, Qt::Key_Down);
    while (combo->currentIndex() > index) QTest::keyClick(combo, Qt::Key_Up);
    handle();
  }

  int number(int slot) { return field(slot)->value(); }
  // Qt reports a widget as disabled also when one of its parents is.
  bool enabled(int slot) { return Objects[slot]->isEnabled(); }

  // Comes before window_system_, which refers to it.
  QtGui qt_;
  QtWindowSystem window_system_{qt_};
  Program program_;
  // Borrowed from qt_, whose window is gone after shutdown.
  MainWindow* window_ = nullptr;
  std::vector<Requester> shown_;
  std::vector<bool> busy_at_requester_;
  std::vector<int> answers_;
  std::vector<std::string> file_choices_;
  std::vector<int> file_requests_;
  TempDir dir_;
};

TEST_F(Window, StartsWithTheStartValuesAndTheGadgetsDisabledAsMade) {
  EXPECT_EQ(number(OBJ_WIDTH_PCT), 100);
  EXPECT_EQ(number(OBJ_HEIGHT_PCT), 100);
  EXPECT_EQ(number(OBJ_QUALITY), 80);
  EXPECT_EQ(gadget<QSlider>(OBJ_QUALITY_SLIDER)->value(), 80);
  EXPECT_EQ(number(OBJ_SMOOTH), 0);
  EXPECT_EQ(gadget<QSlider>(OBJ_SMOOTH_SLIDER)->value(), 0);
  // Size and Convert gadgets wait for a picture, the rest for a format that uses them; the start
  // format, IFF, uses none of the quality settings.
  for (int slot : {OBJ_CONVERT, OBJ_WIDTH, OBJ_HEIGHT, OBJ_WIDTH_PCT, OBJ_HEIGHT_PCT,
                   OBJ_QUALITY_SLIDER, OBJ_SMOOTH_SLIDER, OBJ_QUALITY, OBJ_SMOOTH,
                   OBJ_LOSSLESS}) {
    EXPECT_FALSE(enabled(slot)) << slot;
  }
  for (int slot : {OBJ_SOURCE, OBJ_DEST, OBJ_FORMAT, OBJ_TABS}) EXPECT_TRUE(enabled(slot));
  auto* combo = gadget<QComboBox>(OBJ_FORMAT);
  EXPECT_EQ(combo->currentText(), "IFF");
  ASSERT_EQ(combo->count(), 8);
  EXPECT_EQ(combo->itemText(1), "JP(E)G");
  EXPECT_EQ(combo->itemText(3), "HTML");
  EXPECT_EQ(combo->itemText(4), "WebP");
  EXPECT_EQ(combo->itemText(7), "TIFF");
  // The first two slots hold no widget, so code that walks through Objects has to expect null.
  EXPECT_EQ(Objects[0], nullptr);
  EXPECT_EQ(Objects[1], nullptr);
  EXPECT_EQ(Objects[OBJ_PREVIEW]->size(), QSize(160, 120));
  EXPECT_FALSE(gadget<QLabel>(OBJ_PREVIEW)->pixmap().isNull());  // the placeholder

  auto* tabs = gadget<QTabWidget>(OBJ_TABS);
  EXPECT_EQ(tabs->currentIndex(), 0);
  EXPECT_EQ(tabs->tabText(0), "&Main");
  EXPECT_EQ(tabs->tabText(1), "&Options");
  QStringList frames;
  // Qt reads a single "&" in a group box title as the mark of an Alt letter, so the literal one in
  // "Path & Format" is doubled.
  for (const QGroupBox* box : window_->findChildren<QGroupBox*>()) frames << box->title();
  EXPECT_TRUE(frames.contains("Path && Format")) << frames.join(", ").toStdString();
  EXPECT_TRUE(frames.contains("Dimensions:"));
  EXPECT_EQ(gadget<QPushButton>(OBJ_CONVERT)->text(), "&Convert");
  EXPECT_EQ(window_->windowTitle(), "Picarello");

  const QList<QAction*> menus = window_->menuBar()->actions();
  ASSERT_EQ(menus.size(), 2);
  // Alt letters the tabs and buttons leave free: O is the Options tab's.
  EXPECT_EQ(menus[0]->text(), "&Project");
  EXPECT_EQ(menus[1]->text(), "Op&tions");
  const QList<QAction*> project = menus[0]->menu()->actions();
  ASSERT_EQ(project.size(), 2);
  // Two shortcuts lead to the same entry, so the whole list is compared and not just the first.
  EXPECT_EQ(project[0]->shortcuts(), (QList<QKeySequence>{QKeySequence("Ctrl+?"),
                                                          QKeySequence(Qt::Key_F1)}));
  EXPECT_EQ(project[1]->shortcut(), QKeySequence("Ctrl+Q"));
  QMenu* qualities = menus[1]->menu()->actions().at(0)->menu();
  ASSERT_NE(qualities, nullptr);
  QStringList checked;
  for (const QAction* action : qualities->actions()) {
    EXPECT_TRUE(action->isCheckable());
    if (action->isChecked()) checked << action->text();
  }
  // One string in the list means that exactly one quality is checked at the start.
  EXPECT_EQ(checked, QStringList{"Good (Photos)"});
}

// Format 1, JPEG, enables both sliders and both fields. The link is checked in both directions:
// slider to field with the quality, field to slider with the smoothing.
TEST_F(Window, JpegGadgetsFollowTheFormatAndTheirSlidersAndFieldsAreLinked) {
  choose_format(1);
  const int jpeg[] = {OBJ_QUALITY_SLIDER, OBJ_SMOOTH_SLIDER, OBJ_QUALITY, OBJ_SMOOTH};
  for (int slot : jpeg) EXPECT_TRUE(enabled(slot)) << slot;

  auto* quality_slider = gadget<QSlider>(OBJ_QUALITY_SLIDER);
  quality_slider->setFocus();
  // Each press of Left takes one off the start value of 80: 80 - 25 = 55.
  for (int i = 0; i < 25; ++i) QTest::keyClick(quality_slider, Qt::Key_Left);
  EXPECT_EQ(quality_slider->value(), 55);
  EXPECT_EQ(number(OBJ_QUALITY), 55);

  type(OBJ_SMOOTH, "30");
  EXPECT_EQ(gadget<QSlider>(OBJ_SMOOTH_SLIDER)->value(), 30);
  type(OBJ_QUALITY, "150");  // held to the range by the field, not cut to "15"
  EXPECT_EQ(number(OBJ_QUALITY), 100);
  EXPECT_EQ(quality_slider->value(), 100);

  // Goes back to JPEG before each format, so that the gadgets are enabled again and the change to
  // 0, 2 or 3 is what disables them.
  for (int format : {0, 2, 3}) {
    choose_format(1);
    choose_format(format);
    for (int slot : jpeg) EXPECT_FALSE(enabled(slot)) << format << " " << slot;
  }
}

// The preview box is 160 x 120. For 800 x 200 the width decides: the factor is 160 / 800 = 0.2,
// which gives 160 x 40, so the proportions are kept.
TEST_F(Window, LoadingASourceShowsItsPreviewAndSize) {
  load_source(write_picture(dir_, "wide.png", 800, 200));
  EXPECT_EQ(file_requests_, std::vector<int>{OBJ_SOURCE});
  EXPECT_EQ(gadget<QLabel>(OBJ_PREVIEW)->pixmap().size(), QSize(160, 40));
  EXPECT_EQ(number(OBJ_WIDTH), 800);
  EXPECT_EQ(number(OBJ_HEIGHT), 200);
  EXPECT_EQ(number(OBJ_WIDTH_PCT), 100);
  EXPECT_EQ(number(OBJ_HEIGHT_PCT), 100);
  for (int slot : {OBJ_CONVERT, OBJ_WIDTH, OBJ_HEIGHT, OBJ_WIDTH_PCT, OBJ_HEIGHT_PCT}) {
    EXPECT_TRUE(enabled(slot)) << slot;
  }
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(Window, DimensionExamplesTypedIntoTheFields) {
  struct Case {
    int w, h;
    int slot;
    const char* typed;
    int width, height, width_pct, height_pct;
  };
  // The numbers pin down that fractions are cut, not rounded: 29 of 100 wide makes 50 high into
  // 14.5, so 14, and 500 of 1000 makes 333 into 166.5, so 166, which is 49 percent. The width
  // percentage for 29 of 100 is expected as 28.
  const Case cases[] = {
      {640, 480, OBJ_WIDTH, "320", 320, 240, 50, 50},
      {100, 50, OBJ_WIDTH, "29", 29, 14, 28, 28},
      {1000, 333, OBJ_WIDTH, "500", 500, 166, 50, 49},
      {640, 480, OBJ_WIDTH_PCT, "33", 211, 158, 33, 33},
      // Computed values are set as they come out, beyond a field's own range...
      {100, 100, OBJ_WIDTH, "99999", 99999, 99999, 99999, 99999},
      {640, 480, OBJ_WIDTH, "1", 1, 0, 0, 0},
      // ...while what is typed is held to it: 0 becomes the pixel fields' minimum of 1.
      {640, 480, OBJ_WIDTH, "0", 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " typed " << c.typed);
    load_source(write_picture(dir_, "source.png", c.w, c.h));
    // Makes sure that the load has set the fields anew, since each case writes its picture over
    // the last one's file.
    ASSERT_EQ(number(OBJ_WIDTH), c.w);
    type(c.slot, c.typed);
    EXPECT_FALSE(window_->has_input());  // the values set by the command send no releases
    EXPECT_EQ(number(OBJ_WIDTH), c.width);
    EXPECT_EQ(number(OBJ_HEIGHT), c.height);
    EXPECT_EQ(number(OBJ_WIDTH_PCT), c.width_pct);
    EXPECT_EQ(number(OBJ_HEIGHT_PCT), c.height_pct);
  }
}

TEST_F(Window, ReturnInAFieldRunsItsCommandAlsoForAnUnchangedValue) {
  load_source(write_picture(dir_, "source.png", 100, 50));
  type(OBJ_WIDTH, "29");
  ASSERT_EQ(number(OBJ_WIDTH_PCT), 28);
  // The percent field already shows 28, yet the command has to run: the width goes from 29 to 28
  // percent of 100, which is 28, and the height is 28 percent of 50, which is 14.
  type(OBJ_WIDTH_PCT, "28");  // the value the field already shows
  EXPECT_EQ(number(OBJ_WIDTH), 28);
  EXPECT_EQ(number(OBJ_HEIGHT), 14);
}

TEST_F(Window, PercentFieldsTakeAtMostThreeTypedCharacters) {
  load_source(write_picture(dir_, "source.png", 640, 480));
  // The fourth character is not taken, so "5000" becomes 500 percent, and 640 x 5 = 3200.
  type(OBJ_WIDTH_PCT, "5000");
  EXPECT_EQ(number(OBJ_WIDTH_PCT), 500);
  EXPECT_EQ(number(OBJ_WIDTH), 3200);
}

TEST_F(Window, AnUnloadableSourceIsReportedAndConvertStaysDisabled) {
  const std::string path = dir_.file("broken.png");
  // A right PNG signature followed by text: the file is recognised as PNG by its first bytes and
  // fails while being read.
  std::ofstream(path) << "\x89PNG\r\n\x1a\n truncated";
  load_source(path);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].image, REQIMAGE_ERROR);
  // Searching backwards from position 0 can match at the start alone, so this tests a prefix and
  // leaves the decoder's reason open.
  EXPECT_EQ(shown_[0].body.rfind("Cannot load " + path + ":\n", 0), 0u) << shown_[0].body;
  // The error is shown under the normal pointer, unlike "Finished", which a conversion shows while
  // the pointer is still busy.
  EXPECT_FALSE(busy_at_requester_[0]);
  EXPECT_FALSE(enabled(OBJ_CONVERT));
  EXPECT_FALSE(enabled(OBJ_WIDTH));
}

TEST_F(Window, ConvertsToEachFormatWithTheRequestersAnswered) {
  load_source(write_picture(dir_, "photo.png", 64, 48));
  type(OBJ_WIDTH_PCT, "50");
  struct Format {
    int index;
    const char* name;
    std::string magic;
  };
  // Each file is known by its first bytes. AVIF's start with zeros, so its string is given a
  // length; a plain literal would end at the first zero. HTML comes last because the overwrite
  // checks below go on with its destination and format.
  const Format formats[] = {{0, "out.iff", "FORM"},
                            {1, "out.jpg", "\xff\xd8\xff"},
                            {2, "out.png", "\x89PNG"},
                            {4, "out.webp", "RIFF"},
                            {5, "out.avif", std::string("\0\0\0", 3)},
                            {6, "out.jxl", "\xff\x0a"},
                            {7, "out.tif", "II*"},
                            {3, "out.html", "<"}};
  for (const Format& format : formats) {
    SCOPED_TRACE(format.name);
    const std::string dest = dir_.file(format.name);
    QLineEdit* dest_edit = gadget<GetFileGadget>(OBJ_DEST)->edit();
    dest_edit->setFocus();
    dest_edit->selectAll();
    QTest::keyClicks(dest_edit, QString::fromStdString(dest));
    // Chosen after the destination, because a destination's extension can pick a format too; the
    // explicit choice has the last word.
    choose_format(format.index);
    shown_.clear();
    busy_at_requester_.clear();
    QTest::mouseClick(gadget<QPushButton>(OBJ_CONVERT), Qt::LeftButton);
    handle();
    // One requester means that no overwrite question came up: each name is new in the test's
    // folder.
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].body, "Finished");
    EXPECT_TRUE(busy_at_requester_[0]);  // the job runs under the busy pointer
    std::ifstream in(dest, std::ios::binary);
    std::string head(format.magic.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, format.magic);
    for (int slot : {OBJ_CONVERT, OBJ_SOURCE, OBJ_DEST, OBJ_FORMAT}) EXPECT_TRUE(enabled(slot));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }
  // Half of 64 x 48, still held as the scaled bitmap after the last conversion.
  EXPECT_EQ(pic.scaled_width, 32);
  EXPECT_EQ(pic.scaled_height, 24);

  // The destination exists now: "_No" keeps it, "_Yes" replaces it.
  const std::string html = dir_.file("out.html");
  std::ofstream(html) << "keep";
  shown_.clear();
  // 0 is the rightmost gadget, "_No". The size checked below is the 4 bytes of "keep".
  answers_ = {0};
  QTest::mouseClick(gadget<QPushButton>(OBJ_CONVERT), Qt::LeftButton);
  handle();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].image, REQIMAGE_QUESTION);
  EXPECT_EQ(std::filesystem::file_size(html), 4u);
  shown_.clear();
  // The first answer is "_Yes" to the question, the second closes the "Finished" requester.
  answers_ = {1, 0};
  QTest::mouseClick(gadget<QPushButton>(OBJ_CONVERT), Qt::LeftButton);
  handle();
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[1].body, "Finished");
  EXPECT_GT(std::filesystem::file_size(html), 4u);
}

TEST_F(Window, ConvertWithAnEmptyDestinationOpensTheDestinationRequester) {
  load_source(write_picture(dir_, "photo.png", 20, 10));
  const std::string dest = dir_.file("chosen.html");
  file_choices_ = {dest};
  // The format is set before Convert is pressed, so the destination requester already opens for
  // HTML.
  choose_format(3);
  QTest::mouseClick(gadget<QPushButton>(OBJ_CONVERT), Qt::LeftButton);
  handle();
  // The order of the requests shows that the destination was asked for by Convert and after the
  // source.
  EXPECT_EQ(file_requests_, (std::vector<int>{OBJ_SOURCE, OBJ_DEST}));
  EXPECT_TRUE(std::filesystem::exists(dest));
  EXPECT_EQ(gadget<GetFileGadget>(OBJ_DEST)->full_file().toStdString(), dest);
}

TEST_F(Window, ADroppedPictureLoadsAsTheSourceWithoutARequester) {
  // Drops on the path fields pass on to the window rather than becoming their text.
  for (int slot : {OBJ_SOURCE, OBJ_DEST}) {
    EXPECT_FALSE(gadget<GetFileGadget>(slot)->edit()->acceptDrops()) << slot;
  }
  const std::string path = write_picture(dir_, "dropped picture.png", 300, 200);
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
  const QPoint at = window_->rect().center();
  // A drop is preceded by a drag enter, and a window that does not accept the enter gets no drop.
  // sendEvent delivers at once, so mime and the events can live on the stack.
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window_, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window_, &drop);
  handle();
  // file_hook was not asked: the dropped path itself served as the choice.
  EXPECT_TRUE(file_requests_.empty());
  ASSERT_NE(pic.bitmap, nullptr);
  EXPECT_EQ(number(OBJ_WIDTH), 300);
  EXPECT_EQ(gadget<GetFileGadget>(OBJ_SOURCE)->full_file().toStdString(), path);
  EXPECT_TRUE(enabled(OBJ_CONVERT));

  // The source button still opens the requester afterwards.
  load_source(write_picture(dir_, "next.png", 30, 20));
  EXPECT_EQ(file_requests_, std::vector<int>{OBJ_SOURCE});
  EXPECT_EQ(number(OBJ_WIDTH), 30);
}

// Each key press queues a command that handle() carries out. Quitting just sets the loop's flag,
// so the widgets can still be used afterwards.
TEST_F(Window, MenuKeysShowTheAboutTextAndQuit) {
  QTest::keyClick(window_, Qt::Key_Question, Qt::ControlModifier);
  handle();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].body, about_text());
  EXPECT_EQ(shown_[0].gadgets, "Ok");
  EXPECT_FALSE(program_.loop.quit);

  // Finds the quality submenu by position: the second menu, then its first entry.
  QMenu* qualities = window_->menuBar()->actions().at(1)->menu()->actions().at(0)->menu();
  qualities->actions().at(0)->trigger();  // "Poor"
  handle();
  EXPECT_EQ(status_scale, ScaleQuality::Poor);
  EXPECT_TRUE(qualities->actions().at(0)->isChecked());
  // The entries exclude each other: choosing the first takes the check mark from "Good (Photos)".
  EXPECT_FALSE(qualities->actions().at(1)->isChecked());

  QTest::keyClick(window_, Qt::Key_Q, Qt::ControlModifier);
  handle();
  EXPECT_TRUE(program_.loop.quit);
}

TEST_F(Window, ClosingTheWindowQuitsAndShutdownFreesEverything) {
  load_source(write_picture(dir_, "photo.png", 40, 30));
  const std::string dest = dir_.file("out.png");
  file_choices_ = {dest};
  choose_format(2);
  QTest::mouseClick(gadget<QPushButton>(OBJ_CONVERT), Qt::LeftButton);
  handle();
  // Ensures that a scaled bitmap exists, so that the checks after shutdown cover the source, the
  // preview and the scaled bitmap.
  ASSERT_NE(pic.scaled, nullptr);
  window_->close();
  handle();
  EXPECT_TRUE(program_.loop.quit);
  EXPECT_TRUE(window_->isVisible());  // the loop decides; shutdown closes it

  // Called by the test to look at what is left; TearDown calls it once more.
  shutdown(window_system_);
  EXPECT_EQ(pic.bitmap, nullptr);
  EXPECT_EQ(pic.preview, nullptr);
  EXPECT_EQ(pic.scaled, nullptr);
  EXPECT_EQ(gui, nullptr);
  EXPECT_EQ(qt_.window(), nullptr);
  // The widgets go with the window, so a slot left filled would point to a destroyed one.
  for (QWidget* slot : Objects) EXPECT_EQ(slot, nullptr);
}

TEST_F(Window, CtrlCEndsTheLoopAfterThePendingInput) {
  choose_format(1);
  // Clears events that are still waiting, so that the key press below is the one input in the
  // window.
  QCoreApplication::processEvents();
  // A format change waits in the window when Ctrl-C comes.
  auto* combo = gadget<QComboBox>(OBJ_FORMAT);
  QTest::keyClick(combo, Qt::Key_Down);
  // The key press is queued and not yet handled, which is the state the test needs before the
  // signal.
  ASSERT_TRUE(window_->has_input());
  // raise returns after the handler has run, so the break is already noted when event_loop starts.
  std::raise(SIGINT);
  event_loop(program_.loop);
  EXPECT_TRUE(program_.loop.quit);
  EXPECT_FALSE(enabled(OBJ_QUALITY));  // "PNG" was handled before the loop ended
}

// The size of the picture file at path, or 0 x 0 when Qt cannot read it whole.
QSize picture_size(const std::string& path) {
  QImage image;
  if (!image.load(QString::fromStdString(path))) return {};
  return image.size();
}

// Runs act on the next modal dialog once it is open (a command opens it later).
void when_modal(std::function<void(QWidget*)> act) {
  // Must be called before the command that opens the dialog: the dialog runs its own loop inside
  // that command, which does not return until the dialog is closed. The timer is on the heap
  // because it has to outlive this function.
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) return;
    // Stopped before act, which may process events itself and would otherwise be entered again. It
    // is deleted later because it is still sending its signal here.
    poll->stop();
    poll->deleteLater();
    act(modal);
  });
  poll->start(5);
}

// Types a destination into its field as a user does, ending with Return.
void type_destination(const std::string& path) {
  // Sends the keys but runs no command; the caller follows with handle(), or with a helper that
  // calls it.
  QLineEdit* edit = gadget<GetFileGadget>(OBJ_DEST)->edit();
  edit->setFocus();
  edit->selectAll();
  QTest::keyClicks(edit, QString::fromStdString(path));
  QTest::keyClick(edit, Qt::Key_Return);
}

TEST_F(Window, TheLosslessBoxMakesALosslessWebp) {
  load_source(write_picture(dir_, "photo.png", 64, 48));
  choose_format(4);
  ASSERT_TRUE(enabled(OBJ_LOSSLESS));
  gadget<QCheckBox>(OBJ_LOSSLESS)->setChecked(true);
  // Both settings go through the same destination and Convert steps, so the box is what makes the
  // two files differ.
  for (const bool lossless : {true, false}) {
    gadget<QCheckBox>(OBJ_LOSSLESS)->setChecked(lossless);
    const std::string dest = dir_.file(lossless ? "exact.webp" : "lossy.webp");
    type_destination(dest);
    handle();
    shown_.clear();
    QTest::mouseClick(gadget<QPushButton>(OBJ_CONVERT), Qt::LeftButton);
    handle();
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].body, "Finished");
    std::ifstream in(dest, std::ios::binary);
    // Sixteen bytes reach the end of the first chunk's name: "RIFF", a four-byte size, "WEBP",
    // then the name at offset 12. That name has four characters, hence the space in "VP8 ".
    std::string head(16, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // VP8L is WebP's lossless bitstream, VP8 its lossy one.
    EXPECT_EQ(head.substr(12, 4), lossless ? "VP8L" : "VP8 ") << dest;
  }
  // A format without the choice disables the box.
  choose_format(1);
  EXPECT_FALSE(enabled(OBJ_LOSSLESS));
}

// The Camera data chooser applies to the formats that carry it; "Remove" writes none.
TEST_F(Window, TheCameraDataChooserKeepsOrRemovesTheCameraData) {
  const std::string source = write_picture(dir_, "photo.png", 64, 48);
  // Needs exiftool on the path. The tag must be in the file before it is loaded, and overwriting
  // in place leaves no backup copy in the folder.
  ASSERT_EQ(std::system(("exiftool -q -overwrite_original -EXIF:Make=Picarello '" + source + "'")
                            .c_str()),
            0);
  load_source(source);
  // IFF ILBM and HTML carry none; the web's and archives' formats do.
  for (const int format : {0, 3}) {
    choose_format(format);
    EXPECT_FALSE(enabled(OBJ_METADATA)) << format;
  }
  for (const int format : {4, 5, 6, 7}) {
    choose_format(format);
    EXPECT_TRUE(enabled(OBJ_METADATA)) << format;
  }
  choose_format(1);
  ASSERT_TRUE(enabled(OBJ_METADATA));
  // Entry 0 keeps the camera data and entry 2 removes it. The other gadgets stay as they are, so
  // the chooser accounts for the difference between the files.
  for (const int choice : {0, 2}) {
    gadget<QComboBox>(OBJ_METADATA)->setCurrentIndex(choice);
    const std::string dest = dir_.file(choice == 0 ? "kept.jpg" : "removed.jpg");
    type_destination(dest);
    handle();
    shown_.clear();
    QTest::mouseClick(gadget<QPushButton>(OBJ_CONVERT), Qt::LeftButton);
    handle();
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].body, "Finished");
    std::ifstream in(dest, std::ios::binary);
    // Reads the whole file, as the block may stand anywhere in the header. Its marker is searched
    // for with a length of 6 because it ends in two zero bytes.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The EXIF block's APP1 segment, with the camera's name in it.
    EXPECT_EQ(bytes.find(std::string("Exif\0\0", 6)) != std::string::npos, choice == 0) << dest;
  }
}

// Keeps the window's work to two cores while it lives: on every core of a fast, idle machine
// a large picture is done before a key pressed at the progress bar arrives. The threads the
// work starts take the affinity of the thread that starts them.
class FewCores {
 public:
  FewCores() {
    // 0 means the calling thread. If the current set cannot be read, nothing is changed now and
    // nothing is put back later.
    had_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    if (!had_) return;
    cpu_set_t few;
    CPU_ZERO(&few);
    // Picks from the cores the thread may already use, since others could be refused. From a set
    // of 4, 5, 6 and 7 it keeps 4 and 5; a set with one core is kept as it is.
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &few);
        ++kept;
      }
    }
    sched_setaffinity(0, sizeof few, &few);
  }
  ~FewCores() {
    // Acts on the calling thread again, so the object has to be destroyed on the thread that made
    // it.
    if (had_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  // A copy would put the saved set back a second time, possibly while the other object still wants
  // two cores.
  FewCores(const FewCores&) = delete;
  FewCores& operator=(const FewCores&) = delete;

 private:
  cpu_set_t saved_{};
  bool had_ = false;
};

class BatchWindow : public Window {
 protected:
  // Several files chosen at once in the source requester.
  void choose_sources(const std::vector<std::string>& paths) {
    // The file requester hands over several choices as one string with a path per line.
    std::string lines;
    for (const std::string& path : paths) lines += path + "\n";
    load_source(lines);
  }
  // Clears the old requesters first, so that shown_ holds those of this run alone. It returns when
  // the batch is over or stopped.
  void convert() {
    shown_.clear();
    QTest::mouseClick(gadget<QPushButton>(OBJ_CONVERT), Qt::LeftButton);
    handle();
  }
};

TEST_F(BatchWindow, SeveralPicturesGoIntoTheFolderNamedAfterTheirSourcesInTheirOwnProportions) {
  // "beta.bmp.png" has an inner dot: just the last extension belongs to the format, and the rest
  // of the name has to survive.
  const std::vector<std::string> sources = {write_picture(dir_, "alpha.png", 80, 40),
                                            write_picture(dir_, "beta.bmp.png", 30, 60),
                                            write_picture(dir_, "gamma.png", 50, 50)};
  choose_sources(sources);
  EXPECT_EQ(gadget<GetFileGadget>(OBJ_SOURCE)->full_file(), "3 pictures");
  EXPECT_EQ(gadget<QLabel>(OBJ_PREVIEW)->pixmap().size(), QSize(160, 80));  // the first
  EXPECT_EQ(number(OBJ_WIDTH), 80);
  // The width is given and each height follows its own picture: 80 x 40 becomes 20 x 10, 30 x 60
  // becomes 20 x 40, and 50 x 50 becomes 20 x 20.
  type(OBJ_WIDTH, "20");  // every picture 20 wide
  EXPECT_EQ(number(OBJ_HEIGHT), 10);

  // The folder is made beforehand, or the batch would begin with the question whether to create
  // it.
  std::filesystem::create_directory(dir_.file("out"));
  type_destination(dir_.file("out"));
  choose_format(2);
  convert();
  EXPECT_EQ(picture_size(dir_.file("out/alpha.png")), QSize(20, 10));
  EXPECT_EQ(picture_size(dir_.file("out/beta.bmp.png")), QSize(20, 40));
  EXPECT_EQ(picture_size(dir_.file("out/gamma.png")), QSize(20, 20));
  ASSERT_EQ(shown_.size(), 1u);  // one requester at the end
  EXPECT_EQ(shown_[0].image, REQIMAGE_INFO);
  EXPECT_EQ(shown_[0].body, "3 of 3 pictures written.");
  EXPECT_FALSE(gadget<QWidget>(OBJ_PROGRESS)->isVisible());
  EXPECT_FALSE(gadget<QWidget>(OBJ_CANCEL)->isVisible());
  for (int slot : {OBJ_CONVERT, OBJ_SOURCE, OBJ_DEST, OBJ_FORMAT, OBJ_WIDTH}) {
    EXPECT_TRUE(enabled(slot)) << slot;
  }
  // The first picture is still the window's: its numbers still follow the fields.
  type(OBJ_WIDTH_PCT, "50");
  // Half of the first picture's own width of 80, not of the 20 typed before.
  EXPECT_EQ(number(OBJ_WIDTH), 40);
}

TEST_F(BatchWindow, AFolderDroppedIsItsPicturesAndABadOneIsListedWhileTheOthersAreWritten) {
  const std::string in = dir_.file("in");
  std::filesystem::create_directory(in);
  write_picture(dir_, "in/one.png", 12, 8);
  write_picture(dir_, "in/three.png", 9, 6);
  // Counts as a picture when the folder is read, because its damage shows only on decoding. That
  // is why the field says 3 pictures while 2 get written.
  std::ofstream(in + "/two.png") << "\x89PNG\r\n\x1a\n truncated";
  std::ofstream(in + "/notes.txt") << "not a picture: left out of the batch";
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(in))});
  const QPoint at = window_->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window_, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window_, &drop);
  handle();
  // The body is read for the message only if the check fails, when there is a first entry to read.
  ASSERT_TRUE(shown_.empty()) << shown_[0].body;
  EXPECT_EQ(gadget<GetFileGadget>(OBJ_SOURCE)->full_file(), "3 pictures (1 other file passed over)");
  const std::string out = dir_.file("out");
  std::filesystem::create_directory(out);
  type_destination(out);
  choose_format(3);
  convert();
  EXPECT_TRUE(std::filesystem::exists(out + "/one.html"));
  EXPECT_TRUE(std::filesystem::exists(out + "/three.html"));
  EXPECT_FALSE(std::filesystem::exists(out + "/two.html"));
  ASSERT_EQ(shown_.size(), 1u);
  // A single picture that could not be written turns the closing requester into an error.
  EXPECT_EQ(shown_[0].image, REQIMAGE_ERROR);
  EXPECT_EQ(shown_[0].body.rfind("2 of 3 pictures written.\n\nNot written:\ntwo.png: ", 0), 0u)
      << shown_[0].body;
}

TEST_F(BatchWindow, ExistingFilesBringOneQuestionForTheWholeBatch) {
  const std::vector<std::string> sources = {write_picture(dir_, "a.png", 8, 8),
                                            write_picture(dir_, "b.png", 8, 8),
                                            write_picture(dir_, "c.png", 8, 8)};
  const std::string out = dir_.file("out");
  std::filesystem::create_directory(out);
  // a.html and c.html exist before the batch and b.html does not, so the question speaks of 2
  // files.
  std::ofstream(out + "/a.html") << "old";
  std::ofstream(out + "/c.html") << "old";
  choose_sources(sources);
  type_destination(out);
  choose_format(3);

  answers_ = {0};  // "Cancel": nothing is written, nothing more is said
  convert();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].image, REQIMAGE_QUESTION);
  // Gadgets are numbered from the left beginning with 1, and the rightmost is 0: "Replace all" is
  // 1, "Skip existing" is 2 and "Cancel" is 0.
  EXPECT_EQ(shown_[0].gadgets, "_Replace all|_Skip existing|_Cancel");
  EXPECT_EQ(shown_[0].body.rfind("2 of the files to write exist already.", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(out + "/b.html"));

  answers_ = {2};  // "Skip existing"
  convert();
  ASSERT_EQ(shown_.size(), 2u);
  // Still the 3 bytes of "old", while the missing b.html was written in the same run.
  EXPECT_EQ(std::filesystem::file_size(out + "/a.html"), 3u);
  EXPECT_GT(std::filesystem::file_size(out + "/b.html"), 3u);
  // Skipping is no failure: counted, not listed.
  EXPECT_EQ(shown_[1].image, REQIMAGE_INFO);
  EXPECT_EQ(shown_[1].body, "1 written, 2 left as they were");

  answers_ = {1};  // "Replace all"
  convert();
  // By now b.html exists as well, but there is still one question before the closing requester.
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[1].body, "3 of 3 pictures written.");
  EXPECT_GT(std::filesystem::file_size(out + "/a.html"), 3u);
}

TEST_F(BatchWindow, ADestinationThatIsNoFolderIsRefusedNamingIt) {
  choose_sources({write_picture(dir_, "a.png", 8, 8), write_picture(dir_, "b.png", 8, 8)});
  const std::string file = write_picture(dir_, "taken.png", 4, 4);
  // Names an existing file, not a missing path: that is refused outright, without the offer to
  // make a folder.
  type_destination(file);
  convert();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].body,
            "For several pictures the destination is a folder; " + file + " is not one.");
}

// A folder typed in that is not there: the window offers to make it, with its parents.
TEST_F(BatchWindow, AMissingDestinationFolderIsMadeOnRequest) {
  choose_sources({write_picture(dir_, "a.png", 8, 8), write_picture(dir_, "b.png", 8, 8)});
  // Two levels are missing, so making it needs the parent "new" as well.
  const std::string folder = dir_.file("new/deeper");
  type_destination(folder);
  choose_format(3);
  answers_ = {0};  // "No": back to the window, nothing made
  convert();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].image, REQIMAGE_QUESTION);
  EXPECT_EQ(shown_[0].body, "Create the folder " + folder + "?");
  EXPECT_EQ(shown_[0].gadgets, "_Yes|_No");
  // Checks the parent, the first folder that would have been made: after "No" not even that is
  // there.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("new")));

  answers_ = {1};  // "Yes"
  convert();
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[1].body, "2 of 2 pictures written.");
  EXPECT_TRUE(std::filesystem::exists(folder + "/a.html"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/b.html"));

  // A folder that cannot be made says why.
  std::ofstream(dir_.file("plain")) << "a file";
  type_destination(dir_.file("plain/sub"));
  // Agrees to make the folder; the failure then comes as the second requester. It names "plain",
  // the file that stands in the way, as the reason.
  answers_ = {1};
  convert();
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[1].image, REQIMAGE_ERROR);
  EXPECT_EQ(shown_[1].body, "Cannot write " + dir_.file("plain/sub") + ":\n" + dir_.file("plain") +
                                " is not a folder");
}

// Cancel is pressed while the batch runs: the window answers during the batch, the pictures
// being converted are dropped, no later one is begun, and no partial file is left.
TEST_F(BatchWindow, CancelStopsTheBatchWithNoPartialFile) {
  // One picture under forty names: enough work that Cancel comes in the middle.
  std::vector<std::string> sources = {write_picture(dir_, "p100.png", 1600, 1200)};
  // Copies the file instead of encoding it forty times. The names run from p100 to p139, so each
  // starts with "p1", which the check of the progress text relies on.
  for (int i = 1; i < 40; ++i) {
    sources.push_back(dir_.file("p" + std::to_string(100 + i) + ".png"));
    std::filesystem::copy_file(sources.front(), sources.back());
  }
  choose_sources(sources);
  const std::string out = dir_.file("out");
  std::filesystem::create_directory(out);
  type_destination(out);
  choose_format(1);  // JPEG
  QString progress_text;
  int ticks = 0;
  QTimer watcher;
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    ++ticks;
    auto* bar = gadget<QProgressBar>(OBJ_PROGRESS);
    // Waits until one picture is done, so that the folder cannot be empty at the end. Once the
    // text is filled the Cancel button is not clicked again.
    if (!bar->isVisible() || bar->value() < 1 || !progress_text.isEmpty()) return;
    progress_text = bar->text();
    QTest::mouseClick(gadget<QPushButton>(OBJ_CANCEL), Qt::LeftButton);
  });
  watcher.start(1);
  convert();
  watcher.stop();
  EXPECT_GT(ticks, 0);
  EXPECT_TRUE(progress_text.contains(" of 40: p1")) << progress_text.toStdString();
  std::size_t files = 0;
  // Each file in the folder must decode to the full size, so a half-written one would be found
  // here.
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    ++files;
    EXPECT_EQ(picture_size(entry.path().string()), QSize(1600, 1200)) << entry.path();
  }
  EXPECT_GE(files, 1u);
  // Fewer than 40 shows that Cancel came in time to stop something.
  EXPECT_LT(files, 40u);
  ASSERT_EQ(shown_.size(), 1u);
  // Cancelled pictures are counted, not listed, and are no failure.
  EXPECT_EQ(shown_[0].image, REQIMAGE_INFO);
  // The two counts add up to the batch: with 7 files it reads "7 of 40 pictures written." and "33
  // cancelled."
  EXPECT_EQ(shown_[0].body, std::to_string(files) + " of 40 pictures written.\n" +
                                std::to_string(40 - files) + " cancelled.");
  EXPECT_FALSE(gadget<QWidget>(OBJ_PROGRESS)->isVisible());
  EXPECT_TRUE(enabled(OBJ_CONVERT));
}

// Closing the window mid-batch stops it like Cancel and quits, with nothing more to answer.
TEST_F(BatchWindow, ClosingTheWindowStopsTheBatchAndQuits) {
  std::vector<std::string> sources;
  for (int i = 0; i < 30; ++i) {
    sources.push_back(write_picture(dir_, "q" + std::to_string(i) + ".png", 400, 300));
  }
  choose_sources(sources);
  const std::string out = dir_.file("out");
  std::filesystem::create_directory(out);
  type_destination(out);
  choose_format(2);
  QTimer watcher;
  bool closed = false;
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    // Closes as soon as the progress bar shows, and once only, as the timer goes on firing until
    // the batch has ended.
    if (closed || !gadget<QWidget>(OBJ_PROGRESS)->isVisible()) return;
    closed = true;
    window_->close();
  });
  watcher.start(1);
  convert();
  watcher.stop();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(program_.loop.quit);
  // Unlike Cancel, closing brings no closing requester, which would hold up the end of the
  // program.
  EXPECT_TRUE(shown_.empty());
  EXPECT_LT(static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(out),
                                                   std::filesystem::directory_iterator())),
            30u);
}

// Watches the window while a command runs: how often Qt's own loop got to run, and the
// progress bar's text once it shows.
class Watcher {
 public:
  // Watches from construction to destruction, so its scope should enclose just the command in
  // question. on_bar runs on every tick while the bar is visible; a callback that must act once
  // has to keep track of that itself.
  explicit Watcher(std::function<void(QProgressBar*)> on_bar = nullptr) : on_bar_(std::move(on_bar)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      ++ticks;
      // Looks at the slot directly, because gadget() would record a test failure for an empty one,
      // and here that just means there is no bar to watch.
      auto* bar = qobject_cast<QProgressBar*>(Objects[OBJ_PROGRESS]);
      if (bar == nullptr || !bar->isVisible()) return;
      // Adds a text only when it differs from the last, so the list is the sequence of messages
      // and not one entry per tick.
      if (texts.isEmpty() || texts.back() != bar->format()) texts.append(bar->format());
      if (on_bar_) on_bar_(bar);
    });
    timer_.start(2);
  }
  int ticks = 0;
  QStringList texts;

 private:
  std::function<void(QProgressBar*)> on_bar_;
  QTimer timer_;
};

class LargeWindow : public Window {
 protected:
  // Large enough that loading and converting take well over a moment.
  std::string large_picture() { return write_picture(dir_, "large.png", 6000, 4000); }
  // A fixture member, so the limit is in place before SetUp starts the program and lasts until
  // after TearDown.
  FewCores few_cores_;
};

// The load and the conversion run while the window goes on: Qt's loop runs, the progress
// shows with the name, and a number typed meanwhile is not lost but taken afterwards.
TEST_F(LargeWindow, ALongLoadAndConversionKeepTheWindowAnswering) {
  const std::string source = large_picture();
  {
    Watcher watcher;
    load_source(source);
    // At one tick every 2 ms, more than 5 needs a load during which Qt's loop kept being served.
    EXPECT_GT(watcher.ticks, 5);  // Qt's loop ran while the picture loaded
  }
  ASSERT_NE(pic.bitmap, nullptr);
  EXPECT_EQ(number(OBJ_WIDTH), 6000);
  EXPECT_FALSE(gadget<QWidget>(OBJ_PROGRESS)->isVisible());

  type(OBJ_WIDTH_PCT, "200");  // twice the size as JPEG: long enough to show the bar
  const std::string dest = dir_.file("out.jpg");
  type_destination(dest);
  bool typed = false;
  QTimer typist;
  QObject::connect(&typist, &QTimer::timeout, [&] {
    // Cancel is enabled while there is work to stop, which makes it the sign that the conversion
    // is under way.
    if (typed || !enabled(OBJ_CANCEL)) return;
    // Set before the keys are sent, so that a further tick does not type a second time.
    typed = true;
    IntegerGadget* pct = field(OBJ_WIDTH_PCT);
    pct->setFocus();
    pct->selectAll();
    QTest::keyClicks(pct, "50");
    QTest::keyClick(pct, Qt::Key_Return);
  });
  typist.start(1);
  Watcher watcher;
  shown_.clear();
  QTest::mouseClick(gadget<QPushButton>(OBJ_CONVERT), Qt::LeftButton);
  handle();
  EXPECT_TRUE(typed);
  EXPECT_TRUE(watcher.texts.contains("Writing out.jpg")) << watcher.texts.join('|').toStdString();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].body, "Finished");
  QImageReader reader(QString::fromStdString(dest));
  // 12000 x 8000 pixels at 4 bytes are 384 million bytes, more than Qt's reader allows by default;
  // 0 lifts the limit.
  reader.setAllocationLimit(0);
  EXPECT_EQ(reader.read().size(), QSize(12000, 8000));  // the size when Convert was pressed
  // The same handle() call finished the conversion and then took the waiting entry: 50 percent of
  // 6000 is 3000. The file above still has the 200 percent that applied when Convert was pressed.
  EXPECT_EQ(number(OBJ_WIDTH), 3000);                 // what was typed meanwhile, afterwards
  EXPECT_EQ(number(OBJ_HEIGHT_PCT), 50);
  EXPECT_TRUE(enabled(OBJ_CONVERT));
  EXPECT_FALSE(gadget<QWidget>(OBJ_PROGRESS)->isVisible());
}

// Cancel, by its Alt letter or by Escape, stops a conversion and a load: no file, no
// requester, and the window as before.
TEST_F(LargeWindow, TheAltLetterAndEscapeCancelAConversionAndALoad) {
  const std::string source = large_picture();
  load_source(source);
  ASSERT_NE(pic.bitmap, nullptr);
  // Twice the size as JPEG: a conversion that takes long enough to show its bar.
  type(OBJ_WIDTH_PCT, "200");
  const std::string dest = dir_.file("out.jpg");
  type_destination(dest);
  {
    // Sends Alt+A on each tick while the bar shows, so repeated requests to cancel have to do no
    // harm.
    Watcher watcher([&](QProgressBar*) { QTest::keyClick(window_, Qt::Key_A, Qt::AltModifier); });
    shown_.clear();
    QTest::mouseClick(gadget<QPushButton>(OBJ_CONVERT), Qt::LeftButton);
    handle();
    // Without a text the bar was not seen, and the key that stops the work would not have been
    // sent.
    EXPECT_FALSE(watcher.texts.isEmpty());
  }
  EXPECT_TRUE(shown_.empty()) << shown_[0].body;
  EXPECT_FALSE(std::filesystem::exists(dest));
  // Stopping a conversion leaves the loaded source alone, whereas stopping a load, below, leaves
  // no picture.
  EXPECT_NE(pic.bitmap, nullptr);
  EXPECT_TRUE(enabled(OBJ_CONVERT));
  EXPECT_FALSE(gadget<QWidget>(OBJ_PROGRESS)->isVisible());

  // Escape needs no bar: it stops the work as soon as there is work to stop.
  QTimer escape;
  QObject::connect(&escape, &QTimer::timeout, [&] {
    // Asks whether Cancel is enabled instead of looking for the bar, which a short load may not
    // bring up.
    if (enabled(OBJ_CANCEL)) QTest::keyClick(window_, Qt::Key_Escape);
  });
  escape.start(1);
  shown_.clear();
  load_source(source);
  escape.stop();
  EXPECT_TRUE(shown_.empty()) << shown_[0].body;
  EXPECT_EQ(pic.bitmap, nullptr);  // as if no picture had been chosen
  EXPECT_FALSE(enabled(OBJ_CONVERT));

  // Nothing of the stop is left over for the next command.
  load_source(write_picture(dir_, "small.png", 20, 10));
  ASSERT_NE(pic.bitmap, nullptr);
  type_destination(dir_.file("small.png.out.png"));
  QTest::mouseClick(gadget<QPushButton>(OBJ_CONVERT), Qt::LeftButton);
  handle();
  // 20 x 10 is the new picture's own size, so neither the 200 percent nor the earlier stop has
  // carried over.
  EXPECT_EQ(picture_size(dir_.file("small.png.out.png")), QSize(20, 10));
}

// Escape and Alt+A (the Cancel button's letter) during a batch stop it like the button.
TEST_F(BatchWindow, EscapeAndTheAltLetterCancelABatch) {
  // BatchWindow does not limit the cores itself. The limit keeps part of the batch unfinished when
  // the key arrives.
  const FewCores few_cores;
  std::vector<std::string> sources = {write_picture(dir_, "p100.png", 1600, 1200)};
  for (int i = 1; i < 60; ++i) {
    sources.push_back(dir_.file("p" + std::to_string(100 + i) + ".png"));
    std::filesystem::copy_file(sources.front(), sources.back());
  }
  choose_sources(sources);
  const std::string out = dir_.file("out");
  std::filesystem::create_directory(out);
  type_destination(out);
  choose_format(1);
  for (const auto& key : {std::pair{Qt::Key_Escape, Qt::NoModifier},
                          std::pair{Qt::Key_A, Qt::AltModifier}}) {
    // Empties the folder between the two rounds; files left by the first would bring up the
    // overwrite question in the second.
    std::filesystem::remove_all(out);
    std::filesystem::create_directory(out);
    bool pressed = false;
    Watcher watcher([&](QProgressBar* bar) {
      // As with the button, the key waits for the first finished picture and is sent once.
      if (pressed || bar->value() < 1) return;
      pressed = true;
      QTest::keyClick(window_, key.first, key.second);
    });
    convert();
    // Guards against a batch that ended before the key was sent.
    EXPECT_TRUE(pressed);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_NE(shown_[0].body.find(" cancelled."), std::string::npos) << shown_[0].body;
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
      EXPECT_EQ(picture_size(entry.path().string()), QSize(1600, 1200)) << entry.path();
    }
  }
}

TEST_F(Window, ADestinationsExtensionChoosesItsFormatAndTheRequesterOffersTheFormat) {
  // The upper case is deliberate: the extension is recognised whatever its case.
  type_destination(dir_.file("picture.JPG"));
  handle();
  EXPECT_EQ(gadget<QComboBox>(OBJ_FORMAT)->currentIndex(), 1);
  EXPECT_TRUE(enabled(OBJ_QUALITY));
  type_destination(dir_.file("picture.webp"));
  handle();
  EXPECT_EQ(gadget<QComboBox>(OBJ_FORMAT)->currentIndex(), 4);
  EXPECT_TRUE(enabled(OBJ_QUALITY));
  EXPECT_TRUE(enabled(OBJ_LOSSLESS));
  // WebP shares the quality setting with JPEG but not the smoothing, so the gadgets are enabled
  // one by one and not as a group.
  EXPECT_FALSE(enabled(OBJ_SMOOTH));
  type_destination(dir_.file("picture.gif"));  // no writer's extension: the format stays
  handle();
  EXPECT_EQ(gadget<QComboBox>(OBJ_FORMAT)->currentIndex(), 4);

  // The real requester: PNG files only, and ".png" added to a bare name.
  choose_format(2);
  // Without the hook the program opens Qt's real dialog, which when_modal then works from inside
  // its own loop.
  qt_.file_hook = nullptr;
  QString filter;
  when_modal([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    filter = dialog->nameFilters().join(u';');
    dialog->selectFile(QString::fromStdString(dir_.file("bare")));
    // accept is protected in QFileDialog, so it is called by its slot name through the
    // meta-object.
    QMetaObject::invokeMethod(dialog, "accept");
  });
  QTest::mouseClick(gadget<GetFileGadget>(OBJ_DEST)->button(), Qt::LeftButton);
  handle();
  EXPECT_EQ(filter, "PNG (*.png)");
  EXPECT_EQ(gadget<GetFileGadget>(OBJ_DEST)->full_file().toStdString(), dir_.file("bare.png"));
}

TEST_F(Window, ATypedSourceLoadsAndALongPathShowsItsEnd) {
  // More than 120 characters, so the path cannot fit into the field and the visible part matters.
  const std::string path =
      write_picture(dir_, std::string(120, 'd') + "-name-of-the-picture.png", 30, 20);
  QLineEdit* edit = gadget<GetFileGadget>(OBJ_SOURCE)->edit();
  edit->setFocus();
  QTest::keyClicks(edit, QString::fromStdString(path));
  QTest::keyClick(edit, Qt::Key_Return);
  handle();
  ASSERT_NE(pic.bitmap, nullptr);
  EXPECT_EQ(number(OBJ_WIDTH), 30);
  EXPECT_TRUE(enabled(OBJ_CONVERT));

  load_source(path);  // chosen in the requester: the field shows the end, the file's name
  EXPECT_EQ(edit->text().toStdString(), path);
  // The text is kept in full, with the cursor behind its last letter; the field scrolls to show
  // the cursor, and so the file's name.
  EXPECT_EQ(edit->cursorPosition(), static_cast<int>(path.size()));
  // The field shows its last letters: the cursor, at the end, is inside the field.
  const QRect cursor = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect();
  EXPECT_TRUE(edit->rect().contains(cursor.center())) << cursor.x();
}

// The source requester opens where the source is, also for a batch (whose field shows a
// count), not where the destination's requester was last; cancelling it keeps the batch.
TEST_F(BatchWindow, TheSourceRequesterOpensInTheSourcesFolderAndCancellingKeepsTheBatch) {
  const std::string in = dir_.file("in");
  std::filesystem::create_directory(in);
  const std::vector<std::string> sources = {write_picture(dir_, "in/a.png", 8, 8),
                                            write_picture(dir_, "in/b.png", 8, 8)};
  choose_sources(sources);
  // The field shows a count and no path, so the requester cannot take its folder from this text.
  ASSERT_EQ(gadget<GetFileGadget>(OBJ_SOURCE)->full_file(), "2 pictures");
  const std::string out = dir_.file("out");
  std::filesystem::create_directory(out);

  qt_.file_hook = nullptr;
  when_modal([&](QWidget* modal) {  // the destination's requester, in another folder
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    // Leads the destination's dialog to another folder first. If the two requesters shared their
    // last folder, the source's would open in "out" and the check on opened_in would fail.
    dialog->setDirectory(QString::fromStdString(out));
    dialog->selectFile(QString::fromStdString(out));
    QMetaObject::invokeMethod(dialog, "accept");
  });
  QTest::mouseClick(gadget<GetFileGadget>(OBJ_DEST)->button(), Qt::LeftButton);
  handle();

  QString opened_in;
  when_modal([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    opened_in = dialog->directory().absolutePath();
    // Rejecting is what a user's Cancel does; the batch, its first picture and the Convert button
    // have to stay as they were.
    QMetaObject::invokeMethod(dialog, "reject");
  });
  QTest::mouseClick(gadget<GetFileGadget>(OBJ_SOURCE)->button(), Qt::LeftButton);
  handle();
  EXPECT_EQ(opened_in.toStdString(), std::filesystem::canonical(in).string());
  EXPECT_EQ(gadget<GetFileGadget>(OBJ_SOURCE)->full_file(), "2 pictures");
  EXPECT_NE(pic.bitmap, nullptr);
  EXPECT_TRUE(enabled(OBJ_CONVERT));
  shown_.clear();
  type_destination(out);
  choose_format(3);
  QTest::mouseClick(gadget<QPushButton>(OBJ_CONVERT), Qt::LeftButton);
  handle();
  ASSERT_EQ(shown_.size(), 1u);
  // The conversion proves that the list of sources itself was kept and not merely the text in the
  // field.
  EXPECT_EQ(shown_[0].body, "2 of 2 pictures written.");
}

TEST_F(Window, CancellingTheSourceRequesterShowsThatNoPictureIsLoaded) {
  load_source(write_picture(dir_, "photo.png", 64, 48));
  const QImage shown = gadget<QLabel>(OBJ_PREVIEW)->pixmap().toImage();
  // The queued choice is an empty string, so file_hook returns that string rather than no value,
  // and the picture is unloaded.
  load_source("");  // nothing queued: cancelled
  file_choices_.clear();
  EXPECT_EQ(gadget<GetFileGadget>(OBJ_SOURCE)->full_file(), "");
  EXPECT_NE(gadget<QLabel>(OBJ_PREVIEW)->pixmap().toImage(), shown);
  // The comparison is by pixels: the preview has to be the window's placeholder again, not merely
  // something other than the photo.
  EXPECT_EQ(gadget<QLabel>(OBJ_PREVIEW)->pixmap().toImage(), window_->placeholder().toImage());
  for (int slot : {OBJ_CONVERT, OBJ_WIDTH, OBJ_HEIGHT, OBJ_WIDTH_PCT, OBJ_HEIGHT_PCT}) {
    EXPECT_FALSE(enabled(slot)) << slot;
  }
}

TEST_F(Window, FocusReturnsToConvertAndAltCConvertsFromTheOptionsPage) {
  load_source(write_picture(dir_, "photo.png", 20, 10));
  choose_format(3);
  type_destination(dir_.file("first.html"));
  auto* convert = gadget<QPushButton>(OBJ_CONVERT);
  convert->setFocus();
  // Space presses the focused button as a user would, so the run starts with the focus on Convert.
  QTest::keyClick(convert, Qt::Key_Space);
  handle();
  ASSERT_EQ(shown_.size(), 1u);
  // Qt moves the focus away from a widget that gets disabled, so it has to be given back when the
  // job is done.
  EXPECT_EQ(QApplication::focusWidget(), convert);

  type_destination(dir_.file("second.html"));
  // Leaves the main page, so that Alt+C has to work from the other one.
  gadget<QTabWidget>(OBJ_TABS)->setCurrentIndex(1);
  field(OBJ_WIDTH_PCT)->setFocus();
  QTest::keyClick(window_, Qt::Key_C, Qt::AltModifier);
  handle();
  EXPECT_TRUE(std::filesystem::exists(dir_.file("second.html")));
  EXPECT_EQ(QApplication::focusWidget(), field(OBJ_WIDTH_PCT));  // the field last used

  shown_.clear();
  QTest::keyClick(window_, Qt::Key_F1);
  handle();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].body, about_text());
}

// The real overwrite question: Return keeps the old file, and the question names it.
TEST_F(Window, ReturnInTheOverwriteQuestionKeepsTheOldFile) {
  load_source(write_picture(dir_, "photo.png", 20, 10));
  const std::string dest = dir_.file("keep.html");
  std::ofstream(dest) << "keep";
  type_destination(dest);
  choose_format(3);
  // Without the hook the real message box appears and its default button can be tested.
  qt_.requester_hook = nullptr;
  QString text;
  when_modal([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    text = box->text();
    // Return presses the default button without naming one, which is the point of the test.
    QTest::keyClick(box, Qt::Key_Return);
  });
  QTest::mouseClick(gadget<QPushButton>(OBJ_CONVERT), Qt::LeftButton);
  handle();
  EXPECT_TRUE(text.contains(QString::fromStdString(dest))) << text.toStdString();
  // The 4 bytes of "keep" are still there.
  EXPECT_EQ(std::filesystem::file_size(dest), 4u);
}

// A folder typed where one picture's file should go: an error naming it, no question.
TEST_F(Window, AFolderAsTheDestinationOfOnePictureIsRefusedBeforeAnyQuestion) {
  load_source(write_picture(dir_, "photo.png", 20, 10));
  const std::string folder = dir_.file("folder");
  std::filesystem::create_directory(folder);
  type_destination(folder);
  QTest::mouseClick(gadget<QPushButton>(OBJ_CONVERT), Qt::LeftButton);
  handle();
  // One requester, and it is the error: no overwrite question came before it although the path
  // exists.
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].image, REQIMAGE_ERROR);
  EXPECT_EQ(shown_[0].body, folder + " is a folder");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// A PNG whose header claims 70000 x 70000 pixels.
std::string too_large_png(const std::string& path) {
  // Builds one PNG chunk: the length of the data as four bytes with the highest first, the type,
  // the data and a checksum. The length leaves the type out, while the checksum covers both type
  // and data.
  const auto chunk = [](std::string type, const std::string& data) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((data.size() >> shift) & 0xff);
    const std::string body = type + data;
    out += body;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                            static_cast<uInt>(body.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((crc >> shift) & 0xff);
    return out;
  };
  // 70000 is hexadecimal 11170, so the bytes are 00 01 11 70: 65536 + 4464. The length is passed
  // because the first byte is zero and would end a plain literal.
  const std::string side("\x00\x01\x11\x70", 4);  // 70000
  // Width, height and five bytes of format make the 13 bytes of a PNG header; the first two of the
  // five say 8 bits per channel and RGB.
  const std::string header = side + side + std::string("\x08\x02\x00\x00\x00", 5);
  // Ten bytes are far too few for the size claimed. The header and checksums are valid, so the
  // size is what the program has to object to.
  const std::string row(10, '\0');
  std::string data(64, '\0');
  // Goes in as the room available, 64 bytes, and comes out as the number used, to which the buffer
  // is then cut.
  uLongf size = data.size();
  compress(reinterpret_cast<Bytef*>(data.data()), &size, reinterpret_cast<const Bytef*>(row.data()),
           row.size());
  data.resize(size);
  std::ofstream(path, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8)
                                        << chunk("IHDR", header) << chunk("IDAT", data)
                                        << chunk("IEND", "");
  return path;
}

class GermanWindow : public Window {
 protected:
  void SetUp() override {
    // These take precedence over LANG, so a value in the tester's own environment would defeat the
    // German setting. It is all done before the base SetUp, which starts the program.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) unsetenv(name);
    setenv("LANG", "de_DE.UTF-8", 1);
    Window::SetUp();
  }
  void TearDown() override {
    // The program is shut down first, still in German; then LANG goes, so that later tests do not
    // inherit the language.
    Window::TearDown();
    unsetenv("LANG");
  }
};

// Checks whole sentences, because names and numbers are set into the translated text at other
// places than in English.
TEST_F(GermanWindow, ReasonsAndTheBatchSpeakGerman) {
  load_source(write_picture(dir_, "foto.png", 20, 10));
  choose_format(3);
  type_destination(dir_.file("fehlt/bild.html"));
  QTest::mouseClick(gadget<QPushButton>(OBJ_CONVERT), Qt::LeftButton);
  handle();
  ASSERT_EQ(shown_.size(), 1u);
  // For one picture a missing folder is an error with its reason; the offer to create it belongs
  // to batches.
  EXPECT_EQ(shown_[0].body, dir_.file("fehlt/bild.html") +
                                " kann nicht geschrieben werden:\nDen Ordner " +
                                dir_.file("fehlt") + " gibt es nicht");

  shown_.clear();
  std::filesystem::create_directory(dir_.file("aus"));
  std::ofstream(dir_.file("kaputt.png")) << "\x89PNG\r\n\x1a\n kaputt";
  // The last path needs no newline after it.
  std::string lines = write_picture(dir_, "eins.png", 8, 8) + "\n" + dir_.file("kaputt.png");
  load_source(lines);
  EXPECT_EQ(gadget<GetFileGadget>(OBJ_SOURCE)->full_file(), "2 Bilder");
  type_destination(dir_.file("aus"));
  QTest::mouseClick(gadget<QPushButton>(OBJ_CONVERT), Qt::LeftButton);
  handle();
  ASSERT_EQ(shown_.size(), 1u);
  // The kind of failure in German, with its cause as the decoder gives it.
  EXPECT_EQ(shown_[0].body, "1 von 2 Bildern geschrieben.\n\nNicht geschrieben:\n"
                            "kaputt.png: beschädigte Daten: file ends early");

  shown_.clear();
  load_source(dir_.file("kaputt.png"));
  ASSERT_EQ(shown_.size(), 1u);
  // The same reason starts with a capital here, on a line of its own, and with a small letter
  // above, where it follows the file's name in the list.
  EXPECT_EQ(shown_[0].body, dir_.file("kaputt.png") +
                                " kann nicht geladen werden:\nBeschädigte Daten: file ends early");

  // A picture too large names its size.
  shown_.clear();
  load_source(too_large_png(dir_.file("riesig.png")));
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].body,
            dir_.file("riesig.png") + " kann nicht geladen werden:\nZu groß: 70000 x 70000");

  // A folder with a file that is no picture, into a folder not there yet.
  shown_.clear();
  const std::string in = dir_.file("ein");
  std::filesystem::create_directory(in);
  write_picture(dir_, "ein/a.png", 8, 8);
  write_picture(dir_, "ein/b.png", 8, 8);
  std::ofstream(in + "/notiz.txt") << "kein Bild";
  // A folder's path chosen as the source stands for the pictures in it, as it does when dropped.
  load_source(in);
  EXPECT_EQ(gadget<GetFileGadget>(OBJ_SOURCE)->full_file(), "2 Bilder (1 andere Datei übergangen)");
  type_destination(dir_.file("neu"));
  QTest::mouseClick(gadget<QPushButton>(OBJ_CONVERT), Qt::LeftButton);
  handle();
  // The default answer 0 is "_Nein", so the batch ends with the question and the folder is not
  // made.
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].body, "Den Ordner " + dir_.file("neu") + " anlegen?");
  EXPECT_EQ(shown_[0].gadgets, "_Ja|_Nein");

  // The about text's headings.
  EXPECT_NE(about_text().find("Programmierer"), std::string::npos) << about_text();
  EXPECT_NE(about_text().find("Besonderer Dank geht an:"), std::string::npos);
}

TEST_F(Window, MinimisingIconifiesAndRestoringReopens) {
  window_->showMinimized();
  handle();
  // Minimising closes the window for the loop but keeps the widget, so window_ may still be used
  // to restore it.
  EXPECT_FALSE(program_.loop.window_open);
  window_->showNormal();
  handle();
  EXPECT_TRUE(program_.loop.window_open);
  EXPECT_TRUE(window_->isVisible());
  EXPECT_FALSE(window_->isMinimized());
  // Restoring must not leave input behind that the program would take for a user's command.
  EXPECT_FALSE(window_->has_input());
}

// The real message box: buttons left to right as given, the answer numbering, the title
// and the about text's styles.
TEST(MessageBox, AnswersByButtonPositionWithTheRightmostZero) {
  struct Press {
    int button;
    int answer;
  };
  // With three buttons the answers from left to right are 1, 2 and 0; code that shows a requester
  // relies on 0 being the refusing or last choice.
  for (const Press press : {Press{0, 1}, Press{1, 2}, Press{2, 0}}) {
    QString title;
    QStringList order;
    // show_message_box does not return until it is answered, so the click is scheduled beforehand
    // and runs inside the box's own loop.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      title = box->windowTitle();
      QList<QAbstractButton*> buttons = box->buttons();
      // The list from buttons() need not follow the layout, so the buttons are sorted by their
      // position on the screen before their order is checked.
      std::sort(buttons.begin(), buttons.end(), [](QAbstractButton* a, QAbstractButton* b) {
        return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
      });
      for (QAbstractButton* b : buttons) order << b->text();
      buttons[press.button]->click();
    });
    Requester requester;
    requester.image = REQIMAGE_QUESTION;
    requester.body = "Which?";
    requester.gadgets = "_Yes|_Maybe|_No";
    EXPECT_EQ(show_message_box(nullptr, requester), press.answer);
    EXPECT_EQ(title, "Picarello");
    EXPECT_EQ(order, (QStringList{"&Yes", "&Maybe", "&No"}));
  }
}

TEST(MessageBox, EscapeAnswersTheRightmostButtonAndTheBoxShowsTheNormalPointer) {
  // Override cursors form a stack: the box has to put its arrow on top and take off just that one,
  // leaving this one in place.
  QApplication::setOverrideCursor(Qt::WaitCursor);  // a command under the busy pointer
  Qt::CursorShape shape_in_box = Qt::WaitCursor;
  QTimer::singleShot(0, [&] {
    QWidget* box = QApplication::activeModalWidget();
    ASSERT_NE(box, nullptr);
    shape_in_box = QApplication::overrideCursor()->shape();
    QTest::keyClick(box, Qt::Key_Escape);
  });
  Requester requester;
  requester.body = "Should I overwrite the current file?";
  requester.gadgets = "_Yes|_No";
  EXPECT_EQ(show_message_box(nullptr, requester), 0);
  EXPECT_EQ(shape_in_box, Qt::ArrowCursor);
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  // Takes off the test's own cursor, so that later tests do not find the pointer busy.
  QApplication::restoreOverrideCursor();
}

TEST(MessageBox, ReturnGivesTheSafeAnswerTheTitleFitsAndALongBodyScrolls) {
  QSize size;
  int title_width = 0;
  bool scrolls = false;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    // Measured while the box is open, since its widgets cannot be asked once it has been closed.
    size = box->size();
    title_width = QFontMetrics(QApplication::font("QMdiSubWindowTitleBar"))
                      .horizontalAdvance(box->windowTitle());
    scrolls = box->findChild<QScrollArea*>() != nullptr;
    QTest::keyClick(box, Qt::Key_Return);
  });
  Requester requester;
  requester.image = REQIMAGE_QUESTION;
  requester.title = "Picarello: a title much longer than the body of its box";
  requester.body = "Sure?";
  requester.gadgets = "_Yes|_No";
  // Return gives 0, the rightmost "_No", so an unthinking key press does not agree to anything.
  EXPECT_EQ(show_message_box(nullptr, requester), 0);
  // The title is longer than the short body, so a box sized by its body alone would be too narrow
  // to show it.
  EXPECT_GT(size.width(), title_width);
  EXPECT_FALSE(scrolls);

  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "picture" + std::to_string(i) + ".png: damaged data\n";
  // A single-shot timer fires once, so the second box needs one of its own.
  QTimer::singleShot(0, [&] {
    QWidget* box = QApplication::activeModalWidget();
    ASSERT_NE(box, nullptr);
    scrolls = box->findChild<QScrollArea*>() != nullptr;
    size = box->size();
    QTest::keyClick(box, Qt::Key_Return);
  });
  requester.title = "Picarello";
  requester.body = lines;
  requester.gadgets = "_Ok";
  show_message_box(nullptr, requester);
  EXPECT_TRUE(scrolls);
  // Less than the height of its 200 lines of text, so the box has been limited and the rest is
  // reached by scrolling.
  EXPECT_LT(size.height(), 200 * QFontMetrics(QApplication::font()).lineSpacing());
}

TEST(RichText, StyleSwitchesBecomePlainUnderlinedAndItalic) {
  // An escape character followed by u, i or n starts underlined, italic or plain text, and n
  // closes the tag that is open. Newlines become <br>, and pre-wrap keeps the run of spaces before
  // the name.
  EXPECT_EQ(body_rich_text("\x1bn\x1buProgrammer\x1bn\n     \x1biA. Person\x1bn\n"),
            "<p style=\"white-space:pre-wrap\"><u>Programmer</u><br>     <i>A. Person</i>"
            "<br></p>");
  // The text's own <, > and & are escaped so that they are not read as markup. A style still open
  // at the end of the text is closed there.
  EXPECT_EQ(body_rich_text("a < b & c\x1biopen"),
            "<p style=\"white-space:pre-wrap\">a &lt; b &amp; c<i>open</i></p>");
  // A literal "&" is doubled, while "_" marks the Alt letter and becomes Qt's "&".
  EXPECT_EQ(mnemonic_text("Path & Format"), "Path && Format");
  EXPECT_EQ(mnemonic_text("_Yes"), "&Yes");
  const QString about = body_rich_text(about_text().c_str());
  EXPECT_TRUE(about.contains("<u>Programmer</u>")) << about.toStdString();
  // An escape character left over would mean that the about text uses a switch the conversion does
  // not know.
  EXPECT_FALSE(about.contains(QChar(0x1b)));
}

}  // namespace
