// Media figures: scrolling a chat of 500 photos whose previews are cached,
// and the loopback media server's throughput for a 50 MiB item read in
// 1 MiB ranges over one kept-alive connection.

#include <cstdio>

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QTcpSocket>

#include "chat_test_support.h"
#include "media/chat_media_part.h"
#include "media/local_media_server.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// Every channel varies with the position, so the encoded picture is not one flat colour that would
// decode from almost nothing.
QByteArray png(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
  QByteArray bytes;
  QBuffer out(&bytes);
  out.open(QIODevice::WriteOnly);
  image.save(&out, "PNG");
  return bytes;
}

// Opens a chat of 500 photos, walks through three screens until their previews are ready, then
// times 90 repaints over the same stretch. The result is the mean time of one step in
// milliseconds.
double scrollingMsPerFrame() {
  const int kPhotos = 500;
  Json events = Json::array();
  // The page runs from the newest event to the oldest: photo 500 has the highest timestamp and
  // comes first.
  for (int i = kPhotos; i >= 1; --i)
    events.push_back(message("$p" + std::to_string(i), i % 3 ? "@bob:kiv" : "@anna:kiv",
                             "photo" + std::to_string(i) + ".jpg", 1'000'000 + i * 1000,
                             {{"attachment",
                               {{"size", 90'000},
                                {"image", true},
                                {"mime", "image/jpeg"},
                                {"width", 1600},
                                {"height", 1067},
                                {"hasPreview", true}}}}));
  // One 360 x 240 picture answers for every photo's preview; it has the same 3:2 shape as the
  // announced 1600 x 1067.
  Json preview =
      rule("downloadAttachment", Json::array({answer(png(360, 240).toBase64().toStdString())}));
  preview["match"] = {{"preview", true}};
  ChatFixture f(Json::array({preview, historyRule(page(events))}));
  auto* s = f.open(f.inputs(), {760, 900});
  auto* t = f.timeline();
  ChatMediaPart* part = s->media();
  // Three screens of photos, their previews loaded and decoded first.
  const double span = 3.0 * t->viewport()->height();
  const double start = t->offset();
  // A visible photo without a tile, or with a tile on another layer, counts as not loaded.
  auto loaded = [&] {
    for (const QString& key : t->visibleKeys()) {
      auto* tile = part->tile(key);
      if (!tile || tile->layer() != ChatMediaTile::Layer::preview) return false;
    }
    return true;
  };
  // Steps of half a screen overlap, so each photo of the stretch is visible at some stop. The
  // repaint comes before the wait so that the newly visible photos are laid out first.
  for (double at = start; at <= start + span; at += t->viewport()->height() / 2.0) {
    t->setOffset(at);
    t->viewport()->repaint();
    spinUntil(loaded, 10000);
  }
  // Jumping back and painting once keeps the cost of that jump out of the timed loop.
  t->setOffset(start);
  t->viewport()->repaint();
  const int frames = 90;
  // With a viewport 600 pixels high the span is 1800, so each frame moves 1800 / 90 = 20 pixels.
  const double step = span / frames;
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < frames; ++i) {
    t->setOffset(start + (i + 1) * step);
    // repaint() paints before it returns, so the timer covers the full painting and not just a
    // request for it.
    t->viewport()->repaint();
  }
  return timer.nsecsElapsed() / 1e6 / frames;
}

// Reads the item as 50 ranges in sequence, each request sent after the previous body has arrived
// in full. A failed start, connection or read gives 0 as the figure.
double serverGBps() {
  const qsizetype kSize = 50 * 1024 * 1024;
  const qsizetype kRange = 1024 * 1024;
  QByteArray item(kSize, '\0');
  for (qsizetype i = 0; i < kSize; i += 4096) item[i] = char(i / 4096);
  auto server = media::LocalMediaServer::start(item, QStringLiteral("video/mp4"), true);
  if (!server) return 0;
  QTcpSocket socket;
  socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(server->url().port()));
  if (!socket.waitForConnected(5000)) return 0;
  const QByteArray path = server->url().path().toLatin1();
  QElapsedTimer timer;
  timer.start();
  qint64 received = 0;
  // The last range starts at 49 MiB and ends at 52428799, the item's final byte, so no range is
  // clamped.
  for (qsizetype from = 0; from < kSize; from += kRange) {
    const QByteArray request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + QByteArray::number(from) +
        "-" + QByteArray::number(from + kRange - 1) + "\r\n\r\n";
    socket.write(request);
    QByteArray head;
    while (!head.contains("\r\n\r\n")) {
      // This wait blocks without running the thread's event loop, so the server's answer must not
      // depend on that loop.
      if (!socket.bytesAvailable() && !socket.waitForReadyRead(5000)) return 0;
      // One byte at a time, so that reading stops exactly at the blank line and no body byte is
      // lost to the head.
      head += socket.read(1);
    }
    qint64 body = 0;
    while (body < kRange) {
      if (!socket.bytesAvailable() && !socket.waitForReadyRead(5000)) return 0;
      // The read is capped at what this range still lacks, which keeps the count per response
      // exact.
      body += socket.read(kRange - body).size();
    }
    received += body;
  }
  const double seconds = timer.nsecsElapsed() / 1e9;
  server->close();
  // These are decimal gigabytes: 52428800 bytes in 0.05 s make about 1.05 GB/s.
  return received / seconds / 1e9;
}

}  // namespace

// The application comes first, since the widgets and sockets need it. The goals are only printed;
// the exit code is 0 whatever the figures are.
int main() {
  app();
  const double frame = scrollingMsPerFrame();
  const double gbps = serverGBps();
  std::printf("scrolling 500 photos with cached previews: %.2f ms per frame (goal <= 8)\n", frame);
  std::printf("loopback server, 50 MiB in 1 MiB ranges: %.2f GB/s (goal >= 1)\n", gbps);
  std::printf("%.2f ms per scrolled frame\n", frame);
  return 0;
}
