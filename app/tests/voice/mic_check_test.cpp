// "Проверка микрофона" on real widgets with a scripted host: recording with
// its automatic stop, playback and its return, the failures of each step,
// and closing in every phase.

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "voice/mic_check.h"
#include "voice_settings_test_support.h"

namespace kiv::test {
namespace {

using Phase = MicrophoneCheck::Phase;

// Runs the dialog against a host that answers from a script, so a case decides how each step ends
// and then reads the phase, the texts and the list of calls the host got. The answers set here let
// a full round of recording, playback and closing succeed. A case replaces an answer before the
// press that uses it, opens the dialog, presses, and ends with closeAndClear(), after which the
// dialog must not be touched.
struct CheckFixture : VoiceFixture {
  QWidget parent;
  std::shared_ptr<Outcome<bool>> shown;
  // Turns null once the dialog is deleted, which is how the closing case sees that it is gone.
  QPointer<MicrophoneCheck> check;

  CheckFixture() {
    host.answer("startMicrophoneCheck", Value(true));
    host.answer("playMicrophoneCheck", Value(true));
    host.answer("finishMicrophoneCheck", Value(1200));
    parent.show();
  }
  void open() {
    shown = launch(showMicrophoneCheck(&parent, session()));
    check = prompt<MicrophoneCheck>(&parent);
    ASSERT_NE(check, nullptr);
  }
  // False when busy() has not cleared within five seconds.
  bool idle() {
    return spinUntil([&] { return !check->busy(); }, 5000);
  }
  // The click returns before the host has answered, so the phase and the texts are read after the
  // wait.
  void press() {
    check->mainButton()->click();
    ASSERT_TRUE(idle());
  }
  // Waits for the launched check to complete, so the clear call is already in the host's list when
  // a case looks at it.
  void closeAndClear() {
    check->closeButton()->click();
    ASSERT_TRUE(finish(shown)->done);
    EXPECT_FALSE(shown->error);
  }
};

TEST(MicrophoneCheck, RecordsPlaysBackAndRecordsAgain) {
  CheckFixture f;
  f.set("audioinput", "usb-mic");
  f.set("audiooutput", "headset");
  // Differs from the time really recorded, so recordedMs() must be the host's number and not one
  // measured by the dialog.
  f.host.answer("finishMicrophoneCheck", Value(3000));
  f.open();
  MicrophoneCheck& c = *f.check;
  EXPECT_EQ(c.windowTitle(), QStringLiteral("Проверка микрофона"));
  EXPECT_EQ(c.status()->text(),
            QStringLiteral("Запиши до пяти секунд и послушай, как звучит микрофон."));
  EXPECT_EQ(c.mainButton()->text(), QStringLiteral("Записать"));
  EXPECT_FALSE(c.againButton()->isVisible());
  EXPECT_FALSE(c.errorLine()->isVisible());

  f.press();
  EXPECT_EQ(c.phase(), Phase::recording);
  // The whole list is compared: opening the dialog has sent nothing, and noise suppression is set
  // before the recording starts.
  EXPECT_EQ(f.host.methods(),
            (std::vector<std::string>{"noiseSuppression", "startMicrophoneCheck"}));
  // No setting was stored for it, so this is the default; the end of the case stores "off" and
  // gets false.
  EXPECT_EQ(f.host.argumentsOf("noiseSuppression")[0], Value(true));
  EXPECT_EQ(f.host.argumentsOf("startMicrophoneCheck")[0], Value(std::string("usb-mic")));
  EXPECT_EQ(c.mainButton()->text(), QStringLiteral("Остановить запись"));
  EXPECT_TRUE(c.progress()->isVisible());
  // Lets some time pass so that the status carries a running figure. Its start and end are checked
  // but not the number, which depends on when the loop wakes.
  ASSERT_TRUE(spinUntil([&] { return c.ticks() >= 12; }, 10000));
  screenshot(&c, "voice_microphone_check");
  EXPECT_TRUE(c.status()->text().startsWith(QStringLiteral("Запись… ")));
  EXPECT_TRUE(c.status()->text().endsWith(QStringLiteral(" с")));

  f.press();  // stopped by hand
  EXPECT_EQ(c.phase(), Phase::recorded);
  EXPECT_EQ(c.recordedMs(), 3000);
  EXPECT_EQ(c.status()->text(), QStringLiteral("Проба готова"));
  EXPECT_EQ(c.mainButton()->text(), QStringLiteral("Прослушать"));
  EXPECT_TRUE(c.againButton()->isVisible());

  // Playback returns by itself after the length and a quarter second.
  f.press();
  EXPECT_EQ(c.phase(), Phase::playing);
  EXPECT_EQ(f.host.argumentsOf("playMicrophoneCheck")[0], Value(std::string("headset")));
  EXPECT_EQ(c.status()->text(), QStringLiteral("Воспроизведение…"));
  EXPECT_EQ(c.mainButton()->text(), QStringLiteral("Остановить"));
  // No click here. With a length of 3000 the return comes after about 3250 ms, and the zero below
  // shows that the host is not told to stop when playback ends by itself.
  ASSERT_TRUE(spinUntil([&] { return c.phase() == Phase::recorded; }, 20000));
  EXPECT_EQ(f.host.count("stopMicrophoneCheckPlayback"), 0);

  // Stopped by hand.
  f.press();
  // The first press started playback again; this one stops it and accounts for the single stop
  // call.
  f.press();
  EXPECT_EQ(c.phase(), Phase::recorded);
  EXPECT_EQ(f.host.count("stopMicrophoneCheckPlayback"), 1);

  // "Записать снова" with noise suppression off.
  f.set("noiseSuppression", "off");
  // press() clicks the main button, so this button needs its own click and wait.
  c.againButton()->click();
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(c.phase(), Phase::recording);
  // The setting is sent again for the new recording, hence the last call and not the first.
  EXPECT_EQ(f.host.argumentsOf("noiseSuppression").back(), Value(false));
  f.closeAndClear();
  // Still the one from the first recording: closing during the second sends the clear without a
  // finish.
  EXPECT_EQ(f.host.count("finishMicrophoneCheck"), 1);
  EXPECT_EQ(f.host.methods().back(), "clearMicrophoneCheck");
}

TEST(MicrophoneCheck, RecordingStopsByItselfAtFiveSeconds) {
  CheckFixture f;
  f.open();
  MicrophoneCheck& c = *f.check;
  int highest = 0;
  QString statusAtHighest;
  // The slot runs inside the bar's setValue, so it sees the text shown at that moment; the text
  // therefore has to be set before the bar. Lower values are skipped so that a reset of the bar
  // does not overwrite the highest one.
  QObject::connect(c.progress(), &QProgressBar::valueChanged, &c, [&](int v) {
    if (v < highest) return;
    highest = v;
    statusAtHighest = c.status()->text();
  });
  f.press();
  ASSERT_TRUE(spinUntil([&] { return c.phase() == Phase::recorded; }, 20000));
  EXPECT_EQ(f.host.count("finishMicrophoneCheck"), 1);
  // The bar counts tenths of a second, 49 going with "4.9 с". The stop at five seconds comes
  // before 50 is shown.
  EXPECT_EQ(highest, 49);
  EXPECT_EQ(statusAtHighest, QStringLiteral("Запись… 4.9 с"));
  // The scripted 1200, although about five seconds have passed.
  EXPECT_EQ(c.recordedMs(), 1200);
  f.closeAndClear();
}

TEST(MicrophoneCheck, FailuresShowTheirTextsAndKeepThePhase) {
  CheckFixture f;
  f.open();
  MicrophoneCheck& c = *f.check;

  // A false answer means that the device did not open and gets a text about the device; a call
  // that fails, as below, gets the general one.
  f.host.answer("startMicrophoneCheck", Value(false));
  f.press();
  EXPECT_EQ(c.phase(), Phase::ready);
  EXPECT_EQ(c.error(),
            QStringLiteral("Не удалось открыть микрофон. Проверь выбранное устройство."));
  EXPECT_TRUE(c.errorLine()->isVisible());

  f.host.fail("startMicrophoneCheck");
  f.press();
  EXPECT_EQ(c.error(), QStringLiteral("Проверка звука прервалась. Попробуй ещё раз."));

  // Nothing recorded.
  f.host.answer("startMicrophoneCheck", Value(true));
  f.host.answer("finishMicrophoneCheck", Value(0));
  f.press();
  // A start that succeeds removes the text of the failure before it.
  EXPECT_FALSE(c.error());
  f.press();
  EXPECT_EQ(c.phase(), Phase::ready);
  EXPECT_EQ(c.error(), QStringLiteral("Запись слишком короткая."));
  // A negative length: back to ready without a text.
  f.host.answer("finishMicrophoneCheck", Value(-20));
  // One press starts the recording, the next finishes it with the negative length.
  f.press();
  f.press();
  EXPECT_EQ(c.phase(), Phase::ready);
  EXPECT_FALSE(c.error());

  // A finish that fails leaves the recording phase with its ticker stopped;
  // the button tries again.
  f.host.fail("finishMicrophoneCheck");
  f.press();
  f.press();
  EXPECT_EQ(c.phase(), Phase::recording);
  EXPECT_EQ(c.error(), QStringLiteral("Проверка звука прервалась. Попробуй ещё раз."));
  const int ticks = c.ticks();
  f.host.answer("finishMicrophoneCheck", Value(800));
  // Still in the recording phase, so this press asks for the finish again and does not start a new
  // recording; the tick count is not reset.
  f.press();
  EXPECT_EQ(c.phase(), Phase::recorded);
  EXPECT_GE(c.ticks(), ticks);

  // The output does not open.
  f.host.answer("playMicrophoneCheck", Value(false));
  f.press();
  // The recording survives a failed playback, so the next press can try to play it again.
  EXPECT_EQ(c.phase(), Phase::recorded);
  EXPECT_EQ(c.error(), QStringLiteral("Не удалось открыть наушники или динамики."));
  // Ends with the same text as a failed call.
  f.host.missing("playMicrophoneCheck");
  f.press();
  EXPECT_EQ(c.error(), QStringLiteral("Проверка звука прервалась. Попробуй ещё раз."));
  f.closeAndClear();
}

TEST(MicrophoneCheck, ClosingSendsOnlyTheClearAndNothingFiresLater) {
  for (Phase at : {Phase::recording, Phase::playing}) {
    // A new fixture for each phase, so the call counts start at zero.
    CheckFixture f;
    f.open();
    f.press();
    // The first press has started the recording; these two finish it and start playback.
    if (at == Phase::playing) {
      f.press();
      f.press();
    }
    ASSERT_EQ(f.check->phase(), at);
    // 0 when closing while recording, 1 when closing during playback; closing must leave either as
    // it is.
    const int finishes = f.host.count("finishMicrophoneCheck");
    f.closeAndClear();
    EXPECT_EQ(f.host.count("finishMicrophoneCheck"), finishes);
    // Closing during playback sends no separate stop either: the clear stands for both.
    EXPECT_EQ(f.host.count("stopMicrophoneCheckPlayback"), 0);
    EXPECT_EQ(f.host.methods().back(), "clearMicrophoneCheck");
    // The dialog and its timers are gone: the automatic stop cannot fire.
    EXPECT_TRUE(spinUntil([&] { return f.check.isNull(); }, 5000));
  }
}

TEST(MicrophoneCheck, TheCheckCompletesOnlyAfterTheHostCleared) {
  CheckFixture f;
  std::optional<embedding::MethodResult> held;
  // Moves the reply out of the handler and keeps it, so the dialog's clear call stays unanswered
  // until the case answers it.
  f.host.scripts["clearMicrophoneCheck"] = [&](const Value&, embedding::MethodResult& r) {
    held.emplace(std::move(r));
  };
  f.open();
  f.check->closeButton()->click();
  // The clear must have reached the host first; otherwise the check for "not done" would pass
  // merely because nothing had happened yet.
  ASSERT_TRUE(spinUntil([&] { return held.has_value(); }, 5000));
  EXPECT_FALSE(f.shown->done);
  held->success();
  ASSERT_TRUE(finish(f.shown)->done);
}

}  // namespace
}  // namespace kiv::test
