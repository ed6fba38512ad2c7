// The photo markup: the drawing at full resolution, the dialog's gestures
// on real widgets, and its two callers in the strip.

#include <sys/stat.h>

#include <cmath>

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QMouseEvent>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QToolButton>

#include "chat_test_support.h"
#include "composer/attachments.h"
#include "composer/composer.h"
#include "composer/image_markup.h"

using namespace kiv;
using namespace kiv::test;
using composer::MarkStroke;
using composer::MarkTool;

namespace {

// Format_RGB32 has no alpha channel, so the pixels are opaque and the colour checks below can look
// at red, green and blue alone.
QImage solid(int w, int h, QColor c) {
  QImage i(w, h, QImage::Format_RGB32);
  i.fill(c);
  return i;
}

// The buffer writes straight into `bytes`. A quality of -1 leaves the choice to the format's own
// default.
QByteArray encoded(const QImage& image, const char* format, int quality = -1) {
  QByteArray bytes;
  QBuffer b(&bytes);
  b.open(QIODevice::WriteOnly);
  image.save(&b, format, quality);
  return bytes;
}

// The bounds are loose enough for slightly blended pixels but do not overlap. White fails `red`
// because its green is over 160, and the blue test photo (40, 90, 200) passes none of the three:
// its red of 40 is just outside `black`.
bool red(QRgb c) { return qRed(c) > 200 && qGreen(c) < 160 && qBlue(c) < 160; }
bool black(QRgb c) { return qRed(c) < 40 && qGreen(c) < 40 && qBlue(c) < 40; }
bool white(QRgb c) { return qRed(c) > 240 && qGreen(c) > 240 && qBlue(c) > 240; }

// The braces fill MarkStroke in order: start, end, tool. The points are fractions of the image, so
// x = 0.1 is pixel 100 on a width of 1000 and the same stroke fits an image of another size.
MarkStroke stroke(MarkTool tool, double x1, double y1, double x2, double y2) {
  return {QPointF(x1, y1), QPointF(x2, y2), tool};
}

// A point along the upper head line of a rightward arrow ending at `tip`.
// The pixel that holds `p`.
QPoint pixelAt(QPointF p) { return {int(std::floor(p.x())), int(std::floor(p.y()))}; }

// A point along a head line (`side` -1 upper, +1 lower) of a rightward arrow ending at `tip`.
QPoint alongHead(QPointF tip, double distance, int side = -1) {
  // Steps back from the tip by cos(0.55) of the distance and up or down by sin(0.55) of it. From
  // (900, 300) with distance 23 on the upper side that is 19.6 left and 12.0 up, which lands in
  // pixel (880, 287). The sign flip on `side` is needed because y grows downwards.
  return pixelAt(tip - QPointF(std::cos(0.55), -side * std::sin(0.55)) * distance);
}

// Mouse events straight to the canvas, at fractions of the shown image.
void drag(composer::MarkupDialog* d, QPointF from, QPointF to) {
  QWidget* canvas = d->canvas();
  // Read once before the press, so the three events share one mapping even if handling one of them
  // changes the layout.
  const QRectF box = d->canvas()->imageBox();
  // Maps (0, 0) to the top left of the shown image and (1, 1) to its bottom right, so margins
  // between the image and the canvas edge do not shift a gesture.
  auto at = [&](QPointF n) {
    return box.topLeft() + QPointF(n.x() * box.width(), n.y() * box.height());
  };
  QMouseEvent press(QEvent::MouseButtonPress, at(from), canvas->mapToGlobal(at(from)),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  // sendEvent delivers before it returns, so a test can read the strokes straight after drag()
  // without running the event loop.
  QApplication::sendEvent(canvas, &press);
  const QPointF mid = (from + to) / 2;
  // A move has no button of its own, so the first button argument is NoButton and the held one is
  // the left. This one stops halfway: the end of the gesture arrives only with the release.
  QMouseEvent move(QEvent::MouseMove, at(mid), canvas->mapToGlobal(at(mid)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(canvas, &move);
  // On release the left button is the cause but is no longer held, hence NoButton as the second
  // value.
  QMouseEvent release(QEvent::MouseButtonRelease, at(to), canvas->mapToGlobal(at(to)),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(canvas, &release);
}

void choose(composer::MarkupDialog* d, const char* chip) {
  // Looks the button up by object name. click() does nothing on a disabled button, so a caller
  // must choose one that is enabled.
  d->findChild<QPushButton*>(chip)->click();
}

composer::MarkupDialog* openMarkup() {
  // The dialog is created by the code under test, so it has to be found among the top-level
  // widgets while the event loop runs. It stays null if none becomes visible before the wait gives
  // up, which is why callers assert on the result. A dialog that was closed but not yet deleted is
  // skipped because it is not visible.
  composer::MarkupDialog* found = nullptr;
  spinUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<composer::MarkupDialog*>(w); d && d->isVisible()) found = d;
    return found != nullptr;
  });
  return found;
}

QImage pngImage(const QByteArray& png) { return QImage::fromData(png, "PNG"); }

Json two() {
  return Json::array(
      {message("$2", "@anna:kiv", "привет, Боб", 2000), message("$1", "@bob:kiv", "привет", 1000)});
}

int modeOf(const QString& path) {
  struct stat st {};
  // A failed stat is recorded as a test failure, and the zeroed struct then gives mode 0, so the
  // caller's comparison fails as well.
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  // The mask drops the file type bits, so a plain file and a folder can both be compared with a
  // bare mode such as 0600 or 0700.
  return int(st.st_mode & 0777);
}

}  // namespace

// The expected shaft is a hundredth of the shorter side, 3000 giving 30 and 600 giving 6, but the
// 100-pixel side gives 2 and not 1. The head is four times the shaft in each case.
TEST(Markup, ArrowsFollowTheImagesShorterSide) {
  struct Case {
    int w, h;
    int width;  // of the shaft
    int head;   // length of each head line
  } cases[] = {{4000, 3000, 30, 120}, {150, 100, 2, 8}, {1000, 600, 6, 24}};
  for (const auto& c : cases) {
    const QImage image = solid(c.w, c.h, Qt::white);
    const auto out = composer::renderMarkup(image, {stroke(MarkTool::arrow, 0.1, 0.5, 0.9, 0.5)});
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), image.size()) << c.w;
    const int y = c.h / 2;
    // The middle column is far from the head, so the rows above and below it meet only the shaft.
    // At 1000 x 600 the head reaches back about 20 pixels from x = 900, while this column is 500.
    const int x = c.w / 2;
    const int half = c.width / 2;
    // The shaft is `width` pixels across; the round cap adds half of it past each end.
    EXPECT_TRUE(red(out->pixel(x, y - half))) << c.w;
    // A 6-pixel shaft centred on y = 300 covers 297 up to 303, so 302 is its last full row; hence
    // the -1 on this side only.
    EXPECT_TRUE(red(out->pixel(x, y + half - 1))) << c.w;
    // Two pixels of slack keep the check clear of smoothed edges.
    EXPECT_TRUE(white(out->pixel(x, y - half - 2))) << c.w;
    EXPECT_TRUE(white(out->pixel(x, y + half + 2))) << c.w;
    // Each head line is four shaft widths long, 0.55 rad off the shaft.
    const QPointF tip(0.9 * c.w, y);
    EXPECT_TRUE(red(out->pixel(alongHead(tip, c.head - 1)))) << c.w;
    // Past the end of the line and its round cap: with a head of 24 and a half width of 3 the cap
    // ends at 27, and this point is at 30.
    EXPECT_TRUE(white(out->pixel(alongHead(tip, c.head + half + 3)))) << c.w;
    EXPECT_TRUE(red(out->pixel(alongHead(tip, c.head - 1, 1)))) << c.w;
  }
}

