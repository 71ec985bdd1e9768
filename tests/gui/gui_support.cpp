#include "gui/gui_support.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPointer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace guitest {

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return done();
    // The loop runs a short while between looks, handling whatever arrives meanwhile.
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

void Settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

std::vector<QMessageBox*> OpenBoxes() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) boxes.push_back(box);
  return boxes;
}

QMessageBox* WaitForBoxes(size_t n, int timeoutMs) {
  if (!WaitFor([&] { return OpenBoxes().size() >= n; }, timeoutMs)) return nullptr;
  return OpenBoxes().back();
}

void Answer(QMessageBox* box, QMessageBox::StandardButton button) {
  QAbstractButton* b = box->button(button);
  if (b) b->click();
}

BoxSeen Seen(const QMessageBox* box) {
  return {box->windowTitle().toStdString(), box->text().toStdString(), box->icon()};
}

BoxSeen AnswerBoxDuring(const std::function<void()>& action, QMessageBox::StandardButton button) {
  auto seen = std::make_shared<BoxSeen>();
  auto poll = std::make_shared<QTimer>();
  poll->setInterval(10);
  QObject::connect(poll.get(), &QTimer::timeout, [seen, poll, button] {
    const std::vector<QMessageBox*> boxes = OpenBoxes();
    if (boxes.empty()) return;
    *seen = Seen(boxes.back());
    poll->stop();
    Answer(boxes.back(), button);
  });
  poll->start();
  action();
  poll->stop();
  return *seen;
}

QImage Grab(QWidget* w) { return w->grab().toImage(); }

std::string SaveScreenshot(const QImage& image, const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(STATION_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / (name + ".png")).string();
  image.save(QString::fromStdString(path), "PNG");
  return path;
}

std::string SaveScreenshot(QWidget* w, const std::string& name) { return SaveScreenshot(Grab(w), name); }

void Choose(QComboBox* box, const QString& text) {
  ASSERT_NE(box, nullptr);
  const int index = box->findText(text);
  ASSERT_GE(index, 0) << text.toStdString();
  box->showPopup();
  QAbstractItemView* view = box->view();
  ASSERT_TRUE(WaitFor([&] { return view->isVisible(); }));
  const QModelIndex item = view->model()->index(index, 0);
  view->scrollTo(item);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(item).center());
  ASSERT_TRUE(WaitFor([&] { return !view->isVisible(); }));
  Settle();
}

QFileDialog* FileDialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* f = qobject_cast<QFileDialog*>(w); f && f->isVisible()) return f;
  return nullptr;
}

void ChooseFile(const QString& path, int timeoutMs) {
  ASSERT_TRUE(WaitFor([] { return FileDialog() != nullptr; }, timeoutMs)) << "no file dialog came up";
  QPointer<QFileDialog> dialog = FileDialog();
  auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(name, nullptr) << "the file dialog has no name field";
  // The file must be there: a dialog for an existing file answers a name it cannot find with a
  // box of its own, which would wait here for ever.
  const QFileInfo file(QDir(dialog->directory()).filePath(path));
  ASSERT_TRUE(file.isFile()) << "no file " << file.filePath().toStdString();
  // A selection in the dialog's list would be taken before the name field's text: choosing the
  // file through the dialog clears it and opens the file's folder; the name field says the same.
  dialog->selectFile(path);
  name->setText(path);
  static_cast<QDialog*>(dialog.data())->accept();  // the dialog's own check of the name, as Return runs it
  ASSERT_TRUE(WaitFor([&] { return !dialog || !dialog->isVisible(); }, timeoutMs))
      << "the file dialog did not take " << path.toStdString() << "; its name field shows "
      << name->text().toStdString();
}

}  // namespace guitest
