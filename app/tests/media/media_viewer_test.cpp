// The media viewer on real widgets under the offscreen platform: stepping,
// images measured by their header, playback through the loopback server
// (with a stand-in player for the transport logic, and the real Qt
// Multimedia player on a real file), saving and closing.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <qcoro/qcorosignal.h>

#include "media/chat_media.h"
#include "media/media_viewer.h"
#include "qt/tool_tip.h"
#include "session_test_support.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// Stands in for the platform player: values change only when the test or a
// call changes them.
class FakePlayer : public MediaPlayer {
 public:
  // Live fakes in order of creation. The pointers are not owned: the constructor appends and the
  // destructor removes, so the list holds no dead player.
  static inline QList<FakePlayer*> made;
  // What the next initialize() reports. The FakePlayers constructor sets it back to true, so a
  // test that wants a failure must change it after creating FakePlayers.
  static inline bool initializes = true;
  static inline qint64 duration = 60'000;
  QUrl url;
  QStringList calls;
  bool disposed = false;

  // These two counters run on across tests and are not reset, so a test notes their values first
  // and compares differences.
  static inline int created = 0;
  static inline int disposals = 0;
  explicit FakePlayer(QUrl u) : url(std::move(u)) {
    made.append(this);
    ++created;
  }
  ~FakePlayer() override { made.removeOne(this); }

  // A QCoro task starts running at the call and this body never suspends, so the new value is in
  // place when the call returns. With initializes false it still ends normally and sets duration
  // and size; the failure shows only in the initialized flag.
  QCoro::Task<> initialize() override {
    calls << "init";
    PlayerValue v = value_;
    v.initialized = initializes;
    v.durationMs = duration;
    v.videoSize = QSize(320, 180);
    update(v);
    co_return;
  }
  QCoro::Task<> play() override {
    requireInitialized();
    calls << "play";
    // The new state is built in a copy and handed to update() once, so position, completed and
    // playing change together.
    PlayerValue v = value_;
    // After finishTrack() the position stands at the end, 60000 of 60000, so playing again
    // restarts from 0. A player that was merely paused keeps its position.
    if (v.completed) v.positionMs = 0;
    v.completed = false;
    v.playing = true;
    update(v);
    co_return;
  }
  QCoro::Task<> pause() override {
    requireInitialized();
    calls << "pause";
    PlayerValue v = value_;
    v.playing = false;
    update(v);
    co_return;
  }
  QCoro::Task<> seekTo(qint64 ms) override {
    requireInitialized();
    calls << QStringLiteral("seek %1").arg(ms);
    PlayerValue v = value_;
    // The position is stored as given, without clamping. A test that expects 0 or the full
    // duration therefore checks the viewer's own arithmetic.
    v.positionMs = ms;
    v.completed = false;
    update(v);
    co_return;
  }
  QCoro::Task<> setVolume(double volume) override {
    requireInitialized();
    calls << QStringLiteral("volume %1").arg(volume);
    PlayerValue v = value_;
    v.volume = volume;
    update(v);
    co_return;
  }
  QCoro::Task<> setSpeed(double speed) override {
    requireInitialized();
    calls << QStringLiteral("speed %1").arg(speed);
    PlayerValue v = value_;
    v.speed = speed;
    update(v);
    co_return;
  }
  // Adds nothing to calls and does not ask for an initialized player. The count is static, so it
  // can still be read when the player object is gone.
  QCoro::Task<> dispose() override {
    disposed = true;
    ++disposals;
    co_return;
  }
  // Moves the position as running playback would, without adding to calls. It also clears
  // completed, which lets a later finishTrack() be a real change again.
  void at(qint64 ms) {
    PlayerValue v = value_;
    v.positionMs = ms;
    v.completed = false;
    update(v);
  }
  // Reports the natural end in one update: position at the duration, stopped and completed. The
  // duration is filled in by initialize(), so that has to have run first.
  void finishTrack() {
    PlayerValue v = value_;
    v.positionMs = v.durationMs;
    v.playing = false;
    v.completed = true;
    update(v);
  }
};

