// "Устройства звука и видео" on real widgets: the device lists, the stored
// settings as the rows show them, clashes of the voice bindings, the busy
// operations with their failures, and the call's callbacks.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>

#include "voice/mic_check.h"
#include "voice_settings_test_support.h"

namespace kiv::test {
namespace {

// The list mixes the awkward cases: an id repeated for the same kind, an empty id, an empty label,
// and an audio input whose id is "default".
QList<VoiceMediaDevice> someDevices() {
  return {
      {"default", "По умолчанию (Встроенный микрофон)", "audioinput"},
      {"usb-mic", "USB-микрофон", "audioinput"},
      {"speakers", "Динамики", "audiooutput"},
      {"", "Без имени", "audiooutput"},
      {"headset", "", "audiooutput"},
      {"usb-mic", "USB-микрофон (2)", "audioinput"},
      {"cam0", "Веб-камера", "videoinput"},
  };
}

// The dialog is declared last and so destroyed first, while the scripted devices and the session
// of the base fixture still exist.
struct DevicesFixture : VoiceFixture {
  ScriptedDevices devices;
  std::unique_ptr<VoiceDevicesDialog> dialog;

  // Devices are listed asynchronously, so the rows can be checked only after enumeration has
  // ended. Settings and scripted devices that should show at opening must be set before this call.
  void open(VoiceDevicesOptions options = {}) {
    dialog = show(std::make_unique<VoiceDevicesDialog>(session(), std::move(options)));
    ASSERT_TRUE(spinUntil([&] { return !dialog->enumerating(); }, 5000));
  }
  QStringList items(QComboBox* box) const {
    QStringList out;
    for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
    return out;
  }
  // Chooses a binding for the hotkey button through the picker.
  void bind(QPushButton* button, std::vector<int> keys) {
    // The picker opens over the dialog, receives the scripted keys and is confirmed. Keys {162,
    // 119}, for instance, yield 0x100 + 119 = 375.
    button->click();
    VoiceBindingPicker* p = picker(dialog.get());
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(press(host, p, std::move(keys)));
    p->assignButton()->click();
    ASSERT_TRUE(spinUntil([&] { return !p->isVisible(); }, 5000));
    // The dialog's own handling continues after the picker has hidden, so pending events are run
    // before the caller looks at the settings or the message. A change that also goes to the host
    // still needs settles() afterwards.
    QCoreApplication::processEvents();
  }
};

// Nothing stored is rewritten by opening the dialog; the rows only interpret it, and the settings
// change when a control is used.
TEST(VoiceDevicesDialog, RowsShowTheDevicesAndTheStoredSettings) {
  DevicesFixture f;
  f.devices.list = someDevices();
  f.set("ringOutput", "gone-output");
  f.set("audioinput", "usb-mic");
  // The sensitivity is stored as a threshold from 0.35 down to 0, so the slider runs the opposite
  // way: 0.175 is half of 0.35 and lands in the middle.
  f.set("sensitivity", "0.175");
  f.open();
  auto& d = *f.dialog;
  EXPECT_EQ(d.windowTitle(), QStringLiteral("Устройства звука и видео"));
  EXPECT_FALSE(d.loadingBar()->isVisible());
  EXPECT_FALSE(d.unavailableText()->isVisible());
  EXPECT_TRUE(d.content()->isVisible());

  // Ringtone: the default first, outputs with an id; a gone device shows the
  // default while the stored value stays.
  EXPECT_EQ(f.items(d.ringOutput()),
            (QStringList{"Вывод Linux по умолчанию", "Динамики", "headset"}));
  EXPECT_EQ(d.ringOutput()->currentIndex(), 0);
  EXPECT_EQ(f.get("ringOutput"), QStringLiteral("gone-output"));
  EXPECT_EQ(d.ringVolume()->value(), 60);

  // A later device with the same id replaces the earlier one in its place.
  QComboBox* mic = d.deviceBox("audioinput");
  EXPECT_EQ(f.items(mic), (QStringList{"По умолчанию (Встроенный микрофон)", "USB-микрофон (2)"}));
  // The stored id "usb-mic" selects the surviving entry, which carries the label of the later
  // duplicate.
  EXPECT_EQ(mic->currentText(), QStringLiteral("USB-микрофон (2)"));
  QComboBox* out = d.deviceBox("audiooutput");
  // This box keeps the output with the empty id and gives the unlabelled one a generic name. The
  // ringtone list above treats the same devices differently: it leaves out the empty id and shows
  // "headset" by its id.
  EXPECT_EQ(f.items(out), (QStringList{"Динамики", "Без имени", "Наушники или динамики"}));
  // No output is stored, so no entry is selected and the placeholder shows instead of the first
  // device.
  EXPECT_EQ(out->currentIndex(), -1);
  EXPECT_EQ(out->placeholderText(), QStringLiteral("По умолчанию"));
  EXPECT_TRUE(out->isEnabled());

  EXPECT_EQ(d.sensitivity()->value(), VoiceDevicesDialog::kSensitivitySteps / 2);
  // With nothing stored, noise suppression is on and the other switches are off. The push-to-talk
  // key button appears only while push-to-talk is enabled.
  EXPECT_TRUE(d.noiseSwitch()->isChecked());
  EXPECT_FALSE(d.bufferSwitch()->isChecked());
  EXPECT_FALSE(d.pushToTalkSwitch()->isChecked());
  EXPECT_FALSE(d.pushToTalkKeyButton()->isVisible());
  EXPECT_EQ(d.muteKeyButton()->text(), QStringLiteral("Выключено"));
  EXPECT_FALSE(d.scopeSwitch()->isChecked());
  // Opened without a call: no level bar and no periodic refresh.
  EXPECT_EQ(d.levelBar(), nullptr);
  screenshot(&d, "voice_devices_dialog");

  // Writes go straight to the settings.
  d.ringOutput()->setCurrentIndex(2);
  // QComboBox emits activated only when a user picks an entry, not on setCurrentIndex, so the test
  // emits it by hand. Entry 2 is "headset".
  emit d.ringOutput()->activated(2);
  EXPECT_EQ(f.get("ringOutput"), QStringLiteral("headset"));
  emit d.ringOutput()->activated(0);
  EXPECT_EQ(f.get("ringOutput"), QString());
  // Choosing the default stores an empty id; the setting is not removed.
  EXPECT_TRUE(f.has("ringOutput"));
  d.ringVolume()->setValue(35);
  EXPECT_EQ(f.get("ringVolume"), QStringLiteral("35"));
  // The two ends of the reversed scale: slider 0 stores 0.35, and the last step stores 0.
  d.sensitivity()->setValue(0);
  EXPECT_DOUBLE_EQ(f.get("sensitivity").toDouble(), 0.35);
  d.sensitivity()->setValue(VoiceDevicesDialog::kSensitivitySteps);
  EXPECT_DOUBLE_EQ(f.get("sensitivity").toDouble(), 0.0);
  d.bufferSwitch()->click();
  EXPECT_EQ(f.get("audioBuffer"), QStringLiteral("stable"));
  d.scopeSwitch()->click();
  EXPECT_EQ(f.get("hotkeyScope"), QStringLiteral("foreground"));
  d.scopeSwitch()->click();
  EXPECT_EQ(f.get("hotkeyScope"), QStringLiteral("global"));

  // Without a call a camera is only stored; a microphone also becomes the
  // stack's default.
  emit d.deviceBox("videoinput")->activated(0);
  // Choosing a device is an asynchronous operation even without a call, so the setting is checked
  // only after the dialog has settled.
  ASSERT_TRUE(settles(d));
  EXPECT_EQ(f.get("videoinput"), QStringLiteral("cam0"));
  emit mic->activated(0);
  ASSERT_TRUE(settles(d));
  EXPECT_EQ(f.get("audioinput"), QStringLiteral("default"));
  // One entry in total: the microphone just chosen. The camera chosen before it added none.
  ASSERT_EQ(f.devices.madeDefault.size(), 1u);
  EXPECT_EQ(f.devices.madeDefault[0].id, QStringLiteral("default"));
}

// The dialog must survive a kind with no devices and a failed listing, and recover on the next
// refresh without being reopened.
TEST(VoiceDevicesDialog, EmptyAndFailingListsAndTheRefresh) {
  DevicesFixture f;
  f.devices.list = {{"speakers", "Динамики", "audiooutput"}};
  f.set("sensitivity", "not a number");
  f.open();
  auto& d = *f.dialog;
  QComboBox* mic = d.deviceBox("audioinput");
  // No audio input is in the list, so the box is disabled and its placeholder says that no device
  // was found, unlike the "По умолчанию" shown when devices exist but none is stored.
  EXPECT_FALSE(mic->isEnabled());
  EXPECT_EQ(mic->placeholderText(), QStringLiteral("Устройство не найдено"));
  // An unreadable sensitivity counts as threshold 0, which is the far end of the slider.
  EXPECT_EQ(d.sensitivity()->value(), VoiceDevicesDialog::kSensitivitySteps);

  f.devices.fails = true;
  d.refreshButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !d.enumerating(); }, 5000));
  // A failed listing hides the whole content behind the notice, and the loading bar must go as
  // well.
  EXPECT_TRUE(d.unavailableText()->isVisible());
  EXPECT_FALSE(d.content()->isVisible());
  EXPECT_FALSE(d.loadingBar()->isVisible());

  f.devices.fails = false;
  f.devices.list = someDevices();
  d.refreshButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !d.enumerating(); }, 5000));
  EXPECT_FALSE(d.unavailableText()->isVisible());
  EXPECT_TRUE(d.content()->isVisible());
  // The box fetched before the failure is still the one in use: a refresh refills the existing
  // widgets and does not replace them.
  EXPECT_TRUE(mic->isEnabled());
  EXPECT_EQ(mic->count(), 2);
  // One enumeration for opening, one that failed and one that succeeded; nothing retries on its
  // own.
  EXPECT_EQ(f.devices.enumerations, 3);
}

