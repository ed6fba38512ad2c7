// The composer against the real worker and the homeserver test double over
// TLS, with the matrix-js-sdk peer reading what arrives.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTest>

#include "chat/orvo_chat.h"
#include "composer/attachments.h"
#include "composer/composer.h"
#include "e2e_support.h"
#include "typing.h"

using namespace kiv;
using namespace kiv::test;

TEST(ComposerEndToEnd, ATypedTextAndAPhotoFromTheStripReachThePeerDecrypted) {
  if (!JsPeer::available())
    GTEST_SKIP() << "Node.js or the matrix-js-sdk peer is missing (scripts/setup)";
  ChatWithBob setup;
  ASSERT_TRUE(setup.start());
  JsPeer& bob = *setup.bob;
  auto view = shownChat(*setup.session, *setup.room, {760, 620});
  ASSERT_TRUE(view);
  // The composer is reached through the view, so neither it nor the strip taken from it below is
  // used after view.reset().
  Composer* composer = view->state()->composer();

  // Typed per character, sent with Enter.
  const QString text = QStringLiteral("Привет, Боб 👋 как дела?");
  typeText(composer->field(), text);
  QTest::sendKeyEvent(QTest::Press, composer->field(), Qt::Key_Return, QString(), Qt::NoModifier);
  // The wait matches on the whole body, so a letter lost in typing or a split surrogate pair of
  // the waving hand ends in a timeout.
  auto got = bob.call({{"op", "waitEvent"},
                       {"room", setup.roomId},
                       {"body", text.toStdString()},
                       {"timeoutMs", 30000}});
  EXPECT_EQ(got["sender"], "@anna:localhost");
  EXPECT_EQ(got["encrypted"], true);
  // The peer can read the event before the session has dropped its own pending entry, so the local
  // queue is awaited separately.
  ASSERT_TRUE(
      spinUntil([&] { return setup.session->pendingDeliveries(*setup.room).isEmpty(); }, 20000));
  EXPECT_EQ(composer->text(), QString());

  // A photo from the strip, byte for byte.
  QTemporaryDir dir;
  QImage picture(640, 480, QImage::Format_RGB32);
  picture.fill(QColor(30, 120, 200));
  // The temporary painter is destroyed at the end of this statement, so painting has ended before
  // the picture is saved.
  QPainter(&picture).fillRect(100, 100, 200, 120, QColor(250, 200, 20));
  const QString path = dir.filePath(QStringLiteral("отпуск.png"));
  ASSERT_TRUE(picture.save(path, "PNG"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The encoded file is read back because the comparison is over PNG bytes, not pixels.
  const QByteArray bytes = file.readAll();
  AttachmentQueue* strip = composer->attachments();
  strip->queueFiles({path});
  ASSERT_EQ(strip->queue().size(), 1);
  strip->sendAttachments();
  // An empty queue alone is not taken as the end; the chat must have stopped being busy too. A
  // timeout prints the status text.
  ASSERT_TRUE(spinUntil([&] { return strip->queue().isEmpty() && !view->state()->busy(); }, 60000))
      << view->state()->status().value_or(QString()).toStdString();
  EXPECT_EQ(view->state()->status(), std::nullopt);

  nlohmann::json image;
  ASSERT_TRUE(spinUntil(
      [&] {
        for (const auto& e : bob.call({{"op", "events"}, {"room", setup.roomId}}))
          if (e["sender"] == "@anna:localhost" && e["content"].value("msgtype", "") == "m.image")
            image = e;
        return !image.is_null();
      },
      30000));
  EXPECT_EQ(image["encrypted"], true);
  EXPECT_EQ(image["content"]["body"], "отпуск.png");
  ASSERT_TRUE(image["content"].contains("file"));
  const auto downloaded = bob.call({{"op", "downloadFile"}, {"file", image["content"]["file"]}});
  const QByteArray received =
      QByteArray::fromBase64(QByteArray::fromStdString(downloaded["base64"].get<std::string>()));
  // The sizes are compared first to give a readable failure; the byte comparison reports just true
  // or false instead of dumping the PNG.
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);
  // The view was built on the session, so it goes before the session closes.
  view.reset();
  finish(launch(setup.session->close()), 10000);
}
