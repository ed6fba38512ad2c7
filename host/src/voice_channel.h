#pragma once

// The host side of "kiv/voice": the ringtone, noise suppression,
// push-to-talk and the voice shortcuts, capture of a key binding, voice
// notes, the microphone check, the microphone level, the clipboard picture,
// and the two window modes used while the screen is shared.

#include <QByteArray>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include "kiv/embedding/method_channel.h"
#include "microphone_meter.h"

namespace kiv::host {

inline constexpr char kVoiceChannel[] = "kiv/voice";

class VoiceChannel {
 public:
  VoiceChannel(QWidget* window, embedding::Messenger& messenger);
  ~VoiceChannel();
  VoiceChannel(const VoiceChannel&) = delete;
  VoiceChannel& operator=(const VoiceChannel&) = delete;

  void handleVoiceCall(const embedding::MethodCall& call, embedding::MethodResult result);

  bool floating() const { return floating_; }
  bool fullscreen() const { return fullscreen_; }
  // Whether the window in front belongs to the main window.
  bool mainWindowInFront() const;

 private:
  void voiceShortcutState(const embedding::Value& argument, embedding::MethodResult& result);
  void captureVoiceBinding(embedding::MethodResult& result);
  void finishVoiceNote(embedding::MethodResult& result);
  void microphonePeak(const embedding::Value& argument, embedding::MethodResult& result);
  void enterFloating(const embedding::Value& argument, embedding::MethodResult& result);
  void leaveFloating(embedding::MethodResult& result);
  void setFullscreen(const embedding::Value& argument, embedding::MethodResult& result);

  QPointer<QWidget> window_;
  embedding::MethodChannel channel_;
  platform::MicrophoneMeter meter_;
  // Window modes: each restores its own saved placement when it ends.
  bool fullscreen_ = false;
  QByteArray fullscreenPlacement_;
  bool floating_ = false;
  QByteArray floatingPlacement_;
  bool wasTopmost_ = false;
};

}  // namespace kiv::host