TEST(Markup, LaterMarksPaintOverEarlierOnesAndTheCropSetsTheSize) {
  const QImage image = solid(1000, 600, Qt::white);
  const MarkStroke arrow = stroke(MarkTool::arrow, 0.1, 0.5, 0.9, 0.5);
  const MarkStroke box = stroke(MarkTool::redact, 0.4, 0.4, 0.6, 0.6);
  // The same two marks in both orders, so a difference between the results comes from the order
  // alone.
  const auto over = composer::renderMarkup(image, {arrow, box});
  const auto under = composer::renderMarkup(image, {box, arrow});
  // The box covers x 400 to 600 and y 240 to 360. Its centre (500, 300) is also on the shaft, so
  // the later mark decides the colour there; (420, 260) is 40 rows off the shaft and stays black
  // in either order.
  EXPECT_TRUE(black(over->pixel(500, 300)));
  EXPECT_TRUE(black(over->pixel(420, 260)));
  EXPECT_TRUE(red(under->pixel(500, 300)));
  EXPECT_TRUE(black(under->pixel(420, 260)));

  struct Case {
    QList<MarkStroke> strokes;
    QSize size;  // none: nothing is saved
  } cases[] = {
      {{}, {1000, 600}},
      {{arrow, box}, {1000, 600}},
      // Spanned either way round, cut to the image.
      {{stroke(MarkTool::crop, 0.5, 0.5, 0.1, 0.2)}, {400, 180}},
      {{stroke(MarkTool::crop, 0.9, 0.9, 1.0, 1.0)}, {100, 60}},
      // Halves round away from zero: 100.5 x 30.3.
      {{stroke(MarkTool::crop, 0.0, 0.0, 0.1005, 0.0505)}, {101, 30}},
      // Only the last crop counts.
      {{stroke(MarkTool::crop, 0, 0, 0.5, 0.5), stroke(MarkTool::crop, 0, 0, 0.2, 0.1)}, {200, 60}},
      // 1.5 x 300 pixels: too narrow.
      {{stroke(MarkTool::crop, 0.2, 0.0, 0.2015, 0.5)}, {}},
  };
  // For the crop drawn backwards, (0.5, 0.5) to (0.1, 0.2) spans x 100 to 500 and y 120 to 300,
  // which gives 400 x 180.
  for (const auto& c : cases) {
    const auto out = composer::renderMarkup(image, c.strokes);
    // A default QSize is -1 x -1 and counts as empty, so `{}` in the table stands for a refused
    // crop.
    if (c.size.isEmpty()) {
      EXPECT_FALSE(out.has_value());
    } else {
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->size(), c.size);
    }
  }
}