// Puts the fake in place for one scope. Create it before the Viewer: the factory must be set when
// the viewer makes its player, and reverse destruction then removes the viewer first.
struct FakePlayers {
  FakePlayers() {
    FakePlayer::initializes = true;
    FakePlayer::duration = 60'000;
    MediaPlayer::setFactory([](const QUrl& url) { return std::make_unique<FakePlayer>(url); });
  }
  // Clearing the factory keeps the fakes out of tests that do not ask for them, such as the real
  // recording below.
  ~FakePlayers() { MediaPlayer::setFactory(nullptr); }
  static FakePlayer* last() {
    return FakePlayer::made.isEmpty() ? nullptr : FakePlayer::made.back();
  }
};

// The body doubles as the file name: the viewer's title and the name given to save come from it.
ChatMessage item(const std::string& id, Json attachment, const std::string& body = "file") {
  return ChatMessage(Json{{"id", id},
                          {"sender", "@bob:kiv"},
                          {"body", body},
                          {"timestamp", 1000},
                          {"attachment", std::move(attachment)}});
}
// The stated size is a fixed 4 whatever bytes Loads hands out; these three differ in the kind flag
// and the mime type.
Json audio() { return {{"size", 4}, {"audio", true}, {"mime", "audio/mpeg"}}; }
Json video() { return {{"size", 4}, {"video", true}, {"mime", "video/mp4"}}; }
Json photo() { return {{"size", 4}, {"image", true}, {"mime", "image/png"}}; }

// The CRC-32 that PNG puts after each chunk, worked out bit by bit and written with the highest
// byte first.
QByteArray crc(const QByteArray& chunk) {
  quint32 c = 0xffffffffu;
  for (char ch : chunk) {
    // Without the cast a byte above 0x7f could be sign-extended where char is signed, and would
    // then disturb the upper 24 bits too.
    c ^= quint8(ch);
    // 0 - (c & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is mixed
    // in just when a 1 is shifted out.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  c ^= 0xffffffffu;
  const char out[4] = {char(c >> 24), char(c >> 16), char(c >> 8), char(c)};
  return QByteArray(out, 4);
}

// A PNG signature and header stating the size, without pixels.
QByteArray pngHeader(quint32 w, quint32 h) {
  // Type and data are kept together, as the checksum covers both but not the length in front of
  // them.
  QByteArray chunk("IHDR");
  // Sizes are written with the highest byte first: 6000 is 0x1770 and becomes 00 00 17 70.
  for (quint32 v : {w, h})
    for (int s = 24; s >= 0; s -= 8) chunk.append(char((v >> s) & 0xff));
  // The length is passed because the literal contains zero bytes, at which a plain C string would
  // end. The values are 8 bits a channel, colour with alpha, and 0 for compression, filter and
  // interlace.
  chunk.append("\x08\x06\x00\x00\x00", 5);
  // An image data chunk follows, as a reader looks for one after the header.
  const QByteArray data = QByteArray("IDAT") + QByteArray("\x78\x9c\x03\x00", 4);
  // The first 12 bytes are the 8-byte signature and the header length 13 (0x0d): 4 for the width,
  // 4 for the height and the 5 bytes above.
  return QByteArray("\x89PNG\r\n\x1a\n\x00\x00\x00\x0d", 12) + chunk + crc(chunk) +
         QByteArray("\x00\x00\x00\x04", 4) + data + crc(data);
}

// Unlike pngHeader(), this gives a complete image that can be decoded.
QByteArray png(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer out(&bytes);
  out.open(QIODevice::WriteOnly);
  image.save(&out, "PNG");
  return bytes;
}

// Loads that finish when the test lets them.
struct Loads {
  // An id without an entry here makes its load throw, which is how tests get a failed download.
  QHash<QString, QByteArray> files;
  // Holds a load back until the test resolves the gate. The value it is resolved with is ignored,
  // as the bytes come from files; an id without a gate loads at once.
  QHash<QString, std::shared_ptr<PreviewLoad>> gates;
  // Filled when a load starts, before any waiting, so it also lists items that were stepped over.
  QStringList asked;
  std::function<QCoro::Task<QByteArray>(ChatMessage)> fn() {
    // The message is taken by value so that it outlives a suspension. The lambda keeps a pointer
    // to this Loads, which therefore has to outlive the Viewer using it.
    return [this](ChatMessage m) -> QCoro::Task<QByteArray> {
      const QString id = m.id.value_or(QString());
      asked << id;
      // An open gate is not waited for, since its signal has already been sent and would not
      // resume the coroutine. The local shared pointer keeps the gate alive during the wait.
      if (auto gate = gates.value(id); gate && !gate->isReady())
        co_await qCoro(gate.get(), &PreviewLoad::ready);
      if (!files.contains(id)) throw std::runtime_error("no such file");
      co_return files.value(id);
    };
  }
};

struct Viewer {
  // Members are built in order of declaration, and Qt needs the application object before the
  // first QWidget. This one therefore has to stay above window.
  struct AppFirst {
    AppFirst() { app(); }
  } first;
  QWidget window;
  // Declared after window so that it is destroyed first and does not outlive the window it was
  // given.
  std::unique_ptr<MediaViewer> viewer;
  Viewer(QList<ChatMessage> album, int index, Loads& loads,
         std::function<QCoro::Task<>(QString, QByteArray)> save = {}) {
    app();
    window.resize(800, 600);
    window.show();
    MediaViewerConfig c;
    c.album = std::move(album);
    c.index = index;
    c.load = loads.fn();
    c.save = std::move(save);
    // Names pass through unchanged, so tests can compare titles and saved names with the message
    // body.
    c.name = [](QString body) { return body; };
    viewer = std::make_unique<MediaViewer>(c, &window);
    viewer->resize(800, 600);
    // Returns without waiting for the dialog to close; tests then run the event loop until
    // settled().
    viewer->open();
  }
  MediaViewer* operator->() const { return viewer.get(); }
  // Also true after a failed load, so tests check the image, player or message separately.
  bool settled() const { return !viewer->loading(); }
  template <typename T>
  T* child(const char* name) const {
    return viewer->findChild<T*>(QString::fromLatin1(name));
  }
  void key(Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
    QTest::keyClick(viewer.get(), k, m);
  }
};

}  // namespace

