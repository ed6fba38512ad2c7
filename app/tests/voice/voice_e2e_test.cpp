// Voice between two app sessions, each with its own real worker, against the
// homeserver test double over TLS: the double signs the voice tokens for the
// loopback LiveKit test server, which serves wss: with a certificate of the
// same test authority. One-to-one calls (ring, accept on the banner or the
// notification, talk, hang up from either side; decline) and a server voice
// channel, the sound measured where it plays.

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "kiv_testserver/homeserver.hpp"
#include "servers/server_sidebar.h"
#include "servers/server_workspace.h"
#include "shell/chats_screen.h"
#include "shell/home_screen.h"
#include "test_certificates.hpp"
#include "ui/controls.h"
#include "voice_test_support.h"

namespace kiv::test {
namespace {

using voice::VoiceCallPane;

// Media over loopback takes a while on a loaded machine.
constexpr int kMediaWaitMs = 30000;
constexpr int kServerWaitMs = 40000;

testserver::HomeserverOptions withCertificates(const kiv::testing::TestCertificates& certs) {
  testserver::HomeserverOptions options;
  options.cert_file = certs.cert_file;
  options.key_file = certs.key_file;
  options.ca_file = certs.ca_file;
  return options;
}

// The double, the media server it hands out and two signed-in sessions on
// real workers; the media server trusts what the program trusts.
struct TwoOnTheDouble {
  QCoreApplication& application = app();
  DesktopHost host;
  QTemporaryDir dir;
  const kiv::testing::TestCertificates certs =
      kiv::testing::make_test_certificates(dir.filePath(QStringLiteral("certs")).toStdString());
  testserver::Homeserver server{withCertificates(certs)};
  kivtestlivekit::Server livekit{kLiveKitKey, kLiveKitSecret};
  // Both speak a tone; nobody has a camera.
  const bool sources = (VoiceCallPane::setCaptureSourcesForTests(kTone, kNoCamera), true);
  std::unique_ptr<OrvoSession> anna;
  std::unique_ptr<OrvoSession> bob;

  TwoOnTheDouble() {
    EXPECT_TRUE(livekit.useTls(QString::fromStdString(certs.cert_file),
                               QString::fromStdString(certs.key_file)));
    EXPECT_TRUE(livekit.listen());
    // TLS only: a pane that joins it came over wss:.
    EXPECT_TRUE(livekit.url().startsWith(QStringLiteral("wss://127.0.0.1:")));
    server.start();
    server.control("POST", "users",
                   {{"username", "anna"}, {"password", "pw-anna"}, {"displayname", "Анна"}});
    server.control("POST", "users",
                   {{"username", "bob"}, {"password", "pw-bob"}, {"displayname", "Борис"}});
    server.control("PUT", "service/voice",
                   {{"server_url", livekit.url().toStdString() + "/"},
                    {"api_key", kLiveKitKey.toStdString()},
                    {"api_secret", kLiveKitSecret.toStdString()}});
    qputenv("KIV_HOMESERVER_URL", QByteArray::fromStdString(server.base_url() + "/"));
    qputenv("KIV_EXTRA_CA_FILE", QByteArray::fromStdString(certs.ca_file));
    qputenv("KIV_SECRET_KEY_FILE", dir.filePath(QStringLiteral("secret.key")).toLocal8Bit());
    anna = signIn(QStringLiteral("anna"), QStringLiteral("pw-anna"));
    bob = signIn(QStringLiteral("bob"), QStringLiteral("pw-bob"));
  }
  ~TwoOnTheDouble() {
    for (auto* s : {anna.get(), bob.get()})
      if (s) run(s->close(), 10000);
    anna.reset();
    bob.reset();
    qunsetenv("KIV_HOMESERVER_URL");
    qunsetenv("KIV_EXTRA_CA_FILE");
    qunsetenv("KIV_SECRET_KEY_FILE");
    server.stop();
  }

  // Passes every second, as a running program makes them (rings and
  // answers travel by them).
  std::unique_ptr<OrvoSession> signIn(const QString& user, const QString& password) {
    auto s = std::make_unique<OrvoSession>(dir.filePath(user + QStringLiteral("-worker")));
    s->setWorkerProgram(QStringLiteral(KIV_REAL_WORKER));
    s->setSyncPeriod(std::chrono::milliseconds(1000));
    s->setDesktopHooks(quietDesktop());
    auto restored = run(s->restore(), 20000);
    EXPECT_FALSE(restored->error) << failureOf(restored);
    auto in = run(s->signIn(user, password), kServerWaitMs);
    EXPECT_FALSE(in->error) << failureOf(in);
    if (restored->error || in->error) return nullptr;
    return s;
  }
  bool ready() const { return anna && bob; }

