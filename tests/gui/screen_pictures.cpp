// screen_pictures PNG ID...: looks at what the X display shows. Saves the whole screen as PNG
// and prints, for each station picture ID, how many places of the screen show it, one
// "ID COUNT" line each. Exit 0 when the screen could be taken, 1 otherwise.
//
// A place shows a picture when nearly all of its pixels are the picture's own: the focus frame
// that a button draws over its picture is allowed for.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

#include "gui/pictures.h"

namespace {

constexpr QRgb kColour = 0x00FFFFFFu;  // both images are RGB32: the top byte means nothing
constexpr double kAllowedMismatch = 0.05;  // a focus frame covers about 3 % of a slot picture

// The pixel of `picture` nearest its centre: a focus frame never covers it.
QPoint Anchor(const QImage& picture) { return {picture.width() / 2, picture.height() / 2}; }

bool ShownAt(const QImage& screen, const QImage& picture, int left, int top) {
  const int allowed = static_cast<int>(picture.width() * picture.height() * kAllowedMismatch);
  int mismatched = 0;
  for (int y = 0; y < picture.height(); ++y) {
    const QRgb* want = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
    const QRgb* have = reinterpret_cast<const QRgb*>(screen.constScanLine(top + y)) + left;
    for (int x = 0; x < picture.width(); ++x) {
      if (((want[x] ^ have[x]) & kColour) != 0 && ++mismatched > allowed) return false;
    }
  }
  return true;
}

int CountShown(const QImage& screen, const QImage& picture) {
  const QPoint anchor = Anchor(picture);
  const QRgb key = picture.pixel(anchor) & kColour;
  int count = 0;
  for (int top = 0; top + picture.height() <= screen.height(); ++top) {
    const QRgb* row = reinterpret_cast<const QRgb*>(screen.constScanLine(top + anchor.y()));
    for (int left = 0; left + picture.width() <= screen.width(); ++left) {
      if ((row[left + anchor.x()] & kColour) == key && ShownAt(screen, picture, left, top)) ++count;
    }
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: screen_pictures PNG ID...\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  QScreen* screenOfDisplay = QGuiApplication::primaryScreen();
  if (!screenOfDisplay) {
    std::fprintf(stderr, "screen_pictures: the display has no screen\n");
    return 1;
  }
  const QImage screen = screenOfDisplay->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
  if (screen.isNull() || !screen.save(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "screen_pictures: the screen could not be taken or saved\n");
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    const int id = std::atoi(argv[i]);
    const QImage picture = gui::StationPicture(id).convertToFormat(QImage::Format_RGB32);
    std::printf("%d %d\n", id, picture.isNull() ? 0 : CountShown(screen, picture));
  }
  return 0;
}
