// The voice pane on real widgets: the scripted worker answers
// joinVoiceChannel with the address of an in-process LiveKit test server on
// loopback, and a second client joins the same room.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include "fake_portal.h"
#include "on_xvfb.h"
#include "private_bus.h"
#include "voice/share_views.h"
#include "voice/voice_settings_dialog.h"
#include "voice_test_support.h"

namespace kiv::test {
namespace {

using voice::StreamVolumeRow;
using voice::VideoTile;
using voice::VoiceCallPane;
using voice::VoicePaneView;
using voice::VoiceRosterEntry;

ChannelRef general() { return {QStringLiteral("general"), QStringLiteral("Общий голосовой")}; }
ChannelRef raid() { return {QStringLiteral("v-1"), QStringLiteral("Рейд")}; }

Json joinRule(const LiveKit& lk, const std::string& channel = "general") {
  Json r = rule("joinVoiceChannel", Json::array({answer(lk.join())}));
  r["match"] = {{"channel", channel}};
  return r;
}

Json errorAction(const std::string& code) { return Json{{"error", code}}; }

// On the X server a shown pane is a mapped, painted window of its size.
void mappedOnX(QWidget* pane, QSize size) {
  EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
  EXPECT_TRUE(QTest::qWaitForWindowExposed(pane));
  EXPECT_EQ(pane->size(), size);
}

struct PaneFixture {
  // The application first: the media server's socket needs its event loop.
  QCoreApplication& application = app();
  DesktopHost host;
  LiveKit lk;
  // A silent microphone from a test source; the camera fails as a missing one would.
  const bool sources = (VoiceCallPane::setCaptureSourcesForTests(kSilence, kNoCamera), true);
  std::unique_ptr<ServerFixture> fx;
  std::unique_ptr<VoiceCallPane> pane;
  QList<QList<VoiceRosterEntry>> rosters;
  QList<voice::VoiceCallState> states;
  QList<ChannelRef> moves;
  int leaves = 0;

  // `rules` come first, so they win over the default join answer.
  explicit PaneFixture(Json rules = Json::array()) {
    Json all = std::move(rules);
    all.push_back(joinRule(lk));
    all.push_back(joinRule(lk, "v-1"));
    all.push_back(rule("groupInfo", Json::array({answer(J(R"({"members":[],"owner":false})"))})));
    all.push_back(rule("voiceModeration", Json::array({answer(Json::object())})));
    fx = std::make_unique<ServerFixture>(all);
  }
  ~PaneFixture() {
    pane.reset();
    VoiceCallPane::setRetryUnitForTests(1000);
    VoiceCallPane::setStatsPeriodForTests(4000);
  }

  VoiceCallPane::Inputs inputs(ChannelRef channel = general()) {
    VoiceCallPane::Inputs in;
    in.session = fx->session.get();
    in.voice = {channel, fx->room(QStringLiteral("!srv:kiv"))};
    in.onRoster = [this](const QList<VoiceRosterEntry>& r) { rosters << r; };
    in.onState = [this](const voice::VoiceCallState& s) { states << s; };
    in.onMove = [this](const ChannelRef& c) {
      moves << c;
      auto next = inputs(c);
      pane->setInputs(next);
    };
    in.onLeave = [this] { ++leaves; };
    return in;
  }

  VoiceCallPane* open(VoiceCallPane::Inputs in) {
    pane = std::make_unique<VoiceCallPane>(std::move(in));
    ui::Theme::apply(pane.get());
    pane->resize(720, 520);
    pane->show();
    if (onXvfb()) mappedOnX(pane.get(), QSize(720, 520));
    return pane.get();
  }
  VoiceCallPane* openConnected() {
    open(inputs());
    EXPECT_TRUE(spinUntil([&] { return pane->connected() && !pane->state().busy; }, 10000))
        << pane->statusText().toStdString();
    return pane.get();
  }
  QString status() const { return pane->findChild<QLabel*>(QStringLiteral("voiceStatus"))->text(); }
  QToolButton* button(const char* name) const {
    return pane->findChild<QToolButton*>(QLatin1String(name));
  }
  QPushButton* push(const char* name) const {
    return pane->findChild<QPushButton*>(QLatin1String(name));
  }
  QStringList tileNames() const {
    QStringList out;
    for (auto* t : pane->view()->tiles()) out << t->shownName();
    return out;
  }
  int joins(const std::string& channel = {}) const {
    int n = 0;
    for (const auto& r : fx->fake.requests("joinVoiceChannel"))
      n += channel.empty() || r.value("channel", "") == channel;
    return n;
  }
};

TEST(VoicePane, JoinShowsTilesSpeakersAndReportsRosterStateAndTray) {
  PaneFixture f;
  f.openConnected();
  EXPECT_EQ(f.lk.in(), QStringList{QStringLiteral("@anna:kiv")});
  // Alone in the channel: one tile "Вы", count 1, connected state published.
  EXPECT_EQ(f.status(), QStringLiteral("Связь установлена · 1 в канале"));
  EXPECT_EQ(f.tileNames(), QStringList{QStringLiteral("Вы")});
  ASSERT_TRUE(spinUntil([&] { return !f.states.isEmpty() && f.states.last().connected; }));
  EXPECT_TRUE(f.host.showsControls({true, false, false, true}));
  EXPECT_TRUE(f.host.reached(QStringLiteral("voice.connecting"), 1));
  EXPECT_TRUE(f.host.reached(QStringLiteral("voice.connected"), 1));
  const auto join = f.fx->fake.requests("joinVoiceChannel").at(0);
  EXPECT_EQ(join.value("room", ""), "!srv:kiv");
  EXPECT_EQ(join.value("channel", ""), "general");

  // Bob joins with the same display name as ours would be mistaken for: the
  // roster and the tiles go by identity.
  Peer bob(f.lk, QStringLiteral("@bob:kiv"), QStringLiteral("Анна"));
  ASSERT_TRUE(spinUntil([&] { return f.pane->view()->tiles().size() == 2; }));
  EXPECT_EQ(f.tileNames(), (QStringList{QStringLiteral("Вы"), QStringLiteral("Анна")}));
  ASSERT_TRUE(spinUntil([&] { return !f.rosters.isEmpty() && f.rosters.last().size() == 2; }));
  const auto roster = f.rosters.last();
  EXPECT_TRUE(roster[0].local);
  EXPECT_EQ(roster[0].id, QStringLiteral("@anna:kiv"));
  EXPECT_FALSE(roster[1].local);
  EXPECT_EQ(roster[1].id, QStringLiteral("@bob:kiv"));
  EXPECT_EQ(f.status(), QStringLiteral("Связь установлена · 2 в канале"));

  // The server's speaker list marks exactly bob's tile.
  const int reports = static_cast<int>(f.rosters.size());
  ASSERT_TRUE(f.lk.server.setSpeakers(kVoiceRoom, {{QStringLiteral("@bob:kiv"), 0.8f}}));
  auto* bobTile = f.pane->view()->tile(QStringLiteral("@bob:kiv"));
  auto* ownTile = f.pane->view()->tile(QStringLiteral("@anna:kiv"));
  ASSERT_TRUE(bobTile && ownTile);
  ASSERT_TRUE(spinUntil([&] { return bobTile->speaking(); }));
  EXPECT_FALSE(ownTile->speaking());
  ASSERT_TRUE(
      spinUntil([&] { return f.rosters.size() > reports && f.rosters.last()[1].speaking; }));
  EXPECT_FALSE(f.rosters.last()[0].speaking);
  EXPECT_TRUE(ownTile->menuEntries().isEmpty() || ownTile->menuButton() == nullptr);
  EXPECT_EQ(values(bobTile->menuEntries()), QStringList{QStringLiteral("volume")});

  // An unchanged roster is not reported again.
  const int before = static_cast<int>(f.rosters.size());
  ASSERT_TRUE(f.lk.server.setConnectionQuality(QStringLiteral("@anna:kiv"), 2));
  ASSERT_TRUE(spinUntil([&] { return f.status().startsWith(QStringLiteral("Отличная связь")); }));
  spinFor(50);
  EXPECT_EQ(f.rosters.size(), before);

  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  f.pane->grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/voice-pane-two-participants.png"));
}

TEST(VoicePane, MicrophoneAndOutputTogglesFollowToTrayAndState) {
  PaneFixture f;
  f.openConnected();
  auto* mic = f.button("voiceMic");
  auto* output = f.button("voiceOutput");
  EXPECT_EQ(mic->toolTip(), QStringLiteral("Включить микрофон"));
  EXPECT_TRUE(mic->isEnabled());
  mic->click();
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().microphoneOn && !f.pane->state().busy; }));
  EXPECT_EQ(mic->toolTip(), QStringLiteral("Выключить микрофон"));
  ASSERT_TRUE(spinUntil([&] { return !f.states.isEmpty() && f.states.last().microphone; }));
  EXPECT_TRUE(f.host.showsControls({true, true, false, true}));
  EXPECT_TRUE(f.pane->view()->tile(QStringLiteral("@anna:kiv"))->microphone());

  output->click();
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().outputMuted && !f.pane->state().busy; }));
  EXPECT_EQ(output->toolTip(), QStringLiteral("Включить звук участников"));
  EXPECT_TRUE(f.host.showsControls({true, true, true, true}));

  // The public toggle (the tray's "mic") turns it off again.
  f.pane->toggleMicrophone();
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().microphoneOn && !f.pane->state().busy; }));
  EXPECT_TRUE(f.host.reached(QStringLiteral("voice.mic_on_requested"), 1));
  EXPECT_TRUE(f.host.reached(QStringLiteral("voice.mic_off_requested"), 1));

  // A camera that cannot be opened: the action fails and says so.
  f.button("voiceCamera")->click();
  ASSERT_TRUE(
      spinUntil([&] { return f.pane->state().message.has_value() && !f.pane->state().busy; }));
  EXPECT_EQ(*f.pane->state().message,
            QStringLiteral("Не удалось выполнить действие. Проверь связь и доступ к устройству."));
  EXPECT_TRUE(f.host.reached(QStringLiteral("voice.media_error"), 1));
}

TEST(VoicePane, ShortcutsActOncePerPressAndDeafenKeepsTheMicrophoneToRestore) {
  PaneFixture f;
  f.fx->session->setVoiceDevice(QStringLiteral("muteKey"), QStringLiteral("1101"));  // Ctrl+M
  f.fx->session->setVoiceDevice(QStringLiteral("deafenKey"), QStringLiteral("68"));
  f.fx->session->setVoiceDevice(QStringLiteral("hotkeyScope"), QStringLiteral("foreground"));
  // Already held when the bindings are first read: nothing until pressed again.
  f.host.shortcutBits = 1;
  f.openConnected();
  ASSERT_TRUE(f.host.asked(2));
  EXPECT_EQ(f.host.lastShortcutArgs, QStringLiteral("voiceShortcutState 1101 68 true"));
  EXPECT_FALSE(f.pane->state().microphoneOn);
  f.host.shortcutBits = 0;
  ASSERT_TRUE(f.host.asked(2));
  f.host.shortcutBits = 1;
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().microphoneOn && !f.pane->state().busy; }));
  // Held down, it does not repeat.
  ASSERT_TRUE(f.host.asked(3));
  EXPECT_TRUE(f.pane->state().microphoneOn);

  // Deafen: the output goes quiet and the microphone with it, and comes back.
  f.host.shortcutBits = 3;
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().outputMuted && !f.pane->state().busy; }));
  EXPECT_FALSE(f.pane->state().microphoneOn);
  f.host.shortcutBits = 1;
  ASSERT_TRUE(f.host.asked(2));
  f.host.shortcutBits = 3;
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().outputMuted && !f.pane->state().busy; }));
  EXPECT_TRUE(f.pane->state().microphoneOn);
}