// Each step builds on the bindings left by the one before, so their order matters. A clash is
// looked for before anything is sent or stored, and push-to-talk takes part only while it is on or
// being turned on.
TEST(VoiceDevicesDialog, HotkeysRefuseClashingBindings) {
  DevicesFixture f;
  f.devices.list = someDevices();
  f.open();
  auto& d = *f.dialog;
  // Push-to-talk off: F8 is free for the microphone toggle.
  f.bind(d.muteKeyButton(), {119});
  EXPECT_EQ(f.get("muteKey"), QStringLiteral("119"));
  EXPECT_EQ(d.muteKeyButton()->text(), QStringLiteral("F8"));
  EXPECT_FALSE(d.message());
  // Now push-to-talk on F8 is refused, and the switch stays off.
  d.pushToTalkSwitch()->click();
  // Push-to-talk has no stored key, so it would use its default 119, which the microphone toggle
  // now holds.
  EXPECT_EQ(d.message(), QStringLiteral("Эта клавиша уже назначена другому действию."));
  EXPECT_TRUE(d.messageLine()->isVisible());
  EXPECT_FALSE(d.pushToTalkSwitch()->isChecked());
  // The refusal comes before any operation starts, so there is nothing to wait for: the dialog is
  // not busy and the host was not called.
  EXPECT_FALSE(d.busy());
  EXPECT_EQ(f.host.count("pushToTalk"), 0);
  EXPECT_FALSE(f.has("pttEnabled"));

  // Re-binding to its own value is accepted; the deafen key may not take it.
  f.bind(d.muteKeyButton(), {119});
  // A binding is not compared with its own old value, and the message of the earlier refusal is
  // gone.
  EXPECT_FALSE(d.message());
  f.bind(d.deafenKeyButton(), {162, 119});
  // Ctrl + F8 (375) clashes with the microphone's plain F8 (119), since one side without modifiers
  // is enough.
  EXPECT_EQ(d.message(), QStringLiteral("Эта клавиша уже назначена другому действию."));
  EXPECT_FALSE(f.has("deafenKey"));
  // "Сбросить" clears the hotkey.
  d.muteKeyButton()->click();
  VoiceBindingPicker* p = picker(&d);
  ASSERT_NE(p, nullptr);
  p->resetButton()->click();
  // Reset gives the binding 0, which is stored as "0" and can no longer clash, so F8 is free for
  // push-to-talk below.
  ASSERT_TRUE(spinUntil([&] { return f.get("muteKey") == QStringLiteral("0"); }, 5000));
  EXPECT_EQ(d.muteKeyButton()->text(), QStringLiteral("Выключено"));

  // Push-to-talk on F8: the host learns the binding before it is stored.
  d.pushToTalkSwitch()->click();
  ASSERT_TRUE(settles(d));
  EXPECT_EQ(f.host.argumentsOf("pushToTalk"), std::vector<Value>{Value(119)});
  EXPECT_EQ(f.get("pttEnabled"), QStringLiteral("on"));
  // Turning push-to-talk on stores the flag alone; the key keeps coming from the default.
  EXPECT_FALSE(f.has("pttKey"));
  EXPECT_TRUE(d.pushToTalkSwitch()->isChecked());
  EXPECT_TRUE(d.pushToTalkKeyButton()->isVisible());
  EXPECT_EQ(d.pushToTalkKeyButton()->text(), QStringLiteral("F8"));
  // Ctrl + F8 clashes with F8, which has no modifier.
  f.bind(d.muteKeyButton(), {162, 119});
  EXPECT_EQ(d.message(), QStringLiteral("Эта клавиша уже назначена другому действию."));
  // The refused binding leaves the earlier "0" in place.
  EXPECT_EQ(f.get("muteKey"), QStringLiteral("0"));
  // Push-to-talk on Ctrl + F8: Alt + F8 is accepted.
  f.bind(d.pushToTalkKeyButton(), {162, 119});
  ASSERT_TRUE(settles(d));
  // 0x100 + 119 = 375. Its own former F8 does not count as a clash.
  EXPECT_EQ(f.get("pttKey"), QStringLiteral("375"));
  EXPECT_EQ(f.host.argumentsOf("pushToTalk").back(), Value(375));
  EXPECT_EQ(d.pushToTalkKeyButton()->text(), QStringLiteral("Ctrl + F8"));
  f.bind(d.muteKeyButton(), {164, 119});
  EXPECT_FALSE(d.message());
  // 164 is the left Alt, so the binding is 0x200 + 119 = 631. It shares its key with 375, but both
  // have modifiers and these differ.
  EXPECT_EQ(f.get("muteKey"), QStringLiteral("631"));
  // A push-to-talk key that clashes with a hotkey is refused too.
  f.bind(d.pushToTalkKeyButton(), {119});
  // The check works in the other direction too: plain F8 for push-to-talk meets the microphone's
  // Alt + F8.
  EXPECT_EQ(d.message(), QStringLiteral("Эта клавиша уже назначена другому действию."));
  EXPECT_EQ(f.get("pttKey"), QStringLiteral("375"));
  // Off again: 0 goes to the host.
  d.pushToTalkSwitch()->click();
  ASSERT_TRUE(settles(d));
  EXPECT_EQ(f.host.argumentsOf("pushToTalk").back(), Value(0));
  EXPECT_EQ(f.get("pttEnabled"), QStringLiteral("off"));
}

