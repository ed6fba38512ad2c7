// Voice bindings on real widgets with a scripted host end of "kiv/voice":
// reading the stored bindings, their texts and clashes, push-to-talk and the
// ringtone calls, the binding picker, and the shortcut directory.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "voice_settings_test_support.h"

namespace kiv::test {
namespace {

// Unreadable or out-of-range settings are corrected only on reading, so the stored text stays as
// it was. A binding is one number: the key code in the low byte plus flags 0x100 Ctrl, 0x200 Alt,
// 0x400 Shift and 0x800 Win.
TEST(VoiceBindings, StoredBindingsFallBackToTheirDefaults) {
  VoiceFixture f;
  EXPECT_EQ(pushToTalkKey(f.session()), 119);
  EXPECT_FALSE(pushToTalkEnabled(f.session()));
  // A low byte of 0 or 255 is not a key, so 256 (Ctrl with no key) and 4095 (0xFFF) read as 119,
  // while 4094 (0xFFE, code 254) is accepted. Push-to-talk has no "none" value: a stored 0 also
  // reads as 119.
  const std::pair<const char*, int> ptt[] = {{"0", 119},   {"4095", 119},  {"256", 119},
                                             {"-5", 119},  {"F8", 119},    {"", 119},
                                             {"375", 375}, {"4094", 4094}, {"1", 1}};
  for (const auto& [stored, read] : ptt) {
    f.set("pttKey", QString::fromLatin1(stored));
    EXPECT_EQ(pushToTalkKey(f.session()), read) << stored;
  }
  // The loop ended on "1", so this label belongs to code 1, the left mouse button, and not to the
  // default.
  EXPECT_EQ(voiceBindingLabel(pushToTalkKey(f.session())), QStringLiteral("Левая кнопка мыши"));
  // The other shortcuts fall back to 0, meaning no binding. 512 is Alt alone with key code 0, so
  // it counts as unassigned.
  const std::pair<const char*, int> mute[] = {{"512", 0}, {"x", 0}, {"0", 0}, {"121", 121}};
  for (const auto& [stored, read] : mute) {
    f.set("muteKey", QString::fromLatin1(stored));
    EXPECT_EQ(voiceShortcut(f.session(), QStringLiteral("muteKey")), read) << stored;
  }
  f.set("muteKey", "512");
  EXPECT_EQ(voiceBindingLabel(voiceShortcut(f.session(), "muteKey")), QStringLiteral("Выключено"));
  EXPECT_EQ(f.get("muteKey"), QStringLiteral("512"));  // never rewritten
  // Only the exact lowercase "on" enables push-to-talk; other spellings and an empty value read as
  // off.
  for (const char* on : {"On", "true", "1", ""}) {
    f.set("pttEnabled", QString::fromLatin1(on));
    EXPECT_FALSE(pushToTalkEnabled(f.session())) << on;
  }
  f.set("pttEnabled", "on");
  EXPECT_TRUE(pushToTalkEnabled(f.session()));

  // Numbers are clamped to 0..100, so 150 gives 100 and -4 gives 0. Text that is not a number
  // gives the default 60 instead of silence.
  const std::pair<const char*, int> volume[] = {{"150", 100}, {"0", 0}, {"-4", 0},
                                                {"abc", 60},  {"", 60}, {"35", 35}};
  for (const auto& [stored, read] : volume) {
    f.set("ringVolume", QString::fromLatin1(stored));
    EXPECT_EQ(ringtoneVolume(f.session()), read) << stored;
  }
}

// Modifiers are written in the fixed order Ctrl, Alt, Shift, Win, whatever the flag values. For
// example 2423 = 0x800 + 0x100 + 119 reads "Ctrl + Win + F8". A code without a name is shown in
// hex: 173 becomes "Клавиша AD".
TEST(VoiceBindings, LabelsAndClashes) {
  const std::pair<int, const char*> labels[] = {
      {0, "Выключено"},
      {119, "F8"},
      {375, "Ctrl + F8"},
      {1345, "Ctrl + Shift + A"},
      {2423, "Ctrl + Win + F8"},
      {0x100 | 0x200 | 0x400 | 0x800 | 65, "Ctrl + Alt + Shift + Win + A"},
      {173, "Клавиша AD"},
      {0x200 | 7, "Alt + Клавиша 7"},
      {1, "Левая кнопка мыши"},
      {6, "Боковая кнопка мыши 2"},
      {32, "Пробел"},
      {100, "Num 4"},
      {135, "F24"},
      {48, "0"},
      {220, "Обратная косая черта"},
      {165, "Правый Alt"},
      {92, "Правая Win"},
  };
  for (const auto& [binding, label] : labels)
    EXPECT_EQ(voiceBindingLabel(binding), QString::fromUtf8(label)) << binding;
  int named = 0;
  // Counting the named codes over the whole valid range 1..254 makes an accidentally added or
  // dropped name fail here, even when no label above covers it.
  for (int code = 1; code <= 254; ++code) named += voice::keyName(code).has_value() ? 1 : 0;
  EXPECT_EQ(named, 109);

  struct Case {
    int a, b;
    bool clash;
  };
  // Two bindings clash when their key codes match and either the modifiers are equal or one side
  // has none. F8 therefore clashes with Ctrl + F8 in both orders, but Ctrl + F8 and Alt + F8 can
  // coexist. 0 is unassigned and clashes with nothing, not even another 0.
  const Case clashes[] = {
      {119, 119, true},
      {119, 0x100 | 119, true},
      {0x100 | 119, 119, true},
      {0x100 | 119, 0x200 | 119, false},
      {0x100 | 119, 0x100 | 119, true},
      {119, 120, false},
      {0, 119, false},
      {119, 0, false},
      {0, 0, false},
  };
  for (const auto& c : clashes)
    EXPECT_EQ(voiceBindingsClash(c.a, c.b), c.clash) << c.a << " " << c.b;
}

// The two optional arguments override the stored enabled flag and key, which lets a caller try a
// new setting on the host before storing it.
TEST(VoiceBindings, PushToTalkReachesTheHostAndPassesFailuresOn) {
  VoiceFixture f;
  // Off: 0 whatever the key.
  f.set("pttKey", "375");
  ASSERT_TRUE(run(configurePushToTalk(f.session()))->done);
  f.set("pttEnabled", "on");
  ASSERT_TRUE(run(configurePushToTalk(f.session()))->done);
  ASSERT_TRUE(run(configurePushToTalk(f.session(), std::nullopt, 1345))->done);
  ASSERT_TRUE(run(configurePushToTalk(f.session(), false, 1345))->done);
  f.set("pttKey", "bad");
  ASSERT_TRUE(run(configurePushToTalk(f.session()))->done);
  // In call order: disabled gives 0, the stored key gives 375, the key argument 1345 wins over
  // 375, an explicit false gives 0 despite the key, and the unreadable "bad" falls back to 119.
  EXPECT_EQ(f.host.argumentsOf("pushToTalk"),
            (std::vector<Value>{Value(0), Value(375), Value(1345), Value(0), Value(119)}));

  f.host.fail("pushToTalk");
  // A host error or a missing handler ends the task with an exception, so the caller must catch it
  // and decide whether to store the change.
  auto refused = run(configurePushToTalk(f.session(), true, 120));
  ASSERT_TRUE(refused->done);
  EXPECT_TRUE(refused->error);
  f.host.missing("pushToTalk");
  EXPECT_TRUE(run(configurePushToTalk(f.session()))->error);
  // Nothing stored by it.
  EXPECT_EQ(f.get("pttKey"), QStringLiteral("bad"));
  EXPECT_EQ(f.get("pttEnabled"), QStringLiteral("on"));
}

// Unlike push-to-talk, a ringtone failure is an ordinary false result and never reaches the caller
// as an exception.
TEST(VoiceBindings, RingtonePlaysAtTheStoredVolumeAndReportsFailureAsFalse) {
  VoiceFixture f;
  f.host.answer("playRingtone", Value(true));
  auto played = run(playRingtone(f.session()));
  ASSERT_TRUE(played->value);
  EXPECT_TRUE(*played->value);
  f.set("ringVolume", "150");
  f.set("ringOutput", "alsa_output.usb");
  EXPECT_TRUE(*run(playRingtone(f.session()))->value);
  // The arguments are the output id and the volume, in that order. With nothing stored they are an
  // empty id and 60; the stored 150 is sent as 100.
  EXPECT_EQ(
      f.host.argumentsOf("playRingtone"),
      (std::vector<Value>{Value(ValueList{Value(std::string()), Value(60)}),
                          Value(ValueList{Value(std::string("alsa_output.usb")), Value(100)})}));
  // Silent: true without a call.
  f.set("ringVolume", "0");
  EXPECT_TRUE(*run(playRingtone(f.session()))->value);
  EXPECT_EQ(f.host.count("playRingtone"), 2);

  // The volume must be above 0 again, otherwise each case below would return true without reaching
  // the host.
  f.set("ringVolume", "40");
  // Four ways not to play: the host answers false, answers with no value, reports an error, or has
  // no such method. Each must give false.
  const std::function<void()> failures[] = {
      [&] { f.host.answer("playRingtone", Value(false)); },
      [&] { f.host.answer("playRingtone", Value()); },
      [&] { f.host.fail("playRingtone"); },
      [&] { f.host.missing("playRingtone"); },
  };
  for (const auto& failure : failures) {
    failure();
    auto out = run(playRingtone(f.session()));
    ASSERT_TRUE(out->value);
    EXPECT_FALSE(*out->value);
  }
  // Stopping returns nothing to wait on, so the test spins until the call arrives at the host.
  stopRingtone();
  EXPECT_TRUE(spinUntil([&] { return f.host.count("stopRingtone") == 1; }, 5000));
}

// The outcome holds two layers of optional: the outer one is filled when the task finishes, the
// inner one is empty if the user chose nothing. The QPointer turns null once the dialog is
// deleted, which lets a test check its lifetime.
struct PickerRun {
  std::shared_ptr<Outcome<std::optional<VoiceBinding>>> out;
  QPointer<VoiceBindingPicker> dialog;
};

// The task is launched but not awaited, because it finishes only when the dialog closes and the
// test has to operate the dialog in between.
PickerRun openPicker(QWidget* parent, bool allowReset) {
  PickerRun r;
  r.out = launch(chooseVoiceBinding(parent, allowReset));
  r.dialog = picker(parent);
  return r;
}

// The picker polls the host for the codes now held and compares each poll with the one before. The
// first poll only sets the baseline; a newly pressed ordinary key ends the capture, while a lone
// modifier stays provisional.
TEST(VoiceBindings, PickerCapturesKeysWithTheModifiersHeld) {
  VoiceFixture f;
  QWidget parent;
  parent.show();

  // A key held when the picker opens never counts until pressed again.
  f.host.down = {65};
  PickerRun r = openPicker(&parent, false);
  ASSERT_NE(r.dialog, nullptr);
  EXPECT_EQ(r.dialog->resetButton(), nullptr);
  EXPECT_FALSE(r.dialog->againButton()->isVisible());
  ASSERT_TRUE(f.host.polled(3));
  EXPECT_FALSE(r.dialog->binding());
  EXPECT_EQ(r.dialog->body()->text(),
            QStringLiteral("Нажми клавишу или кнопку. Для сочетания удерживай модификаторы."));
  EXPECT_FALSE(r.dialog->assignButton()->isEnabled());

  // Left Ctrl alone is shown but polling goes on; then A makes Ctrl + A.
  f.host.down = {};
  ASSERT_TRUE(f.host.polled());
  f.host.down = {162};
  // A modifier on its own is stored as its plain key code, 162, without the 0x100 flag.
  ASSERT_TRUE(spinUntil([&] { return r.dialog->binding() == 162; }, 5000));
  EXPECT_EQ(r.dialog->body()->text(), QStringLiteral("Левый Ctrl"));
  EXPECT_FALSE(r.dialog->captured());
  f.host.down = {65, 162};
  ASSERT_TRUE(spinUntil([&] { return r.dialog->captured(); }, 5000));
  // Once an ordinary key joins, the held left Ctrl turns into a flag: 0x100 + 65 = 321.
  EXPECT_EQ(r.dialog->binding(), 321);
  EXPECT_EQ(r.dialog->body()->text(), QStringLiteral("Ctrl + A"));
  // Captured: polling has stopped.
  const int polls = f.host.count("captureVoiceBinding");
  EXPECT_TRUE(r.dialog->againButton()->isVisible());

  // "Заново": the next poll is a first poll again, so held keys are ignored.
  r.dialog->againButton()->click();
  // The old binding disappears at once. A and left Ctrl are still down in the script, so the polls
  // that follow must not capture them again.
  EXPECT_FALSE(r.dialog->binding());
  ASSERT_TRUE(f.host.polled(3));
  EXPECT_GT(f.host.count("captureVoiceBinding"), polls);
  EXPECT_FALSE(r.dialog->binding());

  // Right Alt alone, then two keys within one poll: the lower code wins.
  f.host.down = {};
  ASSERT_TRUE(f.host.polled());
  f.host.down = {165};
  ASSERT_TRUE(spinUntil([&] { return r.dialog->binding() == 165; }, 5000));
  EXPECT_EQ(r.dialog->body()->text(), QStringLiteral("Правый Alt"));
  f.host.down = {66, 67, 165};
  ASSERT_TRUE(spinUntil([&] { return r.dialog->captured(); }, 5000));
  // Right Alt was already held and becomes the Alt flag. 66 and 67 are both new in this poll, and
  // the result is 0x200 + 66 = 578.
  EXPECT_EQ(r.dialog->binding(), 0x200 | 66);

  r.dialog->assignButton()->click();
  ASSERT_TRUE(finish(r.out)->done);
  ASSERT_TRUE(r.out->value);
  EXPECT_EQ(*r.out->value, std::optional<VoiceBinding>(0x200 | 66));
}

TEST(VoiceBindings, PickerClosesWithResetNoneOrAMouseButton) {
  VoiceFixture f;
  QWidget parent;
  parent.show();
  {
    PickerRun r = openPicker(&parent, true);
    ASSERT_NE(r.dialog->resetButton(), nullptr);
    r.dialog->resetButton()->click();
    ASSERT_TRUE(finish(r.out)->value);
    // Reset closes the dialog with 0, an actual choice meaning "no binding", which callers must
    // tell apart from the empty result of cancelling.
    EXPECT_EQ(*r.out->value, std::optional<VoiceBinding>(0));
  }
  {
    PickerRun r = openPicker(&parent, true);
    ASSERT_TRUE(press(f.host, r.dialog, {2}));
    EXPECT_EQ(r.dialog->body()->text(), QStringLiteral("Правая кнопка мыши"));
    // Cancelling drops a binding even though it was already captured and shown.
    r.dialog->cancelButton()->click();
    ASSERT_TRUE(finish(r.out)->value);
    EXPECT_EQ(*r.out->value, std::nullopt);
  }
  {
    PickerRun r = openPicker(&parent, false);
    ASSERT_TRUE(press(f.host, r.dialog, {1}));
    r.dialog->reject();  // dismissed
    ASSERT_TRUE(finish(r.out)->value);
    EXPECT_EQ(*r.out->value, std::nullopt);
    // Gone with its poll timer.
    EXPECT_TRUE(spinUntil([&] { return r.dialog.isNull(); }, 5000));
  }
}

TEST(VoiceBindings, PickerStopsWhenTheInputCannotBeRead) {
  VoiceFixture f;
  QWidget parent;
  parent.show();
  // The picker treats a host error and an absent method alike, so both run the same steps.
  for (bool missing : {false, true}) {
    PickerRun r = openPicker(&parent, true);
    // A modifier shown before the failure can still be assigned.
    f.host.down = {};
    ASSERT_TRUE(f.host.polled());
    f.host.down = {160};
    ASSERT_TRUE(spinUntil([&] { return r.dialog->binding() == 160; }, 5000));
    if (missing)
      f.host.missing("captureVoiceBinding");
    else
      f.host.fail("captureVoiceBinding");
    ASSERT_TRUE(spinUntil([&] { return r.dialog->failed(); }, 5000));
    EXPECT_EQ(r.dialog->body()->text(), QStringLiteral("Не удалось прочитать ввод Linux."));
    const int polls = f.host.count("captureVoiceBinding");
    EXPECT_TRUE(r.dialog->assignButton()->isEnabled());
    r.dialog->assignButton()->click();
    ASSERT_TRUE(finish(r.out)->value);
    EXPECT_EQ(*r.out->value, std::optional<VoiceBinding>(160));
    // The count has not moved since the failure: neither failing nor assigning starts another
    // poll.
    EXPECT_EQ(f.host.count("captureVoiceBinding"), polls);
    // The next round begins with working polls, so the scripted failure has to be removed first.
    f.host.scripts.clear();
  }
}

TEST(VoiceBindings, DirectorySearchesAndResetsTheVoiceRows) {
  VoiceFixture f;
  f.set("pttEnabled", "on");
  f.set("pttKey", "375");
  f.set("muteKey", "121");
  auto dialog = show(std::make_unique<VoiceShortcutDirectory>(f.session()));
  auto actions = [&] {
    QStringList out;
    for (const auto& r : dialog->shownRows()) out << r.action;
    return out;
  };
  // The voice rows are the last three, 8 to 10: push-to-talk, microphone toggle and the deafen
  // key, which is unset here.
  ASSERT_EQ(dialog->shownRows().size(), 11u);
  EXPECT_EQ(dialog->shownRows()[8].keys, QStringLiteral("Ctrl + F8"));
  EXPECT_EQ(dialog->shownRows()[9].keys, QStringLiteral("F10"));
  EXPECT_EQ(dialog->shownRows()[10].keys, QStringLiteral("Выключено"));
  EXPECT_TRUE(shows(dialog.get(), QStringLiteral("Ctrl + F8")));
  screenshot(dialog.get(), "voice_shortcut_directory");

  // Resets: "Push-to-Talk" turns push-to-talk off without waiting for the host.
  QPushButton* reset = dialog->resetButton(QStringLiteral("Push-to-Talk"));
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->toolTip(), QStringLiteral("Сбросить Push-to-Talk"));
  // Rows that are not voice bindings have no reset button.
  EXPECT_EQ(dialog->resetButton(QStringLiteral("Быстрый переход")), nullptr);
  reset->click();
  // These settings are checked right after the click, without spinning, so they must be written
  // before the host call completes. The stored key "0" still reads as 119; it is the "off" flag
  // that makes the row show no binding.
  EXPECT_EQ(f.get("pttEnabled"), QStringLiteral("off"));
  EXPECT_EQ(f.get("pttKey"), QStringLiteral("0"));
  EXPECT_EQ(pushToTalkKey(f.session()), 119);
  ASSERT_TRUE(spinUntil([&] { return f.host.count("pushToTalk") == 1; }, 5000));
  EXPECT_EQ(f.host.argumentsOf("pushToTalk")[0], Value(0));
  ASSERT_TRUE(
      spinUntil([&] { return dialog->shownRows()[8].keys == QStringLiteral("Выключено"); }, 5000));
  dialog->resetButton(QStringLiteral("Переключить микрофон"))->click();
  EXPECT_EQ(f.get("muteKey"), QStringLiteral("0"));
  // Resetting the microphone toggle changes a setting only; the host is told nothing about
  // push-to-talk.
  EXPECT_EQ(f.host.count("pushToTalk"), 1);