TEST(VoicePane, ServerShutdownReconnectsWithTheMicrophoneAsItWas) {
  PaneFixture f;
  f.openConnected();
  f.pane->toggleMicrophone();
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().microphoneOn && !f.pane->state().busy; }));

  // 3 is the wire value of a server shutdown, one of the layer's retryable reasons.
  ASSERT_TRUE(f.lk.server.leave(QStringLiteral("@anna:kiv"), 3));
  // One attempt after 1 second; the pane says it recovers.
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().reconnecting; }, 10000));
  EXPECT_EQ(f.pane->pendingRetryMs(), std::optional<int>(1000));
  EXPECT_EQ(f.status(), QStringLiteral("Восстанавливаем связь…"));
  EXPECT_TRUE(f.host.reached(QStringLiteral("voice.disconnected"), 1));
  EXPECT_TRUE(f.host.reached(QStringLiteral("voice.retry_scheduled"), 1));
  EXPECT_FALSE(f.push("voiceRetry")->isVisible());

  ASSERT_TRUE(
      spinUntil([&] { return f.pane->connected() && !f.pane->state().reconnecting; }, 15000));
  EXPECT_EQ(f.joins(), 2);
  EXPECT_EQ(f.pane->state().attempt, 0);
  EXPECT_TRUE(f.pane->state().microphoneOn);
  EXPECT_FALSE(f.pane->state().cameraOn);
  EXPECT_EQ(f.lk.in(), QStringList{QStringLiteral("@anna:kiv")});
  EXPECT_EQ(f.status(), QStringLiteral("Связь установлена · 1 в канале"));
}

TEST(VoicePane, LostSignallingIsResumedByTheLayerWithoutANewJoin) {
  PaneFixture f;
  f.openConnected();
  ASSERT_TRUE(f.lk.server.dropConnection(QStringLiteral("@anna:kiv")));
  ASSERT_TRUE(f.host.reached(QStringLiteral("voice.reconnected"), 1));
  EXPECT_TRUE(f.pane->connected());
  EXPECT_FALSE(f.pane->state().reconnecting);
  EXPECT_EQ(f.joins(), 1);
  EXPECT_EQ(f.host.count(QStringLiteral("voice.disconnected")), 0);
  EXPECT_EQ(f.status(), QStringLiteral("Связь установлена · 1 в канале"));
}

TEST(VoicePane, ReasonsThatEndTheSessionStartNoAttempt) {
  struct Case {
    const char* what;
    std::function<void(LiveKit&)> end;
  };
  const std::vector<Case> cases{
      {"room deleted", [](LiveKit& lk) { ASSERT_TRUE(lk.server.endRoom(kVoiceRoom)); }},
      // 4 is the wire value of a participant removed by the server.
      {"removed",
       [](LiveKit& lk) { ASSERT_TRUE(lk.server.leave(QStringLiteral("@anna:kiv"), 4)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PaneFixture f;
    f.openConnected();
    c.end(f.lk);
    ASSERT_TRUE(spinUntil([&] { return !f.pane->connected(); }, 10000));
    ASSERT_TRUE(spinUntil([&] { return f.push("voiceRetry")->isVisible(); }));
    EXPECT_FALSE(f.pane->state().reconnecting);
    EXPECT_FALSE(f.pane->pendingRetryMs());
    EXPECT_EQ(f.status(), QStringLiteral("Связь отключена"));
    EXPECT_TRUE(f.host.reached(QStringLiteral("voice.disconnected"), 1));
    EXPECT_EQ(f.host.count(QStringLiteral("voice.retry_scheduled")), 0);
    ASSERT_TRUE(spinUntil([&] { return !f.states.isEmpty() && !f.states.last().connected; }));

    // The retry button joins again from attempt 0.
    f.push("voiceRetry")->click();
    EXPECT_EQ(f.pane->pendingRetryMs(), std::optional<int>(1000));
    ASSERT_TRUE(
        spinUntil([&] { return f.pane->connected() && !f.pane->state().reconnecting; }, 15000));
    EXPECT_EQ(f.joins(), 2);
  }
}

TEST(VoicePane, FailedAttemptsStopByTheWorkersAnswer) {
  // After the first join, the worker refuses. A time-out is retried until
  // the five attempts are used up; a refused right or a missing voice
  // service stops at once, whatever words their texts use.
  struct Case {
    const char* code;
    int joins;
    const char* message;
  };
  const std::vector<Case> cases{
      {"timeout", 6, "Связь потеряна. Войди в голосовой канал снова."},
      {"group permission", 2, "У твоей роли нет прав на это действие."},
      {"voice unavailable", 2, "Голосовая связь сейчас недоступна."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    VoiceCallPane::setRetryUnitForTests(5);
    app();
    LiveKit lk;
    PaneFixture f(Json::array({once("joinVoiceChannel", Json::array({answer(lk.join())})),
                               rule("joinVoiceChannel", Json::array({errorAction(c.code)}))}));
    // The fixture's own server is not used: the first answer points at lk.
    f.open(f.inputs());
    ASSERT_TRUE(spinUntil([&] { return f.pane->connected() && !f.pane->state().busy; }, 10000));
    ASSERT_TRUE(lk.server.leave(QStringLiteral("@anna:kiv"), 3));
    ASSERT_TRUE(spinUntil([&] { return f.pane->state().message.has_value(); }, 15000));
    EXPECT_EQ(*f.pane->state().message, QString::fromUtf8(c.message));
    EXPECT_FALSE(f.pane->state().reconnecting);
    EXPECT_EQ(f.joins(), c.joins);
    EXPECT_TRUE(f.push("voiceRetry")->isVisible());
    if (c.joins == 6) {
      EXPECT_EQ(f.pane->state().attempt, 5);
      EXPECT_TRUE(f.host.reached(QStringLiteral("voice.retry_scheduled"), 5));
      EXPECT_TRUE(f.host.reached(QStringLiteral("voice.retry_exhausted"), 1));
      // The retry button starts again from attempt 0.
      f.push("voiceRetry")->click();
      EXPECT_EQ(f.pane->pendingRetryMs(), std::optional<int>(5));
      EXPECT_EQ(f.pane->state().attempt, 1);
    } else {
      EXPECT_TRUE(f.host.reached(QStringLiteral("voice.retry_scheduled"), 1));
      EXPECT_EQ(f.host.count(QStringLiteral("voice.retry_exhausted")), 0);
    }
  }
}

TEST(VoicePane, FirstConnectionFailureShowsTheTextAndOffersBothButtons) {
  PaneFixture f(
      Json::array({rule("joinVoiceChannel", Json::array({errorAction("voice unavailable")}))}));
  f.open(f.inputs());
  ASSERT_TRUE(
      spinUntil([&] { return f.pane->state().message.has_value() && !f.pane->state().busy; }));
  EXPECT_EQ(*f.pane->state().message, QStringLiteral("Голосовая связь сейчас недоступна."));
  EXPECT_EQ(f.status(), QStringLiteral("Связь отключена"));
  EXPECT_TRUE(f.push("voiceRetry")->isVisible());
  EXPECT_TRUE(f.push("voiceConnect")->isVisible());
  EXPECT_FALSE(f.pane->pendingRetryMs());
  EXPECT_TRUE(f.host.reached(QStringLiteral("voice.media_error"), 1));
  // A power resume without a room does nothing.
  WindowsDesktop::reportPowerResumed();
  spinFor(20);
  EXPECT_FALSE(f.pane->pendingRetryMs());
  // The join answer without a token is a failure without a user text.
  EXPECT_FALSE(
      voice::VoiceJoinResult::fromAnswer(J(R"({"url":"ws://127.0.0.1:1","token":5})")).valid);
  EXPECT_TRUE(voice::VoiceJoinResult::fromAnswer(J(R"({"url":"u","token":"t"})")).canShare);
  EXPECT_FALSE(voice::VoiceJoinResult::fromAnswer(J(R"({"url":"u","token":"t","canShare":false})"))
                   .canShare);
}

TEST(VoicePane, ModeratorMoveSwitchesToTheOtherChannelKeepingTheMicrophone) {
  PaneFixture f(Json::array({
      J(R"({"op":"voiceModeration","match":{"action":"movePending","channel":"general"},
            "actions":[{"answer":{"channel":"v-1","name":"Рейд"}}]})"),
  }));
  f.openConnected();
  f.pane->toggleMicrophone();
  // The first statistics tick asks at once; the move follows.
  ASSERT_TRUE(spinUntil([&] { return !f.moves.isEmpty(); }, 10000));
  EXPECT_EQ(f.moves.first(), raid());
  ASSERT_TRUE(spinUntil(
      [&] { return f.joins("v-1") == 1 && f.pane->connected() && !f.pane->state().reconnecting; },
      15000));
  EXPECT_EQ(f.pane->inputs().voice.channel, raid());
  EXPECT_TRUE(f.host.reached(QStringLiteral("voice.retry_scheduled"), 1));
  const auto ask = f.fx->fake.requests("voiceModeration").at(0);
  EXPECT_EQ(ask.value("action", ""), "movePending");
  EXPECT_EQ(ask.value("room", ""), "!srv:kiv");
  EXPECT_EQ(f.moves.size(), 1);
}

TEST(VoicePane, ModerationMenuByIdentityWithTheWorkersAnswers) {
  PaneFixture f(Json::array({
      rule(
          "groupInfo",
          Json::array({answer(J(
              R"({"owner":false,"members":[{"id":"@anna:kiv","name":"Анна","role":"admin","joined":true}]})"))})),
      J(R"({"op":"voiceModeration","match":{"action":"blockVoice"},"actions":[{"answer":{"removed":false}}]})"),
      J(R"({"op":"voiceModeration","match":{"action":"muteVoice"},"actions":[{"error":"group permission"}]})"),
      channelsRule(serverChannels()),
  }));
  f.openConnected();
  // Two participants share a display name; the menu acts on the tile's identity.
  Peer bob(f.lk, QStringLiteral("@bob:kiv"), QStringLiteral("Боб"));
  Peer other(f.lk, QStringLiteral("@bob2:kiv"), QStringLiteral("Боб"));
  ASSERT_TRUE(spinUntil(
      [&] { return f.pane->view()->tiles().size() == 3 && f.pane->state().canModerate; }));
  auto* tile = f.pane->view()->tile(QStringLiteral("@bob2:kiv"));
  ASSERT_TRUE(tile);
  ASSERT_TRUE(spinUntil([&] { return tile->menuEntries().size() == 4; }));
  EXPECT_EQ(values(tile->menuEntries()),
            (QStringList{QStringLiteral("volume"), QStringLiteral("muteVoice"),
                         QStringLiteral("blockVoice"), QStringLiteral("moveVoice")}));
  EXPECT_FALSE(f.pane->view()->tile(QStringLiteral("@anna:kiv"))->menuButton());

  tile->choose(QStringLiteral("blockVoice"));
  auto* dialog = dialogNamed<QDialog>("voiceChoice");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Ограничить вход для Боб"));
  dialog->findChild<QPushButton*>(QStringLiteral("choice/60"))->click();
  ASSERT_TRUE(spinUntil([&] { return !f.pane->noticeText().isEmpty(); }));
  EXPECT_EQ(f.pane->noticeText(),
            QStringLiteral("Вход ограничен. Не удалось отключить текущий сеанс."));
  Json block;
  for (const auto& r : f.fx->fake.requests("voiceModeration"))
    if (r.value("action", "") == "blockVoice") block = r;
  EXPECT_EQ(block.value("participant", ""), "@bob2:kiv");
  EXPECT_EQ(block.value("minutes", 0), 60);

  // Moving offers the server's other voice channels and "Отмена".
  f.pane->view()->tile(QStringLiteral("@bob:kiv"))->choose(QStringLiteral("moveVoice"));
  QDialog* move = nullptr;
  ASSERT_TRUE(spinUntil(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (w->isVisible() && w->objectName() == QLatin1String("voiceChoice") &&
              w->windowTitle() == QStringLiteral("Перенести Боб"))
            move = qobject_cast<QDialog*>(w);
        return move != nullptr;
      },
      10000));
  QStringList options;
  for (auto* b : move->findChildren<QPushButton*>()) options << b->text();
  EXPECT_EQ(options, (QStringList{QStringLiteral("Рейд"), QStringLiteral("Отмена")}));
  move->findChild<QPushButton*>(QStringLiteral("choice/v-1"))->click();
  ASSERT_TRUE(
      spinUntil([&] { return f.pane->noticeText() == QStringLiteral("Перенос запрошен."); }));
  Json moved;
  for (const auto& r : f.fx->fake.requests("voiceModeration"))
    if (r.value("action", "") == "moveVoice") moved = r;
  EXPECT_EQ(moved.value("participant", ""), "@bob:kiv");
  EXPECT_EQ(moved.value("destination", ""), "v-1");

  // A refusal shows the pane's fallback text.
  tile->choose(QStringLiteral("muteVoice"));
  ASSERT_TRUE(spinUntil([&] {
    return f.pane->noticeText() == QStringLiteral("Действие недоступно для этой роли или канала.");
  }));
}

TEST(VoicePane, ParticipantVolumeIsStoredByIdentity) {
  PaneFixture f;
  f.openConnected();
  Peer bob(f.lk, QStringLiteral("@bob:kiv"), QStringLiteral("Боб"));
  ASSERT_TRUE(spinUntil([&] { return f.pane->view()->tiles().size() == 2; }));
  // Someone not in the room gets no dialog.
  f.pane->openParticipantVolume(QStringLiteral("@carol:kiv"));
  spinFor(20);
  EXPECT_FALSE(f.pane->findChild<voice::ParticipantVolumeDialog*>());

  f.pane->openParticipantVolume(QStringLiteral("@bob:kiv"));
  auto* dialog = dialogNamed<voice::ParticipantVolumeDialog>("participantVolume");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Громкость · Боб"));
  EXPECT_EQ(dialog->percentText(), QStringLiteral("100%"));
  dialog->slider()->setValue(0);
  EXPECT_EQ(dialog->percentText(), QStringLiteral("0%"));
  EXPECT_EQ(f.fx->session->participantVolume(QStringLiteral("@bob:kiv")), 0.0);
  dialog->slider()->setValue(425);
  EXPECT_EQ(dialog->percentText(), QStringLiteral("43%"));
  EXPECT_DOUBLE_EQ(f.fx->session->participantVolume(QStringLiteral("@bob:kiv")), 0.425);
  dialog->slider()->setValue(1000);
  EXPECT_EQ(f.fx->session->participantVolume(QStringLiteral("@bob:kiv")), 1.0);
  EXPECT_FALSE(f.fx->session->storedMap("participantVolumes").contains("@bob:kiv"));
  dialog->findChild<QPushButton*>(QStringLiteral("volumeDone"))->click();
}

TEST(VoicePane, TargetsSwitchAndClosingLeavesTheRoom) {
  PaneFixture f;
  f.openConnected();
  f.pane->toggleOutput();
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().outputMuted && !f.pane->state().busy; }));
  // The same target again changes nothing.
  const int generation = f.pane->state().generation;
  f.pane->setInputs(f.inputs());
  EXPECT_EQ(f.pane->state().generation, generation);
  EXPECT_TRUE(f.pane->connected());

  // A one-to-one call is another session: the output mute is cleared and the
  // start flags apply.
  auto call = f.inputs();
  call.voice = {
      ChannelRef{QStringLiteral("call-0123456789abcdef0123456789abcdef"), QStringLiteral("Боб")},
      f.fx->room(QStringLiteral("!bob:kiv"))};
  call.startMicrophone = true;
  f.pane->setInputs(call);
  EXPECT_FALSE(f.pane->state().outputMuted);
  EXPECT_FALSE(f.pane->state().reconnecting);
  EXPECT_GT(f.pane->state().generation, generation);

  f.pane.reset();
  EXPECT_TRUE(f.host.reached(QStringLiteral("voice.closed"), 1));
  EXPECT_TRUE(f.host.showsControls({false, false, false, false}));
  ASSERT_TRUE(spinUntil([&] { return f.lk.in().isEmpty(); }, 10000));
}

// ---- Media in the call ----

namespace media {

// Media over loopback takes a while on a loaded machine.
constexpr int kMediaWaitMs = 30000;

const kivlivekit::TrackPublication* remoteTrack(const kivlivekit::Room& room,
                                                const QString& identity,
                                                kivlivekit::TrackSource source) {
  for (const auto& p : room.remoteParticipants())
    if (p.identity == identity)
      for (const auto& t : p.tracks)
        if (t.source == source) return &t;
  return nullptr;
}

QString localSid(const kivlivekit::Room* room, kivlivekit::TrackSource source) {
  if (room)
    for (const auto& t : room->localParticipant().tracks)
      if (t.source == source) return t.sid;
  return {};
}

// The level at which `room` plays `identity`'s microphone.
double heard(const kivlivekit::Room& room, const QString& identity) {
  const auto* t = remoteTrack(room, identity, kivlivekit::TrackSource::Microphone);
  return t && t->subscribed ? room.trackLevel(t->sid) : 0.0;
}

// The featured video and every participant tile lie inside the stage's
// view, with nothing to scroll to.
bool allInView(VoiceCallPane* pane) {
  auto* stage = pane->findChild<QScrollArea*>(QStringLiteral("voiceStage"));
  if (!stage || stage->verticalScrollBar()->maximum() != 0) return false;
  QWidget* view = stage->viewport();
  QList<QWidget*> shown;
  if (auto* featured = pane->view()->featuredTile()) shown << featured;
  for (auto* t : pane->view()->tiles()) shown << t;
  for (QWidget* w : shown) {
    const QRect r(w->mapTo(view, QPoint(0, 0)), w->size());
    if (!w->isVisible() || !view->rect().contains(r)) return false;
  }
  return !shown.isEmpty();
}

}  // namespace media

TEST(VoicePaneMedia, MicrophoneAndRemoteSoundFlowAndTheSwitchesSilenceThem) {
  PaneFixture f;
  VoiceCallPane::setCaptureSourcesForTests(kTone, kTestCamera);
  f.openConnected();
  Peer bob(f.lk, QStringLiteral("@bob:kiv"), QStringLiteral("Боб"));
  const QString anna = QStringLiteral("@anna:kiv");
  const QString bobId = QStringLiteral("@bob:kiv");

  // Our microphone: bob hears the tone, and nothing once it is off.
  f.pane->toggleMicrophone();
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().microphoneOn && !f.pane->state().busy; }));
  ASSERT_TRUE(spinUntil([&] { return media::heard(bob.room, anna) > 0.05; }, media::kMediaWaitMs));
  // The host heard of push-to-talk (off) and noise suppression before it opened.
  EXPECT_EQ(f.host.callsOf(QStringLiteral("pushToTalk")),
            QStringList{QStringLiteral("pushToTalk 0")});
  EXPECT_EQ(f.host.callsOf(QStringLiteral("noiseSuppression")),
            QStringList{QStringLiteral("noiseSuppression true")});
  f.pane->toggleMicrophone();
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().microphoneOn && !f.pane->state().busy; }));
  ASSERT_TRUE(spinUntil([&] { return media::heard(bob.room, anna) < 0.005; }, media::kMediaWaitMs));
  const auto* own = media::remoteTrack(bob.room, anna, kivlivekit::TrackSource::Microphone);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->muted);

  // Bob's microphone plays in the pane at his stored volume.
  f.fx->session->setParticipantVolume(bobId, 0.5);
  std::optional<QString> published;
  kivlivekit::AudioCaptureOptions tone;
  tone.sourceOverride = kTone;
  bob.room.setMicrophoneEnabled(true, tone, [&](const QString& e) { published = e; });
  ASSERT_TRUE(spinUntil([&] { return published.has_value(); }, media::kMediaWaitMs));
  ASSERT_EQ(*published, QString());
  kivlivekit::Room* room = f.pane->room();
  ASSERT_TRUE(spinUntil([&] { return media::heard(*room, bobId) > 0.02; }, media::kMediaWaitMs));
  const auto* his = media::remoteTrack(*room, bobId, kivlivekit::TrackSource::Microphone);
  ASSERT_TRUE(his);
  EXPECT_DOUBLE_EQ(room->trackVolume(his->sid), 0.5);
  EXPECT_TRUE(f.pane->setParticipantVolume(bobId, 0.25));
  EXPECT_DOUBLE_EQ(room->trackVolume(his->sid), 0.25);
  EXPECT_FALSE(f.pane->setParticipantVolume(QStringLiteral("@carol:kiv"), 0.5) &&
               room->trackVolume(his->sid) != 0.25);

  // Muting the output silences what plays, and gives it back.
  f.pane->toggleOutput();
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().outputMuted && !f.pane->state().busy; }));
  EXPECT_FALSE(room->isTrackEnabled(his->sid));
  ASSERT_TRUE(spinUntil([&] { return media::heard(*room, bobId) < 0.001; }, media::kMediaWaitMs));
  f.pane->toggleOutput();
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().outputMuted && !f.pane->state().busy; }));
  ASSERT_TRUE(spinUntil([&] { return media::heard(*room, bobId) > 0.01; }, media::kMediaWaitMs));

  // Leaving with the microphone published (it was the heap fault at teardown).
  f.pane->toggleMicrophone();
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().microphoneOn && !f.pane->state().busy; }));
  f.pane.reset();
  ASSERT_TRUE(spinUntil([&] { return f.lk.in() == QStringList{bobId}; }, 10000));
  spinFor(50);
}

