// The voice session on the chats screen: the pane opened from the server
// sidebar, the mini call bar, the tray's voice actions, and one-to-one calls
// with the ring banner and the host's incoming-call toast.

#include <gtest/gtest.h>

#include <QLabel>
#include <QRegularExpression>
#include <QPushButton>
#include <QStackedLayout>
#include <QToolButton>

#include "servers/server_workspace.h"
#include "shell/chats_screen.h"
#include "shell/home_screen.h"
#include "ui/controls.h"
#include "voice_test_support.h"

namespace kiv::test {
namespace {

using voice::VoiceCallPane;

const QString kCall = QStringLiteral("call-00112233445566778899aabbccddeeff");

struct ShellFixture {
  QCoreApplication& application = app();
  DesktopHost host;
  LiveKit lk;
  // A silent microphone from a test source; the camera fails as a missing one would.
  const bool sources = (VoiceCallPane::setCaptureSourcesForTests(kSilence, kNoCamera), true);
  LinkNotifier callLinks;
  std::unique_ptr<ServerFixture> fx;
  std::unique_ptr<Chats> chats;

  explicit ShellFixture(Json rules = Json::array()) {
    Json all = std::move(rules);
    all.push_back(rule("joinVoiceChannel", Json::array({answer(lk.join())})));
    all.push_back(rule("groupInfo", Json::array({answer(J(R"({"members":[],"owner":true})"))})));
    all.push_back(rule("voiceModeration", Json::array({answer(Json::object())})));
    all.push_back(rule("callSignal", Json::array({answer(nullptr)})));
    all.push_back(channelsRule(serverChannels()));
    all.push_back(rosterRule());
    fx = std::make_unique<ServerFixture>(all);
    Chats::Inputs in;
    in.session = fx->session.get();
    in.callActionNotifier = &callLinks;
    chats = std::make_unique<Chats>(in);
    ui::Theme::apply(chats.get());
    chats->resize(1100, 700);
    chats->show();
  }
  ~ShellFixture() { chats.reset(); }