  // With no voice binding, four rows' keys begin with Ctrl + Shift.
  ASSERT_TRUE(spinUntil([&] { return dialog->resetButton("Push-to-Talk") != nullptr; }, 5000));
  // The query is trimmed and compared without regard to case, against the keys as well as the
  // action names.
  dialog->search()->setText(QStringLiteral("  ctrl + shift "));
  EXPECT_EQ(actions(), (QStringList{"Поиск по всем чатам", "Следующий непрочитанный чат",
                                    "Вернуться из непрочитанных", "Журнал звонков"}));
  dialog->search()->clear();
  // Typing letter by letter goes through the field's real key handling, and the capitals check
  // that Cyrillic is matched without regard to case too.
  for (QChar c : QStringLiteral("МИКРО"))
    QTest::sendKeyEvent(QTest::Click, dialog->search(), Qt::Key_unknown, QString(c),
                        Qt::NoModifier);
  EXPECT_EQ(actions(), QStringList{"Переключить микрофон"});
  // Neither action name contains this word, so both rows are found through their keys.
  dialog->search()->setText(QStringLiteral("enter"));
  EXPECT_EQ(actions(), (QStringList{"Отправить сообщение", "Новая строка"}));
  dialog->search()->setText(QString());
  EXPECT_EQ(dialog->shownRows().size(), 11u);
}

}  // namespace
}  // namespace kiv::test
