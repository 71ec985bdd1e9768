// The Qt prompter: boxes and file dialogs asked by workers wait for the operator while the
// window goes on working, several at once; a stop or the shut-down ends a wait; asked on the
// window's thread, a box runs there at once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/gui_support.h"
#include "gui/qt_prompter.h"
#include "platform/clock.h"
#include "support/test_env.h"

namespace {

using guitest::WaitFor;

// Each case pairs a filter text of name and pattern fields split by "|" with the list Qt's dialog
// takes. A name without patterns gets them appended, with ";" becoming spaces and the blanks
// around them trimmed. "*.*" becomes "*". An empty pattern field gives "(*)". An empty field pair
// ("||") ends the list, so "more" is dropped. An empty text gives no filters.
TEST(NameFilters, FilterTextsBecomeQtFilters) {
  struct Case {
    const char* text;
    QStringList filters;
  };
  const Case cases[] = {
      {"binary file (*.bin)|*.bin|All files (*.*)|*.*||", {"binary file (*.bin)", "All files (*)"}},
      {"install image (*.img)|*.img||", {"install image (*.img)"}},
      {"workbook|*.xlsx;*.xls|", {"workbook (*.xlsx *.xls)"}},
      {"tar archive (*.tar)|*.tar||more|*.x|", {"tar archive (*.tar)"}},
      {"key bag|  *.bin ; *.BIN |", {"key bag (*.bin *.BIN)"}},
      {"anything|", {"anything (*)"}},
      {"", {}},
  };
  // Streaming the case's text names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(gui::NameFilters(c.text), c.filters) << c.text;
}

// Only dialogs on screen are counted, so a file dialog that has closed but is still a top-level
// widget does not match.
std::vector<QFileDialog*> OpenFileDialogs() {
  std::vector<QFileDialog*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* f = qobject_cast<QFileDialog*>(w); f && f->isVisible()) out.push_back(f);
  return out;
}

// MessageBox is called from a std::thread, so only that thread blocks. The test thread keeps the
// Qt loop running while it looks at the box.
TEST(Prompter, AWorkersBoxWaitsForTheOperatorWhileTheWindowWorks) {
  gui::QtPrompter prompter;
  std::atomic<int> answer{-1};
  std::thread worker([&] { answer = prompter.MessageBox("Please select flash type first!", "WARNING", ui::MB_OK | ui::MB_ICONWARNING); });
  QMessageBox* box = guitest::WaitForBoxes(1);
  ASSERT_NE(box, nullptr);
  const guitest::BoxSeen seen = guitest::Seen(box);
  EXPECT_EQ(seen.caption, "WARNING");
  EXPECT_EQ(seen.text, "Please select flash type first!");
  EXPECT_EQ(seen.icon, QMessageBox::Warning);
  // A modal box would block input to the other windows. Waiting the worker's thread is enough.
  EXPECT_FALSE(box->isModal()) << "the main window stays usable";

  // The window's loop keeps running while the worker waits.
  int ticks = 0;
  // Ticks can only grow if this thread's loop runs during the wait, so reaching 5 ticks at 5 ms
  // shows the pending box blocks nothing here.
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(5);
  EXPECT_TRUE(WaitFor([&] { return ticks >= 5; }));
  // Still -1: the worker is still inside MessageBox.
  EXPECT_EQ(answer.load(), -1);
  EXPECT_EQ(prompter.Waiting(), 1);

  guitest::Answer(box, QMessageBox::Ok);
  // The join comes before the answer is read, so MessageBox has surely returned and stored its
  // result.
  worker.join();
  EXPECT_EQ(answer.load(), ui::IDOK);
  EXPECT_TRUE(WaitFor([] { return guitest::OpenBoxes().empty(); }));
}