// A setting that the host must accept is stored only after its reply. On failure the stored value
// stays and the switch returns to it.
TEST(VoiceDevicesDialog, BusyOperationsDisableTheirControlsAndReportFailures) {
  DevicesFixture f;
  f.devices.list = someDevices();
  f.open();
  auto& d = *f.dialog;

  // Noise suppression held by the host: busy controls off, the rest on.
  std::optional<embedding::MethodResult> held;
  // Moving the result out of the handler leaves the call unanswered, which keeps the dialog busy
  // for as long as the test needs to inspect it.
  f.host.scripts["noiseSuppression"] = [&](const Value&, embedding::MethodResult& r) {
    held.emplace(std::move(r));
  };
  d.noiseSwitch()->click();
  ASSERT_TRUE(spinUntil([&] { return held.has_value(); }, 5000));
  EXPECT_TRUE(d.busy());
  // These controls start operations of their own or open a picker, so none of them may be used
  // while one is running.
  for (QWidget* w : std::initializer_list<QWidget*>{
           d.deviceBox("audioinput"), d.deviceBox("audiooutput"), d.deviceBox("videoinput"),
           d.checkButton(), d.noiseSwitch(), d.pushToTalkSwitch(), d.muteKeyButton(),
           d.deafenKeyButton()})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  for (QWidget* w :
       std::initializer_list<QWidget*>{d.ringOutput(), d.ringVolume(), d.ringPlay(),
                                       d.sensitivity(), d.bufferSwitch(), d.scopeSwitch()})
    EXPECT_TRUE(w->isEnabled());
  // The click has reached the host, but nothing is written until the host replies.
  EXPECT_FALSE(f.has("noiseSuppression"));
  held->success();
  ASSERT_TRUE(settles(d));
  EXPECT_EQ(f.get("noiseSuppression"), QStringLiteral("off"));
  // Suppression is on by default, so the first click asks for false.
  EXPECT_EQ(f.host.argumentsOf("noiseSuppression"), std::vector<Value>{Value(false)});
  EXPECT_FALSE(d.noiseSwitch()->isChecked());

  // Now the stored value is "off", so this click tries to turn suppression on and fails; the
  // switch must fall back to off.
  f.host.fail("noiseSuppression");
  d.noiseSwitch()->click();
  ASSERT_TRUE(settles(d));
  EXPECT_EQ(d.message(), QStringLiteral("Не удалось включить обработку микрофона."));
  EXPECT_EQ(f.get("noiseSuppression"), QStringLiteral("off"));
  EXPECT_FALSE(d.noiseSwitch()->isChecked());

  // The next operation clears the message line; a refused push-to-talk
  // stores nothing.
  f.host.fail("pushToTalk");
  d.pushToTalkSwitch()->click();
  ASSERT_TRUE(settles(d));
  EXPECT_EQ(d.message(), QStringLiteral("Не удалось изменить клавишу разговора."));
  EXPECT_FALSE(f.has("pttEnabled"));
  EXPECT_FALSE(d.pushToTalkSwitch()->isChecked());

  // The ringtone test reports an output that did not play.
  f.host.answer("playRingtone", Value(false));
  // The false answer makes playRingtone return false, which the dialog turns into a message. The
  // message appears asynchronously, hence the wait.
  d.ringPlay()->click();
  ASSERT_TRUE(spinUntil(
      [&] { return d.message() == QStringLiteral("Устройство звонка недоступно."); }, 5000));
}

