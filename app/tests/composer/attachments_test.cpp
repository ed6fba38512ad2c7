// The attachment strip and its uploads on real widgets with the scripted
// fake worker; the clipboard picture comes from a host end on the channel.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "chat_test_support.h"
#include "composer/attachments.h"
#include "composer/composer.h"
#include "composer/image_markup.h"
#include "composer/media_preview.h"
#include "composer/temp_files.h"
#include "kiv/embedding/messenger.h"
#include "kiv/embedding/method_channel.h"
#include "settings/windows_desktop.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// Exercises the attachment queue, its strip and the upload path, with a method channel standing in
// for the host where one is needed. Tests that need a chat open it through ChatFixture with
// scripted worker rules, act on the queue or its widgets, spin the event loop until a condition
// holds, then compare the queue, the status text and the request lines the fake worker recorded. A
// host end has to be installed through WindowsDesktop before the code under test asks for it, and
// uninstalled before its link goes away. The sweep of old temporary files is tested on a plain
// folder.
Json two() {
  return Json::array(
      {message("$2", "@anna:kiv", "привет, Боб", 2000), message("$1", "@bob:kiv", "привет", 1000)});
}

// The QFile closes when the function returns, so the bytes are on disk before the caller uses the
// path. A file of the same name in the folder is overwritten.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
  const QString path = dir.filePath(name);
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
  return path;
}

QByteArray encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer b(&bytes);
  b.open(QIODevice::WriteOnly);
  image.save(&b, format);
  return bytes;
}

// A fresh QImage holds uninitialised pixels, so the fill is what makes the picture the same on
// each run.
QImage solid(int w, int h, QColor c) {
  QImage i(w, h, QImage::Format_RGB32);
  i.fill(c);
  return i;
}

// The mask drops the file type bits, so the result compares directly with 0600 or 0700. The zeroed
// struct makes a failed stat return 0 next to the recorded failure.
int modeOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  return int(st.st_mode & 0777);
}

// Keeps the queue's order but drops the folders, so expected lists need not know the temporary
// path.
QStringList names(const QList<PendingUpload>& q) {
  QStringList out;
  for (const auto& u : q) out << QFileInfo(u.file).fileName();
  return out;
}