  VoiceCallPane* pane() const { return chats->voicePane(); }
  bool paneInFront() const { return pane() && pane()->isVisibleTo(chats.get()); }
  bool connected() const { return pane() && pane()->connected() && !pane()->state().busy; }
  QToolButton* mini(const char* name) const {
    return chats->miniCallBar()->findChild<QToolButton*>(QLatin1String(name));
  }
  CallSignal signal(const char* action, const QString& id = kCall, qint64 age = 0) const {
    CallSignal s;
    s.action = QString::fromLatin1(action);
    s.id = id;
    s.room = QStringLiteral("!bob:kiv");
    s.sender = QStringLiteral("@bob:kiv");
    s.timestamp = fx->clock - age;
    return s;
  }
  void deliver(const CallSignal& s) { emit fx->session->calls(s); }
  std::vector<Json> sent(const std::string& action) const {
    std::vector<Json> out;
    for (const auto& r : fx->fake.requests("callSignal"))
      if (r.value("action", "") == action) out.push_back(r);
    return out;
  }
  QString bannerTitle() const {
    return chats->ringBanner()->findChild<ui::ElidedLabel*>(QStringLiteral("ringTitle"))->text();
  }
};

TEST(VoiceShell, ServerChannelOpensThePaneTheMiniBarAndFollowsTheTray) {
  ShellFixture f;
  f.chats->switchWorkspace(true);
  f.chats->selectRoom(QStringLiteral("!srv:kiv"));
  auto* workspace = f.chats->serverWorkspace();
  ASSERT_TRUE(spinUntil([&] { return workspace->sidebar() != nullptr; }));
  const ChannelRef channel{QStringLiteral("general"), QStringLiteral("Общий голосовой")};
  // The sidebar's voice channel opens the pane in front of the conversation.
  workspace->sidebar()->inputs().onVoice(channel);
  ASSERT_TRUE(f.pane());
  EXPECT_TRUE(f.chats->state().voiceInFront);
  ASSERT_TRUE(spinUntil([&] { return f.connected(); }, 10000));
  EXPECT_TRUE(f.paneInFront());
  EXPECT_FALSE(f.chats->miniCallBar()->isVisible());
  // The roster reaches the sidebar as its live roster.
  ASSERT_TRUE(spinUntil([&] {
    const auto& in = workspace->sidebar()->inputs();
    return in.voiceChannelId == QStringLiteral("general") && in.liveRoster.size() == 1 &&
           in.liveRoster[0].id == QStringLiteral("@anna:kiv") && in.liveRoster[0].local;
  }));

  // Minimised, the pane stays connected and the mini bar shows.
  f.pane()->findChild<QToolButton*>(QStringLiteral("voiceMinimize"))->click();
  ASSERT_TRUE(spinUntil([&] { return f.chats->miniCallBar()->isVisible(); }));
  EXPECT_FALSE(f.paneInFront());
  EXPECT_TRUE(f.pane()->connected());
  EXPECT_EQ(
      f.chats->miniCallBar()->findChild<ui::ElidedLabel*>(QStringLiteral("miniTitle"))->text(),
      channel.name);
  ASSERT_TRUE(spinUntil([&] { return f.mini("miniMic")->isEnabled(); }));
  f.mini("miniMic")->click();
  ASSERT_TRUE(spinUntil(
      [&] { return f.mini("miniMic")->toolTip() == QStringLiteral("Выключить микрофон"); }));
  EXPECT_TRUE(f.pane()->state().microphoneOn);

  // The tray's "mic" toggles it back; choosing the same channel only brings the pane forward.
  WindowsDesktop::receiveVoiceAction(QStringLiteral("mic"));
  ASSERT_TRUE(
      spinUntil([&] { return !f.pane()->state().microphoneOn && !f.pane()->state().busy; }));
  VoiceCallPane* same = f.pane();
  const int joins = static_cast<int>(f.fx->fake.requests("joinVoiceChannel").size());
  workspace->sidebar()->inputs().onVoice(channel);
  EXPECT_EQ(f.pane(), same);
  EXPECT_TRUE(f.chats->state().voiceInFront);
  EXPECT_FALSE(f.chats->miniCallBar()->isVisible());
  EXPECT_EQ(static_cast<int>(f.fx->fake.requests("joinVoiceChannel").size()), joins);
  EXPECT_EQ(f.chats->state().liveRoster.size(), 1);

  // The tray's "leave" removes the pane and the room is left.
  WindowsDesktop::receiveVoiceAction(QStringLiteral("leave"));
  EXPECT_FALSE(f.pane());
  EXPECT_FALSE(f.chats->state().voiceTarget);
  EXPECT_TRUE(f.host.reached(QStringLiteral("voice.closed"), 1));
  ASSERT_TRUE(spinUntil([&] { return f.lk.in().isEmpty(); }, 10000));
  EXPECT_FALSE(f.chats->miniCallBar()->isVisible());
  // Without a voice session the tray's actions do nothing.
  WindowsDesktop::receiveVoiceAction(QStringLiteral("mic"));
  EXPECT_FALSE(f.pane());
  EXPECT_TRUE(f.sent("end").empty());
}

TEST(VoiceShell, IncomingRingAcceptedFromTheToastIgnoresItsOwnRepeat) {
  ShellFixture f;
  f.deliver(f.signal("ring", kCall, 1000));
  ASSERT_TRUE(f.chats->state().directCall);
  EXPECT_TRUE(f.chats->ringBanner()->isVisible());
  EXPECT_EQ(f.bannerTitle(), QStringLiteral("Входящий звонок · Боб"));
  ASSERT_TRUE(f.chats->callToastId());
  const QString toast = *f.chats->callToastId();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(toast).hasMatch());
  ASSERT_TRUE(spinUntil([&] { return !f.host.callsOf(QStringLiteral("notifyCall")).isEmpty(); }));
  EXPECT_EQ(f.host.callsOf(QStringLiteral("notifyCall")),
            QStringList{QStringLiteral("notifyCall ") + toast + QStringLiteral(" !bob:kiv")});
  ASSERT_TRUE(spinUntil([&] { return !f.host.callsOf(QStringLiteral("playRingtone")).isEmpty(); }));
  EXPECT_EQ(f.host.callsOf(QStringLiteral("playRingtone")).first(),
            QStringLiteral("playRingtone  60"));

  // The sync hands the same ring on again: it is ignored, never declined.
  f.deliver(f.signal("ring", kCall, 500));
  // A second caller while this one rings is declined at once.
  const QString other = QStringLiteral("call-ffeeddccbbaa99887766554433221100");
  f.deliver(f.signal("ring", other));
  ASSERT_TRUE(spinUntil([&] { return f.sent("decline").size() == 1; }));
  EXPECT_EQ(f.sent("decline")[0].value("call", ""), other.toStdString());
  EXPECT_EQ(f.chats->state().directCall->id, kCall);