TEST(VoicePaneMedia, TheGateFollowsTheLevelAndPushToTalkTheKey) {
  PaneFixture f;
  f.fx->session->setVoiceDevice(QStringLiteral("sensitivity"), QStringLiteral("0.2"));
  f.fx->session->setVoiceDevice(QStringLiteral("audioinput"), QStringLiteral("mic-1"));
  // A binding makes the hotkey poll ask the host, which the last step counts.
  f.fx->session->setVoiceDevice(QStringLiteral("muteKey"), QStringLiteral("1101"));
  f.openConnected();
  // At each reading of the meter: the track's flag and the held level the
  // previous tick left.
  QList<bool> enabled;
  QList<double> levels;
  QStringList devices;
  f.host.onPeak = [&](const QString& device) {
    const QString sid = media::localSid(f.pane->room(), kivlivekit::TrackSource::Microphone);
    enabled << (!sid.isEmpty() && f.pane->room()->isTrackEnabled(sid));
    levels << f.pane->state().level;
    devices << device;
  };
  f.host.peaks = {0.5, 0.15, 0.1, 0.05};
  f.host.restPeak = 0.05;
  f.pane->toggleMicrophone();
  ASSERT_TRUE(spinUntil([&] { return enabled.size() >= 6; }, 10000));
  EXPECT_EQ(enabled.mid(0, 6), (QList<bool>{true, true, true, true, false, false}));
  const QList<double> want{0, 0.5, 0.325, 0.21125, 0.1373125};
  for (int i = 0; i < want.size(); ++i) EXPECT_NEAR(levels[i], want[i], 1e-9) << i;
  EXPECT_EQ(devices.first(), QStringLiteral("mic-1"));

  // Loud again: open at once.
  f.host.restPeak = 0.9;
  const int reads = f.host.peakReads;
  ASSERT_TRUE(spinUntil([&] { return f.host.peakReads >= reads + 2; }));
  EXPECT_TRUE(enabled.last());

  // Push-to-talk: the key alone decides, whatever the level.
  f.pane->toggleMicrophone();
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().microphoneOn && !f.pane->state().busy; }));
  f.fx->session->setVoiceDevice(QStringLiteral("pttEnabled"), QStringLiteral("on"));
  f.pane->toggleMicrophone();
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().microphoneOn && !f.pane->state().busy; }));
  EXPECT_EQ(f.host.callsOf(QStringLiteral("pushToTalk")).last(), QStringLiteral("pushToTalk 119"));
  const QString sid = media::localSid(f.pane->room(), kivlivekit::TrackSource::Microphone);
  ASSERT_TRUE(spinUntil([&] { return !f.pane->room()->isTrackEnabled(sid); }));
  EXPECT_FALSE(f.pane->state().pushToTalkDown);
  f.host.pushToTalkPressed = true;
  ASSERT_TRUE(spinUntil(
      [&] { return f.pane->room()->isTrackEnabled(sid) && f.pane->state().pushToTalkDown; }));
  f.host.pushToTalkPressed = false;
  ASSERT_TRUE(spinUntil([&] { return !f.pane->room()->isTrackEnabled(sid); }));

  // Muted from outside: the gate stops with the microphone.
  f.pane->toggleMicrophone();
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().microphoneOn && !f.pane->state().busy; }));
  const int after = f.host.peakReads;
  ASSERT_TRUE(f.host.asked(3));
  EXPECT_LE(f.host.peakReads, after + 1);
}