// The CRC-32 that PNG chunks carry, computed bit by bit. When the low bit is 1, 0u - 1u is all
// ones and the polynomial is mixed in; when it is 0 the mask is zero and only the shift remains.
quint32 crc32(const QByteArray& data) {
  quint32 c = 0xFFFFFFFFu;
  for (char ch : data) {
    c ^= quint8(ch);
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A PNG whose header claims `w` x `h` pixels.
QByteArray pngClaiming(quint32 w, quint32 h) {
  QByteArray png = encoded(solid(1, 1, Qt::red), "PNG");
  // PNG stores integers with the highest byte first: 10000 is 0x2710 and becomes the bytes 00 00
  // 27 10.
  auto put = [&](int at, quint32 v) {
    for (int i = 0; i < 4; ++i) png[at + i] = char((v >> (24 - 8 * i)) & 0xFF);
  };
  // After the 8-byte signature come the IHDR length at 8 and its type at 12, so the width starts
  // at 16 and the height at 20.
  put(16, w);
  put(20, h);
  // The checksum at 29 covers the type and the 13 data bytes, 17 in all from offset 12. It must be
  // computed after both sizes are written, or a reader could reject the header for its checksum
  // instead of its size.
  put(29, crc32(png.mid(12, 17)));
  return png;
}

// The member order matters: voice is built from link's host end, so link has to come first. Set
// bitmap before a paste; while it is empty the host answers without a value.
struct Host {
  embedding::MessengerLink link;
  embedding::MethodChannel voice{link.hostEnd(), "kiv/voice"};
  QByteArray bitmap;
  Host() {
    WindowsDesktop::install(&link.appEnd());
    voice.setMethodCallHandler(
        [this](const embedding::MethodCall& call, embedding::MethodResult result) {
          // An empty bitmap and any other method both get a success without a value, so each call
          // is answered and the caller is not left waiting.
          if (call.method == "clipboardBitmap" && !bitmap.isEmpty())
            result.success(embedding::Value(embedding::Bytes(bitmap.begin(), bitmap.end())));
          else
            result.success();
        });
  }
  // The destructor body runs before the members are destroyed, so the app end is uninstalled while
  // the link still exists.
  ~Host() { WindowsDesktop::uninstall(); }
};

// The markup dialog once it is open.
composer::MarkupDialog* openMarkup() {
  // Stays null when no dialog appears before the wait ends, so callers have to check the result.
  composer::MarkupDialog* found = nullptr;
  spinUntil([&] {
    // The visibility check keeps a dialog that was closed but not yet deleted from being taken for
    // the new one.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<composer::MarkupDialog*>(w); d && d->isVisible()) found = d;
    return found != nullptr;
  });
  return found;
}

// ASSERT_NE leaves only this helper, not the calling test; callers go on to their own wait for the
// queued picture, which then fails too.
void acceptMarkup() {
  composer::MarkupDialog* dialog = openMarkup();
  ASSERT_NE(dialog, nullptr);
  dialog->findChild<QPushButton*>("markAdd")->click();
}

// After a dialog the main window takes the focus back.
void focusField(QWidget* field) {
  field->window()->activateWindow();
  field->setFocus();
  // Activation and focus can arrive through later events, so the helper waits before any key is
  // sent to the field.
  EXPECT_TRUE(spinUntil([&] { return field->hasFocus(); }));
}

// The key events carry no text, only the key and the Control modifier, so the field sees the
// shortcut and not a typed letter.
void pasteKey(QWidget* w) {
  QTest::sendKeyEvent(QTest::Press, w, Qt::Key_V, QString(), Qt::ControlModifier);
  QTest::sendKeyEvent(QTest::Release, w, Qt::Key_V, QString(), Qt::ControlModifier);
}

}  // namespace

// The preview sent with an upload: a video's first frame from the host's
// media-preview channel, an image decoded here; by the file's name and size.
TEST(Attachments, UploadPreviewsOfVideosComeFromTheHost) {
  // No ChatFixture is made in this test, so it calls app() itself before using channels and tasks.
  app();
  embedding::MessengerLink link;
  embedding::MethodChannel host{link.hostEnd(), "kiv/media-preview"};
  int frames = 0;
  host.setMethodCallHandler([&](const embedding::MethodCall& call, embedding::MethodResult result) {
    // Other methods are answered empty and not counted, so frames holds the number of frame
    // requests alone.
    if (call.method != "frame") {
      result.success();
      return;
    }
    ++frames;
    embedding::ValueMap map;
    map[embedding::Value("width")] = embedding::Value(4);
    map[embedding::Value("height")] = embedding::Value(2);
    map[embedding::Value("durationMs")] = embedding::Value(std::int64_t{1500});
    // Four bytes for each pixel of a 4 x 2 picture, 32 in all, so the buffer agrees with the width
    // and height above.
    map[embedding::Value("rgba")] = embedding::Value(embedding::Bytes(4 * 2 * 4, 0x80));
    result.success(embedding::Value(map));
  });
  WindowsDesktop::install(&link.appEnd());
  QTemporaryDir dir;
  // The content is filler, not a real video: the host above answers without looking at it, and
  // only the name and size differ between cases.
  const auto file = [&](const QString& name, qint64 size) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'v'));
    return f.fileName();
  };
  // The size limit is inclusive: 10 * 1024 * 1024 = 10,485,760 bytes still get a preview and one
  // byte more does not. The extension matches in either letter case.
  struct Case {
    QString name;
    qint64 size;
    bool preview;
  } cases[] = {{"clip.mp4", 1000, true},      {"CLIP.MP4", 1000, true},
               {"ten.mp4", 10'485'760, true}, {"big.mp4", 10'485'761, false},
               {"clip.mov", 1000, false},     {"notes.txt", 1000, false}};
  int expectedFrames = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    // The result has two layers: the outer value says the task finished, the inner one whether
    // there is a preview. A refused file is therefore a finished task with an empty inner value,
    // not an error.
    const auto out = run(composer::prepareAttachmentPreview(file(c.name, c.size)), 10000);
    ASSERT_TRUE(out->value);
    EXPECT_EQ(out->value->has_value(), c.preview);
    if (c.preview) {
      ++expectedFrames;
      EXPECT_EQ((*out->value)->width, 4);
      EXPECT_EQ((*out->value)->durationMs, 1500);
    }
  }
  // Three of the six cases expect a preview, so three requests are allowed; a refused file must
  // not reach the host at all.
  EXPECT_EQ(frames, expectedFrames);
  WindowsDesktop::uninstall();
}