  // A link for another toast does nothing; the current toast's accept answers.
  f.callLinks.setValue(QStringLiteral("kivchat://call/0123456789abcdef0123456789abcdef/accept"));
  EXPECT_FALSE(f.pane());
  f.callLinks.setValue(QStringLiteral("kivchat://call/") + toast + QStringLiteral("/accept"));
  ASSERT_TRUE(f.pane());
  EXPECT_EQ(f.pane()->inputs().voice.channel.id, kCall);
  EXPECT_EQ(f.pane()->inputs().voice.channel.name, QStringLiteral("Боб"));
  EXPECT_TRUE(f.pane()->inputs().startMicrophone);
  EXPECT_FALSE(f.pane()->inputs().startCamera);
  EXPECT_FALSE(f.chats->ringBanner()->isVisible());
  EXPECT_FALSE(f.chats->callToastId());
  ASSERT_TRUE(spinUntil([&] { return f.sent("accept").size() == 1; }));
  EXPECT_EQ(f.sent("accept")[0].value("kind", ""), "audio");
  ASSERT_TRUE(spinUntil([&] { return !f.host.callsOf(QStringLiteral("dismissCall")).isEmpty(); }));
  ASSERT_TRUE(spinUntil([&] { return !f.host.callsOf(QStringLiteral("stopRingtone")).isEmpty(); }));
  EXPECT_EQ(f.sent("decline").size(), 1u);

  // The call starts with the microphone on; the clock runs once bob is in.
  ASSERT_TRUE(spinUntil([&] { return f.connected() && f.pane()->state().microphoneOn; }, 10000));
  const auto join = f.fx->fake.requests("joinVoiceChannel").back();
  EXPECT_EQ(join.value("room", ""), "!bob:kiv");
  EXPECT_EQ(join.value("channel", ""), kCall.toStdString());
  EXPECT_FALSE(f.chats->callClockRunning());
  Peer bob(f.lk, QStringLiteral("@bob:kiv"), QStringLiteral("Боб"));
  ASSERT_TRUE(spinUntil([&] { return f.chats->callClockRunning(); }));

  // The same ring handed on again while the call runs: ignored, the call goes on.
  VoiceCallPane* running = f.pane();
  f.deliver(f.signal("ring", kCall));
  EXPECT_EQ(f.pane(), running);
  ASSERT_TRUE(f.chats->state().directCall);
  EXPECT_EQ(f.chats->state().directCall->id, kCall);
  EXPECT_FALSE(f.chats->ringBanner()->isVisible());
  EXPECT_FALSE(f.chats->callToastId());
  EXPECT_TRUE(f.connected());