// Seven workers ask at once. Each box is found by its text, which must be unique. Escape
// (NoButton) gives IDOK on an MB_OK box and IDCANCEL on an MB_OKCANCEL box. With no icon flag the
// box has NoIcon.
TEST(Prompter, SeveralBoxesAtOnceEachGetTheirOwnAnswer) {
  struct Case {
    const char* text;
    const char* caption;
    unsigned flags;
    QMessageBox::StandardButton press;  // NoButton: closed with Escape
    int answer;
    QMessageBox::Icon icon;
  };
  const Case cases[] = {
      {"please remount usb device!", "WARNING", ui::MB_OK | ui::MB_ICONWARNING, QMessageBox::Ok, ui::IDOK, QMessageBox::Warning},
      {"please check usb device connection count! exceeded the number!", "ERROR", ui::MB_OK | ui::MB_ICONERROR,
       QMessageBox::Ok, ui::IDOK, QMessageBox::Critical},
      {"please check install.img already prepared!", "LOST", ui::MB_OK | ui::MB_ICONWARNING, QMessageBox::NoButton,
       ui::IDOK, QMessageBox::Warning},
      {"replace the key bag?", "WARNING", ui::MB_YESNO | ui::MB_ICONQUESTION, QMessageBox::No, ui::IDNO,
       QMessageBox::Question},
      {"keep the old one?", "WARNING", ui::MB_YESNO | ui::MB_ICONQUESTION, QMessageBox::Yes, ui::IDYES,
       QMessageBox::Question},
      {"go on with the next board?", "WARNING", ui::MB_OKCANCEL | ui::MB_ICONINFORMATION, QMessageBox::Cancel,
       ui::IDCANCEL, QMessageBox::Information},
      {"escape on ok or cancel", "WARNING", ui::MB_OKCANCEL, QMessageBox::NoButton, ui::IDCANCEL, QMessageBox::NoIcon},
  };
  const size_t n = std::size(cases);
  gui::QtPrompter prompter;
  // std::atomic cannot be copied, so the vector is sized when it is built. It must not grow later,
  // because the workers hold references into it.
  std::vector<std::atomic<int>> answers(n);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < n; ++i) {
    // Each slot starts at -1 before its thread starts, so the "still waits" check can tell an
    // unanswered box from an answered one.
    answers[i] = -1;
    // The index is captured by value, so each thread keeps its own case.
    workers.emplace_back([&, i] { answers[i] = prompter.MessageBox(cases[i].text, cases[i].caption, cases[i].flags); });
  }
  ASSERT_NE(guitest::WaitForBoxes(n), nullptr);
  std::map<std::string, QMessageBox*> byText;
  for (QMessageBox* b : guitest::OpenBoxes()) byText[b->text().toStdString()] = b;
  // The map keys on text, so a size of n means all n boxes are on screen with distinct texts.
  ASSERT_EQ(byText.size(), n);
  // k runs from n-1 down to 0. Answering the newest first shows that an answer reaches its own
  // asker and not the oldest wait.
  for (size_t k = n; k-- > 0;) {  // answered newest first
    const Case& c = cases[k];
    SCOPED_TRACE(c.text);
    QMessageBox* box = byText.at(c.text);
    EXPECT_EQ(guitest::Seen(box).caption, c.caption);
    EXPECT_EQ(box->icon(), c.icon);
    if (c.press == QMessageBox::NoButton)
      QTest::keyClick(box, Qt::Key_Escape);
    else
      guitest::Answer(box, c.press);
    EXPECT_TRUE(WaitFor([&] { return answers[k] != -1; }));
    // Only case k may have changed. Every earlier case must still read -1.
    for (size_t j = 0; j < k; ++j) EXPECT_EQ(answers[j], -1) << "the others still wait";
  }
  for (auto& w : workers) w.join();
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(answers[i], cases[i].answer) << cases[i].text;
}

// A job that must give way is never left waiting for the operator.
TEST(Prompter, AStopEndsTheWaitUnanswered) {
  gui::QtPrompter prompter;
  std::atomic<int> box{-1};
  std::atomic<bool> fileDone{false};
  // Starting from "unset" means a final nullopt proves OpenFile returned nullopt, not that it
  // never returned. fileDone, being atomic, is what gets polled.
  std::optional<std::string> file = "unset";
  std::jthread boxAsker([&](std::stop_token st) {
    plat::ScopedStopToken current(st);
    box = prompter.MessageBox("Create write deivce failed!,please reboot tool.", "WARNING", ui::MB_OK | ui::MB_ICONWARNING);
  });
  std::jthread fileAsker([&](std::stop_token st) {
    plat::ScopedStopToken current(st);
    file = prompter.OpenFile({"open", "", "", "binary file (*.bin)|*.bin||", true});
    fileDone = true;
  });
  // Both must be on screen before the stop, so the stop ends a wait that is in progress rather
  // than one not yet begun.
  EXPECT_TRUE(WaitFor([&] { return guitest::OpenBoxes().size() == 1 && OpenFileDialogs().size() == 1; }));
  boxAsker.request_stop();
  fileAsker.request_stop();
  EXPECT_TRUE(WaitFor([&] { return box != -1 && fileDone; }));
  // A stopped box answers IDCANCEL, and a stopped file dialog answers nullopt.
  EXPECT_EQ(box.load(), ui::IDCANCEL);
  EXPECT_EQ(file, std::nullopt);
  EXPECT_TRUE(WaitFor([&] { return guitest::OpenBoxes().empty() && OpenFileDialogs().empty(); })) << "they leave the screen";
}