// A video row's picture is the host's first frame, asked once per row; the
// film icon stands in while it is made, and for good when the host cannot
// make one.
TEST(Attachments, VideoRowsShowTheHostsFirstFrame) {
  embedding::MessengerLink link;
  embedding::MethodChannel host{link.hostEnd(), "kiv/media-preview"};
  // Holds the unanswered requests, which lets the test decide when a picture arrives and look at
  // the row before that.
  std::vector<embedding::MethodResult> waiting;
  int frames = 0;
  host.setMethodCallHandler([&](const embedding::MethodCall& call, embedding::MethodResult result) {
    if (call.method != "frame") {
      result.success();
      return;
    }
    ++frames;
    const auto* bytes = call.argument.getIf<embedding::Bytes>();
    // The request carries the file's bytes, and the first one picks the behaviour: 'b' fails at
    // once, anything else is held in waiting.
    if (bytes && !bytes->empty() && (*bytes)[0] == 'b')
      result.error("unsupported", "no frame");
    else
      waiting.push_back(std::move(result));
  });
  WindowsDesktop::install(&link.appEnd());
  QTemporaryDir dir;
  {
    // The inner block destroys the fixture with its view and queue before the host end is
    // uninstalled below.
    ChatFixture f(Json::array({historyRule(page(two()))}));
    auto* s = f.open(f.inputs());
    AttachmentQueue* q = s->composer()->attachments();
    const QString clip = writeFile(dir, "clip.MP4", QByteArray(1000, 'g'));
    q->queueFiles({clip, writeFile(dir, "broken.mp4", QByteArray(1000, 'b')),
                   writeFile(dir, "note.txt", "n")});
    // Looks the id up by file name on each call, because a file that is removed and queued again
    // gets a new one. Returns an empty string when the name is not queued.
    const auto txn = [&](const QString& name) {
      for (const auto& u : q->queue())
        if (QFileInfo(u.file).fileName() == name) return u.transaction;
      return QString();
    };
    // Reads the picture from the label on screen, not from the queue, so it also proves that the
    // strip was redrawn. Gives a null image when no shown row has the name.
    const auto thumb = [&](const QString& name) {
      for (auto* row : f.view->findChildren<QWidget*>(QStringLiteral("attachmentRow"))) {
        // Hidden rows are passed over, as they can still be children of the view after the strip
        // is built again.
        if (row->isHidden()) continue;
        if (row->findChild<QLabel*>(QStringLiteral("attachmentName"))->text() == name)
          return row->findChild<QLabel*>(QStringLiteral("attachmentThumb"))->pixmap().toImage();
      }
      return QImage();
    };
    // Two requests for three files: the text file does not ask for a frame.
    ASSERT_TRUE(spinUntil([&] { return frames == 2; }));
    ASSERT_TRUE(spinUntil([&] { return q->videoPicture(txn("broken.mp4")).has_value(); }));
    // videoPicture has three states: no value while the host has not answered, a null image when
    // it could not make a frame, and a picture otherwise. Here the broken clip is in the second
    // state and the good one in the first.
    EXPECT_TRUE(q->videoPicture(txn("broken.mp4"))->isNull());
    EXPECT_FALSE(q->videoPicture(txn("clip.MP4")).has_value());
    EXPECT_NE(thumb("clip.MP4").size(), QSize(36, 36)) << "the film icon while it is made";
    // The strip is built again meanwhile: no second request.
    q->move(txn("note.txt"), -1);
    q->queueFiles({writeFile(dir, "more.txt", "m")});
    // Leaves time for a wrong extra request to arrive, since its absence cannot be waited for.
    spinFor(30);
    EXPECT_EQ(frames, 2);

    ASSERT_EQ(waiting.size(), 1u);
    embedding::ValueMap frame;
    frame[embedding::Value("width")] = embedding::Value(8);
    frame[embedding::Value("height")] = embedding::Value(4);
    frame[embedding::Value("durationMs")] = embedding::Value(std::int64_t{2000});
    embedding::Bytes rgba;
    // Every one of the 32 pixels is the same opaque colour, so the scaled thumbnail can be checked
    // at a single point.
    for (int i = 0; i < 8 * 4; ++i) rgba.insert(rgba.end(), {0x20, 0x90, 0xD0, 0xFF});
    frame[embedding::Value("rgba")] = embedding::Value(rgba);
    waiting[0].success(embedding::Value(frame));
    ASSERT_TRUE(spinUntil([&] { return thumb("clip.MP4").size() == QSize(36, 36); }));
    // (18, 18) is the middle of the 36 x 36 thumbnail, away from its edges.
    const QColor c = thumb("clip.MP4").pixelColor(18, 18);
    EXPECT_NEAR(c.red(), 0x20, 4);
    EXPECT_NEAR(c.green(), 0x90, 4);
    EXPECT_NEAR(c.blue(), 0xD0, 4);
    EXPECT_NE(thumb("broken.mp4").size(), QSize(36, 36));

    // A removed row's picture goes with it; queued again it is a new row.
    q->remove(txn("clip.MP4"));
    // The same path gets a fresh transaction, so no earlier picture is found for it and a third
    // request goes out.
    q->queueFiles({clip});
    EXPECT_TRUE(spinUntil([&] { return frames == 3; }));
    EXPECT_FALSE(q->videoPicture(txn("clip.MP4")).has_value());
    // The first held request was answered above and must not be answered twice. The error for the
    // new one moves its row from no value to a null image, which the next wait sees.
    for (auto& r : waiting)
      if (!r.answered()) r.error("unsupported", "no frame");
    EXPECT_TRUE(spinUntil([&] { return q->videoPicture(txn("clip.MP4")).has_value(); }));
  }
  WindowsDesktop::uninstall();
}