TEST(VoicePaneMedia, CameraAndDeviceChoicesReachTheRunningCall) {
  PaneFixture f;
  VoiceCallPane::setCaptureSourcesForTests(kSilence, kTestCamera);
  f.fx->session->setVoiceDevice(QStringLiteral("muteKey"), QStringLiteral("1101"));
  f.openConnected();
  Peer bob(f.lk, QStringLiteral("@bob:kiv"), QStringLiteral("Боб"));
  const QString anna = QStringLiteral("@anna:kiv");

  f.button("voiceCamera")->click();
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().cameraOn && !f.pane->state().busy; },
                        media::kMediaWaitMs))
      << f.pane->state().message.value_or(QString()).toStdString();
  EXPECT_EQ(f.button("voiceCamera")->toolTip(), QStringLiteral("Выключить камеру"));
  EXPECT_TRUE(f.host.reached(QStringLiteral("voice.camera_on_requested"), 1));
  ASSERT_TRUE(spinUntil(
      [&] {
        const auto* t = media::remoteTrack(bob.room, anna, kivlivekit::TrackSource::Camera);
        return t && t->subscribed && !bob.room.videoFrame(t->sid).isNull();
      },
      media::kMediaWaitMs));

  // The own camera's preview is a video tile of the grid: a camera is not
  // featured unless pinned, and has no floating window.
  const QString ownCamera = media::localSid(f.pane->room(), kivlivekit::TrackSource::Camera);
  ASSERT_TRUE(spinUntil(
      [&] {
        auto* t = f.pane->view()->videoTile(ownCamera);
        return t && !t->video()->frame().isNull();
      },
      media::kMediaWaitMs));
  EXPECT_EQ(f.pane->view()->featuredTile(), nullptr);
  EXPECT_EQ(f.pane->view()->videoTile(ownCamera)->floatButton(), nullptr);

  // A new camera while it runs: a new track replaces the old one, and the
  // choice is stored.
  const QString firstCamera = media::localSid(f.pane->room(), kivlivekit::TrackSource::Camera);
  std::optional<bool> switched;
  auto done = [&](QCoro::Task<> task) -> QCoro::Task<> {
    try {
      co_await std::move(task);
      switched = true;
    } catch (...) {
      switched = false;
    }
  };
  done(f.pane->selectDevice(
      {QStringLiteral("/dev/video7"), QStringLiteral("Камера 2"), QStringLiteral("videoinput")}));
  ASSERT_TRUE(spinUntil([&] { return switched.has_value(); }, media::kMediaWaitMs));
  EXPECT_TRUE(*switched);
  const QString secondCamera = media::localSid(f.pane->room(), kivlivekit::TrackSource::Camera);
  EXPECT_FALSE(secondCamera.isEmpty());
  EXPECT_NE(secondCamera, firstCamera);
  EXPECT_TRUE(f.pane->room()->isCameraEnabled());
  EXPECT_EQ(f.fx->session->voiceDevices().value(QStringLiteral("videoinput")),
            QStringLiteral("/dev/video7"));

  // A microphone chosen while muted is only stored (the switch while it is on
  // is the devices dialog's test).
  switched.reset();
  done(f.pane->selectDevice(
      {QStringLiteral("mic-2"), QStringLiteral("Микрофон 2"), QStringLiteral("audioinput")}));
  ASSERT_TRUE(spinUntil([&] { return switched.has_value(); }));
  EXPECT_TRUE(*switched);
  EXPECT_TRUE(media::localSid(f.pane->room(), kivlivekit::TrackSource::Microphone).isEmpty());
  EXPECT_EQ(f.fx->session->voiceDevices().value(QStringLiteral("audioinput")),
            QStringLiteral("mic-2"));

  // Camera off: the publication is muted for bob.
  f.button("voiceCamera")->click();
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().cameraOn && !f.pane->state().busy; }));
  ASSERT_TRUE(spinUntil([&] {
    const auto* t = media::remoteTrack(bob.room, anna, kivlivekit::TrackSource::Camera);
    return t && t->muted;
  }));
}

// A microphone or camera chosen while it is off: turning it on captures
// from the new device in the same publication, and the gate meters that one.
TEST(VoicePaneMedia, ADeviceChosenWhileOffIsCapturedWhenTurnedOn) {
  PaneFixture f;
  const QString quiet = QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.05 freq=440");
  auto colour = [](const char* argb) {
    return QStringLiteral("videotestsrc is-live=true pattern=solid-color foreground-color=%1")
        .arg(QLatin1String(argb));
  };
  VoiceCallPane::setCaptureSourcesForTests(kTone, kTestCamera,
                                           {{QStringLiteral("mic-2"), quiet},
                                            {QStringLiteral("/dev/video1"), colour("0xffff0000")},
                                            {QStringLiteral("/dev/video2"), colour("0xff0000ff")}});
  f.fx->session->setVoiceDevice(QStringLiteral("audioinput"), QStringLiteral("mic-1"));
  f.fx->session->setVoiceDevice(QStringLiteral("videoinput"), QStringLiteral("/dev/video1"));
  // The levels as sent, without noise suppression shaping the tones.
  f.fx->session->setVoiceDevice(QStringLiteral("noiseSuppression"), QStringLiteral("off"));
  f.openConnected();
  Peer bob(f.lk, QStringLiteral("@bob:kiv"), QStringLiteral("Боб"));
  const QString anna = QStringLiteral("@anna:kiv");
  QStringList metered;
  f.host.onPeak = [&](const QString& device) { metered << device; };
  f.host.restPeak = 0.9;  // the gate stays open
  std::optional<bool> switched;
  auto done = [&](QCoro::Task<> task) -> QCoro::Task<> {
    try {
      co_await std::move(task);
      switched = true;
    } catch (...) {
      switched = false;
    }
  };

  f.pane->toggleMicrophone();
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().microphoneOn && !f.pane->state().busy; }));
  ASSERT_TRUE(spinUntil([&] { return media::heard(bob.room, anna) > 0.25; }, media::kMediaWaitMs));
  const QString mic = media::localSid(f.pane->room(), kivlivekit::TrackSource::Microphone);
  ASSERT_TRUE(spinUntil([&] { return !metered.isEmpty(); }));
  EXPECT_EQ(metered.last(), QStringLiteral("mic-1"));
  f.pane->toggleMicrophone();
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().microphoneOn && !f.pane->state().busy; }));

  done(f.pane->selectDevice(
      {QStringLiteral("mic-2"), QStringLiteral("Микрофон 2"), QStringLiteral("audioinput")}));
  ASSERT_TRUE(spinUntil([&] { return switched.has_value(); }));
  EXPECT_TRUE(*switched);
  EXPECT_FALSE(f.pane->state().microphoneOn);
  metered.clear();
  f.pane->toggleMicrophone();
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().microphoneOn && !f.pane->state().busy; }));
  EXPECT_EQ(media::localSid(f.pane->room(), kivlivekit::TrackSource::Microphone), mic);
  // Bob hears the quiet source, and the meter reads the same device.
  ASSERT_TRUE(spinUntil(
      [&] {
        const double l = media::heard(bob.room, anna);
        return l > 0.015 && l < 0.07;
      },
      media::kMediaWaitMs))
      << media::heard(bob.room, anna);
  ASSERT_TRUE(spinUntil([&] { return !metered.isEmpty(); }));
  EXPECT_EQ(QSet<QString>(metered.begin(), metered.end()), QSet<QString>{QStringLiteral("mic-2")});

  // The camera likewise: red from the first, blue from the one chosen while off.
  auto tint = [&]() {
    const auto* t = media::remoteTrack(bob.room, anna, kivlivekit::TrackSource::Camera);
    const QImage im = t ? bob.room.videoFrame(t->sid) : QImage();
    if (im.isNull()) return QChar();
    const QColor c = im.pixelColor(im.width() / 2, im.height() / 2);
    return c.red() > 180 && c.blue() < 80   ? QChar('r')
           : c.blue() > 180 && c.red() < 80 ? QChar('b')
                                            : QChar('?');
  };
  f.button("voiceCamera")->click();
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().cameraOn && !f.pane->state().busy; },
                        media::kMediaWaitMs));
  ASSERT_TRUE(spinUntil([&] { return tint() == 'r'; }, media::kMediaWaitMs));
  const QString cam = media::localSid(f.pane->room(), kivlivekit::TrackSource::Camera);
  f.button("voiceCamera")->click();
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().cameraOn && !f.pane->state().busy; }));
  switched.reset();
  done(f.pane->selectDevice(
      {QStringLiteral("/dev/video2"), QStringLiteral("Камера 2"), QStringLiteral("videoinput")}));
  ASSERT_TRUE(spinUntil([&] { return switched.has_value(); }));
  EXPECT_TRUE(*switched);
  f.button("voiceCamera")->click();
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().cameraOn && !f.pane->state().busy; },
                        media::kMediaWaitMs));
  EXPECT_EQ(media::localSid(f.pane->room(), kivlivekit::TrackSource::Camera), cam);
  ASSERT_TRUE(spinUntil([&] { return tint() == 'b'; }, media::kMediaWaitMs));
}

TEST(VoicePaneMedia, TheDevicesDialogFromTheCallSwitchesItAtOnce) {
  PaneFixture f;
  VoiceCallPane::setCaptureSourcesForTests(kTone, kTestCamera);
  const VoiceMediaStack saved = VoiceMediaStack::instance();
  VoiceMediaStack::instance().enumerate = []() -> QCoro::Task<QList<VoiceMediaDevice>> {
    co_return QList<VoiceMediaDevice>{
        {QStringLiteral("default"), QStringLiteral("Встроенный микрофон"),
         QStringLiteral("audioinput")},
        {QStringLiteral("mic-2"), QStringLiteral("USB-микрофон"), QStringLiteral("audioinput")},
        {QStringLiteral("default"), QStringLiteral("Динамики"), QStringLiteral("audiooutput")},
        {QStringLiteral("out-2"), QStringLiteral("Наушники"), QStringLiteral("audiooutput")}};
  };
  f.openConnected();
  f.pane->toggleMicrophone();
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().microphoneOn && !f.pane->state().busy; }));
  const QString before = media::localSid(f.pane->room(), kivlivekit::TrackSource::Microphone);

  f.button("voiceDevices")->click();
  VoiceDevicesDialog* d = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* dialog = qobject_cast<VoiceDevicesDialog*>(w); dialog && dialog->isVisible())
        d = dialog;
    return d && d->devices().has_value() && !d->busy();
  }));
  // Opened from the call, it shows the call's microphone level.
  EXPECT_TRUE(d->levelBar());
  auto choose = [&](const char* kind, const QString& label) {
    QComboBox* box = d->deviceBox(QLatin1String(kind));
    const int index = box->findText(label);
    ASSERT_GE(index, 0) << label.toStdString();
    emit box->activated(index);
    ASSERT_TRUE(spinUntil([&] { return !d->busy(); }, media::kMediaWaitMs));
    EXPECT_FALSE(d->message()) << d->message()->toStdString();
  };
  choose("audioinput", QStringLiteral("USB-микрофон"));
  // The running call captures from the new microphone at once, and keeps it on.
  const QString after = media::localSid(f.pane->room(), kivlivekit::TrackSource::Microphone);
  EXPECT_FALSE(after.isEmpty());
  EXPECT_NE(after, before);
  EXPECT_TRUE(f.pane->state().microphoneOn);
  EXPECT_EQ(f.fx->session->voiceDevices().value(QStringLiteral("audioinput")),
            QStringLiteral("mic-2"));
  choose("audiooutput", QStringLiteral("Наушники"));
  EXPECT_EQ(f.pane->room()->audioOutputDevice(), QStringLiteral("out-2"));
  EXPECT_EQ(f.fx->session->voiceDevices().value(QStringLiteral("audiooutput")),
            QStringLiteral("out-2"));
  d->doneButton()->click();
  VoiceMediaStack::instance() = saved;
}

