// Voice notes on real widgets: a host end on "kiv/voice" stands in for the
// audio library, the scripted fake worker takes the upload.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <QToolButton>

#include "chat_test_support.h"
#include "composer/attachments.h"
#include "composer/composer.h"
#include "composer/temp_files.h"
#include "kiv/embedding/messenger.h"
#include "kiv/embedding/method_channel.h"
#include "settings/windows_desktop.h"

using namespace kiv;
using namespace kiv::test;
using embedding::Value;

namespace {

Json two() {
  return Json::array(
      {message("$2", "@anna:kiv", "привет, Боб", 2000), message("$1", "@bob:kiv", "привет", 1000)});
}

// The host's voice channel: what was called, and scripted answers.
struct VoiceHost {
  embedding::MessengerLink link;
  // Built from `link`, so it has to be declared after it: members are created in order and
  // destroyed in reverse.
  embedding::MethodChannel voice{link.hostEnd(), "kiv/voice"};
  // Method and argument in order of arrival, so tests can check the sequence as well as the
  // values.
  std::vector<std::pair<std::string, Value>> calls;
  // The answer to startVoiceNote; false plays a microphone that does not open.
  bool starts = true;
  // While this is empty, finishVoiceNote is answered with no value, as for a recording that has no
  // audio.
  QByteArray wav;
  VoiceHost() {
    // Hands out the address of a member of this object through a static call, so the object must
    // not move and the destructor has to uninstall it.
    WindowsDesktop::install(&link.appEnd());
    voice.setMethodCallHandler(
        [this](const embedding::MethodCall& call, embedding::MethodResult result) {
          // Recorded before the answer goes out, so a test that has seen the reply's effect also
          // finds the call.
          calls.emplace_back(call.method, call.argument);
          if (call.method == "startVoiceNote")
            result.success(Value(starts));
          else if (call.method == "finishVoiceNote" && !wav.isEmpty())
            result.success(Value(embedding::Bytes(wav.begin(), wav.end())));
          else
            result.success();
        });
  }
  // The body runs before the members are destroyed, so the link is withdrawn while it still
  // exists.
  ~VoiceHost() { WindowsDesktop::uninstall(); }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.first);
    return out;
  }
  // Finds the first call of that name, not the latest. The pointer is into `calls` and may dangle
  // once another call is recorded, so it should be used at once.
  const Value* argumentOf(const std::string& method) const {
    for (const auto& c : calls)
      if (c.first == method) return &c.second;
    return nullptr;
  }
};

int modeOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  return int(st.st_mode & 0777);
}

QByteArray someWav() {
  // The length of 16 is given because the zero bytes would otherwise end the text early. The
  // filler makes 2016 bytes in total, which are only compared and not played.
  QByteArray w("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
  w += QByteArray(2000, '\x11');
  return w;
}

const char* kMicrophone =
    "Не удалось открыть микрофон. Заверши звонок или проверку микрофона и повтори.";

}  // namespace

