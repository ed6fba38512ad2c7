// Two of our clients in one room through the loopback server (its own
// process): mouth-to-ear latency of a click, capture to the playback sink,
// and the CPU each participant costs, audio only and with a 720p camera.
// Goals: at most 120 ms, at most 5 % of one core per participant for audio.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "kivlivekit/room.h"
#include "kivtestlivekit/server.h"
#include "qt/event_loop.h"

using kiv::testing::spinFor;
using kiv::testing::spinUntil;
using kivlivekit::Room;
using kivlivekit::TrackSource;

namespace {

const QString kKey = QStringLiteral("APIbenchkey");
const QString kSecret = QStringLiteral("bench-secret-for-the-loopback-server-0123456789");

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool join(Room& room, const QString& url, const QString& identity) {
  bool done = false;
  QObject::connect(&room, &Room::connected, [&done] { done = true; });
  room.connect(QUrl(url), kivtestlivekit::makeToken(kKey, kSecret, identity, identity,
                                                    QStringLiteral("bench")));
  return spinUntil([&] { return done; }, 10000);
}

bool wait(const std::function<void(kivlivekit::MediaDone)>& call) {
  std::optional<QString> result;
  call([&](const QString& e) { result = e; });
  spinUntil([&] { return result.has_value(); }, 30000);
  if (result && !result->isEmpty()) std::fprintf(stderr, "media: %s\n", qPrintable(*result));
  return result && result->isEmpty();
}

QString localSid(const Room& room, TrackSource source) {
  for (const auto& t : room.localParticipant().tracks)
    if (t.source == source) return t.sid;
  return {};
}

// Process CPU over a while, as a share of one core per participant.
double cpuShare(int participants, int ms) {
  const double before = cpuSeconds();
  QElapsedTimer wall;
  wall.start();
  // A real event loop: spinning would cost a core of its own.
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
  return (cpuSeconds() - before) / (double(wall.elapsed()) / 1000.0) / participants * 100.0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qputenv("QT_LOGGING_RULES", "kiv.livekit.info=false");
  // The server runs apart, so this process holds the two participants only.
  QProcess server;
  server.start(QStringLiteral(KIV_BIN_DIR "/kiv-test-livekit"),
               {"--api-key", kKey, "--api-secret", kSecret, "--print-port"});
  if (!server.waitForReadyRead(10000)) {
    std::fprintf(stderr, "the loopback server did not start\n");
    return 1;
  }
  const QString url =
      QStringLiteral("ws://127.0.0.1:%1").arg(QString::fromLatin1(server.readLine().trimmed()));
  int status = 1;
  {
    Room mouth, ear;
    if (!join(mouth, url, "mouth") || !join(ear, url, "ear")) {
      std::fprintf(stderr, "joining failed\n");
    } else {
      // Both sources deliver the 20 ms periods the microphone capture uses.
      kivlivekit::AudioCaptureOptions clicks;
      clicks.sourceOverride = QStringLiteral(
          "audiotestsrc is-live=true wave=ticks tick-interval=400000000 volume=0.8 "
          "samplesperbuffer=960");
      kivlivekit::AudioCaptureOptions quiet;
      quiet.sourceOverride =
          QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.3 samplesperbuffer=960");
      if (wait([&](auto done) { mouth.setMicrophoneEnabled(true, clicks, done); }) &&
          wait([&](auto done) { ear.setMicrophoneEnabled(true, quiet, done); })) {
        const QString sid = localSid(mouth, TrackSource::Microphone);
        spinUntil([&] { return ear.trackOnset(sid) != 0; }, 30000);
        // Each click: when it was captured and when it reached the output.
        std::vector<double> latencies;
        qint64 lastSent = 0;
        QElapsedTimer t;
        t.start();
        while (latencies.size() < 25 && t.elapsed() < 30000) {
          const qint64 sent = mouth.trackOnset(sid);
          if (sent == lastSent) {
            spinFor(1);
            continue;
          }
          lastSent = sent;
          if (!spinUntil([&] { return ear.trackOnset(sid) >= sent; }, 1000)) continue;
          latencies.push_back(double(ear.trackOnset(sid) - sent) / 1000.0);
        }
        std::sort(latencies.begin(), latencies.end());
        const double audioCpu = cpuShare(2, 8000);

        kivlivekit::VideoCaptureOptions camera;
        camera.sourceOverride = QStringLiteral("videotestsrc is-live=true pattern=ball");
        double videoCpu = -1;
        if (wait([&](auto done) { mouth.setCameraEnabled(true, camera, done); }) &&
            wait([&](auto done) { ear.setCameraEnabled(true, camera, done); })) {
          spinFor(2000);
          videoCpu = cpuShare(2, 8000);
        }
        if (!latencies.empty()) {
          const double median = latencies[latencies.size() / 2];
          const double p95 = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
          std::printf("clicks measured: %zu\n", latencies.size());
          std::printf("mouth-to-ear latency p95: %.1f ms\n", p95);
          std::printf("cpu per participant, audio only: %.2f %% of one core (goal <= 5 %%)\n",
                      audioCpu);
          std::printf("cpu per participant, audio and 720p camera: %.2f %% of one core\n",
                      videoCpu);
          std::printf("mouth-to-ear latency median: %.1f ms (goal <= 120 ms)\n", median);
          status = 0;
        } else {
          std::fprintf(stderr, "no click arrived\n");
        }
      }
      mouth.disconnect();
      ear.disconnect();
    }
  }
  server.closeWriteChannel();
  if (!server.waitForFinished(5000)) server.kill();
  return status;
}