// Two app sessions, each with its own worker and pane, in one voice channel:
// what one says reaches the other's speakers, and stops with the mute.
TEST(VoicePaneMedia, TwoSessionsInOneChannelHearEachOther) {
  PaneFixture anna;
  VoiceCallPane::setCaptureSourcesForTests(kTone, kTestCamera);
  ServerFixture bobServer(Json::array(
      {rule("joinVoiceChannel",
            Json::array({answer(anna.lk.join(QStringLiteral("@bob:kiv"), QStringLiteral("Боб")))})),
       rule("groupInfo", Json::array({answer(J(R"({"members":[],"owner":false})"))})),
       rule("voiceModeration", Json::array({answer(Json::object())}))}));
  anna.openConnected();
  VoiceCallPane::Inputs in;
  in.session = bobServer.session.get();
  in.voice = {general(), bobServer.room(QStringLiteral("!srv:kiv"))};
  auto bob = std::make_unique<VoiceCallPane>(std::move(in));
  ASSERT_TRUE(spinUntil([&] { return bob->connected() && !bob->state().busy; }, 10000));
  ASSERT_TRUE(spinUntil([&] { return bob->view()->tiles().size() == 2; }));
  ASSERT_TRUE(spinUntil([&] { return anna.pane->view()->tiles().size() == 2; }));

  const QString annaId = QStringLiteral("@anna:kiv");
  // Silence before she speaks.
  EXPECT_LT(media::heard(*bob->room(), annaId), 0.001);
  anna.pane->toggleMicrophone();
  ASSERT_TRUE(
      spinUntil([&] { return anna.pane->state().microphoneOn && !anna.pane->state().busy; }));
  ASSERT_TRUE(
      spinUntil([&] { return media::heard(*bob->room(), annaId) > 0.05; }, media::kMediaWaitMs));
  // Bob's tile shows her microphone on.
  ASSERT_TRUE(spinUntil([&] { return bob->view()->tile(annaId)->microphone(); }));

  anna.pane->toggleMicrophone();
  ASSERT_TRUE(
      spinUntil([&] { return !anna.pane->state().microphoneOn && !anna.pane->state().busy; }));
  ASSERT_TRUE(
      spinUntil([&] { return media::heard(*bob->room(), annaId) < 0.005; }, media::kMediaWaitMs));
  ASSERT_TRUE(spinUntil([&] { return !bob->view()->tile(annaId)->microphone(); }));
  bob.reset();
  ASSERT_TRUE(spinUntil([&] { return anna.lk.in() == QStringList{annaId}; }, 10000));
}

TEST(VoicePaneMedia, ScreenShareFromThePickerReachesTheOthersAndStops) {
  PaneFixture f;
  const QList<kivlivekit::DesktopSource> sources{
      {QStringLiteral("screen:0"), QStringLiteral("Экран 1"), kivlivekit::DesktopSourceKind::Screen,
       QImage()},
      {QStringLiteral("window:42"), QStringLiteral("Редактор & заметки"),
       kivlivekit::DesktopSourceKind::Window, QImage()}};
  // A picture that fills its frame, so that the screenshot shows the fitted box.
  VoiceCallPane::setShareSourcesForTests(sources,
                                         QStringLiteral("videotestsrc is-live=true pattern=smpte"));
  f.openConnected();
  Peer bob(f.lk, QStringLiteral("@bob:kiv"), QStringLiteral("Боб"));
  auto openPicker = [&]() -> voice::SharePicker* {
    f.button("voiceShare")->click();
    voice::SharePicker* picker = nullptr;
    spinUntil([&] {
      picker = f.pane->findChild<voice::SharePicker*>();
      return picker && picker->isVisible();
    });
    return picker;
  };

  // The first picker: the smooth preset, no sound, nothing selected.
  auto* picker = openPicker();
  ASSERT_TRUE(picker);
  EXPECT_TRUE(f.pane->state().busy);
  EXPECT_EQ(picker->windowTitle(), QStringLiteral("Что показать?"));
  EXPECT_EQ(picker->presetBox()->currentText(), QStringLiteral("Плавный · 30 кадр/с"));
  EXPECT_FALSE(picker->audioSwitch()->isChecked());
  EXPECT_EQ(picker->audioSwitch()->text(), QStringLiteral("Передавать звук компьютера"));
  EXPECT_FALSE(picker->startButton()->isEnabled());
  ASSERT_EQ(picker->cards().size(), 2);
  EXPECT_EQ(picker->cards()[1]->text(), QStringLiteral("Редактор && заметки"));
  picker->cards()[1]->click();
  EXPECT_EQ(picker->audioSwitch()->text(), QStringLiteral("Передавать звук выбранного приложения"));
  EXPECT_TRUE(picker->startButton()->isEnabled());
  picker->findChild<QPushButton*>(QStringLiteral("shareOther"))->click();
  EXPECT_EQ(picker->audioSwitch()->text(), QStringLiteral("Передавать звук компьютера"));
  // Cancelled: nothing stored, nothing shown.
  picker->cancelButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().busy; }));
  EXPECT_FALSE(f.fx->session->voiceDevices().contains(QStringLiteral("shareQuality")));
  EXPECT_FALSE(f.pane->room()->isScreenShareEnabled());

  // The economy preset with the computer's sound, of the screen.
  picker = openPicker();
  ASSERT_TRUE(picker);
  picker->presetBox()->setCurrentIndex(0);
  picker->audioSwitch()->setChecked(true);
  picker->cards()[0]->click();
  picker->startButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().busy; }, media::kMediaWaitMs));
  ASSERT_TRUE(f.pane->room()->isScreenShareEnabled())
      << f.pane->state().message.value_or(QString()).toStdString();
  EXPECT_TRUE(f.host.reached(QStringLiteral("voice.share_start_requested"), 1));
  EXPECT_EQ(f.fx->session->voiceDevices().value(QStringLiteral("shareQuality")),
            QStringLiteral("economy"));
  EXPECT_EQ(f.fx->session->voiceDevices().value(QStringLiteral("shareAudio")),
            QStringLiteral("on"));
  // Without a sound server the share runs with its video only, and says so.
  if (media::localSid(f.pane->room(), kivlivekit::TrackSource::ScreenShareAudio).isEmpty()) {
    EXPECT_EQ(f.pane->state().message,
              QStringLiteral("Linux не вернул звуковую дорожку. Изображение передаётся."));
  }
  const auto* own = media::remoteTrack(bob.room, QStringLiteral("@anna:kiv"),
                                       kivlivekit::TrackSource::ScreenShare);
  ASSERT_TRUE(spinUntil(
      [&] {
        own = media::remoteTrack(bob.room, QStringLiteral("@anna:kiv"),
                                 kivlivekit::TrackSource::ScreenShare);
        return own && own->subscribed && !bob.room.videoFrame(own->sid).isNull();
      },
      media::kMediaWaitMs));
  EXPECT_EQ(own->width, 1280);
  // The own tile marks the share; the header counts its rate once the
  // statistics tick reads it.
  ASSERT_TRUE(spinUntil([&] { return !f.rosters.isEmpty() && f.rosters.last()[0].sharing; }));
  ASSERT_TRUE(spinUntil([&] { return f.status().contains(QStringLiteral("Демка ")); }, 15000))
      << f.status().toStdString();
  EXPECT_TRUE(f.status().contains(QStringLiteral(" кбит/с")));

  // The stage features the share; floated, its view shows the same video.
  ASSERT_TRUE(spinUntil(
      [&] {
        auto* v = f.pane->view()->featuredVideo();
        return v &&
               v->trackSid() ==
                   media::localSid(f.pane->room(), kivlivekit::TrackSource::ScreenShare) &&
               !v->frame().isNull();
      },
      media::kMediaWaitMs));
  ASSERT_TRUE(f.pane->view()->featuredTile()->floatButton()->isVisible());
  // The stage above the participants' tiles, all of it in view; the share
  // gives up height for the tiles, and takes its full 16:9 in a taller pane.
  auto* stageVideo = f.pane->view()->featuredVideo();
  ASSERT_TRUE(spinUntil([&] { return media::allInView(f.pane.get()); }))
      << stageVideo->width() << "x" << stageVideo->height();
  EXPECT_LT(stageVideo->height(), stageVideo->width() * 9 / 16);
  EXPECT_GE(stageVideo->width(), f.pane->view()->width() - 24 - 24 - 20);
  if (!onXvfb()) {
    QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
    f.pane->grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/voice-pane-screen-share.png"));
  }
  f.pane->resize(720, 900);
  ASSERT_TRUE(spinUntil([&] {
    return stageVideo->height() == stageVideo->width() * 9 / 16 && media::allInView(f.pane.get());
  })) << stageVideo->width()
      << "x" << stageVideo->height();
  f.pane->resize(720, 520);
  f.pane->view()->featuredTile()->floatButton()->click();
  ShareView* floating = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* v = qobject_cast<ShareView*>(w); v && v->isVisible()) floating = v;
    return floating != nullptr;
  }));
  EXPECT_EQ(floating->kind(), ShareView::Kind::floating);
  auto* shown = qobject_cast<voice::VideoFrameView*>(floating->videoWidget());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->trackSid(), f.pane->view()->featuredVideo()->trackSid());
  ASSERT_TRUE(spinUntil([&] { return !shown->frame().isNull(); }, media::kMediaWaitMs));
  floating->closeButton()->click();
  ASSERT_TRUE(spinUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* v = qobject_cast<ShareView*>(w); v && v->isVisible()) return false;
    return true;
  }));

  // The share button stops it; the next picker starts with the last choices.
  f.button("voiceShare")->click();
  ASSERT_TRUE(spinUntil([&] { return !f.pane->room()->isScreenShareEnabled(); }));
  EXPECT_TRUE(f.host.reached(QStringLiteral("voice.share_stop_requested"), 1));
  ASSERT_TRUE(spinUntil(
      [&] {
        return !media::remoteTrack(bob.room, QStringLiteral("@anna:kiv"),
                                   kivlivekit::TrackSource::ScreenShare);
      },
      media::kMediaWaitMs));
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().busy; }));
  picker = openPicker();
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->presetBox()->currentText(), QStringLiteral("Экономный · 15 кадр/с"));
  EXPECT_TRUE(picker->audioSwitch()->isChecked());
  picker->cancelButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().busy; }));
  VoiceCallPane::setShareSourcesForTests(std::nullopt);
}

// Under Wayland the desktop portal's own dialog picks the monitor: cancelled
// there, the share ends as quietly as a cancelled picker; refused there, the
// pane says the action failed.
TEST(VoicePaneMedia, AShareCancelledInThePortalDialogLeavesNoMessage) {
  PrivateBus bus;
  if (!bus.start()) GTEST_SKIP() << "dbus-daemon is missing";
  qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
  qputenv("XDG_SESSION_TYPE", "wayland");
  PaneFixture f;
  VoiceCallPane::setShareSourcesForTests(std::nullopt);
  f.openConnected();
  struct Case {
    uint code;
    std::optional<QString> message;
  };
  const Case cases[] = {
      {1, std::nullopt},
      {2, QStringLiteral("Не удалось выполнить действие. Проверь связь и доступ к устройству.")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FakePortal portal;
    FakePortalScript script;
    script.refuse = QStringLiteral("Start");
    script.refuseCode = c.code;
    ASSERT_TRUE(portal.start(bus.address(), script));
    f.button("voiceShare")->click();
    voice::SharePicker* picker = nullptr;
    ASSERT_TRUE(spinUntil([&] {
      picker = f.pane->findChild<voice::SharePicker*>();
      return picker && picker->isVisible();
    }));
    // The portal's two entries: the dialog picks the actual one.
    ASSERT_EQ(picker->cards().size(), 2);
    EXPECT_EQ(picker->cards()[0]->text(), QStringLiteral("Экран"));
    picker->cards()[0]->click();
    picker->startButton()->click();
    ASSERT_TRUE(spinUntil([&] { return portal.record().calls.contains("Start"); }));
    ASSERT_TRUE(spinUntil([&] { return !f.pane->state().busy; }, media::kMediaWaitMs));
    EXPECT_EQ(f.pane->state().message, c.message);
    EXPECT_FALSE(f.pane->room()->isScreenShareEnabled());
    ASSERT_TRUE(spinUntil([&] {
      const auto rec = portal.record();
      return rec.sessionsClosed.contains(rec.session);
    }));
  }
  qunsetenv("XDG_SESSION_TYPE");
}

// The stage's sizes: grid columns by the width and the featured video, the
// participant tiles' width with and without videos.
TEST(VoicePane, StageSizesFollowTheWidth) {
  struct Case {
    int width;
    bool featured;
    int columns;
  };
  for (const Case& c : {Case{1000, true, 5}, Case{1000, false, 3}, Case{24, true, 1},
                        Case{203, false, 1}, Case{270, false, 1}, Case{5000, false, 5}})
    EXPECT_EQ(VoicePaneView::gridColumns(c.width, c.featured), c.columns)
        << c.width << (c.featured ? " featured" : "");
  EXPECT_EQ(VoicePaneView::tileWidth(1000, true), 106);
  EXPECT_EQ(VoicePaneView::tileWidth(1000, false), 88);
  EXPECT_EQ(VoicePaneView::tileWidth(74, true), 50);
  EXPECT_EQ(VoicePaneView::tileWidth(10, false), 1);
}

// A second app session with its own worker, joined to anna's channel as bob.
struct SecondSession {
  ServerFixture server;
  std::unique_ptr<VoiceCallPane> pane;
  int leaves = 0;
  explicit SecondSession(const LiveKit& lk)
      : server(Json::array(
            {rule("joinVoiceChannel", Json::array({answer(lk.join(QStringLiteral("@bob:kiv"),
                                                                  QStringLiteral("Боб")))})),
             rule("groupInfo", Json::array({answer(J(R"({"members":[],"owner":false})"))})),
             rule("voiceModeration", Json::array({answer(Json::object())}))})) {
    VoiceCallPane::Inputs in;
    in.session = server.session.get();
    in.voice = {general(), server.room(QStringLiteral("!srv:kiv"))};
    in.onLeave = [this] { ++leaves; };
    pane = std::make_unique<VoiceCallPane>(std::move(in));
    ui::Theme::apply(pane.get());
    pane->resize(720, 620);
    pane->show();
    if (onXvfb()) mappedOnX(pane.get(), QSize(720, 620));
    EXPECT_TRUE(spinUntil([&] { return pane->connected() && !pane->state().busy; }, 10000));
  }
};

// The full-screen view open over `window`, once it shows.
ShareView* openShareView() {
  ShareView* view = nullptr;
  spinUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* v = qobject_cast<ShareView*>(w); v && v->isVisible()) view = v;
    for (QWidget* w : QApplication::allWidgets())
      if (auto* v = qobject_cast<ShareView*>(w); v && v->isVisible()) view = v;
    return view != nullptr;
  });
  return view;
}

