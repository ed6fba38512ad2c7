#pragma once

// A PulseAudio server of the test's own: a private runtime folder, one null
// sink "kivtest" as the default output and its monitor as the default
// microphone, so what is played can be recorded again. The server dies with
// the test process on every path.

#include <cstdlib>
#include <memory>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "qt/child_guard.h"
#include "qt/event_loop.h"

class SoundServer {
 public:
  bool start() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (program.isEmpty() || !dir_.isValid()) {
      why = "pulseaudio is not installed";
      return false;
    }
    socket_ = dir_.filePath(QStringLiteral("native"));
    QFile script(dir_.filePath(QStringLiteral("server.pa")));
    script.open(QIODevice::WriteOnly);
    script.write(("load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_ +
                  "\nload-module module-null-sink sink_name=kivtest rate=48000 channels=1\n"
                  "set-default-sink kivtest\nset-default-source kivtest.monitor\n")
                     .toUtf8());
    script.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir_.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), dir_.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), dir_.filePath(QStringLiteral("state")));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    server_.setProcessEnvironment(env);
    server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server_.setStandardOutputFile(QProcess::nullDevice());
    kiv::testing::endWithTestProcess(server_);
    server_.start(program, {QStringLiteral("-n"), QStringLiteral("-F"), script.fileName(),
                            QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                            QStringLiteral("--use-pid-file=no"), QStringLiteral("--log-level=0")});
    if (!server_.waitForStarted(5000)) {
      why = "pulseaudio did not start";
      return false;
    }
    address = "unix:" + socket_.toStdString();
    setenv("PULSE_SERVER", address.c_str(), 1);
    if (!kiv::testing::spinUntil([&] { return QFile::exists(socket_); }, 10000)) {
      why = "pulseaudio did not open its socket";
      return false;
    }
    // The sink exists once pactl can see it.
    kiv::testing::spinFor(200);
    return true;
  }

  ~SoundServer() {
    if (server_.state() != QProcess::NotRunning) {
      server_.kill();
      server_.waitForFinished(3000);
    }
  }

  // Starts playing a WAV file into the null sink.
  std::unique_ptr<QProcess> startPlaying(const QString& file) {
    auto player = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), QString::fromStdString(address));
    player->setProcessEnvironment(env);
    kiv::testing::endWithTestProcess(*player);
    player->start(QStringLiteral("paplay"), {QStringLiteral("--device=kivtest"), file});
    if (!player->waitForStarted(5000)) return nullptr;
    return player;
  }

  // Plays a WAV file into the null sink and waits until it has been played.
  bool play(const QString& file) {
    std::unique_ptr<QProcess> player = startPlaying(file);
    if (!player) return false;
    kiv::testing::spinUntil([&] { return player->state() == QProcess::NotRunning; }, 20000);
    if (player->state() != QProcess::NotRunning) {
      player->kill();
      player->waitForFinished(2000);
      return false;
    }
    return player->exitCode() == 0;
  }

  QTemporaryDir& dir() { return dir_; }
  std::string address;
  std::string why;

 private:
  QTemporaryDir dir_;
  QString socket_;
  QProcess server_;
};

// Speech made with espeak-ng into a WAV file; empty when espeak-ng is missing.
inline QString makeSpeech(const QString& folder, const QString& text) {
  const QString path = folder + QStringLiteral("/speech.wav");
  if (QFile::exists(path)) return path;
  QProcess speak;
  speak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), path, text});
  if (!speak.waitForFinished(20000) || speak.exitCode() != 0) return {};
  return path;
}