TEST(VoiceNotes, RecordThenSendTheHostsWavFromAPrivateFolderRemovedAfterwards) {
  VoiceHost host;
  host.wav = someWav();
  // The upload answer is held back for 300 ms. That leaves time to inspect the temporary file and
  // its folder before they are removed.
  ChatFixture f(
      Json::array({historyRule(page(two())),
                   rule("sendAttachment", Json::array({J(R"({"sleepMs":300})"), answer("$voice")})),
                   rule("send", Json::array({answer("$text")}))}));
  auto* s = f.open(f.inputs());
  Composer* c = s->composer();
  auto* voice = f.view->findChild<QToolButton*>("voiceButton");
  auto* cancel = f.view->findChild<QToolButton*>("cancelVoiceNote");
  ASSERT_TRUE(voice->isVisible());
  EXPECT_FALSE(cancel->isVisible());
  EXPECT_EQ(voice->toolTip(), QStringLiteral("Записать голосовое"));

  voice->click();
  // Starting is asynchronous: recording must be on and the session idle again before the next
  // step.
  ASSERT_TRUE(spinUntil([&] { return c->recording() && !s->busy(); }));
  // Suppression is on when the setting is absent; the default device.
  ASSERT_NE(host.argumentOf("noiseSuppression"), nullptr);
  EXPECT_EQ(*host.argumentOf("noiseSuppression"), Value(true));
  EXPECT_TRUE(host.argumentOf("startVoiceNote")->isNull());
  EXPECT_EQ(voice->toolTip(), QStringLiteral("Отправить голосовое"));
  EXPECT_TRUE(cancel->isVisible());
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  EXPECT_TRUE(f.view->grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/composer_voice_note.png")));

  // Writing goes on while recording.
  c->setText(QStringLiteral("пока пишу"), 9);
  c->send();
  ASSERT_TRUE(spinUntil([&] { return f.fake.requests("send").size() == 1u; }));
  // Lets the text's delivery end first, so that the waits below concern the voice note alone.
  ASSERT_TRUE(spinUntil([&] { return !s->busy() && !c->delivering(); }));
  EXPECT_TRUE(c->recording());

  // Taken before the upload, so that a higher count later shows the newest messages were read
  // again after it.
  const int reads = f.newestReads();
  voice->click();
  // Recording ends with the click itself, before the host has handed over the audio.
  EXPECT_FALSE(c->recording());
  ASSERT_TRUE(spinUntil([&] { return f.fake.requests("sendAttachment").size() == 1u; }));
  const Json line = f.fake.requests("sendAttachment")[0];
  const QString path = QString::fromStdString(line["path"]);
  EXPECT_EQ(QFileInfo(path).fileName(), QString::fromUtf8(Composer::kVoiceNoteName));
  const QString folder = QFileInfo(path).absolutePath();
  EXPECT_TRUE(QFileInfo(folder).fileName().startsWith("kiv-voice-note-"));
  EXPECT_EQ(QFileInfo(folder).absolutePath(), composer::privateFolder());
  // The upload reads the host's bytes from a file only we may read.
  QFile file(path);
  // Must happen while the worker still holds its answer, because the file is deleted once the
  // upload is over.
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), host.wav);
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(folder), 0700);
  for (const char* key : {"album", "caption", "preview"}) EXPECT_FALSE(line.contains(key)) << key;

  ASSERT_TRUE(spinUntil([&] { return !s->busy(); }));
  // The file and its folder must be gone as soon as the session is idle; there is no further wait.
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_FALSE(QFileInfo::exists(folder));
  EXPECT_TRUE(spinUntil([&] { return f.newestReads() > reads; }));
  EXPECT_EQ(s->status(), std::nullopt);
  EXPECT_TRUE(s->composer()->attachments()->queue().isEmpty());
  // The exact list also shows that sending does not call clearMicrophoneCheck, which belongs to
  // discarding.
  EXPECT_EQ(host.methods(),
            (std::vector<std::string>{"noiseSuppression", "startVoiceNote", "finishVoiceNote"}));
}

TEST(VoiceNotes, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    bool hostThere;
    bool starts;
    bool audio;
    bool uploadFails;
    // Null when the wording is not fixed by the test; then it only has to be non-empty.
    const char* status;
  } cases[] = {
      {"no host", false, false, false, false, kMicrophone},
      {"microphone busy", true, false, false, false, kMicrophone},
      {"stopped at once", true, true, false, false, "Запись слишком короткая."},
      {"upload fails", true, true, true, true, nullptr},
  };
  for (const auto& c : cases) {
    // Optional, so that the first case runs with no host installed. It is declared before the
    // fixture, so the fixture is torn down while the host is still there.
    std::optional<VoiceHost> host;
    if (c.hostThere) {
      host.emplace();
      host->starts = c.starts;
      if (c.audio) host->wav = someWav();
    }
    ChatFixture f(
        Json::array({historyRule(page(two())),
                     rule("sendAttachment", Json::array({J(R"({"error":"unavailable"})")}))}));
    auto* s = f.open(f.inputs());
    Composer* composer = s->composer();
    composer->toggleVoiceNote();
    ASSERT_TRUE(spinUntil([&] { return !s->busy(); })) << c.name;
    // Covers both the missing host and the refused start. Neither gets as far as recording, so
    // there is nothing to stop.
    if (!c.starts) {
      EXPECT_FALSE(composer->recording()) << c.name;
      EXPECT_EQ(s->status(), QString::fromUtf8(c.status)) << c.name;
      continue;
    }
    ASSERT_TRUE(composer->recording()) << c.name;
    composer->toggleVoiceNote();
    // Idle alone is not enough: the status text is the outcome being tested, so the wait needs
    // both.
    ASSERT_TRUE(spinUntil([&] { return !s->busy() && s->status().has_value(); })) << c.name;
    EXPECT_FALSE(composer->recording()) << c.name;
    if (c.status) {
      EXPECT_EQ(s->status(), QString::fromUtf8(c.status)) << c.name;
    } else {
      EXPECT_FALSE(s->status()->isEmpty()) << c.name;
    }
    const auto uploads = f.fake.requests("sendAttachment");
    // A recording without audio must not reach the worker, so only the failing upload makes a
    // request.
    EXPECT_EQ(uploads.size(), c.uploadFails ? 1u : 0u) << c.name;
    if (!uploads.empty()) {
      const QString path = QString::fromStdString(uploads[0]["path"]);
      // A failed upload cleans up its file and folder just as a successful one does.
      EXPECT_FALSE(QFile::exists(path)) << c.name;
      EXPECT_FALSE(QFileInfo::exists(QFileInfo(path).absolutePath())) << c.name;
    }
    EXPECT_TRUE(composer->attachments()->queue().isEmpty()) << c.name;
  }
}