TEST(Attachments, OrderDuplicatesAndLimits) {
  QTemporaryDir dir;
  ChatFixture f(Json::array({historyRule(page(two()))}));
  auto* s = f.open(f.inputs());
  AttachmentQueue* q = s->composer()->attachments();
  // Transactions, not paths, identify entries later on; the paths matter only for spotting
  // duplicates when files are queued.
  const QString a = writeFile(dir, "a.txt", "a");
  const QString upper = writeFile(dir, "A.txt", "A");  // another file on Linux
  const QString exact = writeFile(dir, "exact.bin", QByteArray(10'485'760, 'x'));
  const QString over = writeFile(dir, "over.bin", QByteArray(10'485'761, 'x'));
  ASSERT_TRUE(QFile::link(a, dir.filePath("link.txt")));
  // Eight paths give three entries. "./a.txt" and the link resolve to a.txt and are dropped
  // without being counted; the oversized file, the missing one and the folder are the three
  // reported as skipped.
  q->queueFiles({a, dir.filePath("./a.txt"), dir.filePath("link.txt"), upper, exact, over,
                 dir.filePath("missing"), dir.path()});
  EXPECT_EQ(names(q->queue()), QStringList({"a.txt", "A.txt", "exact.bin"}));
  EXPECT_EQ(s->status(), QStringLiteral("Пропущено: 3. Можно добавить до 20 файлов по 10 МБ."));
  q->queueFiles({a});  // already queued: not counted
  EXPECT_EQ(q->queue().size(), 3);

  // Order: an entry moves one place; the menu is there with two entries.
  q->move(q->queue()[2].transaction, -1);
  EXPECT_EQ(names(q->queue()), QStringList({"a.txt", "exact.bin", "A.txt"}));
  // Moving the first entry up changes nothing: it neither wraps round to the end nor fails.
  q->move(q->queue()[0].transaction, -1);
  EXPECT_EQ(names(q->queue()), QStringList({"a.txt", "exact.bin", "A.txt"}));
  EXPECT_TRUE(f.view->findChild<QWidget*>("attachmentStrip")->isVisible());
  EXPECT_EQ(f.view->findChild<QPushButton*>("sendAttachments")->text(),
            QStringLiteral("Отправить файлы (3)"));

  // Twenty at most.
  QStringList many;
  for (int i = 0; i < 19; ++i) many << writeFile(dir, QStringLiteral("m%1.txt").arg(i), "m");
  // Three entries are queued already, so 17 of the 19 files fit under the limit of 20 and the
  // status reports the other 2.
  q->queueFiles(many);
  EXPECT_EQ(q->queue().size(), 20);
  EXPECT_EQ(s->status(), QStringLiteral("Пропущено: 2. Можно добавить до 20 файлов по 10 МБ."));
}