bool shareViewGone() {
  return spinUntil([] {
    for (QWidget* w : QApplication::allWidgets())
      if (auto* v = qobject_cast<ShareView*>(w); v && v->isVisible()) return false;
    return true;
  });
}

// On X11 the picker offers the X screen itself; the other participant's
// stage shows what is on it (a magenta square shown above the panes, a
// colour that nothing else on the screen has).
TEST(VoicePaneMedia, AShareOfTheXScreenShowsInTheOthersStage) {
  if (!onXvfb()) GTEST_SKIP() << "needs the private X server of the x11. run";
  PaneFixture f;
  VoiceCallPane::setShareSourcesForTests(std::nullopt);
  f.openConnected();
  SecondSession bob(f.lk);
  QWidget mark;
  mark.setWindowFlags(Qt::FramelessWindowHint);
  mark.setAutoFillBackground(true);
  QPalette magenta = mark.palette();
  magenta.setColor(QPalette::Window, QColor(255, 0, 255));
  mark.setPalette(magenta);
  mark.setGeometry(500, 360, 240, 180);
  mark.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&mark));

  f.button("voiceShare")->click();
  voice::SharePicker* picker = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    picker = f.pane->findChild<voice::SharePicker*>();
    return picker && picker->isVisible();
  }));
  ASSERT_FALSE(picker->cards().isEmpty());
  EXPECT_EQ(picker->cards()[0]->text(), QStringLiteral("Экран 1"));
  picker->cards()[0]->click();
  picker->startButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().busy; }, media::kMediaWaitMs));
  ASSERT_TRUE(f.pane->room()->isScreenShareEnabled())
      << f.pane->state().message.value_or(QString()).toStdString();
  const QString share = media::localSid(f.pane->room(), kivlivekit::TrackSource::ScreenShare);

  auto isMark = [](const QColor& c) { return c.red() > 200 && c.green() < 60 && c.blue() > 200; };
  // A picture of the screen, not one colour, with the square in it.
  auto markShare = [&](const QImage& frame) {
    if (frame.isNull()) return false;
    const QImage rgb = frame.convertToFormat(QImage::Format_RGB32);
    int marked = 0;
    int samples = 0;
    QSet<QRgb> colours;
    for (int y = 0; y < rgb.height(); y += 8)
      for (int x = 0; x < rgb.width(); x += 8) {
        const QColor c = rgb.pixelColor(x, y);
        ++samples;
        colours.insert(c.rgb());
        marked += isMark(c);
      }
    return colours.size() > 1 && marked * 50 > samples;
  };
  ASSERT_TRUE(spinUntil(
      [&] {
        auto* stage = bob.pane->view()->featuredVideo();
        return stage && stage->trackSid() == share && markShare(stage->frame());
      },
      media::kMediaWaitMs));
  // The square keeps its shape: the screen is scaled, never stretched.
  const QImage frame =
      bob.pane->view()->featuredVideo()->frame().convertToFormat(QImage::Format_RGB32);
  QRect square;
  for (int y = 0; y < frame.height(); y += 2)
    for (int x = 0; x < frame.width(); x += 2) {
      if (isMark(frame.pixelColor(x, y))) square |= QRect(x, y, 1, 1);
    }
  EXPECT_NEAR(double(square.width()) / square.height(), 240.0 / 180.0, 0.1)
      << square.width() << "x" << square.height() << " in " << frame.width() << "x"
      << frame.height();
  bob.pane.reset();
}

// Two sessions with their cameras on: each sees the other's camera in a video
// tile of its own (frames counted), the own preview beside it; pinning moves
// a video to the stage and back.
TEST(VoicePaneMedia, TwoSessionsSeeEachOthersCameraInVideoTiles) {
  PaneFixture anna;
  VoiceCallPane::setCaptureSourcesForTests(kSilence, kTestCamera);
  anna.openConnected();
  SecondSession bob(anna.lk);
  VoiceCallPane* pane = bob.pane.get();
  ASSERT_TRUE(spinUntil([&] { return pane->view()->tiles().size() == 2; }));
  // No video yet: the smaller participant tiles, no video tiles.
  EXPECT_EQ(pane->view()->tiles()[0]->width(), 88);
  EXPECT_TRUE(pane->view()->gridTiles().isEmpty());

  anna.button("voiceCamera")->click();
  pane->toggleCamera();
  ASSERT_TRUE(spinUntil(
      [&] {
        return anna.pane->room()->isCameraEnabled() && pane->room()->isCameraEnabled() &&
               !anna.pane->state().busy && !pane->state().busy;
      },
      media::kMediaWaitMs))
      << pane->state().message.value_or(QString()).toStdString();
  const QString annaCamera = media::localSid(anna.pane->room(), kivlivekit::TrackSource::Camera);
  const QString bobCamera = media::localSid(pane->room(), kivlivekit::TrackSource::Camera);
  // Each sees the other's camera arrive as frames, in a tile of its own.
  auto arriving = [](VoiceCallPane* p, const QString& sid) {
    return spinUntil(
        [&] {
          auto* t = p->view()->videoTile(sid);
          return t && t->video()->frames() >= 3;
        },
        media::kMediaWaitMs);
  };
  ASSERT_TRUE(arriving(pane, annaCamera));
  ASSERT_TRUE(arriving(anna.pane.get(), bobCamera));
  ASSERT_TRUE(arriving(pane, bobCamera));
  // Local first, then the others; no camera is featured unless pinned.
  auto grid = [&] {
    QStringList out;
    for (auto* t : pane->view()->gridTiles()) out << t->sid();
    return out;
  };
  EXPECT_EQ(grid(), (QStringList{bobCamera, annaCamera}));
  EXPECT_EQ(pane->view()->featuredTile(), nullptr);
  VideoTile* annaTile = pane->view()->videoTile(annaCamera);
  EXPECT_EQ(annaTile->name(), QStringLiteral("Анна"));
  // The own video carries the participant's name, not "Вы".
  EXPECT_EQ(pane->view()->videoTile(bobCamera)->name(), QStringLiteral("Боб"));
  EXPECT_EQ(annaTile->pinButton()->toolTip(), QStringLiteral("Закрепить видео"));
  EXPECT_EQ(annaTile->fullscreenButton()->toolTip(), QStringLiteral("На весь экран"));
  EXPECT_EQ(annaTile->floatButton(), nullptr);
  EXPECT_EQ(annaTile->volumeRow(), nullptr);
  // Two columns of (696 - 8) / 2 at this width; the participant tiles grow,
  // and the speaking marks stay on them.
  EXPECT_EQ(VoicePaneView::gridColumns(pane->view()->width(), false), 2);
  ASSERT_TRUE(spinUntil([&] { return pane->view()->tiles()[0]->width() == 106; }));
  ASSERT_TRUE(anna.lk.server.setSpeakers(kVoiceRoom, {{QStringLiteral("@anna:kiv"), 0.8f}}));
  ASSERT_TRUE(
      spinUntil([&] { return pane->view()->tile(QStringLiteral("@anna:kiv"))->speaking(); }));
  EXPECT_FALSE(pane->view()->tile(QStringLiteral("@bob:kiv"))->speaking());
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  pane->grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/voice-pane-two-video-tiles.png"));

  // Pinning anna's video puts it on the stage; a click on the own tile moves
  // the pin; the stage's own pin button takes it off.
  annaTile->pinButton()->click();
  ASSERT_EQ(pane->view()->featuredTile(), annaTile);
  EXPECT_TRUE(annaTile->pinned());
  EXPECT_EQ(annaTile->pinButton()->toolTip(), QStringLiteral("Открепить видео"));
  EXPECT_EQ(grid(), QStringList{bobCamera});
  EXPECT_GT(annaTile->width(), pane->view()->videoTile(bobCamera)->width());
  // Still the same video, not restarted.
  const int seen = annaTile->video()->frames();
  ASSERT_TRUE(spinUntil([&] { return annaTile->video()->frames() > seen; }, media::kMediaWaitMs));
  QTest::mouseClick(pane->view()->videoTile(bobCamera)->video(), Qt::LeftButton);
  EXPECT_EQ(pane->state().focusedSid, bobCamera);
  EXPECT_EQ(pane->view()->featuredTile()->sid(), bobCamera);
  EXPECT_EQ(grid(), QStringList{annaCamera});
  EXPECT_FALSE(annaTile->pinned());
  pane->view()->featuredTile()->pinButton()->click();
  EXPECT_FALSE(pane->state().focusedSid);
  EXPECT_EQ(pane->view()->featuredTile(), nullptr);
  EXPECT_EQ(grid(), (QStringList{bobCamera, annaCamera}));

  // Her camera off: her tile goes, the own stays.
  anna.button("voiceCamera")->click();
  ASSERT_TRUE(spinUntil([&] { return pane->view()->videoTile(annaCamera) == nullptr; },
                        media::kMediaWaitMs));
  EXPECT_EQ(grid(), QStringList{bobCamera});
  bob.pane.reset();
}