TEST(VoiceNotes, SettingsCancelTheMinuteNoticeAndClosingTheChat) {
  VoiceHost host;
  ChatFixture f(Json::array({historyRule(page(two()))}));
  // Both settings are made before the chat opens and must reach the host as false and as the
  // device name.
  f.session->setVoiceDevice(QStringLiteral("noiseSuppression"), QStringLiteral("off"));
  f.session->setVoiceDevice(QStringLiteral("audioinput"), QStringLiteral("alsa_input.usb"));
  auto* s = f.open(f.inputs());
  Composer* c = s->composer();
  c->toggleVoiceNote();
  ASSERT_TRUE(spinUntil([&] { return c->recording() && !s->busy(); }));
  EXPECT_EQ(*host.argumentOf("noiseSuppression"), Value(false));
  EXPECT_EQ(*host.argumentOf("startVoiceNote"), Value("alsa_input.usb"));

  // The minute's notice tells once; the recording goes on.
  QTimer* minute = nullptr;
  // The timer is picked out by its interval of 60,000 ms, so changing that length makes the assert
  // below fail.
  for (auto* t : c->findChildren<QTimer*>())
    if (t->interval() == 60'000) minute = t;
  ASSERT_NE(minute, nullptr);
  EXPECT_TRUE(minute->isActive());
  EXPECT_TRUE(minute->isSingleShot());
  // start(0) replaces the interval and fires on the next pass of the event loop, so the test need
  // not wait a minute. The single-shot setting is kept.
  minute->start(0);
  ASSERT_TRUE(spinUntil([&] { return !s->notice().isEmpty(); }));
  EXPECT_EQ(s->notice(), QStringLiteral("Записано 60 секунд. Можно отправить или отменить."));
  EXPECT_TRUE(c->recording());
  EXPECT_FALSE(minute->isActive());

  // Cancel discards in the host and sends nothing.
  f.view->findChild<QToolButton*>("cancelVoiceNote")->click();
  EXPECT_FALSE(c->recording());
  // The host hears of the cancel only after the event loop has run, although recording() is
  // already false.
  ASSERT_TRUE(spinUntil([&] { return host.methods().back() == "clearMicrophoneCheck"; }));
  EXPECT_FALSE(f.view->findChild<QToolButton*>("cancelVoiceNote")->isVisible());

  // Closing the chat while recording discards too.
  c->toggleVoiceNote();
  ASSERT_TRUE(spinUntil([&] { return c->recording() && !s->busy(); }));
  // The count is taken first, so the wait below ends only on a call made after the chat has
  // closed.
  const auto before = host.calls.size();
  // Destroys the chat's widgets, so the composer and the pointers found in the view must not be
  // used from here on.
  f.view.reset();
  ASSERT_TRUE(spinUntil([&] { return host.calls.size() > before; }));
  EXPECT_EQ(host.methods().back(), "clearMicrophoneCheck");
  // Covers both recordings: neither the cancelled one nor the one cut off by closing was uploaded.
  EXPECT_TRUE(f.fake.requests("sendAttachment").empty());
}

TEST(VoiceNotes, TheButtonsInANarrowRowAndWhileEditing) {
  VoiceHost host;
  ChatFixture f(Json::array({historyRule(page(two()))}));
  // At 340 pixels wide the row has no room for the voice button, so the menu entry takes its
  // place.
  auto* s = f.open(f.inputs(), {340, 600});
  Composer* c = s->composer();
  auto* voice = f.view->findChild<QToolButton*>("voiceButton");
  auto* menuVoice = f.view->findChild<QAction*>("menuVoice");
  ASSERT_NE(menuVoice, nullptr);
  EXPECT_FALSE(voice->isVisible());
  EXPECT_TRUE(menuVoice->isEnabled());
  // trigger() does nothing on a disabled action, hence the check just before it.
  menuVoice->trigger();
  ASSERT_TRUE(spinUntil([&] { return c->recording() && !s->busy(); }));
  EXPECT_TRUE(voice->isVisible());  // to stop and send
  EXPECT_FALSE(menuVoice->isEnabled());
  // Ends the recording first, so that the disabled state checked below can come only from the
  // edit.
  c->cancelVoiceNote();

  // Not while an edit is open.
  s->edit((*s->history())[0]);
  EXPECT_FALSE(menuVoice->isEnabled());
  // The button is hidden in this narrow row, but its enabled state is kept up to date and can
  // still be checked.
  EXPECT_FALSE(voice->isEnabled());
  s->finishEdit();
  EXPECT_TRUE(voice->isEnabled());
}