TEST(Attachments, AClipboardPictureGoesIntoTheStripAsAPrivateFileRemovedAfterTheCopy) {
  // Declared before the fixture, so it is destroyed after it and the host end outlives the view.
  Host host;
  host.bitmap = encoded(solid(40, 30, Qt::blue), "BMP");
  ChatFixture f(Json::array(
      {historyRule(page(two())), rule("sendAttachment", Json::array({answer("$img")}))}));
  auto* s = f.open(f.inputs());
  AttachmentQueue* q = s->composer()->attachments();
  QPlainTextEdit* field = s->composer()->field();
  field->setFocus();
  // With Qt's own clipboard empty, the picture can only come from the host's clipboardBitmap
  // answer.
  QApplication::clipboard()->clear();
  pasteKey(field);
  acceptMarkup();
  ASSERT_TRUE(spinUntil([&] { return q->queue().size() == 1; }));
  const QString temp = q->queue()[0].file;
  EXPECT_TRUE(QFileInfo(temp).fileName().startsWith("kiv-paste-"));
  EXPECT_TRUE(temp.endsWith(".png"));
  // The picture may be private, so the file is open to its owner alone and so is the folder that
  // holds it.
  EXPECT_EQ(modeOf(temp), 0600);
  EXPECT_EQ(modeOf(QFileInfo(temp).absolutePath()), 0700);
  EXPECT_EQ(QImage(temp).size(), QSize(40, 30));
  // The paste was taken as a picture, so nothing may have been inserted in the text.
  EXPECT_EQ(field->toPlainText(), QString());

  q->sendAttachments();
  // Waits for both conditions, so the checks below run after the upload has ended and its clean-up
  // is done.
  ASSERT_TRUE(spinUntil([&] { return q->queue().isEmpty() && !s->busy(); }));
  EXPECT_FALSE(QFile::exists(temp));
  const auto lines = f.fake.requests("sendAttachment");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(QString::fromStdString(lines[0]["path"]), temp);  // the session's own copy
  EXPECT_FALSE(lines[0].contains("album"));
  // The preview travels inside the request line as a base64 PNG. A picture this small keeps its 40
  // x 30 size and is not enlarged.
  const QByteArray png =
      QByteArray::fromBase64(QByteArray::fromStdString(lines[0]["preview"]["png"]));
  EXPECT_EQ(QImage::fromData(png, "PNG").size(), QSize(40, 30));

  // A second paste removed from the strip leaves no file behind.
  focusField(field);
  pasteKey(field);
  acceptMarkup();
  ASSERT_TRUE(spinUntil([&] { return q->queue().size() == 1; }));
  const QString second = q->queue()[0].file;
  EXPECT_TRUE(QFile::exists(second));
  q->remove(q->queue()[0].transaction);
  // Checked with no wait in between: remove deletes the pasted file before it returns.
  EXPECT_FALSE(QFile::exists(second));
}

TEST(Attachments, UndecodableAndOversizedPicturesAreRefusedBeforeDecoding) {
  // Each case has its own notice, so the wait in the second round cannot be met by the status left
  // from the first.
  struct Case {
    const char* name;
    QByteArray bytes;
    const char* notice;
  } cases[] = {
      {"garbage", QByteArray("BMnot a picture"), "Не удалось прочитать изображение из буфера."},
      {"50 megapixels", pngClaiming(10000, 5000),
       "Изображение из буфера слишком большое: больше 40 мегапикселей."},
  };
  Host host;
  ChatFixture f(Json::array({historyRule(page(two()))}));
  auto* s = f.open(f.inputs());
  s->composer()->field()->setFocus();
  // Leaves the host's bytes as the only picture to paste, as Qt's clipboard would otherwise be
  // another source.
  QApplication::clipboard()->clear();
  for (const auto& c : cases) {
    host.bitmap = c.bytes;
    pasteKey(s->composer()->field());
    EXPECT_TRUE(spinUntil([&] { return s->status() == QString::fromUtf8(c.notice); })) << c.name;
    EXPECT_TRUE(s->composer()->attachments()->queue().isEmpty()) << c.name;
  }
  // The preview maker measures first too: 40,000,000 pixels pass the check.
  QBuffer big;
  // 8000 x 5000 is exactly 40,000,000, so the limit is inclusive. The file holds data for one
  // pixel only, which shows that the check reads the claimed size and does not decode.
  big.setData(pngClaiming(8000, 5000));
  big.open(QIODevice::ReadOnly);
  EXPECT_EQ(composer::checkImage(&big), composer::ImageCheck::ok);
  // 10000 x 5000 claims 50,000,000 pixels and is over the limit, so the result is empty and no
  // memory is spent on such a picture.
  EXPECT_FALSE(composer::makeChatPreview(pngClaiming(10000, 5000)).has_value());
}

