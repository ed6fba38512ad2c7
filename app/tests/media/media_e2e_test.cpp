// Media end to end: a matrix-js-sdk peer sends an encrypted photo and a
// short video; the chat view on the real worker against the homeserver test
// double shows their previews, plays the video from the loopback server and
// saves both byte for byte.

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <qcoro/qcorosignal.h>

#include "chat/orvo_chat.h"
#include "chat/timeline_view.h"
#include "media/chat_downloads.h"
#include "media/chat_media_part.h"
#include "media/media_viewer.h"
#include "e2e_support.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// A plain colour with a white line across the middle row; size and colour together make each test
// picture's bytes different.
QByteArray png(int w, int h, QColor color) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(color);
  for (int x = 0; x < w; ++x) image.setPixelColor(x, h / 2, Qt::white);
  QByteArray bytes;
  QBuffer out(&bytes);
  out.open(QIODevice::WriteOnly);
  image.save(&out, "PNG");
  return bytes;
}

// Has ffmpeg render one second of its test pattern, ten frames of 160 x 90, and reads the file
// back. A missing ffmpeg, a failed run or one longer than 60 s gives an empty array, which the
// test takes as a reason to skip.
QByteArray shortVideo(const QTemporaryDir& dir) {
  const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
  if (ffmpeg.isEmpty()) return {};
  QProcess p;
  p.start(ffmpeg,
          {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=1:size=160x90:rate=10",
           "-pix_fmt", "yuv420p", "-c:v", "mpeg4", dir.filePath("clip.mp4")});
  if (!p.waitForFinished(60'000) || p.exitCode() != 0) return {};
  QFile f(dir.filePath("clip.mp4"));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::string b64(const QByteArray& bytes) { return bytes.toBase64().toStdString(); }

}  // namespace

// Bob, the peer, creates an encrypted room, Anna joins, and Bob sends both items; Anna's view then
// has to show, play and save them. Each stage waits for the one before, because the work runs in
// other processes and reaches this one through the event loop.
TEST(MediaEndToEnd, APeersEncryptedPhotoAndVideoShowTheirPreviewsPlayAndSaveByteForByte) {
  if (!JsPeer::available())
    GTEST_SKIP() << "Node.js or the matrix-js-sdk peer is missing (scripts/setup)";
  QTemporaryDir files;
  const QByteArray video = shortVideo(files);
  if (video.isEmpty()) GTEST_SKIP() << "ffmpeg is not installed";
  // Declared before the peer and the session, which both use this server, and so destroyed after
  // them.
  RealWorker real;
  real.control("POST", "users", nlohmann::json{{"username", "bob"}, {"password", "pw-bob"}});
  JsPeer bob(real.baseUrl(), real.caFile());
  bob.call({{"op", "login"}, {"username", "bob"}, {"password", "pw-bob"}});

  auto session = signedInAnna(real);
  ASSERT_TRUE(session);

  // Encryption is part of the room's initial state, so it is on before the first message can be
  // sent.
  nlohmann::json options = {
      {"invite", {"@anna:localhost"}},
      {"is_direct", true},
      {"preset", "trusted_private_chat"},
      {"initial_state",
       nlohmann::json::array({{{"type", "m.room.encryption"},
                               {"state_key", ""},
                               {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})}};
  const std::string roomId =
      bob.call({{"op", "createRoom"}, {"options", options}})["room_id"].get<std::string>();
  // Anna's join is made through the test server's control interface; her session learns of it only
  // by syncing.
  real.control("POST", "rooms/" + roomId + "/membership",
               {{"user_id", "@anna:localhost"}, {"membership", "join"}});
  std::optional<Room> room;
  // Each pass syncs once and looks again. The room counts only when it is both joined and marked
  // encrypted, and a copy is kept for the view.
  ASSERT_TRUE(spinUntil(
      [&] {
        run(session->sync(), 20000);
        for (const auto& r : session->rooms())
          if (r.id.toStdString() == roomId && r.membership == Membership::join && r.encrypted)
            room = r;
        return room.has_value();
      },
      30000));
  // Bob must have seen Anna's join before he sends: a client shares a message key with the members
  // it knows of, and without the key she could not decrypt the photo.
  bob.call({{"op", "waitEvent"},
            {"room", roomId},
            {"type", "m.room.member"},
            {"sender", "@anna:localhost"},
            {"timeoutMs", 30000}});

  const QByteArray photo = png(640, 360, QColor(0x2E, 0x7D, 0x32));
  // The thumbnails are pictures of their own, not the originals' bytes, so the preview check below
  // can tell a stored thumbnail from the full photo.
  const QByteArray photoThumb = png(64, 36, QColor(0x2E, 0x7D, 0x32));
  const QByteArray videoThumb = png(160, 90, QColor(0xC6, 0x28, 0x28));
  // The returned description of the uploaded file goes into the message unchanged, once for the
  // original and once for its thumbnail.
  auto upload = [&](const QByteArray& bytes) {
    return bob.call({{"op", "uploadFile"}, {"base64", b64(bytes)}})["file"];
  };
  bob.call(
      {{"op", "send"},
       {"room", roomId},
       {"content",
        {{"msgtype", "m.image"},
         {"body", "море.png"},
         {"file", upload(photo)},
         {"info",
          {{"mimetype", "image/png"},
           {"w", 640},
           {"h", 360},
           {"size", photo.size()},
           {"thumbnail_file", upload(photoThumb)},
           {"thumbnail_info",
            {{"mimetype", "image/png"}, {"w", 64}, {"h", 36}, {"size", photoThumb.size()}}}}}}}});
  bob.call(
      {{"op", "send"},
       {"room", roomId},
       {"content",
        {{"msgtype", "m.video"},
         {"body", "clip.mp4"},
         {"file", upload(video)},
         {"info",
          {{"mimetype", "video/mp4"},
           {"w", 160},
           {"h", 90},
           {"duration", 1000},
           {"size", video.size()},
           {"thumbnail_file", upload(videoThumb)},
           {"thumbnail_info",
            {{"mimetype", "image/png"}, {"w", 160}, {"h", 90}, {"size", videoThumb.size()}}}}}}}});

  OrvoChat::Inputs in;
  // The view gets a bare pointer, so the session has to outlive it; the end of the test keeps that
  // order.
  in.session = session.get();
  in.room = *room;
  auto view = std::make_unique<OrvoChat>(in);
  view->resize(760, 700);
  view->show();
  OrvoChatState* s = view->state();
  std::optional<ChatMessage> photoMessage, videoMessage;
  // The pause after each sync lets the view take in the new events. The history may still be
  // absent at first, and the messages are copied out because it can change with later syncs.
  ASSERT_TRUE(spinUntil(
      [&] {
        run(session->sync(), 20000);
        spinFor(200);
        if (!s->history()) return false;
        for (const auto& m : *s->history()) {
          if (m.attachment && m.attachment->image) photoMessage = m;
          if (m.attachment && m.attachment->video) videoMessage = m;
        }
        return photoMessage && videoMessage;
      },
      60000));
  EXPECT_TRUE(photoMessage->attachment->hasPreview);
  EXPECT_EQ(videoMessage->attachment->durationMs, 1000);

  // Both tiles show the stored previews the peer sent.
  ChatMediaPart* part = s->media();
  // The repaint in every pass lets the timeline lay out and update its tiles. A tile may not exist
  // yet, hence the null checks; on failure the message prints each layer, or -1 for no tile.
  ASSERT_TRUE(spinUntil(
      [&] {
        s->timeline()->viewport()->repaint();
        auto* a = part->tile(*photoMessage->id);
        auto* b = part->tile(*videoMessage->id);
        return a && b && a->layer() == ChatMediaTile::Layer::preview &&
               b->layer() == ChatMediaTile::Layer::preview;
      },
      30000))
      << (part->tile(*photoMessage->id) ? int(part->tile(*photoMessage->id)->layer()) : -1) << " "
      << (part->tile(*videoMessage->id) ? int(part->tile(*videoMessage->id)->layer()) : -1);
  // Equality with the uploaded bytes shows that the preview is the peer's thumbnail and not one
  // made from the photo.
  EXPECT_EQ(part->tile(*photoMessage->id)->preview()->png, photoThumb);
  EXPECT_EQ(part->tile(*videoMessage->id)->preview()->png, videoThumb);

  // The video plays from the loopback server.
  launch(part->openMedia(*videoMessage));
  MediaViewer* viewer = nullptr;
  ASSERT_TRUE(spinUntil(
      [&] { return (viewer = view->findChild<MediaViewer*>()) && !viewer->loading(); }, 30000));
  // Without a player, the viewer's own message is printed as the reason.
  ASSERT_TRUE(viewer->player()) << viewer->message().value_or("").toStdString();
  EXPECT_TRUE(viewer->player()->value().initialized);
  // The player's figure may differ from the nominal second by up to 150 ms, so 850 to 1150 is
  // accepted.
  EXPECT_NEAR(double(viewer->player()->value().durationMs), 1000, 150);
  viewer->reject();
  // The closed viewer must really be gone from the view's children before the downloads start.
  ASSERT_TRUE(spinUntil([&] { return !view->findChild<MediaViewer*>(); }));

  // Saving writes what the peer sent, byte for byte.
  QTemporaryDir saved;
  // The replacement answers at once with a path in the temporary folder, so no dialog waits for a
  // user. It holds `saved` by reference and is removed below while that folder still exists.
  ChatDownloads::setSaveDialog([&](QWidget*, QString name) -> QCoro::Task<std::optional<QString>> {
    co_return saved.filePath(name);
  });
  launch(part->downloadFile(*photoMessage));
  launch(part->downloadFile(*videoMessage));
  // Both downloads were started without waiting; an empty order means that neither is still
  // listed.
  ASSERT_TRUE(spinUntil([&] { return part->downloads()->order().isEmpty(); }, 60000));
  ChatDownloads::setSaveDialog(nullptr);
  // The files are found under the names the peer gave in the message bodies, one of them not
  // ASCII.
  for (const auto& [name, bytes] : {std::pair{QStringLiteral("море.png"), photo},
                                    std::pair{QStringLiteral("clip.mp4"), video}}) {
    QFile f(saved.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
    EXPECT_EQ(f.readAll(), bytes) << name.toStdString();
  }
  EXPECT_EQ(s->status(), "Файл сохранён.");
  // The view goes first, because it still points to the session that is closed next.
  view.reset();
  finish(launch(session->close()), 10000);
}