// The full-screen view of a camera from its tile: the video, and a bar with
// only the microphone, camera and leave buttons, which hides while nothing
// moves and comes back with the pointer; Esc and the leave button end it.
TEST(VoicePaneMedia, FullScreenShowsTheVideoWithItsOwnControlBar) {
  PaneFixture anna;
  VoiceCallPane::setCaptureSourcesForTests(kSilence, kTestCamera);
  anna.openConnected();
  SecondSession bob(anna.lk);
  VoiceCallPane* pane = bob.pane.get();
  anna.pane->toggleCamera();
  ASSERT_TRUE(spinUntil([&] { return anna.pane->room()->isCameraEnabled(); }, media::kMediaWaitMs));
  const QString annaCamera = media::localSid(anna.pane->room(), kivlivekit::TrackSource::Camera);
  ASSERT_TRUE(spinUntil([&] { return pane->view()->videoTile(annaCamera) != nullptr; },
                        media::kMediaWaitMs));

  pane->view()->videoTile(annaCamera)->fullscreenButton()->click();
  ShareView* view = openShareView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(anna.host.callsOf(QStringLiteral("fullscreen")),
            QStringList{QStringLiteral("fullscreen true")});
  EXPECT_EQ(view->kind(), ShareView::Kind::fullscreen);
  EXPECT_EQ(view->fitChoice(), nullptr);
  auto* video = qobject_cast<voice::VideoFrameView*>(view->videoWidget());
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->trackSid(), annaCamera);
  ASSERT_TRUE(spinUntil([&] { return video->frames() >= 3; }, media::kMediaWaitMs));
  auto* bar = qobject_cast<voice::CallControls*>(view->controls());
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->fullscreen());
  EXPECT_EQ(bar->share(), nullptr);
  EXPECT_EQ(bar->changeSource(), nullptr);
  EXPECT_EQ(bar->output(), nullptr);
  EXPECT_EQ(bar->devices(), nullptr);
  EXPECT_EQ(bar->leave()->toolTip(), QStringLiteral("Покинуть голосовой канал"));

  // The microphone from the bar: the call's own, the bar follows it.
  QTest::mouseMove(view->windowHandle(), QPoint(40, 40));
  EXPECT_TRUE(view->barShown());
  EXPECT_EQ(bar->microphone()->toolTip(), QStringLiteral("Включить микрофон"));
  bar->microphone()->click();
  ASSERT_TRUE(spinUntil([&] { return pane->state().microphoneOn && !pane->state().busy; },
                        media::kMediaWaitMs));
  EXPECT_EQ(bar->microphone()->toolTip(), QStringLiteral("Выключить микрофон"));
  ASSERT_TRUE(spinUntil(
      [&] {
        const auto* t = media::remoteTrack(*anna.pane->room(), QStringLiteral("@bob:kiv"),
                                           kivlivekit::TrackSource::Microphone);
        return t && !t->muted;
      },
      media::kMediaWaitMs));
  bar->camera()->click();
  ASSERT_TRUE(spinUntil([&] { return pane->room()->isCameraEnabled() && !pane->state().busy; },
                        media::kMediaWaitMs));
  EXPECT_EQ(bar->camera()->toolTip(), QStringLiteral("Выключить камеру"));
  QTest::mouseMove(view->windowHandle(), QPoint(60, 50));
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  view->grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/voice-fullscreen-bar.png"));

  // Left alone, the bar hides; the pointer brings it back.
  ASSERT_TRUE(spinUntil([&] { return !view->barShown(); }, ShareView::kBarHideMs * 5));
  QTest::mouseMove(view->windowHandle(), QPoint(120, 90));
  EXPECT_TRUE(view->barShown());
  ASSERT_TRUE(spinUntil([&] { return !view->barShown(); }, ShareView::kBarHideMs * 5));
  QTest::keyClick(view, Qt::Key_Shift);
  EXPECT_TRUE(view->barShown());

  // Esc leaves full screen and stays in the call.
  QTest::keyClick(view, Qt::Key_Escape);
  ASSERT_TRUE(shareViewGone());
  ASSERT_TRUE(
      spinUntil([&] { return anna.host.callsOf(QStringLiteral("fullscreen")).size() == 2; }));
  EXPECT_EQ(anna.host.callsOf(QStringLiteral("fullscreen")).last(),
            QStringLiteral("fullscreen false"));
  EXPECT_EQ(bob.leaves, 0);

  // The bar's leave button closes the view, gives the frame back and leaves.
  pane->view()->videoTile(annaCamera)->fullscreenButton()->click();
  view = openShareView();
  ASSERT_NE(view, nullptr);
  bar = qobject_cast<voice::CallControls*>(view->controls());
  ASSERT_NE(bar, nullptr);
  bar->leave()->click();
  ASSERT_TRUE(shareViewGone());
  EXPECT_EQ(bob.leaves, 1);
  ASSERT_TRUE(
      spinUntil([&] { return anna.host.callsOf(QStringLiteral("fullscreen")).size() == 4; }));
  EXPECT_EQ(anna.host.callsOf(QStringLiteral("fullscreen")).last(),
            QStringLiteral("fullscreen false"));
  bob.pane.reset();
}

// Changing the source of a running share: the picker again; a source that
// cannot be captured leaves the running share as it was, another one takes
// its place as a new track, and the others see its frames.
TEST(VoicePaneMedia, ChangingTheShareSourceKeepsTheShareGoing) {
  PaneFixture f;
  const QList<kivlivekit::DesktopSource> sources{
      {QStringLiteral("screen:0"), QStringLiteral("Экран 1"), kivlivekit::DesktopSourceKind::Screen,
       QImage()},
      {QStringLiteral("window:42"), QStringLiteral("Редактор"),
       kivlivekit::DesktopSourceKind::Window, QImage()},
      {QStringLiteral("window:43"), QStringLiteral("Закрытое окно"),
       kivlivekit::DesktopSourceKind::Window, QImage()}};
  auto solid = [](const char* argb) {
    return QStringLiteral("videotestsrc is-live=true pattern=solid-color foreground-color=%1")
        .arg(QLatin1String(argb));
  };
  VoiceCallPane::setShareSourcesForTests(sources, kTestCamera,
                                         {{QStringLiteral("screen:0"), solid("0xffff0000")},
                                          {QStringLiteral("window:42"), solid("0xff0000ff")},
                                          {QStringLiteral("window:43"), kNoCamera}});
  f.openConnected();
  Peer bob(f.lk, QStringLiteral("@bob:kiv"), QStringLiteral("Боб"));
  const QString anna = QStringLiteral("@anna:kiv");
  // What bob sees of the share: its sid and the tint of its frames.
  auto seen = [&]() -> std::pair<QString, QChar> {
    const auto* t = media::remoteTrack(bob.room, anna, kivlivekit::TrackSource::ScreenShare);
    if (!t || !t->subscribed) return {};
    const QImage frame = bob.room.videoFrame(t->sid);
    if (frame.isNull()) return {t->sid, QChar()};
    const QColor c = frame.pixelColor(frame.width() / 2, frame.height() / 2);
    const QChar tint = c.red() > 180 && c.blue() < 80   ? QChar('r')
                       : c.blue() > 180 && c.red() < 80 ? QChar('b')
                                                        : QChar('?');
    return {t->sid, tint};
  };
  auto state = [&] {
    const auto* t = media::remoteTrack(bob.room, anna, kivlivekit::TrackSource::ScreenShare);
    if (!t) return std::string("no publication");
    if (!t->subscribed) return "not subscribed " + t->sid.toStdString();
    return t->sid.toStdString() + " tint " + QString(seen().second).toStdString();
  };
  auto choose = [&](const char* button, int card) -> voice::SharePicker* {
    f.button(button)->click();
    voice::SharePicker* picker = nullptr;
    spinUntil([&] {
      picker = f.pane->findChild<voice::SharePicker*>();
      return picker && picker->isVisible();
    });
    if (picker) picker->cards()[card]->click();
    return picker;
  };
  // Not sharing: no change-source button.
  EXPECT_FALSE(f.button("voiceShareSource")->isVisibleTo(f.pane.get()));
  auto* picker = choose("voiceShare", 0);
  ASSERT_TRUE(picker);
  picker->startButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().busy; }, media::kMediaWaitMs));
  ASSERT_TRUE(f.pane->room()->isScreenShareEnabled());
  const QString first = media::localSid(f.pane->room(), kivlivekit::TrackSource::ScreenShare);
  ASSERT_TRUE(spinUntil(
      [&] {
        return seen() == std::pair{first, QChar('r')};
      },
      media::kMediaWaitMs))
      << state();
  QToolButton* change = f.button("voiceShareSource");
  ASSERT_TRUE(change->isVisibleTo(f.pane.get()));
  EXPECT_EQ(change->toolTip(), QStringLiteral("Сменить источник демонстрации"));
  EXPECT_EQ(f.button("voiceShare")->toolTip(), QStringLiteral("Остановить демонстрацию"));
  QStringList unpublished;
  QObject::connect(&bob.room, &kivlivekit::Room::trackUnpublished,
                   [&](const QString&, const QString& sid) { unpublished << sid; });

  // A window that cannot be captured: the share goes on untouched.
  picker = choose("voiceShareSource", 2);
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->windowTitle(), QStringLiteral("Сменить источник демонстрации"));
  EXPECT_EQ(picker->startButton()->text(), QStringLiteral("Сменить источник"));
  picker->startButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().busy; }, media::kMediaWaitMs));
  EXPECT_TRUE(f.pane->state().message.has_value());
  EXPECT_TRUE(f.pane->room()->isScreenShareEnabled());
  EXPECT_EQ(media::localSid(f.pane->room(), kivlivekit::TrackSource::ScreenShare), first);
  const int frames = f.pane->view()->featuredVideo()->frames();
  ASSERT_TRUE(spinUntil([&] { return f.pane->view()->featuredVideo()->frames() > frames; },
                        media::kMediaWaitMs));
  EXPECT_TRUE(unpublished.isEmpty());

  // Another window: a new share track from the new source, the old one gone.
  picker = choose("voiceShareSource", 1);
  ASSERT_TRUE(picker);
  picker->startButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().busy; }, media::kMediaWaitMs));
  EXPECT_FALSE(f.pane->state().message) << f.pane->state().message->toStdString();
  const QString second = media::localSid(f.pane->room(), kivlivekit::TrackSource::ScreenShare);
  EXPECT_FALSE(second.isEmpty());
  EXPECT_NE(second, first);
  ASSERT_TRUE(spinUntil(
      [&] {
        return seen() == std::pair{second, QChar('b')};
      },
      media::kMediaWaitMs))
      << state();
  ASSERT_TRUE(spinUntil([&] { return unpublished.contains(first); }, media::kMediaWaitMs));
  EXPECT_EQ(f.pane->view()->featuredTile()->sid(), second);
  EXPECT_EQ(f.host.count(QStringLiteral("voice.share_start_requested")), 3);
  // Stopping still stops the new share.
  f.button("voiceShare")->click();
  ASSERT_TRUE(spinUntil([&] { return !f.pane->room()->isScreenShareEnabled(); }));
  ASSERT_TRUE(spinUntil([&] { return unpublished.contains(second); }, media::kMediaWaitMs));
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().busy; }));
  EXPECT_FALSE(f.button("voiceShareSource")->isVisibleTo(f.pane.get()));
  VoiceCallPane::setShareSourcesForTests(std::nullopt);
}

// Another participant's share with its sound: its tile is featured with the
// floating-window button and the sound's volume row, whose mute remembers the
// last volume above 0.
TEST(VoicePaneMedia, ARemoteShareCarriesItsSoundVolumeRow) {
  PaneFixture f;
  f.openConnected();
  Peer bob(f.lk, QStringLiteral("@bob:kiv"), QStringLiteral("Боб"));
  kivlivekit::ScreenCaptureOptions share;
  share.sourceOverride = kTestCamera;
  share.audio = true;
  share.audioSourceOverride = kTone;
  std::optional<QString> published;
  bob.room.setScreenShareEnabled(true, share, [&](const QString& e) { published = e; });
  ASSERT_TRUE(spinUntil([&] { return published.has_value(); }, media::kMediaWaitMs));
  ASSERT_EQ(*published, QString());
  kivlivekit::Room* room = f.pane->room();
  ASSERT_TRUE(spinUntil(
      [&] {
        auto* t = f.pane->view()->featuredTile();
        return t && t->volumeRow() && t->volumeRow()->isVisibleTo(f.pane.get());
      },
      media::kMediaWaitMs));
  VideoTile* tile = f.pane->view()->featuredTile();
  EXPECT_TRUE(tile->screenShare());
  EXPECT_FALSE(tile->pinned());
  EXPECT_EQ(tile->floatButton()->toolTip(), QStringLiteral("Демонстрация поверх окон"));
  const auto* sound = media::remoteTrack(*room, QStringLiteral("@bob:kiv"),
                                         kivlivekit::TrackSource::ScreenShareAudio);
  ASSERT_TRUE(sound);
  const QString soundSid = sound->sid;
  StreamVolumeRow* row = tile->volumeRow();
  // The row that came with the sound gets its room in the tile, and the
  // stage makes room for the taller tile.
  EXPECT_TRUE(spinUntil([&] {
    return row->height() >= row->sizeHint().height() && tile->rect().contains(row->geometry()) &&
           media::allInView(f.pane.get());
  })) << row->height()
      << " of " << row->sizeHint().height() << " at " << row->y() << " in " << tile->height();
  EXPECT_EQ(row->muteButton()->toolTip(), QStringLiteral("Выключить звук демонстрации"));
  EXPECT_EQ(row->slider()->value(), 1000);

  // Slider at 0.4, mute, unmute gives back 0.4.
  row->slider()->setValue(400);
  EXPECT_DOUBLE_EQ(room->trackVolume(soundSid), 0.4);
  row->muteButton()->click();
  EXPECT_DOUBLE_EQ(room->trackVolume(soundSid), 0.0);
  EXPECT_EQ(row->slider()->value(), 0);
  EXPECT_EQ(row->muteButton()->toolTip(), QStringLiteral("Включить звук демонстрации"));
  row->muteButton()->click();
  EXPECT_DOUBLE_EQ(room->trackVolume(soundSid), 0.4);
  // Dragged down to 0: unmute gives back the last position above 0.
  row->slider()->setValue(150);
  row->slider()->setValue(0);
  row->muteButton()->click();
  EXPECT_DOUBLE_EQ(f.pane->shareVolume(QStringLiteral("@bob:kiv")), 0.15);
  EXPECT_DOUBLE_EQ(room->trackVolume(soundSid), 0.15);
  // The own participant never has such a row.
  EXPECT_FALSE(f.pane->hasShareSound(QStringLiteral("@anna:kiv")));
}