TEST(Attachments, AlbumAndCaptionRequestLines) {
  QTemporaryDir dir;
  ChatFixture f(
      Json::array({historyRule(page(two())), rule("sendAttachment", Json::array({answer("$a")}))}));
  auto* s = f.open(f.inputs());
  AttachmentQueue* q = s->composer()->attachments();
  const QByteArray png = encoded(solid(800, 400, Qt::green), "PNG");
  // Three pictures with a document between them, to show that the document neither joins the album
  // nor uses up an index.
  q->queueFiles({writeFile(dir, "1.png", png), writeFile(dir, "doc.pdf", "%PDF"),
                 writeFile(dir, "2.JPG", encoded(solid(10, 10, Qt::red), "JPG")),
                 writeFile(dir, "3.png", png)});
  // The spaces around the text are there to be trimmed; the request below carries the bare word.
  q->caption()->setText(QStringLiteral("  Отпуск  "));
  q->sendAttachments();
  ASSERT_TRUE(spinUntil([&] { return q->queue().isEmpty() && !s->busy(); }));
  const auto lines = f.fake.requests("sendAttachment");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["caption"], "Отпуск");
  const std::string album = lines[0]["album"]["id"];
  // Expected album index for each request in queue order, with -1 for the document: 1.png is 0,
  // 2.JPG is 1 and 3.png is 2.
  const int want[] = {0, -1, 1, 2};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      EXPECT_FALSE(lines[i].contains("caption")) << i;
    }
    if (want[i] < 0) {
      EXPECT_FALSE(lines[i].contains("album"));
      EXPECT_FALSE(lines[i].contains("preview"));
    } else {
      EXPECT_EQ(lines[i]["album"]["id"], album);
      EXPECT_EQ(lines[i]["album"]["index"], want[i]);
    }
  }
  const QImage preview = QImage::fromData(
      QByteArray::fromBase64(QByteArray::fromStdString(lines[0]["preview"]["png"])), "PNG");
  // 800 x 400 is scaled by 0.45 to 360 x 180, so the proportions stay 2:1.
  EXPECT_EQ(preview.size(), QSize(360, 180));
  EXPECT_EQ(q->caption()->text(), QString());

  // A single photo never gets an album; a one-file send has no caption.
  q->queueFiles({dir.filePath("1.png"), dir.filePath("3.png")});
  q->caption()->setText(QStringLiteral("не эта"));
  // Sends one entry out of two. Although both are photos, only one goes out, so there is no album,
  // and the caption stays in its field for the batch still to come.
  q->sendAttachments(q->queue()[1].transaction);
  ASSERT_TRUE(spinUntil([&] { return q->queue().size() == 1 && !s->busy(); }));
  const auto more = f.fake.requests("sendAttachment");
  // The recorded requests add up over the whole test: four from the batch and one now, so index 4
  // is the new line.
  ASSERT_EQ(more.size(), 5u);
  EXPECT_FALSE(more[4].contains("album"));
  EXPECT_FALSE(more[4].contains("caption"));
  EXPECT_EQ(q->caption()->text(), QStringLiteral("не эта"));
}

TEST(Attachments, CancelDuringTheSecondOfFourFiles) {
  QTemporaryDir dir;
  ChatFixture f(Json::array(
      {historyRule(page(two())), once("sendAttachment", Json::array({answer("$1")})),
       once("sendAttachment", Json::array({J(R"({"progress":[1,4]})"), J(R"({"sleepMs":400})"),
                                           J(R"({"error":"cancelled"})")})),
       rule("sendAttachment", Json::array({answer("$n")}))}));
  auto* s = f.open(f.inputs());
  AttachmentQueue* q = s->composer()->attachments();
  QStringList files;
  for (int i = 1; i <= 4; ++i) files << writeFile(dir, QStringLiteral("f%1.txt").arg(i), "x");
  q->queueFiles(files);
  const QString second = q->queue()[1].transaction;
  q->sendAttachments();
  // The progress value proves that the worker is inside the second upload, so the click below
  // falls in its 400 ms pause and not between two files.
  ASSERT_TRUE(spinUntil([&] { return q->current() == second && q->currentProgress(); }));
  EXPECT_EQ(*q->currentProgress(), 0.25);
  EXPECT_TRUE(f.view->findChild<QPushButton*>("cancelBatch")->isVisible());
  f.view->findChild<QPushButton*>("cancelBatch")->click();
  ASSERT_TRUE(spinUntil([&] { return !s->busy(); }));
  // The first file was already sent and has left the queue. The cancelled one stays along with the
  // two that were not started, so all three can be sent again.
  EXPECT_EQ(names(q->queue()), QStringList({"f2.txt", "f3.txt", "f4.txt"}));
  EXPECT_FALSE(q->failed(second));
  EXPECT_EQ(f.session->uploadDeliveryStatus(second), QStringLiteral("В очереди"));
  // Two upload requests and no more: cancelling a batch also stops the files after the current
  // one.
  EXPECT_EQ(f.fake.requests("sendAttachment").size(), 2u);
  // The cancel request is waited for on its own, since the session can stop being busy before the
  // fake worker has recorded it.
  ASSERT_TRUE(spinUntil([&] { return f.fake.requests("cancelAttachment").size() == 1u; }));
  EXPECT_EQ(s->status(), std::nullopt);
}

