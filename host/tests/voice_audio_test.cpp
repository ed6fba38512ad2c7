// The voice channel's audio against a real sound server: a PulseAudio of the
// test's own whose null sink is monitored as the microphone, with espeak-ng
// speech played into it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardPaths>
#include <QWidget>

#include <algorithm>
#include <cstdlib>

#include "channel_end.h"
#include "diagnostics.h"
#include "host_window.h"
#include "kivmedia.h"
#include "sound_server.h"
#include "voice_channel.h"

using kiv::embedding::Bytes;
using kiv::embedding::MessengerLink;
using kiv::embedding::MethodResponse;
using kiv::embedding::Value;
using kiv::embedding::ValueList;
using kiv::testing::spinFor;
using kiv::testing::spinUntil;

namespace {

QApplication& app() {
  static int argc = 1;
  static char name[] = "host_voice_audio_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

int loudestSample(const Bytes& wav) {
  int loudest = 0;
  for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
    loudest =
        std::max(loudest, std::abs(static_cast<int>(static_cast<std::int16_t>(le16(wav, i)))));
  return loudest;
}

class VoiceAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app();
    server = new SoundServer();
    if (!server->start()) return;
    speech = makeSpeech(server->dir().path(),
                        QStringLiteral("Testing the microphone, one two three, the voice note "
                                       "should hold this sentence."));
  }
  static void TearDownTestSuite() {
    KivClearMicrophoneCheck();
    KivStopRingtone();
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (!server->why.empty()) GTEST_SKIP() << server->why;
    if (speech.isEmpty()) GTEST_SKIP() << "espeak-ng is not installed";
  }
  void TearDown() override {
    voice.call("clearMicrophoneCheck");
    voice.call("stopRingtone");
  }

  // The highest peak seen while polling as the voice pane does (every 50 ms here).
  double highestPeakWhile(const std::function<bool()>& going, const Value& device = Value()) {
    double highest = 0;
    while (going()) {
      const MethodResponse r = voice.call("microphonePeak", device);
      if (r.isSuccess() && r.value.is<double>())
        highest = std::max(highest, *r.value.getIf<double>());
      spinFor(50);
    }
    return highest;
  }

  static inline SoundServer* server = nullptr;
  static inline QString speech;
  bool appReady = (app(), true);  // before any widget
  MessengerLink link;
  QWidget window;
  kiv::host::VoiceChannel channel{&window, link.hostEnd()};
  ChannelEnd voice{link.appEnd(), "kiv/voice"};
};