// With a call the dialog hands device choice, level and microphone check over to the callbacks in
// its options.
TEST(VoiceDevicesDialog, ACallGetsTheDeviceTheLevelAndTheCheck) {
  DevicesFixture f;
  f.devices.list = someDevices();
  std::vector<VoiceMediaDevice> selected;
  bool selectFails = false;
  double level = 0.25;
  int tests = 0;
  QPointer<QWidget> testContext;
  VoiceDevicesOptions options;
  // The callback is a coroutine, so its exception arrives where the dialog awaits it and can be
  // shown as a message.
  options.select = [&](VoiceMediaDevice device) -> QCoro::Task<> {
    selected.push_back(device);
    if (selectFails) throw std::runtime_error("device did not open");
    co_return;
  };
  options.microphoneLevel = [&] { return level; };
  options.onTest = [&](QWidget* context) -> QCoro::Task<> {
    ++tests;
    testContext = context;
    throw std::runtime_error("check failed");
    // Control never gets here, but the co_return is what makes the lambda a coroutine. Without it
    // the exception would be thrown directly from the call and not delivered through the task.
    co_return;
  };
  f.open(std::move(options));
  auto& d = *f.dialog;
  ASSERT_NE(d.levelBar(), nullptr);
  // The level is a fraction shown in thousandths: 0.25 becomes 250. The callback reads the
  // variable by reference, so the later 0.8 shows up at a following refresh.
  ASSERT_TRUE(spinUntil([&] { return d.levelBar()->value() == 250; }, 5000));
  level = 0.8;
  ASSERT_TRUE(spinUntil([&] { return d.levelBar()->value() == 800; }, 5000));

  emit d.deviceBox("audiooutput")->activated(0);
  ASSERT_TRUE(settles(d));
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].id, QStringLiteral("speakers"));
  // During a call the choice goes to the callback alone, and the stack's default device is left
  // untouched.
  EXPECT_TRUE(f.devices.madeDefault.empty());
  // The call stores it itself.
  EXPECT_FALSE(f.has("audiooutput"));
  selectFails = true;
  // Entry 1 is the USB microphone; the callback throws this time, and the dialog reports it and
  // becomes idle again.
  emit d.deviceBox("audioinput")->activated(1);
  ASSERT_TRUE(settles(d));
  EXPECT_EQ(d.message(), QStringLiteral("Не удалось выбрать устройство."));

  d.checkButton()->click();
  ASSERT_TRUE(settles(d));
  EXPECT_EQ(tests, 1);
  // The dialog passes itself as the context widget for the check.
  EXPECT_EQ(testContext.data(), &d);
  EXPECT_EQ(d.message(), QStringLiteral("Не удалось проверить микрофон."));
}