namespace {

// Builds the argument of a well-formed drop: a list of path strings, two 32-bit integers for the
// point and a boolean. The test below takes valid maps from here and spoils one entry in each.
embedding::Value dropOf(const QStringList& paths, int x, int y, bool tooMany) {
  embedding::ValueList list;
  for (const auto& p : paths) list.emplace_back(p.toStdString());
  embedding::ValueMap m;
  m.emplace(embedding::Value("paths"), embedding::Value(std::move(list)));
  m.emplace(embedding::Value("x"), embedding::Value(std::int32_t(x)));
  m.emplace(embedding::Value("y"), embedding::Value(std::int32_t(y)));
  m.emplace(embedding::Value("tooMany"), embedding::Value(tooMany));
  return embedding::Value(std::move(m));
}

}  // namespace

TEST(Attachments, FilesDroppedOnTheWindowReachTheStrip) {
  QTemporaryDir dir;
  Host host;
  embedding::MethodChannel drops(host.link.hostEnd(), "kiv/attachments");
  ChatFixture f(Json::array({historyRule(page(two()))}));
  auto* s = f.open(f.inputs());
  AttachmentQueue* q = s->composer()->attachments();
  // An open chat registers itself as the target; without this the drops below would be ignored for
  // the wrong reason.
  ASSERT_EQ(OrvoChatState::dropTarget(), s);
  const QString a = writeFile(dir, "a.txt", "a");
  const QString b = writeFile(dir, "b.png", encoded(solid(4, 4, Qt::red), "PNG"));
  // Waits for the app's answer and then 20 ms more, so that work the drop starts afterwards has
  // run before the queue is checked.
  auto send = [&](const std::string& method, const embedding::Value& argument) {
    bool answered = false;
    drops.invokeMethod(method, argument,
                       [&](const embedding::MethodResponse&) { answered = true; });
    EXPECT_TRUE(spinUntil([&] { return answered; }));
    spinFor(20);
  };

  // Arguments of the wrong shape, another method, a point outside the view.
  embedding::ValueMap noTooMany = *dropOf({a}, 10, 10, false).getIf<embedding::ValueMap>();
  noTooMany.erase(embedding::Value("tooMany"));
  embedding::ValueMap textX = *dropOf({a}, 10, 10, false).getIf<embedding::ValueMap>();
  textX[embedding::Value("x")] = embedding::Value("10");
  embedding::ValueMap pathText = *dropOf({a}, 10, 10, false).getIf<embedding::ValueMap>();
  pathText[embedding::Value("paths")] = embedding::Value(a.toStdString());
  const std::pair<std::string, embedding::Value> ignored[] = {
      {"drop", embedding::Value(noTooMany)}, {"drop", embedding::Value(textX)},
      {"drop", embedding::Value(pathText)},  {"drop", embedding::Value(a.toStdString())},
      {"paste", dropOf({a}, 10, 10, false)}, {"drop", dropOf({a}, 5000, 10, false)},
      {"drop", dropOf({a}, 10, -3, false)},
  };
  // An ignored drop still gets an answer, which send checks, but it leaves neither an entry nor a
  // status.
  for (const auto& [method, argument] : ignored) send(method, argument);
  EXPECT_TRUE(q->queue().isEmpty());
  EXPECT_EQ(s->status(), std::nullopt);

  // Too many files: nothing is queued.
  send("drop", dropOf({}, 100, 100, true));
  // The path list is empty here, so the tooMany flag alone leads to this notice.
  EXPECT_EQ(s->status(), QStringLiteral("Можно добавить до 20 файлов за раз."));
  EXPECT_TRUE(q->queue().isEmpty());

  // Inside the view: the files in order; a relative path or a folder is skipped.
  send("drop", dropOf({a, QStringLiteral("b.png"), b, dir.path()}, 100, 100, false));
  EXPECT_EQ(names(q->queue()), QStringList({"a.txt", "b.png"}));
  EXPECT_EQ(s->status(), QStringLiteral("Пропущено: 2. Можно добавить до 20 файлов по 10 МБ."));

  // Not while an edit is open.
  s->edit((*s->history())[0]);
  // The count stays at 2 because the view refuses the whole drop while a message is being edited.
  send("drop", dropOf({writeFile(dir, "c.txt", "c")}, 100, 100, false));
  EXPECT_EQ(q->queue().size(), 2);
  s->finishEdit();

  // A closed view no longer takes drops.
  f.view.reset();
  EXPECT_EQ(OrvoChatState::dropTarget(), nullptr);
  // With no target left, the call must still be answered; send fails the test if it is not.
  send("drop", dropOf({a}, 100, 100, false));
}