TEST(MediaViewer, TimesAndSpeedTexts) {
  EXPECT_EQ(MediaViewer::time(5'000), "0:05");
  EXPECT_EQ(MediaViewer::time(760'000), "12:40");
  // 4503999 ms is 4503 whole seconds, or 75 minutes and 3 seconds: the fraction is dropped and
  // minutes run past 60 without an hours part.
  EXPECT_EQ(MediaViewer::time(4'503'999), "75:03");
  QStringList speeds;
  for (double s : {0.75, 1.0, 1.25, 1.5, 2.0}) speeds << MediaViewer::speedText(s);
  EXPECT_EQ(speeds, (QStringList{"0.75×", "1×", "1.25×", "1.5×", "2×"}));
}

TEST(MediaViewer, ImagesAreMeasuredByTheirHeaderAndASingleItemHasNoStepping) {
  Loads loads;
  // 6000 x 6000 is 36 million pixels and is accepted; 7000 x 6000 is 42 million and refused. Both
  // files are a mere header, so the verdict cannot depend on decoded pixels.
  loads.files["$ok"] = pngHeader(6000, 6000);
  loads.files["$big"] = pngHeader(7000, 6000);
  loads.files["$real"] = png(40, 30);
  {
    Viewer v({item("$big", photo())}, 0, loads);
    ASSERT_TRUE(spinUntil([&] { return v.settled(); }));
    EXPECT_FALSE(v->imageReady());
    EXPECT_EQ(v->message(), "Фото слишком большое для предпросмотра.");
    EXPECT_TRUE(v.child<QPushButton>("viewerRetry")->isVisible());
    EXPECT_TRUE(v.child<QToolButton>("viewerSave")->isEnabled() == false);  // no save given
    EXPECT_FALSE(v.child<QToolButton>("viewerPrevious")->isVisible());
    EXPECT_FALSE(v.child<QLabel>("viewerCounter")->isVisible());
    v.key(Qt::Key_Right);
    v.key(Qt::Key_Left);
    EXPECT_EQ(v->index(), 0);
    EXPECT_EQ(loads.asked, (QStringList{"$big"}));
    v.child<QPushButton>("viewerRetry")->click();  // loads the same item again
    // settled() was already true before the click, so the second request is awaited along with it.
    ASSERT_TRUE(spinUntil([&] { return loads.asked.size() == 2 && v.settled(); }));
  }
  // $gone has no bytes in files, so its load throws and gives the download message checked at the
  // end.
  Viewer v({item("$ok", photo()), item("$real", photo()), item("$gone", photo())}, 0, loads);
  ASSERT_TRUE(spinUntil([&] { return v.settled(); }));
  EXPECT_TRUE(v->imageReady());
  EXPECT_FALSE(v->message());
  EXPECT_EQ(v.child<QLabel>("viewerCounter")->text(), "1 / 3");
  EXPECT_FALSE(v.child<QToolButton>("viewerPrevious")->isEnabled());
  v.key(Qt::Key_Left);  // the first item: nothing
  EXPECT_EQ(v->index(), 0);
  v.key(Qt::Key_Right);
  ASSERT_TRUE(spinUntil([&] { return v->index() == 1 && v.settled(); }));
  EXPECT_TRUE(v->imageReady());
  // Zoom and pan, and a new item starts unzoomed.
  v->imageView()->zoomBy(2, QPointF(100, 100));
  EXPECT_DOUBLE_EQ(v->imageView()->zoom(), 2);
  v.key(Qt::Key_Right);
  ASSERT_TRUE(spinUntil([&] { return v->index() == 2 && v.settled(); }));
  EXPECT_DOUBLE_EQ(v->imageView()->zoom(), 1);
  EXPECT_EQ(v->message(), "Не удалось скачать вложение.");
  v.key(Qt::Key_Right);  // the last item: nothing
  EXPECT_EQ(v->index(), 2);
}

TEST(MediaViewer, TheTitleShowsPeerChosenFileNamesAsTheyStand) {
  const QStringList names = kiv::testing::markupLikeNames();
  // With no files each load fails, and the title must name the item all the same.
  Loads loads;
  QList<ChatMessage> album;
  for (int i = 0; i < names.size(); ++i)
    album << item("$f" + std::to_string(i), photo(), names[i].toStdString());
  Viewer v(album, 0, loads);
  for (int i = 0; i < names.size(); ++i) {
    if (i > 0) v.key(Qt::Key_Right);
    ASSERT_TRUE(spinUntil([&] { return v->index() == i && v.settled(); })) << i;
    // Qt shows a tool tip that looks like markup as rich text, so the comparison is made on the
    // text as shown and not on the raw string.
    EXPECT_EQ(kiv::testing::shownToolTip(v.child<QLabel>("viewerTitle")->toolTip()), names[i]);
  }
}

TEST(MediaViewer, SteppingQuicklyShowsOnlyTheLastItemAndClosesTheSkippedServers) {
  FakePlayers players;
  Loads loads;
  for (const char* id : {"$v1", "$v2", "$v3"}) {
    loads.files[id] = QByteArray("video bytes ") + id;
    loads.gates[id] = std::make_shared<PreviewLoad>();
  }
  // The first gate is opened in advance so that a player and server exist to be released; the
  // other two loads stay pending.
  loads.gates["$v1"]->resolve(std::nullopt);
  const int before = FakePlayer::created, disposedBefore = FakePlayer::disposals;
  Viewer v({item("$v1", video()), item("$v2", video()), item("$v3", video())}, 0, loads);
  ASSERT_TRUE(spinUntil([&] { return v->player() != nullptr; }));
  // Copied now, because stepping releases this player.
  const QUrl first = static_cast<FakePlayer*>(v->player())->url;
  EXPECT_EQ(first.host(), "127.0.0.1");
  v.key(Qt::Key_Right);
  v.key(Qt::Key_Right);
  ASSERT_TRUE(spinUntil([&] { return loads.asked.size() == 3; }));
  EXPECT_EQ(v->player(), nullptr);  // released before anything else
  EXPECT_EQ(v->server(), nullptr);
  // The shown item finishes before the skipped one, so the late answer for $v2 arrives when $v3 is
  // current and must not replace it.
  loads.gates["$v3"]->resolve(std::nullopt);
  loads.gates["$v2"]->resolve(std::nullopt);  // late: dropped
  ASSERT_TRUE(spinUntil([&] { return v.settled() && v->player(); }));
  EXPECT_EQ(v->index(), 2);
  EXPECT_EQ(FakePlayer::created - before, 2);  // the first and the shown one
  EXPECT_EQ(FakePlayer::disposals - disposedBefore, 1);
  ASSERT_TRUE(v->server());
  EXPECT_TRUE(v->server()->isListening());
  EXPECT_NE(static_cast<FakePlayer*>(v->player())->url, first);
  EXPECT_TRUE(v.child<QWidget>("viewerControls")->isVisible());
}

TEST(MediaViewer, TheEndOfATrackFollowsTheChosenBehaviour) {
  FakePlayers players;
  Loads loads;
  loads.files["$a1"] = "one";
  loads.files["$a2"] = "two";
  Viewer v({item("$a1", audio()), item("$a2", audio())}, 0, loads);
  ASSERT_TRUE(spinUntil([&] { return v.settled() && v->player(); }));
  EXPECT_TRUE(v.child<QToolButton>("viewerAudioEnd")->isVisible());
  auto* p1 = static_cast<FakePlayer*>(v->player());
  EXPECT_TRUE(p1->calls == QStringList{"init"});  // no autoplay on the first item
  v.key(Qt::Key_Space);
  EXPECT_TRUE(p1->value().playing);
  EXPECT_EQ(v.child<QToolButton>("viewerPlay")->toolTip(), "Пауза");

  // Repeat: the same track again from 0.
  v->setAudioEnd(MediaViewer::AudioEnd::repeat);
  p1->finishTrack();
  ASSERT_TRUE(spinUntil([&] { return p1->value().playing; }));
  // The full list is init, play, seek 0, play; the last two entries belong to the repeat.
  EXPECT_EQ(p1->calls.mid(p1->calls.size() - 2), (QStringList{"seek 0", "play"}));
  // Stop: stays at the end.
  v->setAudioEnd(MediaViewer::AudioEnd::stop);
  p1->finishTrack();
  // Nothing is expected to happen, so the event loop runs for a while to give a wrong restart the
  // chance to show.
  spinFor(20);
  EXPECT_FALSE(p1->value().playing);
  EXPECT_EQ(v->index(), 0);
  // Next: the next track starts; at the last one nothing happens.
  v->setAudioEnd(MediaViewer::AudioEnd::next);
  // After the stop case the value is already at the end and completed. Without this move
  // finishTrack() would repeat the same value and there would be no new end to react to.
  p1->at(10);
  p1->finishTrack();
  ASSERT_TRUE(
      spinUntil([&] { return v->index() == 1 && v->player() && v->player()->value().playing; }));
  // Fetched anew, as p1 belonged to the first item and the step released it.
  auto* p2 = static_cast<FakePlayer*>(v->player());
  p2->finishTrack();
  spinFor(20);
  EXPECT_EQ(v->index(), 1);
  EXPECT_FALSE(p2->value().playing);
}

TEST(MediaViewer, SteppingKeepsPlayingOnlyFromAPlayingTrackAndCarriesVolumeAndSpeed) {
  FakePlayers players;
  Loads loads;
  for (const char* id : {"$a1", "$a2", "$a3", "$v4"}) loads.files[id] = "bytes";
  Viewer v({item("$a1", audio()), item("$a2", audio()), item("$a3", audio()), item("$v4", video())},
           0, loads);
  ASSERT_TRUE(spinUntil([&] { return v.settled() && v->player(); }));
  // Mute and unmute come back to the last volume above 0.
  v->changeVolume(0.6);
  v.child<QToolButton>("viewerMute")->click();
  EXPECT_EQ(v->player()->value().volume, 0);
  EXPECT_EQ(v.child<QToolButton>("viewerMute")->toolTip(), "Включить звук");
  v.child<QToolButton>("viewerMute")->click();
  EXPECT_DOUBLE_EQ(v->player()->value().volume, 0.6);
  auto* slider = v.child<QSlider>("viewerVolume");
  // Each value passes through the viewer, so 0.2 is the last volume above 0 and unmuting returns
  // to it, not to 0.4 or 0.6.
  for (int value : {40, 20, 0}) slider->setValue(value);  // a drag down to 0
  EXPECT_EQ(v->player()->value().volume, 0);
  v.child<QToolButton>("viewerMute")->click();
  EXPECT_DOUBLE_EQ(v->player()->value().volume, 0.2);
  EXPECT_EQ(slider->accessibleName(), "Громкость 20%");
  v->changeVolume(0.4);
  v->changeSpeed(1.5);
  EXPECT_EQ(v.child<QToolButton>("viewerSpeed")->text(), "1.5×");

  // Paused: the next track does not start.
  v.key(Qt::Key_Right);
  ASSERT_TRUE(spinUntil([&] { return v->index() == 1 && v.settled() && v->player(); }));
  auto* p = static_cast<FakePlayer*>(v->player());
  // The exact list shows that volume and speed are applied after init, which the fake requires,
  // and that no play was sent.
  EXPECT_EQ(p->calls, (QStringList{"init", "volume 0.4", "speed 1.5"}));
  EXPECT_FALSE(p->value().playing);
  // Playing: it does; a video after it does not.
  v.key(Qt::Key_Space);
  v.key(Qt::Key_Right);
  ASSERT_TRUE(spinUntil([&] { return v->index() == 2 && v.settled() && v->player(); }));
  EXPECT_TRUE(v->player()->value().playing);
  v.key(Qt::Key_Right);
  ASSERT_TRUE(spinUntil([&] { return v->index() == 3 && v.settled() && v->player(); }));
  EXPECT_FALSE(v->player()->value().playing);
  EXPECT_FALSE(v.child<QToolButton>("viewerAudioEnd")->isVisible());

  // Skips are clamped to the item.
  p = static_cast<FakePlayer*>(v->player());
  // A skip back from 4 s would end below 0 and one forward from 55.5 s beyond 60 s, so both must
  // land on the bound.
  p->at(4'000);
  v.key(Qt::Key_Left, Qt::ShiftModifier);
  EXPECT_EQ(p->value().positionMs, 0);
  p->at(55'500);
  v.key(Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(p->value().positionMs, 60'000);
}

TEST(MediaViewer, AFormatThePlayerCannotOpenIsSaidAndSavingLocksTheViewer) {
  FakePlayers players;
  // Has to follow the FakePlayers constructor, which sets it to true.
  FakePlayer::initializes = false;
  Loads loads;
  loads.files["$v1"] = "not a video";
  loads.files["$i2"] = png(20, 20);
  auto gate = std::make_shared<PreviewLoad>();
  QStringList saved;
  Viewer v({item("$v1", video(), "clip.mp4"), item("$i2", photo())}, 0, loads,
           [&](QString name, QByteArray bytes) -> QCoro::Task<> {
             // Noted before the wait, so the test can see the save while the gate still holds it
             // open.
             saved << name + ":" + QString::fromLatin1(bytes);
             if (!gate->isReady()) co_await qCoro(gate.get(), &PreviewLoad::ready);
           });
  ASSERT_TRUE(spinUntil([&] { return v.settled(); }));
  EXPECT_EQ(v->message(), "Формат не поддерживается этим ПК.");
  EXPECT_TRUE(v.child<QPushButton>("viewerRetry")->isVisible());
  // The download itself succeeded, so the bytes can be saved even though they cannot be played.
  EXPECT_TRUE(v.child<QToolButton>("viewerSave")->isEnabled());
  v.key(Qt::Key_S, Qt::ControlModifier);
  EXPECT_TRUE(v->saving());
  EXPECT_FALSE(v.child<QToolButton>("viewerSave")->isEnabled());
  EXPECT_FALSE(v.child<QToolButton>("viewerGoTo")->isEnabled());
  // While the save is pending, stepping, a second save and the go-to button must all do nothing;
  // the checks below see the same index, one save and an open viewer.
  v.key(Qt::Key_Right);
  v.key(Qt::Key_S, Qt::ControlModifier);
  v.child<QToolButton>("viewerGoTo")->click();
  EXPECT_EQ(v->index(), 0);
  EXPECT_EQ(saved, (QStringList{"clip.mp4:not a video"}));
  EXPECT_TRUE(v->isVisible());
  gate->resolve(std::nullopt);
  ASSERT_TRUE(spinUntil([&] { return !v->saving(); }));
  v.child<QToolButton>("viewerGoTo")->click();
  EXPECT_FALSE(v->isVisible());
  ASSERT_TRUE(v->result());
  EXPECT_EQ(v->result()->id, "$v1");
}

namespace {

// A short real recording made by FFmpeg's command-line tool; empty when the
// tool is not there.
QByteArray recording(const QTemporaryDir& dir, const QString& name, const QStringList& args) {
  const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
  if (ffmpeg.isEmpty()) return {};
  QProcess p;
  // -y overwrites without asking, since nobody would answer a question on standard input.
  p.start(ffmpeg, QStringList{"-v", "error", "-y"} + args + QStringList{dir.filePath(name)});
  if (!p.waitForFinished(30'000) || p.exitCode() != 0) return {};
  QFile f(dir.filePath(name));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The body is thrown away and only the status code is printed. Without a connection curl prints
// 000, which reads as 0. Its own limit of 5 s ends it before the 10 s wait.
int curlStatus(const QUrl& url) {
  QProcess curl;
  curl.start(QStringLiteral("curl"),
             {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5", url.toString()});
  curl.waitForFinished(10'000);
  return QString::fromLatin1(curl.readAllStandardOutput()).toInt();
}

}  // namespace

TEST(MediaViewer, ARealRecordingPlaysFromTheLoopbackServerWhichClosesWithTheViewer) {
  app();
  QTemporaryDir dir;
  const QByteArray wav = recording(
      dir, "tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ac", "1"});
  if (wav.isEmpty()) GTEST_SKIP() << "ffmpeg is not installed";
  Loads loads;
  loads.files["$a"] = wav;
  auto v = std::make_unique<Viewer>(
      QList<ChatMessage>{item("$a", {{"size", 4}, {"audio", true}, {"mime", "audio/wav"}})}, 0,
      loads);
  // The real player opens the file at its own pace, hence the longer limit.
  ASSERT_TRUE(spinUntil([&] { return (*v).settled(); }, 25'000));
  ASSERT_TRUE((*v)->player());
  EXPECT_TRUE((*v)->player()->value().initialized) << (*v)->message().value_or("").toStdString();
  EXPECT_NEAR(double((*v)->player()->value().durationMs), 1000, 100);
  // Copied while the server exists; after closing, server() is null but the address is still
  // needed for the last request.
  const QUrl url = (*v)->server()->url();
  // The message body is "file", so this ending cannot come from the name.
  EXPECT_TRUE(url.path().endsWith(".wav"));
  EXPECT_EQ(curlStatus(url), 200);
  (*v)->reject();
  EXPECT_EQ((*v)->server(), nullptr);
  spinFor(20);
  EXPECT_EQ(curlStatus(url), 0);  // nothing listens any more
}