TEST_F(VoiceAudioTest, VoiceNoteIsACompleteWavOfWhatWasSaid) {
  ASSERT_TRUE(answered(voice.call("noiseSuppression", Value(true)), Value()));
  const std::int32_t framesBefore = *voice.call("noiseFrames").value.getIf<std::int32_t>();
  ASSERT_TRUE(answered(voice.call("startVoiceNote", Value("")), Value(true)));
  // The microphone is taken: neither a check nor a second note may start.
  EXPECT_TRUE(answered(voice.call("startMicrophoneCheck"), Value(false)));
  EXPECT_TRUE(answered(voice.call("startVoiceNote"), Value(false)));
  ASSERT_TRUE(server->play(speech));
  const MethodResponse note = voice.call("finishVoiceNote");
  ASSERT_TRUE(note.isSuccess());
  const auto* wav = note.value.getIf<Bytes>();
  ASSERT_NE(wav, nullptr);
  ASSERT_GT(wav->size(), 44u + 48000u * 2);  // more than a second
  EXPECT_EQ(std::string(wav->begin(), wav->begin() + 4), "RIFF");
  EXPECT_EQ(le32(*wav, 4), wav->size() - 8);
  EXPECT_EQ(std::string(wav->begin() + 8, wav->begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(*wav, 16), 16u);
  EXPECT_EQ(le16(*wav, 20), 1);  // PCM
  EXPECT_EQ(le16(*wav, 22), 1);  // mono
  EXPECT_EQ(le32(*wav, 24), 48000u);
  EXPECT_EQ(le32(*wav, 28), 96000u);
  EXPECT_EQ(le16(*wav, 32), 2);
  EXPECT_EQ(le16(*wav, 34), 16);
  EXPECT_EQ(std::string(wav->begin() + 36, wav->begin() + 40), "data");
  EXPECT_EQ(le32(*wav, 40), wav->size() - 44);
  // Speech, not silence, and it went through noise suppression.
  EXPECT_GT(loudestSample(*wav), 2000);
  const std::int32_t framesAfter = *voice.call("noiseFrames").value.getIf<std::int32_t>();
  EXPECT_GE(framesAfter - framesBefore, static_cast<std::int32_t>((wav->size() - 44) / 960) - 2);
  // The recording was cleared with the answer.
  EXPECT_TRUE(answered(voice.call("finishVoiceNote"), Value()));
}

TEST_F(VoiceAudioTest, SuppressionOffLeavesTheCaptureAlone) {
  ASSERT_TRUE(answered(voice.call("noiseSuppression", Value(false)), Value()));
  const std::int32_t before = *voice.call("noiseFrames").value.getIf<std::int32_t>();
  ASSERT_TRUE(answered(voice.call("startVoiceNote", Value(std::int32_t{3})), Value(true)));
  // An idle null sink hands its monitor audio over in blocks of a second or more.
  spinFor(2500);
  const MethodResponse note = voice.call("finishVoiceNote");
  ASSERT_TRUE(note.value.is<Bytes>());
  EXPECT_EQ(*voice.call("noiseFrames").value.getIf<std::int32_t>(), before);
  voice.call("noiseSuppression", Value(true));
}

TEST_F(VoiceAudioTest, MicrophoneCheckRecordsPlaysBackAndReportsItsLength) {
  EXPECT_TRUE(answered(voice.call("playMicrophoneCheck"), Value(false)));  // nothing recorded
  EXPECT_TRUE(answered(voice.call("finishMicrophoneCheck"), Value(std::int32_t{0})));
  ASSERT_TRUE(answered(voice.call("startMicrophoneCheck", Value()), Value(true)));
  EXPECT_TRUE(answered(voice.call("startVoiceNote"), Value(false)));
  QElapsedTimer recording;
  recording.start();
  ASSERT_TRUE(server->play(speech));
  const qint64 elapsed = recording.elapsed();
  const MethodResponse length = voice.call("finishMicrophoneCheck");
  ASSERT_TRUE(length.value.is<std::int32_t>());
  const std::int32_t ms = *length.value.getIf<std::int32_t>();
  EXPECT_GT(ms, 1000);
  EXPECT_LE(ms, elapsed + 200);

  // Playback goes to the null sink, so the monitor hears the recording again.
  ASSERT_TRUE(answered(voice.call("playMicrophoneCheck", Value("")), Value(true)));
  QElapsedTimer playing;
  playing.start();
  // A loaded machine hands the monitor's audio over late: poll until the
  // recording was heard and half a second of it played, or give up.
  double peak = 0;
  std::int32_t played = 0;
  while (playing.elapsed() < 20000 && (peak <= 0.05 || played <= 48000 / 2)) {
    peak = std::max(peak, highestPeakWhile([&, polls = 0]() mutable { return polls++ < 1; }));
    played = *voice.call("microphoneCheckPlayedFrames").value.getIf<std::int32_t>();
  }
  EXPECT_GT(peak, 0.05);
  EXPECT_GT(played, 48000 / 2);
  EXPECT_LE(played, ms * 48 + 480);
  EXPECT_TRUE(answered(voice.call("stopMicrophoneCheckPlayback"), Value()));
  const std::int32_t stopped =
      *voice.call("microphoneCheckPlayedFrames").value.getIf<std::int32_t>();
  spinFor(200);
  EXPECT_EQ(*voice.call("microphoneCheckPlayedFrames").value.getIf<std::int32_t>(), stopped);

  // Cleared: nothing left to play, and a voice note may take the microphone.
  EXPECT_TRUE(answered(voice.call("clearMicrophoneCheck"), Value()));
  EXPECT_TRUE(answered(voice.call("finishMicrophoneCheck"), Value(std::int32_t{0})));
  EXPECT_TRUE(answered(voice.call("playMicrophoneCheck"), Value(false)));
  EXPECT_TRUE(answered(voice.call("startVoiceNote"), Value(true)));
}

TEST_F(VoiceAudioTest, PeakRisesWhileSpeechPlays) {
  for (const Value& device : {Value(), Value(""), Value("default"), Value("communications"),
                              Value("kivtest.monitor"), Value(std::int32_t{1})}) {
    const MethodResponse r = voice.call("microphonePeak", device);
    ASSERT_TRUE(r.isSuccess());
    ASSERT_TRUE(r.value.is<double>());
  }
  EXPECT_TRUE(answered(voice.call("microphonePeak", Value("no-such-source")), Value()));
  // Silence first.
  spinFor(200);
  voice.call("microphonePeak");
  spinFor(100);
  EXPECT_LT(*voice.call("microphonePeak").value.getIf<double>(), 0.01);
  std::unique_ptr<QProcess> player = server->startPlaying(speech);
  ASSERT_TRUE(player);
  const double peak = highestPeakWhile([&] { return player->state() != QProcess::NotRunning; });
  EXPECT_GT(peak, 0.1);
  EXPECT_LE(peak, 1.0);
}

TEST_F(VoiceAudioTest, RingtoneStartsAndStops) {
  const std::vector<Value> badShapes = {
      Value(),
      Value(""),
      Value(ValueList{Value("")}),
      Value(ValueList{Value(""), Value(std::int64_t{50})}),
      Value(ValueList{Value(std::int32_t{0}), Value(std::int32_t{50})}),
      Value(ValueList{Value(""), Value(std::int32_t{50}), Value(true)})};
  for (const Value& shape : badShapes)
    EXPECT_TRUE(answered(voice.call("playRingtone", shape), Value(false)));
  EXPECT_TRUE(answered(
      voice.call("playRingtone", Value(ValueList{Value("no-such-sink"), Value(std::int32_t{80})})),
      Value(false)));
  voice.call("microphonePeak");
  ASSERT_TRUE(
      answered(voice.call("playRingtone", Value(ValueList{Value(""), Value(std::int32_t{80})})),
               Value(true)));
  // The null sink hands its audio to the monitor in large blocks, so the
  // ring may reach the microphone a second or more after it started.
  QElapsedTimer ringing;
  ringing.start();
  double heard = 0;
  highestPeakWhile([&] {
    heard = std::max(heard, *voice.call("microphonePeak").value.getIf<double>());
    return heard < 0.1 && ringing.elapsed() < 3000;
  });
  EXPECT_GT(heard, 0.1);
  EXPECT_TRUE(answered(voice.call("stopRingtone"), Value()));
  // Once stopped the microphone hears silence again.
  EXPECT_TRUE(spinUntil(
      [&] {
        spinFor(60);
        return *voice.call("microphonePeak").value.getIf<double>() < 0.01;
      },
      3000));
  EXPECT_TRUE(answered(voice.call("stopRingtone"), Value()));  // harmless when silent
}

int sinkInputs(const std::string& address) {
  QProcess pactl;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("PULSE_SERVER"), QString::fromStdString(address));
  pactl.setProcessEnvironment(env);
  pactl.start(QStringLiteral("pactl"),
              {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")});
  if (!pactl.waitForFinished(5000) || pactl.exitCode() != 0) return -1;
  return static_cast<int>(pactl.readAllStandardOutput().count('\n'));
}

TEST_F(VoiceAudioTest, ClosingTheWindowStopsTheRingAndReleasesTheMicrophone) {
  QTemporaryDir logs;
  kiv::host::DiagnosticsLog::process().init(false, logs.path().toStdString());
  kiv::embedding::ProjectSettings settings;
  settings.libraryPath = QStringLiteral(KIV_TEST_APP_LIBRARY);
  auto host = std::make_unique<kiv::host::HostWindow>(settings, false);
  ASSERT_TRUE(host->openWindow(QStringLiteral("KIV"), QPoint(10, 10), QSize(640, 480)));
  ASSERT_TRUE(KivStartMicrophoneCheck(""));
  ASSERT_TRUE(KivPlayRingtone("", 50));
  ASSERT_EQ(sinkInputs(server->address), 1);
  host.reset();
  EXPECT_EQ(sinkInputs(server->address), 0);
  // The check was ended and dropped, so the microphone is free again.
  EXPECT_EQ(KivFinishMicrophoneCheck(), 0);
  EXPECT_TRUE(KivStartVoiceNote(""));
}

}  // namespace