TEST(TemporaryFiles, WhatAnEarlierRunLeftIsSweptAfterADay) {
  QTemporaryDir dir;
  // Two days old against a cutoff of one day, which keeps the result clear of small clock
  // differences during the run.
  const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-2);
  auto make = [&](const QString& name, bool aged) {
    const QString path = writeFile(dir, name, "x");
    if (aged) {
      // setFileTime works only on an open file, and ReadWrite keeps the content that was just
      // written.
      QFile f(path);
      EXPECT_TRUE(f.open(QIODevice::ReadWrite));
      EXPECT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
    }
    return path;
  };
  const QString oldPaste = make("kiv-paste-a.png", true);
  const QString newPaste = make("kiv-paste-b.png", false);
  const QString oldMarkup = make("kiv-markup-c.png", true);
  const QString foreign = make("notes.txt", true);
  ASSERT_TRUE(QDir(dir.path()).mkdir("kiv-voice-note-d"));
  const QString note = make("kiv-voice-note-d/Голосовое сообщение KIV.wav", true);
  {
    // The folder's own time moves when its file is made.
    const QString folder = dir.filePath("kiv-voice-note-d");
    const QByteArray native = QFile::encodeName(folder);
    // Sets access and modification time alike. QFile cannot open a folder, so the system call is
    // used, and it has to come after the note is written.
    const struct timespec times[2] = {{old.toSecsSinceEpoch(), 0}, {old.toSecsSinceEpoch(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, native.constData(), times, 0), 0);
  }
  // A file goes only when both its name and its age match: the fresh paste has the right prefix
  // but is too new, and notes.txt is old but has a foreign name. The voice note goes together with
  // its folder.
  composer::sweepPrivateFolder(dir.path(), QDateTime::currentDateTimeUtc().addDays(-1));
  EXPECT_FALSE(QFile::exists(oldPaste));
  EXPECT_FALSE(QFile::exists(oldMarkup));
  EXPECT_FALSE(QFile::exists(note));
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("kiv-voice-note-d")));
  EXPECT_TRUE(QFile::exists(newPaste));
  EXPECT_TRUE(QFile::exists(foreign));
}

TEST(Attachments, RemovingTheFileBeingUploadedCancelsItWithoutAFailure) {
  QTemporaryDir dir;
  ChatFixture f(Json::array(
      {historyRule(page(two())),
       once("sendAttachment", Json::array({J(R"({"progress":[1,2]})"), J(R"({"sleepMs":400})"),
                                           J(R"({"error":"cancelled"})")})),
       rule("sendAttachment", Json::array({answer("$n")}))}));
  auto* s = f.open(f.inputs());
  AttachmentQueue* q = s->composer()->attachments();
  // The second file is there to show that removing the first does not stop the batch, unlike the
  // cancel button.
  q->queueFiles({writeFile(dir, "big.txt", "x"), writeFile(dir, "small.txt", "y")});
  const QString first = q->queue()[0].transaction;
  q->sendAttachments();
  ASSERT_TRUE(spinUntil([&] { return q->current() == first && q->currentProgress(); }));
  // Taken while the upload runs, because the folder is looked up by transaction and the entry is
  // about to be removed.
  const QString copies = f.session->uploadFolder(first);
  EXPECT_TRUE(QFileInfo::exists(copies));
  auto* remove = f.view->findChild<QToolButton*>("removeAttachment");
  ASSERT_NE(remove, nullptr);
  remove->click();  // the first row
  ASSERT_TRUE(spinUntil([&] { return f.fake.requests("cancelAttachment").size() == 1u; }));
  ASSERT_TRUE(spinUntil([&] { return !s->busy(); }));
  // The worker's "cancelled" error is the result of the removal, so it must not mark the upload as
  // failed.
  EXPECT_FALSE(q->failed(first));
  EXPECT_EQ(s->status(), std::nullopt);  // not counted as failed
  EXPECT_TRUE(q->queue().isEmpty());     // the second went on
  // One request for the removed file and one for the second, which was sent without another click.
  EXPECT_EQ(f.fake.requests("sendAttachment").size(), 2u);
  EXPECT_TRUE(f.session->pendingUploads(f.room()).isEmpty());
  // The session's own copies have to go with the entry, or each removed upload would leave its
  // files on disk.
  EXPECT_FALSE(QFileInfo::exists(copies));
}