  // The room as the session lists it, once `holds` says it is as wanted.
  static std::optional<Room> listed(OrvoSession& s, const QString& id,
                                    const std::function<bool(const Room&)>& holds) {
    std::optional<Room> found;
    spinUntil(
        [&] {
          run(s.sync(), 20000);
          for (const auto& r : s.rooms())
            if (r.id == id && holds(r)) found = r;
          return found.has_value();
        },
        kServerWaitMs);
    return found;
  }

  // Anna's encrypted chat with bob, joined on both sides, each seeing the other.
  std::optional<QString> directChat() {
    auto made = run(anna->invite(QStringLiteral("bob")), kServerWaitMs);
    EXPECT_FALSE(made->error) << failureOf(made);
    if (made->error) return std::nullopt;
    const QString id = *made->value;
    const auto invited =
        listed(*bob, id, [](const Room& r) { return r.membership == Membership::invite; });
    EXPECT_TRUE(invited) << "the invitation did not reach bob";
    if (!invited) return std::nullopt;
    auto joined = run(bob->join(*invited), kServerWaitMs);
    EXPECT_FALSE(joined->error) << failureOf(joined);
    auto both = [](const QString& peer) {
      return [peer](const Room& r) {
        return r.membership == Membership::join && r.encrypted && r.peer == peer;
      };
    };
    const bool ok = listed(*bob, id, both(QStringLiteral("@anna:localhost"))) &&
                    listed(*anna, id, both(QStringLiteral("@bob:localhost")));
    EXPECT_TRUE(ok) << "the chat is not joined and encrypted on both sides";
    return ok ? std::optional<QString>(id) : std::nullopt;
  }