// Without a test callback the button opens the built-in check. The operation lasts until that
// window closes, so the dialog stays busy and the button disabled meanwhile.
TEST(VoiceDevicesDialog, WithoutACallTheCheckOpensOverTheDialogAndKeepsItBusy) {
  DevicesFixture f;
  f.devices.list = someDevices();
  f.open();
  auto& d = *f.dialog;
  d.checkButton()->click();
  MicrophoneCheck* check = prompt<MicrophoneCheck>(&d);
  ASSERT_NE(check, nullptr);
  EXPECT_TRUE(d.busy());
  EXPECT_FALSE(d.checkButton()->isEnabled());
  check->closeButton()->click();
  ASSERT_TRUE(settles(d));
  EXPECT_FALSE(d.message());
  // Closing the check ends it on the host exactly once, and a normal close leaves no message.
  EXPECT_EQ(f.host.count("clearMicrophoneCheck"), 1);
}

// The reply is held back until the dialog has been destroyed, so the rest of the operation must
// rely on the session and not on the widgets.
TEST(VoiceDevicesDialog, OperationsThatEndAfterClosingStillStoreButTouchNothingElse) {
  DevicesFixture f;
  f.devices.list = someDevices();
  f.open();
  std::optional<embedding::MethodResult> held;
  f.host.scripts["pushToTalk"] = [&](const Value&, embedding::MethodResult& r) {
    held.emplace(std::move(r));
  };
  f.dialog->pushToTalkSwitch()->click();
  ASSERT_TRUE(spinUntil([&] { return held.has_value(); }, 5000));
  // The QPointer observes the dialog without owning it and becomes null when reset() deletes it.
  QPointer<VoiceDevicesDialog> gone(f.dialog.get());
  f.dialog->doneButton()->click();
  f.dialog.reset();
  held->success();
  // The host accepted the key, so the setting must still be stored to keep both sides in
  // agreement, even though nobody is left to show it.
  ASSERT_TRUE(spinUntil([&] { return f.get("pttEnabled") == QStringLiteral("on"); }, 5000));
  EXPECT_TRUE(gone.isNull());
}

}  // namespace
}  // namespace kiv::test