// Shut-down answers every box, open or coming, without the operator.
TEST(Prompter, ClosingAnswersEveryBox) {
  // Three workers block on MB_YESNO boxes. Close answers them all with IDCANCEL, not IDNO.
  gui::QtPrompter prompter;
  std::vector<std::atomic<int>> answers(3);
  std::vector<std::thread> workers;
  for (auto& a : answers) {
    a = -1;
    workers.emplace_back([&] { a = prompter.MessageBox("waiting", "WARNING", ui::MB_YESNO); });
  }
  // Close runs only once all three are waiting, so it answers boxes already open.
  EXPECT_TRUE(WaitFor([&] { return prompter.Waiting() == 3; }));
  prompter.Close();
  for (auto& w : workers) w.join();
  for (auto& a : answers) EXPECT_EQ(a, ui::IDCANCEL);
  // Once closed, a MessageBox called on the window's thread returns IDCANCEL at once, and OpenFile
  // from a worker returns nullopt.
  EXPECT_EQ(prompter.MessageBox("after", "WARNING", ui::MB_OK), ui::IDCANCEL);
  std::thread late([&] { EXPECT_EQ(prompter.OpenFile({}), std::nullopt); });
  late.join();
  EXPECT_TRUE(WaitFor([] { return guitest::OpenBoxes().empty(); }));
}

// On the window's own thread the call cannot wait on the loop for its answer, so the box runs
// inside the call. "\r\n" in the text is shown as "\n".
TEST(Prompter, OnTheWindowsThreadTheBoxRunsAtOnce) {
  gui::QtPrompter prompter;
  int answer = -1;
  const guitest::BoxSeen seen = guitest::AnswerBoxDuring(
      [&] { answer = prompter.MessageBox("About\r\nsecond line", "About", ui::MB_YESNO | ui::MB_ICONINFORMATION); },
      QMessageBox::Yes);
  EXPECT_EQ(answer, ui::IDYES);
  EXPECT_EQ(seen.caption, "About");
  EXPECT_EQ(seen.text, "About\nsecond line");
  EXPECT_EQ(seen.icon, QMessageBox::Information);
}

// The same prompter serves two asks in a row: first a file is chosen, then the dialog is
// cancelled. The .txt file sits in the folder alongside the .bin.
TEST(Prompter, AWorkersFileDialogGivesTheChosenFile) {
  testenv::ScratchDir dir;
  testenv::WriteFile(dir / "install.bin", "x");
  testenv::WriteFile(dir / "notes.txt", "x");
  gui::QtPrompter prompter;
  const ui::FileDialogSpec spec{"open key bag", dir.str(), "bin", "binary file (*.bin)|*.bin|All files (*.*)|*.*||", true};
  for (bool choose : {true, false}) {
    SCOPED_TRACE(choose ? "chosen" : "cancelled");
    // A fresh flag and result each round, so the second round cannot read the first round's
    // values.
    std::atomic<bool> done{false};
    std::optional<std::string> chosen;
    std::thread worker([&] {
      chosen = prompter.OpenFile(spec);
      done = true;
    });
    EXPECT_TRUE(WaitFor([] { return OpenFileDialogs().size() == 1; }));
    QFileDialog* dialog = OpenFileDialogs().front();
    EXPECT_EQ(dialog->windowTitle(), "open key bag");
    EXPECT_EQ(dialog->nameFilters(), (QStringList{"binary file (*.bin)", "All files (*)"}));
    // ExistingFile lets the operator pick only a file that is already there.
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(dialog->directory().absolutePath().toStdString(), dir.str());
    if (choose) {
      // The operator gives the name in the dialog's folder.
      ASSERT_NO_FATAL_FAILURE(guitest::ChooseFile("install.bin"));
    } else {
      // reject() is the dialog's Cancel, which is expected to give nullopt.
      dialog->reject();
    }
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    worker.join();
    // A chosen file comes back as the full path inside the scratch folder.
    EXPECT_EQ(chosen, choose ? std::optional<std::string>((dir / "install.bin").string()) : std::nullopt);
  }
}

}  // namespace