TEST(Markup, TheDialogsGesturesGiveTheExpectedPixelsInTheSavedPng) {
  app();
  const QImage image = solid(1000, 600, QColor(40, 90, 200));
  // The dialog has no parent. WA_DeleteOnClose makes closing it free it, so it must be on the heap
  // and is not deleted by hand.
  auto* dialog = new composer::MarkupDialog(image, nullptr);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->show();
  // Until the canvas is laid out its image box is empty and the drags would all land on one point.
  ASSERT_TRUE(spinUntil([&] { return !dialog->canvas()->imageBox().isEmpty(); }));
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Фото перед отправкой"));
  auto* undo = dialog->findChild<QToolButton*>("markUndo");
  EXPECT_FALSE(undo->isEnabled());
  EXPECT_EQ(dialog->tool(), MarkTool::arrow);

  // A click, or a drag under a hundredth of the canvas, draws nothing.
  drag(dialog, {0.3, 0.3}, {0.3, 0.3});
  drag(dialog, {0.3, 0.3}, {0.305, 0.305});
  EXPECT_TRUE(dialog->strokes().isEmpty());

  drag(dialog, {0.1, 0.5}, {0.9, 0.5});
  choose(dialog, "markRedact");
  EXPECT_EQ(dialog->tool(), MarkTool::redact);
  // Covers x 600 to 800 and y 60 to 180 of the image, above the arrow at y = 300, so the two marks
  // can be checked separately.
  drag(dialog, {0.6, 0.1}, {0.8, 0.3});
  choose(dialog, "markCrop");
  drag(dialog, {0.05, 0.05}, {0.95, 0.95});  // the earlier crop
  drag(dialog, {0.0, 0.2}, {0.5, 0.7});
  // The arrow, the box and both crops. An overruled crop stays in the list, which is what lets
  // undo bring it back.
  ASSERT_EQ(dialog->strokes().size(), 4);
  EXPECT_TRUE(undo->isEnabled());

  // On screen only the later crop is outlined, in white.
  const QImage shown = dialog->canvas()->grab().toImage();
  const QRectF box = dialog->canvas()->imageBox();
  // The grabbed image is in device pixels while imageBox() is in widget units. At a ratio of 2 the
  // widget point (10, 20) is pixel (20, 40).
  const qreal dpr = shown.devicePixelRatio();
  // Whether a white pixel is on screen within two pixels above or below.
  auto outlined = [&](double x, double y) {
    const QPoint at =
        QPointF((box.left() + x * box.width()) * dpr, (box.top() + y * box.height()) * dpr)
            .toPoint();
    for (int d = -2; d <= 2; ++d)
      if (white(shown.pixel(at + QPoint(0, d)))) return true;
    return false;
  };
  // The later crop runs from x 0 to 0.5, so 0.25 is the middle of its bottom edge at 0.7 and its
  // top edge at 0.2.
  EXPECT_TRUE(outlined(0.25, 0.7));
  EXPECT_TRUE(outlined(0.25, 0.2));
  // The middle of the earlier crop's bottom edge, then of its top edge; neither may be drawn.
  EXPECT_FALSE(outlined(0.5, 0.95));
  EXPECT_FALSE(outlined(0.5, 0.05));
  // save() does not create folders, so the folder has to exist first.
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  EXPECT_TRUE(dialog->grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/composer_markup.png")));

  // Undo takes the later crop away: the earlier one applies again.
  undo->click();
  ASSERT_EQ(dialog->strokes().size(), 3);
  // Becomes null when the dialog is deleted, so the assert below proves that png() is not read
  // from a dead object.
  QPointer<composer::MarkupDialog> guard(dialog);
  dialog->findChild<QPushButton*>("markAdd")->click();
  ASSERT_TRUE(guard);
  // Nothing is awaited after the click, so the PNG has to be ready by the time click() returns.
  ASSERT_TRUE(dialog->png().has_value());
  const QImage out = pngImage(*dialog->png());
  // The restored crop starts at 0.05 of each side, (50, 30), and keeps 0.9 of each, 900 x 540. The
  // checks below subtract that corner from positions in the uncropped image.
  ASSERT_EQ(out.size(), QSize(900, 540));             // from (50, 30)
  EXPECT_TRUE(red(out.pixel(500 - 50, 300 - 30)));    // the shaft
  EXPECT_TRUE(black(out.pixel(700 - 50, 120 - 30)));  // the black box
  // This is (250, 130) of the source, which no mark touches. PNG is lossless, so an exact match
  // can be asked for.
  EXPECT_EQ(QColor(out.pixel(200, 100)), QColor(40, 90, 200));
  // The white outline is never saved.
  for (int x = 0; x < out.width(); x += 7) {
    // The outline runs along the crop's edges, so a saved one would show in the first or last row.
    EXPECT_FALSE(white(out.pixel(x, 0)));
    EXPECT_FALSE(white(out.pixel(x, out.height() - 1)));
  }
  dialog->close();
}

TEST(Markup, ACropTooSmallKeepsTheDialogOpen) {
  app();
  auto* dialog = new composer::MarkupDialog(solid(1000, 600, Qt::white), nullptr);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<composer::MarkupDialog> guard(dialog);
  dialog->show();
  ASSERT_TRUE(spinUntil([&] { return !dialog->canvas()->imageBox().isEmpty(); }));
  choose(dialog, "markCrop");
  drag(dialog, {0.2, 0.0}, {0.2015, 0.5});  // 1.5 x 300 image pixels
  // The drag is narrow but half the canvas tall, so it counts as a gesture and is recorded; the
  // size is refused only when saving.
  ASSERT_EQ(dialog->strokes().size(), 1);
  dialog->findChild<QPushButton*>("markAdd")->click();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(dialog->png().has_value());
  // The refusal must leave the dialog usable: not busy saving, and with its add button enabled for
  // another try.
  EXPECT_FALSE(dialog->saving());
  EXPECT_TRUE(dialog->findChild<QPushButton*>("markAdd")->isEnabled());
  dialog->findChild<QPushButton*>("markCancel")->click();
  // Deletion on close goes through the event loop, so the guard turns null only after it has run.
  EXPECT_TRUE(spinUntil([&] { return !guard; }));
}

TEST(Markup, AMarkedUpPhotoReplacesItsRowInPlace) {
  QTemporaryDir dir;
  ChatFixture f(Json::array({historyRule(page(two()))}));
  auto* s = f.open(f.inputs());
  AttachmentQueue* q = s->composer()->attachments();
  const QString photo = dir.filePath("photo.jpg");
  {
    // The inner scope closes the file, so its bytes are on disk before the queue looks at it.
    QFile out(photo);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(encoded(solid(600, 400, Qt::white), "JPG"));
  }
  const QString doc = dir.filePath("notes.pdf");
  {
    QFile out(doc);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("%PDF");
  }
  const QString second = dir.filePath("photo2.png");
  {
    QFile out(second);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(encoded(solid(50, 50, Qt::green), "PNG"));
  }
  q->queueFiles({doc, photo, second});
  ASSERT_EQ(q->queue().size(), 3);
  // Photos only, until the session has its copy.
  EXPECT_EQ(f.view->findChildren<QToolButton*>("markAttachment").size(), 2);
  // Rows are addressed by transaction rather than by position, and the markup must keep this value
  // when it swaps the file.
  const QString txn = q->queue()[1].transaction;

  // A cancelled markup changes nothing.
  q->markAttachment(txn);
  composer::MarkupDialog* dialog = openMarkup();
  ASSERT_NE(dialog, nullptr);
  dialog->findChild<QPushButton*>("markCancel")->click();
  // There is no signal to wait for when nothing should happen, so the cancelled markup gets a
  // short time to finish before the row is checked.
  spinFor(50);
  EXPECT_EQ(q->queue()[1].file, photo);

  q->markAttachment(txn);
  dialog = openMarkup();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(spinUntil([&] { return !dialog->canvas()->imageBox().isEmpty(); }));
  choose(dialog, "markRedact");
  drag(dialog, {0.0, 0.0}, {0.5, 0.5});
  dialog->findChild<QPushButton*>("markAdd")->click();
  // The file is swapped some time after the click, so the changed path is the sign that saving is
  // done.
  ASSERT_TRUE(spinUntil([&] { return q->queue()[1].file != photo; }));
  // A copy, because the path is still needed after the row has been removed.
  const PendingUpload marked = q->queue()[1];
  EXPECT_EQ(marked.transaction, txn);
  EXPECT_FALSE(marked.album);
  EXPECT_TRUE(QFileInfo(marked.file).fileName().startsWith("kiv-markup-"));
  EXPECT_EQ(modeOf(marked.file), 0600);
  const QImage out(marked.file);
  EXPECT_EQ(out.size(), QSize(600, 400));
  // The box covers the top left 300 x 200 of the 600 x 400 photo: (100, 100) is inside it and
  // (500, 300) outside.
  EXPECT_TRUE(black(out.pixel(100, 100)));
  EXPECT_TRUE(white(out.pixel(500, 300)));
  EXPECT_TRUE(QFile::exists(photo));  // the user's own file is left alone

  // Removing the row deletes the marked-up file.
  q->remove(txn);
  // Checked with no wait, so remove() has to delete the file before it returns.
  EXPECT_FALSE(QFile::exists(marked.file));
}

TEST(Markup, ResultsOverTenMegabytesAndUnreadablePhotosGetTheirNotices) {
  QTemporaryDir dir;
  ChatFixture f(Json::array({historyRule(page(two()))}));
  auto* s = f.open(f.inputs());
  AttachmentQueue* q = s->composer()->attachments();
  // Noise: a small JPEG that becomes a PNG of more than 10 MiB.
  QImage noise(2200, 1700, QImage::Format_RGB32);
  auto* rng = QRandomGenerator::global();
  for (int y = 0; y < noise.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(noise.scanLine(y));
    // RGB32 expects its unused top byte to be 0xFF, so it is set over the random bits.
    for (int x = 0; x < noise.width(); ++x) line[x] = rng->generate() | 0xFF000000u;
  }
  const QString big = dir.filePath("noise.jpg");
  {
    QFile out(big);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    const QByteArray jpg = encoded(noise, "JPG", 85);
    // The source has to be under the limit, or the test would not show that the markup result is
    // what exceeds it.
    ASSERT_LT(jpg.size(), AttachmentQueue::kMaxFileSize);
    out.write(jpg);
  }
  const QString broken = dir.filePath("broken.png");
  {
    QFile out(broken);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // The name alone gets this file into the queue; that it cannot be read shows only when it is
    // opened for markup.
    out.write("not a picture at all");
  }
  q->queueFiles({big, broken});
  ASSERT_EQ(q->queue().size(), 2);
  q->markAttachment(q->queue()[1].transaction);
  EXPECT_TRUE(spinUntil([&] {
    return s->status() == QStringLiteral("Не удалось открыть изображение для разметки.");
  }));
  q->markAttachment(q->queue()[0].transaction);
  composer::MarkupDialog* dialog = openMarkup();
  ASSERT_NE(dialog, nullptr);
  // No mark is drawn: turning the JPEG into a PNG is enough to pass the limit.
  dialog->findChild<QPushButton*>("markAdd")->click();
  // Encoding nearly four million noisy pixels is slow, hence the longer wait.
  EXPECT_TRUE(spinUntil(
      [&] { return s->status() == QStringLiteral("После разметки фото больше 10 МБ."); }, 20000));
  EXPECT_EQ(q->queue()[0].file, big);
}

TEST(Markup, AnAnimatedImageGivesAStillPngOfItsFirstFrame) {
  app();
  const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
  if (ffmpeg.isEmpty()) GTEST_SKIP() << "ffmpeg is missing (scripts/setup)";
  QTemporaryDir dir;
  const QString gif = dir.filePath(QStringLiteral("anim.gif"));
  QProcess make;
  // Joins 0.2 seconds of red and 0.2 of blue at ten frames a second, so the first frame is red and
  // a later one would be blue.
  make.start(ffmpeg, {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=64x48:d=0.2",
                      "-f", "lavfi", "-i", "color=c=blue:s=64x48:d=0.2", "-filter_complex",
                      "[0][1]concat=n=2:v=1:a=0", "-r", "10", gif});
  ASSERT_TRUE(make.waitForFinished(20000));
  QFile file(gif);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  // With a single frame the test would prove nothing about animation.
  ASSERT_GT(QImageReader(gif).imageCount(), 1);

  QWidget screen;
  screen.show();
  auto result = std::make_shared<std::optional<QByteArray>>();
  // A separate flag, because an empty result looks the same before the edit ends and after one
  // that gives no image.
  auto done = std::make_shared<bool>(false);
  // The lambda captures nothing and takes what it needs as parameters. Parameters are copied into
  // the coroutine's frame, while captures would live in the lambda object and could be gone when
  // the coroutine resumes. The shared pointers also keep the results alive if the test returns
  // early.
  auto task = [](QWidget* s, QByteArray b, std::shared_ptr<std::optional<QByteArray>> out,
                 std::shared_ptr<bool> finished) -> QCoro::Task<> {
    *out = co_await composer::editKivImage(s, b);
    *finished = true;
  };
  // A QCoro task starts at once and runs on after the returned Task is dropped, so the dialog can
  // be looked for right away.
  task(&screen, bytes, result, done);
  composer::MarkupDialog* dialog = openMarkup();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->image().size(), QSize(64, 48));
  dialog->findChild<QPushButton*>("markAdd")->click();
  ASSERT_TRUE(spinUntil([&] { return *done; }));
  ASSERT_TRUE(result->has_value());
  QBuffer buffer(&**result);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "PNG");
  // A plain PNG may be counted as 0 or 1 images depending on the reader, so only more than one is
  // wrong.
  EXPECT_LE(reader.imageCount(), 1);
  const QImage still = reader.read();
  ASSERT_EQ(still.size(), QSize(64, 48));
  EXPECT_GT(qRed(still.pixel(10, 10)), 200);
  // Low blue rules out the second colour; the bounds are loose because the video and palette
  // conversions can shift the red a little.
  EXPECT_LT(qBlue(still.pixel(10, 10)), 60);
}