  // `callLinks` carries the incoming-call notification's actions.
  std::unique_ptr<Chats> screen(OrvoSession* session, LinkNotifier* callLinks = nullptr) {
    Chats::Inputs in;
    in.session = session;
    in.callActionNotifier = callLinks;
    auto chats = std::make_unique<Chats>(in);
    ui::Theme::apply(chats.get());
    chats->resize(1100, 700);
    chats->show();
    return chats;
  }
};

bool connected(const Chats& c) {
  return c.voicePane() && c.voicePane()->connected() && !c.voicePane()->state().busy;
}

// The level at which the pane plays `identity`'s microphone.
double heard(const Chats& c, const QString& identity) {
  if (!c.voicePane() || !c.voicePane()->room()) return 0.0;
  const kivlivekit::Room& room = *c.voicePane()->room();
  for (const auto& p : room.remoteParticipants())
    if (p.identity == identity)
      for (const auto& t : p.tracks)
        if (t.source == kivlivekit::TrackSource::Microphone && t.subscribed)
          return room.trackLevel(t.sid);
  return 0.0;
}

QString bannerTitle(const Chats& c) {
  return c.ringBanner()->findChild<ui::ElidedLabel*>(QStringLiteral("ringTitle"))->text();
}

template <typename W>
W* child(const QWidget* root, const char* name) {
  return root ? root->findChild<W*>(QLatin1String(name)) : nullptr;
}

// Chooses "Аудиозвонок" in the menu of the chat header's call button.
bool placeCall(Chats& chats, const QString& roomId) {
  chats.selectRoom(roomId);
  QToolButton* button = nullptr;
  if (!spinUntil([&] {
        button = child<QToolButton>(&chats, "callButton");
        return button && button->isVisibleTo(&chats) && button->isEnabled() && button->menu();
      }))
    return false;
  for (QAction* a : button->menu()->actions())
    if (a->text() == QStringLiteral("Аудиозвонок")) {
      a->trigger();
      return true;
    }
  return false;
}

const QString kAnna = QStringLiteral("@anna:localhost");
const QString kBob = QStringLiteral("@bob:localhost");

TEST(VoiceEndToEnd, OneToOneCallsRingCarrySoundBothWaysAndEndOrAreDeclined) {
  TwoOnTheDouble two;
  ASSERT_TRUE(two.ready());
  const auto chat = two.directChat();
  ASSERT_TRUE(chat);
  LinkNotifier bobCallLinks;
  auto annaScreen = two.screen(two.anna.get());
  auto bobScreen = two.screen(two.bob.get(), &bobCallLinks);

  // Anna calls from the chat's header; bob's screen rings.
  ASSERT_TRUE(placeCall(*annaScreen, *chat));
  ASSERT_TRUE(annaScreen->state().directCall);
  const QString callId = annaScreen->state().directCall->id;
  EXPECT_EQ(bannerTitle(*annaScreen), QStringLiteral("Ожидание ответа…"));
  ASSERT_TRUE(spinUntil([&] { return bobScreen->ringBanner()->isVisible(); }, kServerWaitMs));
  ASSERT_TRUE(bobScreen->state().directCall);
  EXPECT_EQ(bobScreen->state().directCall->id, callId);
  EXPECT_EQ(bannerTitle(*bobScreen), QStringLiteral("Входящий звонок · Анна"));

  // Bob accepts on the banner: both panes join the call's room over wss:.
  auto* accept = child<QPushButton>(bobScreen->ringBanner(), "ringAccept");
  ASSERT_TRUE(accept && accept->isVisible());
  accept->click();
  ASSERT_TRUE(spinUntil([&] { return connected(*bobScreen); }, kServerWaitMs))
      << (bobScreen->voicePane() ? bobScreen->voicePane()->statusText().toStdString() : "no pane");
  ASSERT_TRUE(spinUntil([&] { return connected(*annaScreen); }, kServerWaitMs))
      << (annaScreen->voicePane() ? annaScreen->voicePane()->statusText().toStdString()
                                  : "no pane");
  EXPECT_FALSE(annaScreen->ringBanner()->isVisible());
  EXPECT_FALSE(bobScreen->ringBanner()->isVisible());
  const QString room = *chat + QStringLiteral("/") + callId;
  ASSERT_TRUE(spinUntil([&] { return two.livekit.participants(room).size() == 2; }));

  // A call starts with the microphone on: each hears the other.
  ASSERT_TRUE(spinUntil([&] { return heard(*bobScreen, kAnna) > 0.05; }, kMediaWaitMs));
  ASSERT_TRUE(spinUntil([&] { return heard(*annaScreen, kBob) > 0.05; }, kMediaWaitMs));
  ASSERT_TRUE(spinUntil([&] { return annaScreen->callClockRunning(); }));
  // Anna's microphone off from her pane: bob hears silence.
  child<QToolButton>(annaScreen->voicePane(), "voiceMic")->click();
  ASSERT_TRUE(spinUntil([&] {
    return !annaScreen->voicePane()->state().microphoneOn && !annaScreen->voicePane()->state().busy;
  }));
  ASSERT_TRUE(spinUntil([&] { return heard(*bobScreen, kAnna) < 0.005; }, kMediaWaitMs));
  EXPECT_TRUE(spinUntil([&] { return heard(*annaScreen, kBob) > 0.02; }));

  // Anna hangs up: bob's pane closes with the call's end, the room empties.
  child<QToolButton>(annaScreen->voicePane(), "voiceLeave")->click();
  EXPECT_FALSE(annaScreen->state().directCall);
  ASSERT_TRUE(spinUntil([&] { return !bobScreen->voicePane(); }, kServerWaitMs));
  EXPECT_FALSE(bobScreen->state().directCall);
  ASSERT_TRUE(spinUntil([&] { return two.livekit.participants(room).isEmpty(); }, 10000));

  // A second call, declined on bob's banner: the caller stops ringing and
  // nobody enters a room.
  ASSERT_TRUE(placeCall(*annaScreen, *chat));
  ASSERT_TRUE(annaScreen->state().directCall);
  const QString second = annaScreen->state().directCall->id;
  EXPECT_NE(second, callId);
  ASSERT_TRUE(spinUntil(
      [&] {
        return bobScreen->ringBanner()->isVisible() && bobScreen->state().directCall &&
               bobScreen->state().directCall->id == second;
      },
      kServerWaitMs));
  auto* decline = child<QToolButton>(bobScreen->ringBanner(), "ringHangUp");
  ASSERT_TRUE(decline);
  EXPECT_EQ(decline->toolTip(), QStringLiteral("Отклонить"));
  decline->click();
  EXPECT_FALSE(bobScreen->state().directCall);
  ASSERT_TRUE(spinUntil([&] { return !annaScreen->state().directCall; }, kServerWaitMs));
  EXPECT_FALSE(annaScreen->ringBanner()->isVisible());
  EXPECT_FALSE(annaScreen->voicePane());
  EXPECT_FALSE(bobScreen->voicePane());
  EXPECT_TRUE(two.livekit.participants(*chat + QStringLiteral("/") + second).isEmpty());

  // A third, accepted from the incoming-call notification and hung up by bob.
  ASSERT_TRUE(placeCall(*annaScreen, *chat));
  const QString third = annaScreen->state().directCall->id;
  ASSERT_TRUE(spinUntil(
      [&] {
        return bobScreen->state().directCall && bobScreen->state().directCall->id == third &&
               bobScreen->callToastId();
      },
      kServerWaitMs));
  bobCallLinks.setValue(QStringLiteral("kivchat://call/") + *bobScreen->callToastId() +
                        QStringLiteral("/accept"));
  ASSERT_TRUE(
      spinUntil([&] { return connected(*bobScreen) && connected(*annaScreen); }, kServerWaitMs));
  const QString thirdRoom = *chat + QStringLiteral("/") + third;
  ASSERT_TRUE(spinUntil([&] { return heard(*annaScreen, kBob) > 0.05; }, kMediaWaitMs));
  child<QToolButton>(bobScreen->voicePane(), "voiceLeave")->click();
  ASSERT_TRUE(spinUntil([&] { return !annaScreen->voicePane(); }, kServerWaitMs));
  EXPECT_FALSE(annaScreen->state().directCall);
  ASSERT_TRUE(spinUntil([&] { return two.livekit.participants(thirdRoom).isEmpty(); }, 10000));
}

TEST(VoiceEndToEnd, TwoMembersInAServerVoiceChannelHearEachOther) {
  TwoOnTheDouble two;
  ASSERT_TRUE(two.ready());
  auto made = run(two.anna->createServer(QStringLiteral("Гильдия")), kServerWaitMs);
  ASSERT_FALSE(made->error) << failureOf(made);
  const QString serverId = *made->value;
  two.server.control("POST", "rooms/" + serverId.toStdString() + "/membership",
                     {{"user_id", kBob.toStdString()}, {"membership", "join"}});
  for (auto* s : {two.anna.get(), two.bob.get()})
    ASSERT_TRUE(TwoOnTheDouble::listed(
        *s, serverId, [](const Room& r) { return r.membership == Membership::join && r.server; }));

  // Each opens the server and clicks its voice channel in the sidebar.
  std::vector<std::unique_ptr<Chats>> screens;
  for (auto* s : {two.anna.get(), two.bob.get()}) {
    auto chats = two.screen(s);
    chats->switchWorkspace(true);
    chats->selectRoom(serverId);
    servers::ServerWorkspace* workspace = chats->serverWorkspace();
    QWidget* row = nullptr;
    ASSERT_TRUE(spinUntil(
        [&] {
          row = workspace->sidebar()
                    ? workspace->sidebar()->findChild<QWidget*>(QStringLiteral("voice/general"))
                    : nullptr;
          return row && row->isVisibleTo(chats.get());
        },
        kServerWaitMs));
    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return connected(*chats); }, kServerWaitMs))
        << (chats->voicePane() ? chats->voicePane()->statusText().toStdString() : "no pane");
    screens.push_back(std::move(chats));
  }
  Chats& anna = *screens[0];
  Chats& bob = *screens[1];
  const QString room = serverId + QStringLiteral("/general");
  ASSERT_TRUE(spinUntil([&] { return two.livekit.participants(room).size() == 2; }));
  ASSERT_TRUE(spinUntil([&] { return anna.voicePane()->view()->tiles().size() == 2; }));
  ASSERT_TRUE(spinUntil([&] { return bob.voicePane()->view()->tiles().size() == 2; }));

  // A channel is entered with the microphone off: silence until each turns it on.
  EXPECT_LT(heard(bob, kAnna), 0.001);
  for (Chats* c : {&anna, &bob}) {
    child<QToolButton>(c->voicePane(), "voiceMic")->click();
    ASSERT_TRUE(spinUntil(
        [&] { return c->voicePane()->state().microphoneOn && !c->voicePane()->state().busy; }));
  }
  ASSERT_TRUE(spinUntil([&] { return heard(bob, kAnna) > 0.05; }, kMediaWaitMs));
  ASSERT_TRUE(spinUntil([&] { return heard(anna, kBob) > 0.05; }, kMediaWaitMs));
  ASSERT_TRUE(spinUntil([&] { return bob.voicePane()->view()->tile(kAnna)->microphone(); }));

  // Bob leaves from his pane; anna stays alone in the channel.
  child<QToolButton>(bob.voicePane(), "voiceLeave")->click();
  ASSERT_TRUE(spinUntil([&] { return !bob.voicePane(); }));
  ASSERT_TRUE(
      spinUntil([&] { return two.livekit.participants(room) == QStringList{kAnna}; }, 10000));
  ASSERT_TRUE(spinUntil([&] { return anna.voicePane()->view()->tiles().size() == 1; }));
  EXPECT_TRUE(connected(anna));
}

}  // namespace
}  // namespace kiv::test