  // Leaving ends the call with its duration in whole seconds, truncated, and
  // the caller as initiator.
  f.chats->setCallClockElapsedForTests(90'700);
  f.pane()->findChild<QToolButton*>(QStringLiteral("voiceLeave"))->click();
  EXPECT_FALSE(f.chats->state().directCall);
  EXPECT_FALSE(f.chats->state().voiceTarget);
  ASSERT_TRUE(spinUntil([&] { return f.sent("end").size() == 1; }));
  const auto end = f.sent("end")[0];
  EXPECT_EQ(end.value("call", ""), kCall.toStdString());
  EXPECT_EQ(end.value("initiator", ""), "@bob:kiv");
  EXPECT_EQ(end.value("duration", -1), 90);
  // Nothing else was declined on the way: the repeat was not taken for a second caller.
  EXPECT_EQ(f.sent("decline").size(), 1u);
}

// The host's toast hands its actions back as links; only the current toast's,
// while the call still rings, count.
TEST(VoiceShell, TheToastsLinksOnARingingCall) {
  ShellFixture f;
  struct Case {
    const char* name;
    const char* action;
    qint64 laterMs;  // how long after the ring the link arrives
    bool declines;
  };
  const Case cases[] = {
      {"decline", "decline", 1000, true},
      {"open only clears the link", "open", 1000, false},
      {"decline too late", "decline", 45'000, false},
      {"unknown action", "answer", 1000, false},
  };
  int calls = 0;
  for (const Case& c : cases) {
    const QString id = QStringLiteral("call-%1").arg(++calls, 32, 10, QLatin1Char('0'));
    f.deliver(f.signal("ring", id));
    ASSERT_TRUE(f.chats->state().directCall) << c.name;
    ASSERT_TRUE(f.chats->callToastId()) << c.name;
    const QString toast = *f.chats->callToastId();
    f.fx->clock += c.laterMs;
    f.callLinks.setValue(QStringLiteral("kivchat://call/") + toast + QLatin1Char('/') +
                         QLatin1String(c.action));
    EXPECT_FALSE(f.callLinks.value()) << c.name;
    EXPECT_FALSE(f.pane()) << c.name;
    if (c.declines) {
      EXPECT_FALSE(f.chats->state().directCall) << c.name;
      EXPECT_FALSE(f.chats->ringBanner()->isVisible()) << c.name;
      EXPECT_FALSE(f.chats->callToastId()) << c.name;
      ASSERT_TRUE(spinUntil([&] { return f.sent("decline").size() == 1; })) << c.name;
      const auto decline = f.sent("decline")[0];
      EXPECT_EQ(decline.value("call", ""), id.toStdString()) << c.name;
      EXPECT_EQ(decline.value("initiator", ""), "@bob:kiv") << c.name;
      EXPECT_FALSE(decline.contains("duration")) << c.name;
      ASSERT_TRUE(spinUntil([&] {
        return f.host.callsOf(QStringLiteral("dismissCall")).size() == calls;
      })) << c.name;
    } else {
      // The call rings on; the peer's "end" takes it down.
      ASSERT_TRUE(f.chats->state().directCall) << c.name;
      EXPECT_EQ(f.chats->state().directCall->id, id) << c.name;
      EXPECT_TRUE(f.chats->ringBanner()->isVisible()) << c.name;
      EXPECT_EQ(f.chats->callToastId(), std::optional<QString>(toast)) << c.name;
      f.deliver(f.signal("end", id));
      EXPECT_FALSE(f.chats->state().directCall) << c.name;
    }
  }
  // Only the first case sent anything.
  spinFor(30);
  EXPECT_EQ(f.sent("decline").size(), 1u);
  EXPECT_TRUE(f.sent("end").empty());
}

TEST(VoiceShell, RingsInAMutedChatOnlyShowTheBannerAndABlockedContactsAreIgnored) {
  ShellFixture f(Json::array({rule("blockContact", Json::array({answer(nullptr)}))}));
  const Room bob = f.fx->room(QStringLiteral("!bob:kiv"));
  f.fx->session->setMute(bob, std::nullopt, true);
  ASSERT_TRUE(f.fx->session->muted(bob));

  // Muted: the banner, no ringtone and no toast; the banner still declines.
  f.deliver(f.signal("ring", kCall, 1000));
  ASSERT_TRUE(f.chats->state().directCall);
  EXPECT_TRUE(f.chats->ringBanner()->isVisible());
  EXPECT_EQ(f.bannerTitle(), QStringLiteral("Входящий звонок · Боб"));
  EXPECT_FALSE(f.chats->callToastId());
  f.chats->ringBanner()->findChild<QToolButton*>(QStringLiteral("ringHangUp"))->click();
  EXPECT_FALSE(f.chats->state().directCall);
  ASSERT_TRUE(spinUntil([&] { return f.sent("decline").size() == 1; }));
  EXPECT_EQ(f.sent("decline")[0].value("call", ""), kCall.toStdString());

  // Muted and left alone: the banner goes when the ring's time is up, nothing sent.
  const QString late = QStringLiteral("call-ffeeddccbbaa99887766554433221100");
  f.deliver(f.signal("ring", late, 44'900));
  ASSERT_TRUE(f.chats->state().directCall);
  EXPECT_TRUE(f.chats->ringBanner()->isVisible());
  ASSERT_TRUE(spinUntil([&] { return !f.chats->state().directCall; }));
  EXPECT_FALSE(f.chats->ringBanner()->isVisible());
  // A round trip to the worker after every host call the rings could have made.
  run(f.fx->session->blockContact(bob, true));
  EXPECT_TRUE(f.host.callsOf(QStringLiteral("playRingtone")).isEmpty());
  EXPECT_TRUE(f.host.callsOf(QStringLiteral("notifyCall")).isEmpty());
  EXPECT_EQ(f.sent("decline").size(), 1u);

  // Blocked, muted or not: no banner, no ringtone, nothing sent.
  ASSERT_TRUE(f.fx->session->contactBlocked(f.fx->room(QStringLiteral("!bob:kiv"))));
  f.fx->session->setMute(bob, std::nullopt);
  ASSERT_FALSE(f.fx->session->muted(bob));
  f.deliver(f.signal("ring", QStringLiteral("call-0123456789abcdef0123456789abcdef")));
  EXPECT_FALSE(f.chats->state().directCall);
  EXPECT_FALSE(f.chats->ringBanner()->isVisible());
  EXPECT_FALSE(f.chats->callToastId());
  run(f.fx->session->blockContact(bob, false));
  EXPECT_TRUE(f.host.callsOf(QStringLiteral("playRingtone")).isEmpty());
  EXPECT_TRUE(f.host.callsOf(QStringLiteral("notifyCall")).isEmpty());
  EXPECT_EQ(f.sent("decline").size(), 1u);
}

TEST(VoiceShell, RingsThatDoNotCountAndTheBannersDecline) {
  ShellFixture f;
  // Too old, from someone who is not the chat's peer, or in another room: ignored.
  f.deliver(f.signal("ring", kCall, 45'000));
  auto stranger = f.signal("ring");
  stranger.sender = QStringLiteral("@mallory:kiv");
  f.deliver(stranger);
  auto group = f.signal("ring");
  group.room = QStringLiteral("!srv:kiv");
  f.deliver(group);
  EXPECT_FALSE(f.chats->state().directCall);
  EXPECT_FALSE(f.chats->ringBanner()->isVisible());

  // A ring 44.9 s old still rings; declining it on the banner sends "decline".
  f.deliver(f.signal("ring", kCall, 44'900));
  ASSERT_TRUE(f.chats->state().directCall);
  auto* hangUp = f.chats->ringBanner()->findChild<QToolButton*>(QStringLiteral("ringHangUp"));
  EXPECT_EQ(hangUp->toolTip(), QStringLiteral("Отклонить"));
  hangUp->click();
  EXPECT_FALSE(f.chats->state().directCall);
  ASSERT_TRUE(spinUntil([&] { return f.sent("decline").size() == 1; }));
  EXPECT_EQ(f.sent("decline")[0].value("call", ""), kCall.toStdString());
  EXPECT_FALSE(f.sent("decline")[0].contains("duration"));
}

TEST(VoiceShell, OutgoingCallRunsOnThePeersAcceptAndEndsOnTheirEnd) {
  ShellFixture f;
  f.chats->startCall(f.fx->room(QStringLiteral("!bob:kiv")), true);
  ASSERT_TRUE(f.chats->state().directCall);
  const CallSignal call = *f.chats->state().directCall;
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^call-[0-9a-f]{32}$")).match(call.id).hasMatch());
  EXPECT_EQ(f.bannerTitle(), QStringLiteral("Ожидание ответа…"));
  EXPECT_FALSE(
      f.chats->ringBanner()->findChild<QPushButton*>(QStringLiteral("ringAccept"))->isVisible());
  ASSERT_TRUE(spinUntil([&] { return f.sent("ring").size() == 1; }));
  EXPECT_EQ(f.sent("ring")[0].value("kind", ""), "video");
  // A second call while this one rings is refused with a notice.
  f.chats->startCall(f.fx->room(QStringLiteral("!bob:kiv")), false);
  EXPECT_EQ(f.chats->noticeText(),
            QStringLiteral("Заверши текущий звонок или выйди из голосового канала."));

  f.deliver(f.signal("accept", call.id));
  ASSERT_TRUE(f.pane());
  EXPECT_EQ(f.pane()->inputs().voice.channel.id, call.id);
  EXPECT_TRUE(f.pane()->inputs().startCamera);
  ASSERT_TRUE(spinUntil([&] { return f.connected(); }, 10000));
  // The camera cannot start yet: the pane says so and keeps the call.
  ASSERT_TRUE(spinUntil([&] { return f.pane()->state().message.has_value(); }));
  EXPECT_EQ(*f.pane()->state().message, QStringLiteral("Не удалось включить: камера."));

  // The peer hangs up: the pane closes and nothing is sent.
  f.deliver(f.signal("end", call.id));
  EXPECT_FALSE(f.pane());
  EXPECT_FALSE(f.chats->state().directCall);
  spinFor(30);
  EXPECT_TRUE(f.sent("end").empty());
}

}  // namespace
}  // namespace kiv::test