TEST(Markup, APhotoTurnedByItsOrientationTagIsMarkedUpUpright) {
  app();
  // Stored 60 x 40, left half red; the tag says to turn it a quarter right.
  QImage stored(60, 40, QImage::Format_RGB32);
  stored.fill(Qt::blue);
  // The temporary painter ends with this statement, so the drawing is complete before the image is
  // encoded.
  QPainter(&stored).fillRect(0, 0, 30, 40, Qt::red);
  QByteArray jpg = encoded(stored, "JPG");
  // An EXIF segment right after the start marker: orientation 6.
  const char exif[] =
      "\xFF\xE1\x00\x22"
      "Exif\x00\x00"
      "MM\x00\x2A\x00\x00\x00\x08"
      "\x00\x01"
      "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00"
      "\x00\x00\x00\x00";
  // A JPEG starts with a two-byte marker, so the segment goes in at offset 2. The length is given
  // because the text contains zero bytes, and the -1 leaves out the terminator.
  jpg.insert(2, QByteArray(exif, sizeof(exif) - 1));
  {
    QBuffer b(&jpg);
    b.open(QIODevice::ReadOnly);
    QImageReader plain(&b);
    // QImageReader ignores the orientation tag unless asked to apply it, so this shows that the
    // stored pixels themselves are not turned.
    ASSERT_EQ(plain.read().size(), QSize(60, 40));  // as stored
  }
  QWidget screen;
  screen.show();
  auto result = std::make_shared<std::optional<QByteArray>>();
  auto task = [](QWidget* s, QByteArray b,
                 std::shared_ptr<std::optional<QByteArray>> out) -> QCoro::Task<> {
    *out = co_await composer::editKivImage(s, b);
  };
  task(&screen, jpg, result);
  composer::MarkupDialog* dialog = openMarkup();
  ASSERT_NE(dialog, nullptr);
  // The quarter turn swaps the sides before the dialog sees the image, so marks are placed on the
  // upright picture.
  EXPECT_EQ(dialog->image().size(), QSize(40, 60));
  dialog->findChild<QPushButton*>("markAdd")->click();
  ASSERT_TRUE(spinUntil([&] { return result->has_value(); }));
  const QImage out = pngImage(**result);
  ASSERT_EQ(out.size(), QSize(40, 60));
  // Turned right, the red half is on top.
  EXPECT_GT(qRed(out.pixel(20, 10)), 200);
  // The left half, x 0 to 29, becomes rows 0 to 29. Both sample rows, 10 and 50, are about 20 from
  // the seam, clear of JPEG colour bleeding.
  EXPECT_GT(qBlue(out.pixel(20, 50)), 200);
}
