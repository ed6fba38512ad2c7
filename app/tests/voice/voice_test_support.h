#pragma once

// Shared by the voice pane's tests: the in-process LiveKit test server on
// loopback, a host end that records the diagnostic events and the tray's
// voice controls, and a second LiveKit participant.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>

#include <kivlivekit/room.h>
#include <kivtestlivekit/server.h>

#include "kiv/embedding/messenger.h"
#include "kiv/embedding/method_channel.h"
#include "servers_test_support.h"
#include "settings/windows_desktop.h"
#include "voice/voice_controls.h"
#include "voice/voice_rooms.h"

namespace kiv::test {

inline const QString kLiveKitKey = QStringLiteral("test-key");
inline const QString kLiveKitSecret = QStringLiteral("test-secret-that-is-long-enough");
inline const QString kVoiceRoom = QStringLiteral("voice-room");
inline const QString kSilence = QStringLiteral("audiotestsrc is-live=true wave=silence");
inline const QString kTone =
    QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.5 freq=440");
inline const QString kNoCamera = QStringLiteral("nosuchelement-kiv");
inline const QString kTestCamera = QStringLiteral("videotestsrc is-live=true pattern=ball");

inline QStringList values(const QList<std::pair<QString, QString>>& entries) {
  QStringList out;
  for (const auto& e : entries) out << e.second;
  return out;
}

// What the host saw on "kiv/windows-desktop".
struct DesktopHost {
  embedding::MessengerLink link;
  embedding::MethodChannel desktop{link.hostEnd(), "kiv/windows-desktop"};
  embedding::MethodChannel voice{link.hostEnd(), "kiv/voice"};
  QStringList events;
  // Every other method called, on either channel, with a text form of its argument.
  QStringList calls;
  // The keys the host reports down for the voice shortcuts, and how often it was asked.
  int shortcutBits = 0;
  int shortcutReads = 0;
  QString lastShortcutArgs;
  // The microphone meter's answers in turn, then `restPeak` (none when unset);
  // `onPeak` runs before each answer.
  QList<double> peaks;
  std::optional<double> restPeak;
  std::function<void(const QString& device)> onPeak;
  int peakReads = 0;
  bool pushToTalkPressed = false;
  // Waits until the host has been asked `n` more times.
  bool asked(int n) {
    const int target = shortcutReads + n;
    return spinUntil([&] { return shortcutReads >= target; });
  }
  std::vector<std::vector<bool>> controls;
  DesktopHost() {
    WindowsDesktop::install(&link.appEnd());
    desktop.setMethodCallHandler(
        [this](const embedding::MethodCall& call, embedding::MethodResult result) {
          if (call.method == "diagnosticEvent") {
            if (const auto* t = call.argument.getIf<std::string>())
              events << QString::fromStdString(*t);
            result.success(embedding::Value(true));
            return;
          }
          if (call.method == "voiceControls") {
            std::vector<bool> four;
            if (const auto* list = call.argument.getIf<embedding::ValueList>())
              for (const auto& v : *list)
                if (const auto* b = v.getIf<bool>()) four.push_back(*b);
            controls.push_back(four);
          }
          calls << describe(call);
          result.success();
        });
    voice.setMethodCallHandler(
        [this](const embedding::MethodCall& call, embedding::MethodResult result) {
          if (call.method == "voiceShortcutState") {
            ++shortcutReads;
            lastShortcutArgs = describe(call);
            result.success(embedding::Value(static_cast<std::int32_t>(shortcutBits)));
            return;
          }
          if (call.method == "microphonePeak") {
            ++peakReads;
            const auto* device = call.argument.getIf<std::string>();
            if (onPeak) onPeak(device ? QString::fromStdString(*device) : QString());
            std::optional<double> peak = restPeak;
            if (!peaks.isEmpty()) peak = peaks.takeFirst();
            result.success(peak ? embedding::Value(*peak) : embedding::Value());
            return;
          }
          if (call.method == "pushToTalkPressed") {
            result.success(embedding::Value(pushToTalkPressed));
            return;
          }
          calls << describe(call);
          result.success();
        });
  }
  ~DesktopHost() { WindowsDesktop::uninstall(); }
  static QString describe(const embedding::MethodCall& call) {
    QStringList parts;
    // A lone number or switch too (the push-to-talk binding, noise suppression).
    if (const auto* i = call.argument.getIf<std::int32_t>()) parts << QString::number(*i);
    if (const auto* b = call.argument.getIf<bool>())
      parts << (*b ? QStringLiteral("true") : QStringLiteral("false"));
    if (const auto* list = call.argument.getIf<embedding::ValueList>()) {
      for (const auto& v : *list) {
        if (const auto* t = v.getIf<std::string>()) parts << QString::fromStdString(*t);
        if (const auto* i = v.getIf<std::int32_t>()) parts << QString::number(*i);
        if (const auto* b = v.getIf<bool>())
          parts << (*b ? QStringLiteral("true") : QStringLiteral("false"));
      }
    }
    return QString::fromStdString(call.method) +
           (parts.isEmpty() ? QString() : QStringLiteral(" ") + parts.join(QLatin1Char(' ')));
  }
  QStringList callsOf(const QString& method) const {
    QStringList out;
    for (const auto& c : calls)
      if (c == method || c.startsWith(method + QLatin1Char(' '))) out << c;
    return out;
  }
  int count(const QString& event) const { return static_cast<int>(events.count(event)); }
  // Host calls arrive through the event loop: wait for exactly what is checked.
  bool reached(const QString& event, int n) const {
    return spinUntil([&] { return count(event) >= n; }) && count(event) == n;
  }
  bool showsControls(const std::vector<bool>& four) const {
    return spinUntil([&] { return lastControls() == four; });
  }
  std::vector<bool> lastControls() const {
    return controls.empty() ? std::vector<bool>{} : controls.back();
  }
};

// The media server and the worker's answer that points at it.
struct LiveKit {
  kivtestlivekit::Server server{kLiveKitKey, kLiveKitSecret};
  LiveKit() { EXPECT_TRUE(server.listen()); }
  QString token(const QString& identity, const QString& name,
                const QString& room = kVoiceRoom) const {
    return kivtestlivekit::makeToken(kLiveKitKey, kLiveKitSecret, identity, name, room);
  }
  Json join(const QString& identity = QStringLiteral("@anna:kiv"),
            const QString& name = QStringLiteral("Анна"), const QString& room = kVoiceRoom) const {
    Json a = Json::object();
    a["url"] = server.url().toStdString();
    a["token"] = token(identity, name, room).toStdString();
    return a;
  }
  QStringList in(const QString& room = kVoiceRoom) const { return server.participants(room); }
};

// Another participant joined on its own connection.
struct Peer {
  kivlivekit::Room room;
  Peer(const LiveKit& lk, const QString& identity, const QString& name,
       const QString& roomName = kVoiceRoom) {
    room.connect(QUrl(lk.server.url()), lk.token(identity, name, roomName));
    EXPECT_TRUE(
        spinUntil([&] { return room.state() == kivlivekit::ConnectionState::Connected; }, 10000));
  }
};

}  // namespace kiv::test