TEST(VoicePaneMedia, AnUnpluggedMicrophoneIsReplacedAndTakenBackWithANotice) {
  PaneFixture f;
  const VoiceMediaStack saved = VoiceMediaStack::instance();
  auto listed = std::make_shared<QList<VoiceMediaDevice>>(QList<VoiceMediaDevice>{
      {QStringLiteral("default"), QStringLiteral("Встроенный микрофон"),
       QStringLiteral("audioinput")},
      {QStringLiteral("usb-mic"), QStringLiteral("USB-микрофон"), QStringLiteral("audioinput")},
      {QStringLiteral("default"), QStringLiteral("Динамики"), QStringLiteral("audiooutput")},
      {QStringLiteral("/dev/video3"), QStringLiteral("Камера"), QStringLiteral("videoinput")}});
  VoiceMediaStack::instance().enumerate = [listed]() -> QCoro::Task<QList<VoiceMediaDevice>> {
    QList<VoiceMediaDevice> now = *listed;
    co_return now;
  };
  auto layer = [&](QList<VoiceMediaDevice> list) {
    QList<kivlivekit::MediaDevice> out;
    for (const auto& d : list) out.push_back({d.id, d.label, d.kind});
    return out;
  };
  f.fx->session->setVoiceDevice(QStringLiteral("audioinput"), QStringLiteral("usb-mic"));
  f.fx->session->setVoiceDevice(QStringLiteral("videoinput"), QStringLiteral("/dev/video3"));
  f.openConnected();
  QStringList metered;
  f.host.onPeak = [&](const QString& device) { metered << device; };
  // The gate meters the microphone that is captured: read twice after a switch.
  auto meters = [&](const QString& device) {
    metered.clear();
    return spinUntil([&] { return metered.size() >= 2; }) && metered.last() == device;
  };
  f.pane->toggleMicrophone();
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().microphoneOn && !f.pane->state().busy; }));
  EXPECT_TRUE(meters(QStringLiteral("usb-mic"))) << metered.join(' ').toStdString();
  // The connection's first check only notes what the default output is.
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().defaultLabels.contains("audiooutput"); }));
  EXPECT_FALSE(f.pane->state().deviceNotice);
  const QString first = media::localSid(f.pane->room(), kivlivekit::TrackSource::Microphone);

  // Unplugged, with the camera too (off: it is not switched).
  QList<VoiceMediaDevice> without{listed->at(0), listed->at(2)};
  f.pane->scheduleAudioCheck(layer(without));
  ASSERT_TRUE(spinUntil([&] { return f.pane->state().deviceNotice.has_value(); }));
  EXPECT_EQ(*f.pane->state().deviceNotice, QStringLiteral("Микрофон · Встроенный микрофон"));
  EXPECT_EQ(f.pane->state().deviceOverrides.value("audioinput"), QStringLiteral("default"));
  EXPECT_FALSE(f.pane->state().deviceOverrides.contains("videoinput"));
  EXPECT_TRUE(f.host.reached(QStringLiteral("voice.audio_route_change"), 1));
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().busy && f.pane->state().microphoneOn; }));
  const QString second = media::localSid(f.pane->room(), kivlivekit::TrackSource::Microphone);
  EXPECT_FALSE(second.isEmpty());
  EXPECT_NE(second, first);
  EXPECT_TRUE(meters(QStringLiteral("default"))) << metered.join(' ').toStdString();
  // The saved choice stays; only this connection uses the stand-in.
  EXPECT_EQ(f.fx->session->voiceDevices().value(QStringLiteral("audioinput")),
            QStringLiteral("usb-mic"));

  // Plugged back: taken again, the stand-in forgotten.
  f.pane->scheduleAudioCheck(layer(*listed));
  ASSERT_TRUE(spinUntil(
      [&] { return *f.pane->state().deviceNotice == QStringLiteral("Микрофон · USB-микрофон"); }));
  EXPECT_FALSE(f.pane->state().deviceOverrides.contains("audioinput"));
  EXPECT_TRUE(f.host.reached(QStringLiteral("voice.audio_route_change"), 2));
  ASSERT_TRUE(spinUntil([&] { return !f.pane->state().busy && f.pane->state().microphoneOn; }));
  EXPECT_TRUE(meters(QStringLiteral("usb-mic"))) << metered.join(' ').toStdString();

  // The system's default output moved: told, nothing switched.
  QList<VoiceMediaDevice> moved = *listed;
  moved[2].label = QStringLiteral("Наушники");
  f.pane->scheduleAudioCheck(layer(moved));
  ASSERT_TRUE(spinUntil(
      [&] { return *f.pane->state().deviceNotice == QStringLiteral("Вывод звука · Наушники"); }));
  EXPECT_EQ(f.pane->room()->audioOutputDevice(), QString());
  EXPECT_TRUE(f.host.reached(QStringLiteral("voice.audio_route_change"), 3));
  VoiceMediaStack::instance() = saved;
}

TEST(VoicePane, ChoosingADeviceOfAKindPrefersTheSavedThenTheDefault) {
  using kivlivekit::MediaDevice;
  const QList<MediaDevice> devices{{QStringLiteral(""), QStringLiteral("Без id"), "audioinput"},
                                   {QStringLiteral("a"), QStringLiteral("A"), "audioinput"},
                                   {QStringLiteral("b"), QStringLiteral("B"), "audioinput"},
                                   {QStringLiteral("default"), QStringLiteral("D"), "audiooutput"}};
  struct Case {
    const char* kind;
    const char* preferred;
    std::optional<QString> id;
  };
  const std::vector<Case> cases{
      {"audioinput", "b", QStringLiteral("b")},
      // No "default" entry: the first with an id.
      {"audioinput", "gone", QStringLiteral("a")},
      {"audiooutput", "gone", QStringLiteral("default")},
      {"videoinput", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.preferred);
    const auto chosen = voice::chooseVoiceAudioDevice(devices, QString::fromLatin1(c.kind),
                                                      QString::fromLatin1(c.preferred));
    EXPECT_EQ(chosen ? std::optional<QString>(chosen->id) : std::nullopt, c.id);
  }
}

TEST(VoicePaneMedia, TheHeaderShowsTheMeasuredRoundTrip) {
  PaneFixture f;
  f.lk.server.setPing(1, 10);
  f.openConnected();
  // Statistics come from what the pane receives.
  Peer bob(f.lk, QStringLiteral("@bob:kiv"), QStringLiteral("Боб"));
  kivlivekit::AudioCaptureOptions tone;
  tone.sourceOverride = kTone;
  bob.room.setMicrophoneEnabled(true, tone);
  // The loss needs two readings, the second one tick of 4 seconds later.
  ASSERT_TRUE(
      spinUntil([&] { return f.pane->state().roundTripMs && f.pane->state().lossPercent; }, 30000))
      << f.status().toStdString();
  EXPECT_NEAR(*f.pane->state().lossPercent, 0.0, 5.0);
  EXPECT_GE(*f.pane->state().roundTripMs, 0);
  EXPECT_TRUE(f.status().contains(QString::number(*f.pane->state().roundTripMs) +
                                  QStringLiteral(" мс RTT")))
      << f.status().toStdString();
}

// Packets dropped on the way to the pane: the header shows the share of
// them among those sent between two readings, and no loss once the link mends.
TEST(VoicePaneMedia, TheHeaderShowsTheLossBetweenTwoReadings) {
  PaneFixture f;
  VoiceCallPane::setStatsPeriodForTests(1000);
  f.openConnected();
  Peer bob(f.lk, QStringLiteral("@bob:kiv"), QStringLiteral("Боб"));
  kivlivekit::AudioCaptureOptions tone;
  tone.sourceOverride = kTone;
  bob.room.setMicrophoneEnabled(true, tone);
  const QString anna = QStringLiteral("@anna:kiv");
  const QString bobId = QStringLiteral("@bob:kiv");
  ASSERT_TRUE(
      spinUntil([&] { return media::heard(*f.pane->room(), bobId) > 0.01; }, media::kMediaWaitMs));
  // The loss of the latest tick, shown in the header exactly as measured.
  auto shows = [&](double expected, double tolerance) {
    return spinUntil(
        [&] {
          const auto loss = f.pane->state().lossPercent;
          return loss && std::abs(*loss - expected) <= tolerance &&
                 f.status().contains(QString::number(*loss, 'f', 1) + QStringLiteral("% потерь"));
        },
        media::kMediaWaitMs);
  };
  ASSERT_TRUE(shows(0, 0.5)) << f.status().toStdString();
  struct Case {
    int every;
    double percent;
  };
  // About 50 packets a tick: one more or less moves the share by 2 points.
  for (const Case& c : {Case{10, 10.0}, Case{4, 25.0}, Case{0, 0.0}}) {
    SCOPED_TRACE(c.every);
    ASSERT_TRUE(f.lk.server.dropForwardedPackets(anna, c.every));
    EXPECT_TRUE(shows(c.percent, c.every == 0 ? 0.5 : 3.0)) << f.status().toStdString();
  }
  EXPECT_FALSE(f.lk.server.dropForwardedPackets(QStringLiteral("@nobody:kiv"), 2));
}

// The "audioBuffer" setting reaches the jitter buffers of the remote sound:
// when a track arrives, and at the next tick after it changed during the call.
TEST(VoicePaneMedia, TheStableBufferFollowsTheSettingOnEveryRemoteSound) {
  // The layer's latencies of the stable and the low-latency buffer.
  constexpr int kStable = 200;
  constexpr int kLow = 60;
  PaneFixture f;
  VoiceCallPane::setStatsPeriodForTests(300);
  f.fx->session->setVoiceDevice(QStringLiteral("audioBuffer"), QStringLiteral("stable"));
  f.openConnected();
  kivlivekit::AudioCaptureOptions tone;
  tone.sourceOverride = kTone;
  Peer bob(f.lk, QStringLiteral("@bob:kiv"), QStringLiteral("Боб"));
  bob.room.setMicrophoneEnabled(true, tone);
  auto subscribed = [&](const QString& identity) {
    const auto* t =
        media::remoteTrack(*f.pane->room(), identity, kivlivekit::TrackSource::Microphone);
    return t && t->subscribed;
  };
  ASSERT_TRUE(spinUntil(
      [&] {
        return subscribed(QStringLiteral("@bob:kiv")) &&
               f.pane->room()->audioBufferLatency() == kStable;
      },
      media::kMediaWaitMs))
      << f.pane->room()->audioBufferLatency();
  struct Step {
    const char* value;
    int latency;
  };
  // Only "stable" counts: any other word is the low-latency buffer.
  for (const Step& step :
       {Step{"low", kLow}, Step{"stable", kStable}, Step{"on", kLow}, Step{"stable", kStable}}) {
    SCOPED_TRACE(step.value);
    f.fx->session->setVoiceDevice(QStringLiteral("audioBuffer"), QString::fromLatin1(step.value));
    EXPECT_TRUE(spinUntil([&] { return f.pane->room()->audioBufferLatency() == step.latency; }))
        << f.pane->room()->audioBufferLatency();
  }
  // A sound that arrives later gets the same buffer as the others.
  Peer carol(f.lk, QStringLiteral("@carol:kiv"), QStringLiteral("Кэрол"));
  carol.room.setMicrophoneEnabled(true, tone);
  ASSERT_TRUE(
      spinUntil([&] { return subscribed(QStringLiteral("@carol:kiv")); }, media::kMediaWaitMs));
  EXPECT_TRUE(spinUntil([&] { return f.pane->room()->audioBufferLatency() == kStable; }))
      << f.pane->room()->audioBufferLatency();
}

}  // namespace
}  // namespace kiv::test
