// Media in the chat view's message list on real widgets under the offscreen
// platform, driven by the scripted fake worker: the tiles, album grids,
// their actions, the viewer and gallery they open, and the download queue.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QToolTip>

#include <qcoro/qcorosignal.h>

#include "chat_test_support.h"
#include "gif_test_support.h"
#include "media/chat_attachments.h"
#include "media/chat_downloads.h"
#include "media/chat_media_part.h"
#include "media/chat_media_tile.h"
#include "media/gif_player.h"
#include "media/media_viewer.h"

using namespace kiv;
using namespace kiv::test;

// Drives the media code in two ways: tiles, galleries and viewers built directly from hand-made
// configs, and a whole chat view whose worker requests are answered by JSON rules. The helpers
// build messages and rules in the worker's JSON form and reduce lists of messages, queue states
// and panel rows to strings, so a failed check prints something readable. Work finishes on the
// event loop, so a test acts, spins until a state is reached, then checks. A PreviewLoad often
// serves as a gate: a coroutine waits for its ready signal until the test resolves it, and the
// value passed does not matter.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// The colour matters little to the callers; what they use is a valid file with known dimensions.
// RGB32 has no alpha, so the picture is opaque.
QByteArray png(int width, int height, QColor color = QColor(0x3A, 0x8F, 0xD9)) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer out(&bytes);
  out.open(QIODevice::WriteOnly);
  // A buffer has no file name to take the format from, so it is named here.
  image.save(&out, "PNG");
  return bytes;
}

// The CRC-32 of a PNG chunk's type and data, big-endian.
QByteArray crc(const QByteArray& chunk) {
  // The checksum is worked out bit by bit, with no table. It starts from all ones and is inverted
  // at the end, as the PNG format requires.
  quint32 c = 0xffffffffu;
  for (char ch : chunk) {
    // Through quint8, because a plain char may be signed: a byte such as 0x89 would be
    // sign-extended and flip the upper 24 bits too.
    c ^= quint8(ch);
    // `0u - (c & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied exactly when a one is shifted out, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  c ^= 0xffffffffu;
  const char out[4] = {char(c >> 24), char(c >> 16), char(c >> 8), char(c)};
  // The length is given because one of the four bytes may be zero, and the array must still hold
  // four.
  return QByteArray(out, 4);
}

// File bytes travel inside JSON answers, which cannot carry raw binary, so the rules hold them as
// base64.
std::string b64(const QByteArray& bytes) { return bytes.toBase64().toStdString(); }

// The attachment of a stored picture with a preview. The keys in `extra` are merged last, so they
// add to the defaults or replace them; an album is given this way.
Json picture(int w, int h, Json extra = Json::object()) {
  Json a = {{"size", 1000}, {"image", true}, {"mime", "image/png"},
            {"width", w},   {"height", h},   {"hasPreview", true}};
  a.update(extra);
  return a;
}

Json attached(const std::string& id, const std::string& sender, const std::string& body, qint64 ts,
              Json attachment, Json extra = Json::object()) {
  // Set after `extra` was filled by the caller, so this attachment wins over one already in it.
  // Both arguments are taken by value, which leaves the caller's objects untouched.
  extra["attachment"] = std::move(attachment);
  return message(id, sender, body, ts, std::move(extra));
}

// Every stored preview of the test's pictures answers one small PNG.
Json previewRule() {
  Json r = rule("downloadAttachment", Json::array({answer(b64(png(36, 24)))}));
  // Matching on the preview flag leaves requests for whole files to the other rules. The answer is
  // 36 × 24 whatever size the message states.
  r["match"] = {{"preview", true}};
  return r;
}

// Answers a request for one message's file. It matches on the event alone, so a preview request
// for the same event fits it as well; the tests that use both therefore list previewRule() first.
Json fileRule(const std::string& event, const QByteArray& bytes) {
  Json r = rule("downloadAttachment", Json::array({answer(b64(bytes))}));
  r["match"] = {{"event", event}};
  return r;
}

QStringList ids(const QList<ChatMessage>& messages) {
  QStringList out;
  // A message without an id becomes "-", so the list keeps its length and a missing id shows up in
  // a failed comparison.
  for (const auto& m : messages) out << m.id.value_or(QStringLiteral("-"));
  return out;
}

ChatMediaPart* part(ChatFixture& f) { return f.state()->media(); }

// Clicks the middle of a tile of a bubble.
void clickTile(ChatFixture& f, const QString& bubble, int cell = 0,
               Qt::MouseButton button = Qt::LeftButton) {
  // The box is known only once the bubble has been painted, so this waits for it. The assertion
  // leaves just this helper, which must return void for that; the calling test goes on.
  ASSERT_TRUE(spinUntil([&] { return part(f)->paintedBox(bubble).has_value(); }));
  const QRectF box = *part(f)->paintedBox(bubble);
  const QList<ChatMessage> items = part(f)->items(bubble);
  QRectF target = box;
  // A bubble with several items is an album, so the click goes to the middle of one grid cell; a
  // single item fills the whole box. `cell` must be below the number of cells shown, which is at
  // most four even for a longer album.
  if (items.size() > 1) target = ChatMediaPart::cells(int(items.size()), box)[cell];
  const QPoint at = target.center().toPoint();
  // The pointer is moved there first, as a real user's would be, so the view sees a hover before
  // the press.
  QTest::mouseMove(f.timeline()->viewport(), at);
  QTest::mouseClick(f.timeline()->viewport(), button, Qt::NoModifier, at);
}

// Null while no viewer is open. The tests poll this both to see one appear and, after Escape, to
// see it gone.
MediaViewer* viewer(ChatFixture& f) { return f.view->findChild<MediaViewer*>(); }

}  // namespace

TEST(MediaTiles, SizesRatiosAndPictureLayers) {
  app();
  // One picture or video, the preview its load resolves to, and what the tile should make of them:
  // ratio, width when given 500 pixels, and the layer it draws.
  struct Case {
    const char* name;
    Json attachment;
    std::optional<ChatPreview> preview;
    double ratio;
    double width;
    ChatMediaTile::Layer layer;
  };
  // The height comes before the bytes and the width after them, so this one is 360 wide and 90
  // high, and the next is the reverse.
  const ChatPreview wide{std::nullopt, 90, png(360, 90), 360};
  const ChatPreview tall{std::nullopt, 360, png(90, 360), 90};
  // Extreme ratios are clamped: 4000 × 1000 is 4.0 and becomes 2.1, and 1000 × 4000 is 0.25 and
  // becomes 0.63. With no stated size and no preview, a video falls back to 16:9 and a picture to
  // 4:3.
  const std::vector<Case> cases = {
      {"wide photo", picture(4000, 1000), wide, 2.1, 428, ChatMediaTile::Layer::preview},
      {"tall photo", picture(1000, 4000), tall, 0.63, 286, ChatMediaTile::Layer::preview},
      {"video without anything", Json{{"size", 5}, {"video", true}}, std::nullopt, 16.0 / 9, 428,
       ChatMediaTile::Layer::videoIcon},
      {"image without anything", Json{{"size", 5}, {"image", true}}, std::nullopt, 4.0 / 3, 428,
       ChatMediaTile::Layer::pictureIcon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatMediaTileConfig config;
    config.message = ChatMessage(attached("$1", "@bob:kiv", "a.png", 1000, c.attachment));
    // The test keeps its own hold on the load that the tile receives, so it can look at the tile
    // while the load is still pending and then resolve it.
    auto load = std::make_shared<PreviewLoad>();
    config.loadPreview = [load] { return load; };
    ChatMediaTile tile(config);
    tile.ensureLoaded();
    EXPECT_EQ(tile.layer(), ChatMediaTile::Layer::spinner);
    load->resolve(c.preview);
    // The new layer is waited for, as it need not be there the moment the load resolves.
    ASSERT_TRUE(spinUntil([&] { return tile.layer() != ChatMediaTile::Layer::spinner; }));
    EXPECT_EQ(tile.layer(), c.layer);
    EXPECT_NEAR(tile.ratio(), c.ratio, 1e-9);
    EXPECT_NEAR(tile.naturalSize(500).width(), c.width, 1e-9);
    // The height follows from the width and the clamped ratio: the wide photo is 428 / 2.1, about
    // 204 pixels high, and the tall one 286 / 0.63, about 454.
    EXPECT_NEAR(tile.naturalSize(500).height(), c.width / c.ratio, 1e-9);
    EXPECT_NEAR(tile.naturalSize(200).width(), 200, 1e-9);  // never wider than the room
  }
  // A stored preview whose header states an absurd size is never decoded.
  ChatMediaTileConfig config;
  config.message = ChatMessage(attached("$2", "@bob:kiv", "b.png", 1000, picture(10, 10)));
  QByteArray absurd = png(4, 4);
  // In a PNG the signature takes 8 bytes, then the header chunk's length 4 and its type 4, so the
  // width starts at byte 16 and the height at byte 20, four bytes each.
  absurd.replace(16, 8, QByteArray("\x00\x00\xea\x60\x00\x00\xea\x60", 8));  // 60000 × 60000
  // The checksum covers the chunk's type and its 13 bytes of data, 17 bytes from byte 12, and is
  // stored at 12 + 17 = 29. Without a matching one the file could be turned down as damaged, and
  // the test would say nothing about its size.
  absurd.replace(29, 4, crc(absurd.mid(12, 17)));
  auto load = std::make_shared<PreviewLoad>();
  // Resolved before the tile asks for it, so this also covers a load that is ready from the start.
  load->resolve(ChatPreview{std::nullopt, 10, absurd, 10});
  config.loadPreview = [load] { return load; };
  ChatMediaTile tile(config);
  tile.ensureLoaded();
  ASSERT_TRUE(spinUntil([&] { return tile.layer() != ChatMediaTile::Layer::spinner; }));
  // A preview that exists but is refused leaves no layer, unlike a missing preview, which gives
  // the picture icon.
  EXPECT_EQ(tile.layer(), ChatMediaTile::Layer::none);
}

TEST(MediaTiles, DurationsBadgesAndTheMenu) {
  app();
  // The argument is in milliseconds. Minutes are not carried into hours, so 4,500 seconds read as
  // 75:00, and a part of a second is dropped, so 999 reads as 0:00.
  EXPECT_EQ(ChatMediaTile::duration(65'000), "1:05");
  EXPECT_EQ(ChatMediaTile::duration(4'500'000), "75:00");
  EXPECT_EQ(ChatMediaTile::duration(999), "0:00");

  // What the chat allows for one message, and the menu entries expected in their order. An empty
  // `selected` means no selection is going on; an empty `pin` leaves the pin entry out.
  struct Case {
    const char* name;
    bool id;
    bool protectedChat;
    bool introduction;
    std::optional<bool> selected;
    std::optional<QString> pin;
    QStringList items;
  };
  const QString open = "Открыть", reply = "Ответить", save = "Сохранить", fwd = "Переслать…",
                sel = "Выбрать сообщение", unsel = "Снять выделение", del = "Удалить…";
  // A protected chat loses saving and forwarding. A message without an id loses forwarding,
  // selecting and deleting, but keeps the pin entry it was given. An introduction can be forwarded
  // and deleted but not selected.
  const std::vector<Case> cases = {
      {"plain", true, false, false, std::nullopt, std::nullopt, {open, reply, save, fwd, sel, del}},
      {"protected", true, true, false, std::nullopt, std::nullopt, {open, reply, sel, del}},
      {"no id",
       false,
       false,
       false,
       std::nullopt,
       QStringLiteral("Закрепить"),
       {open, reply, save, QStringLiteral("Закрепить")}},
      {"introduction",
       true,
       false,
       true,
       std::nullopt,
       std::nullopt,
       {open, reply, save, fwd, del}},
      {"selected",
       true,
       false,
       false,
       true,
       QStringLiteral("Открепить"),
       {open, reply, save, fwd, QStringLiteral("Открепить"), unsel, del}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json m = attached("$1", "@bob:kiv", "v.mp4", 1000, Json{{"size", 5}, {"video", true}},
                      {{"introduction", c.introduction}});
    // Removed from the JSON itself, so the message is parsed as one that never had an id.
    if (!c.id) m.erase("id");
    ChatMediaTileConfig config;
    config.message = ChatMessage(m);
    config.protectedChat = c.protectedChat;
    config.selected = c.selected;
    config.pinLabel = c.pin;
    QList<ChatMediaAction> reported;
    config.onAction = [&](ChatMediaAction a) { reported.append(a); };
    ChatMediaTile tile(config);
    QStringList texts;
    for (const auto& [text, action] : tile.menuItems()) texts << text;
    EXPECT_EQ(texts, c.items);
    tile.press();
    ASSERT_EQ(reported.size(), 1);
    // This tests whether `selected` holds a value, not whether that value is true: any value means
    // a selection is going on, and then a press selects instead of opening.
    EXPECT_EQ(reported[0], c.selected ? ChatMediaAction::select : ChatMediaAction::open);
  }

  // The real menu reports the chosen item.
  ChatMediaTileConfig config;
  config.message = ChatMessage(attached("$1", "@bob:kiv", "p.png", 1000, picture(10, 10)));
  std::optional<ChatMediaAction> chosen;
  config.onAction = [&](ChatMediaAction a) { chosen = a; };
  ChatMediaTile tile(config);
  // The choice is checked as soon as menu() returns, so the menu has to be worked while that call
  // is running. The timer does this from the event loop inside it, trying every 5 ms until the
  // menu is on screen.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&poll] {
    QMenu* menu = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "mediaMenu" && w->isVisible()) menu = qobject_cast<QMenu*>(w);
    if (!menu) return;
    // Stopped before the key is sent, so a later tick cannot work the menu a second time.
    poll.stop();
    for (QAction* a : menu->actions())
      if (a->text() == "Сохранить") {
        // Return triggers the active entry, so the wanted one is made active first. This goes
        // through the menu's own key handling rather than calling the action directly.
        menu->setActiveAction(a);
        QTest::keyClick(menu, Qt::Key_Return);
      }
  });
  poll.start(5);
  tile.menu(QPoint(10, 10));
  EXPECT_EQ(chosen, ChatMediaAction::save);
}

TEST(MediaTiles, AlbumGridCells) {
  // The width is chosen to come out even: two columns of 200 and a gap of 3 make 403. A cell is
  // 0.72 times as high as it is wide, here 144. The box's height of 1000 plays no part.
  const QRectF box(10, 20, 403, 1000);
  const double w = 200, h = 0.72 * 200;
  const auto two = ChatMediaPart::cells(2, box);
  ASSERT_EQ(two.size(), 2);
  EXPECT_EQ(two[0], QRectF(10, 20, w, h));
  // The second column starts at 10 + 200 + 3 = 213.
  EXPECT_EQ(two[1], QRectF(213, 20, w, h));
  EXPECT_DOUBLE_EQ(ChatMediaPart::albumHeight(2, 403), h);
  const auto three = ChatMediaPart::cells(3, box);
  ASSERT_EQ(three.size(), 3);
  // The second row starts at 20 + 144 + 3 = 167. The wide cell keeps the row height of 144 instead
  // of growing with its width.
  EXPECT_EQ(three[2], QRectF(10, 20 + h + 3, 403, h));  // the third spans the row
  EXPECT_EQ(ChatMediaPart::cells(7, box).size(), 4);
  // Seven pictures show as four, so the height is two rows and a gap: 2 × 144 + 3 = 291.
  EXPECT_DOUBLE_EQ(ChatMediaPart::albumHeight(7, 403), 2 * h + 3);
}

TEST(MediaList, AlbumsAreSortedShownAsFourWithTheRestCountedAndCaptionedByTheFirst) {
  Json events = Json::array();
  // The times fall as `i` rises, so the message with index 3 is the newest and the one with index
  // 0 comes third. Taking the caption or the tile order from arrival would give the wrong result
  // here.
  const int order[] = {3, 6, 0, 5, 1, 4, 2};  // arriving in any order
  for (int i = 0; i < 7; ++i) {
    const int index = order[i];
    Json extra = Json::object();
    if (index == 0) extra["caption"] = "Поездка на море";
    events.push_back(attached(
        "$al" + std::to_string(index), "@bob:kiv", "photo" + std::to_string(index) + ".png",
        5000 - i, picture(800, 600, {{"album", {{"id", "trip"}, {"index", index}}}}), extra));
  }
  events.push_back(attached("$one", "@bob:kiv", "single.png", 1000, picture(1000, 500)));
  ChatFixture f(Json::array({previewRule(), historyRule(page(events))}));
  f.open(f.inputs());
  const QString bubble = QStringLiteral("$al3");  // the newest album message
  const TimelineEntry* e = f.entry(bubble);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->media, "Альбом · 7");
  EXPECT_EQ(e->caption, "Поездка на море");
  // Seven album messages share one entry, and the single photo has the other.
  EXPECT_EQ(f.timeline()->entries().size(), 2);
  // Sorted by the album index, although the bubble goes by the id of the newest message.
  EXPECT_EQ(ids(part(f)->items(bubble)),
            (QStringList{"$al0", "$al1", "$al2", "$al3", "$al4", "$al5", "$al6"}));
  for (int i = 0; i < 4; ++i) {
    ChatMediaTile* t = part(f)->tile(QStringLiteral("$al%1").arg(i));
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->config().compact);
    // Four of seven are shown, so the fourth tile carries the count of the remaining three.
    EXPECT_EQ(t->config().extra, i == 3 ? 3 : 0);
  }
  EXPECT_FALSE(part(f)->tile(QStringLiteral("$al4")));  // not shown, not loaded
  // The grid fills the media column; the single photo keeps its ratio.
  ASSERT_TRUE(spinUntil([&] { return part(f)->paintedBox(bubble).has_value(); }));
  const QRectF grid = *part(f)->paintedBox(bubble);
  // The grid takes the full media width whatever the pictures' own sizes are, and its height
  // follows from that width alone.
  EXPECT_DOUBLE_EQ(grid.width(), TimelineView::kMaxMedia);
  EXPECT_NEAR(grid.height(), ChatMediaPart::albumHeight(7, grid.width()), 0.01);
  ASSERT_TRUE(spinUntil([&] { return part(f)->paintedBox(QStringLiteral("$one")).has_value(); }));
  const QRectF one = *part(f)->paintedBox(QStringLiteral("$one"));
  // The stored preview is 36 × 24, a ratio of 1.5, so 2.0 can only come from the 1000 × 500 stated
  // in the message. It lies below the limit of 2.1 and is not clamped.
  EXPECT_NEAR(one.width() / one.height(), 2.0, 0.01);
  // Stored previews were asked for, never whole files.
  ASSERT_TRUE(spinUntil([&] {
    return part(f)->tile(QStringLiteral("$one"))->layer() == ChatMediaTile::Layer::preview;
  }));
  for (const Json& r : f.fake.requests("downloadAttachment"))
    EXPECT_TRUE(r.value("preview", false));

  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  // Waits for the four previews, so the saved picture shows images instead of spinners; the
  // repaint below then brings the viewport up to date before it is grabbed.
  spinUntil([&] {
    for (int i = 0; i < 4; ++i)
      if (part(f)->tile(QStringLiteral("$al%1").arg(i))->layer() != ChatMediaTile::Layer::preview)
        return false;
    return true;
  });
  f.timeline()->viewport()->repaint();
  EXPECT_TRUE(f.view->grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/media_album.png")));
}

TEST(MediaList, OpeningBrowsesTheLoadedMediaOldestFirstAndReturnsTheMessageToGoTo) {
  const QByteArray image = png(640, 480);
  // Pictures, a video, audio and text are mixed, newest first. The viewer has to pick out one
  // group and turn the order round.
  Json events = Json::array({
      attached("$i4", "@bob:kiv", "last.png", 5000, picture(640, 480)),
      attached("$a3", "@bob:kiv", "song.mp3", 4000,
               Json{{"size", 9}, {"audio", true}, {"mime", "audio/mpeg"}}),
      attached("$i2", "@anna:kiv", "middle.png", 3000, picture(640, 480)),
      message("$t", "@bob:kiv", "текст", 2500),
      attached("$a0", "@bob:kiv", "voice.ogg", 2000,
               Json{{"size", 9}, {"audio", true}, {"mime", "audio/ogg"}}),
      attached("$v1", "@bob:kiv", "clip.mp4", 1000,
               Json{{"size", 9}, {"video", true}, {"durationMs", 65000}}),
  });
  ChatFixture f(Json::array(
      {previewRule(), fileRule("$i2", image), fileRule("$i4", image), historyRule(page(events))}));
  auto* s = f.open(f.inputs(), {760, 900});
  clickTile(f, QStringLiteral("$i2"));
  ASSERT_TRUE(spinUntil([&] { return viewer(f) && viewer(f)->imageReady(); }));
  // Videos and pictures are browsed together; the audio and the text between them are left out.
  EXPECT_EQ(ids(viewer(f)->album()), (QStringList{"$v1", "$i2", "$i4"}));
  EXPECT_EQ(viewer(f)->index(), 1);
  // The counter starts from one, so index 1 of three items reads "2 / 3".
  EXPECT_EQ(viewer(f)->findChild<QLabel*>(QStringLiteral("viewerCounter"))->text(), "2 / 3");
  QTest::keyClick(viewer(f), Qt::Key_Right);
  // The index alone is not enough, because the file for $i4 has yet to arrive. Waiting for the
  // image and for the end of loading keeps the screenshot below from catching a half-loaded
  // viewer.
  ASSERT_TRUE(spinUntil(
      [&] { return viewer(f)->index() == 2 && viewer(f)->imageReady() && !viewer(f)->loading(); }));
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  viewer(f)->resize(760, 900);
  EXPECT_TRUE(viewer(f)->grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/media_viewer.png")));
  viewer(f)->findChild<QToolButton*>(QStringLiteral("viewerGoTo"))->click();
  ASSERT_TRUE(spinUntil([&] { return !viewer(f); }));
  // The viewer had moved from $i2 to $i4, and the chat goes to the message shown last, not to the
  // one that was clicked.
  EXPECT_EQ(s->highlighted(), "$i4");

  // A voice note browses the loaded audio only.
  launch(part(f)->openMedia(*std::find_if(s->history()->begin(), s->history()->end(),
                                          [](const ChatMessage& m) { return m.id == "$a3"; })));
  ASSERT_TRUE(spinUntil([&] { return viewer(f) != nullptr; }));
  EXPECT_EQ(ids(viewer(f)->album()), (QStringList{"$a0", "$a3"}));
  EXPECT_EQ(viewer(f)->index(), 1);
  QTest::keyClick(viewer(f), Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return !viewer(f); }));
}

TEST(MediaList, TileActionsWaitForTheChatToBeIdleAndSelectionTakesThePress) {
  Json events = Json::array({attached("$i1", "@bob:kiv", "a.png", 1000, picture(640, 480))});
  ChatFixture f(Json::array({previewRule(), historyRule(page(events))}));
  auto* s = f.open(f.inputs());
  // Busy: a tile's press opens nothing.
  auto gate = std::make_shared<PreviewLoad>();
  // A task that waits for the gate keeps the chat busy for as long as the test wants.
  auto busy = launch(s->run([gate]() -> QCoro::Task<> {
    // The check comes first because a resolved load does not signal again: awaiting one that is
    // already ready would never return. The other gated coroutines do the same.
    if (!gate->isReady()) co_await qCoro(gate.get(), &PreviewLoad::ready);
  }));
  ASSERT_TRUE(s->busy());
  clickTile(f, QStringLiteral("$i1"));
  // Nothing is expected to happen, so there is no state to wait for. A short spin gives a viewer
  // the time to appear if the press had been let through.
  spinFor(30);
  EXPECT_FALSE(viewer(f));
  gate->resolve(std::nullopt);
  ASSERT_TRUE(spinUntil([&] { return busy->done; }));
  // Selecting from the menu; then a press toggles the selection.
  part(f)->action(QStringLiteral("$i1"), QStringLiteral("$i1"), ChatMediaAction::select);
  ASSERT_TRUE(spinUntil([&] {
    auto* t = part(f)->tile(QStringLiteral("$i1"));
    return t && t->config().selected == std::optional<bool>(true);
  }));
  clickTile(f, QStringLiteral("$i1"));
  // Taking the last message out ends the selection altogether, so the tile's value becomes empty
  // rather than false. A further press would open the picture again.
  ASSERT_TRUE(spinUntil(
      [&] { return part(f)->tile(QStringLiteral("$i1"))->config().selected == std::nullopt; }));
  EXPECT_FALSE(viewer(f));
  // Reply goes to the chat's reply target.
  part(f)->action(QStringLiteral("$i1"), QStringLiteral("$i1"), ChatMediaAction::reply);
  ASSERT_TRUE(s->replyTo());
  EXPECT_EQ(s->replyTo()->id, "$i1");
}

namespace {

// Replaces the save dialog, which is set for the whole program, and notes the names proposed to
// it. The tests declare it before the ChatFixture, so it is destroyed after it and the captured
// `this` stays valid while the chat lives.
struct SaveHook {
  QTemporaryDir dir;
  QStringList proposed;
  std::shared_ptr<PreviewLoad> gate;  // when set, the dialog stays open until resolved
  std::optional<QString> answer;      // none: cancelled
  SaveHook() {
    ChatDownloads::setSaveDialog(
        [this](QWidget*, QString name) -> QCoro::Task<std::optional<QString>> {
          // Noted before the wait, so a test can see the proposed name while the dialog is still
          // open. The answer is read after it and may be changed until the gate resolves.
          proposed << name;
          if (gate && !gate->isReady()) co_await qCoro(gate.get(), &PreviewLoad::ready);
          if (!answer) co_return std::nullopt;
          co_return dir.filePath(*answer);
        });
  }
  ~SaveHook() { ChatDownloads::setSaveDialog(nullptr); }
};

QString downloadState(ChatDownloads* d, const QString& id) {
  const auto s = d->state(id);
  // An entry leaves the queue once it is saved or its dialog is cancelled, so "gone" covers both;
  // a failed one stays and is reported as such.
  if (!s) return QStringLiteral("gone");
  switch (*s) {
    case ChatDownloads::State::queued:
      return QStringLiteral("queued");
    case ChatDownloads::State::active:
      return QStringLiteral("active");
    case ChatDownloads::State::paused:
      return QStringLiteral("paused");
    case ChatDownloads::State::failed:
      return QStringLiteral("failed");
  }
  return {};
}

QStringList panelTexts(ChatDownloads* d) {
  QStringList out;
  // A row shows either a state text or a progress bar, so both are looked up as optional and
  // whichever exists is added. The button's tooltip comes last and tells what a press would do.
  for (auto* row : d->panel()->findChildren<QWidget*>(QStringLiteral("downloadRow"))) {
    QString line = row->findChild<QLabel*>(QStringLiteral("downloadName"))->text();
    if (auto* st = row->findChild<QLabel*>(QStringLiteral("downloadState")))
      line += " · " + st->text();
    if (auto* bar = row->findChild<QProgressBar*>(QStringLiteral("downloadProgress")))
      line += " · " + bar->accessibleName();
    line += " · " + row->findChild<QToolButton*>(QStringLiteral("downloadToggle"))->toolTip();
    out << line;
  }
  return out;
}

}  // namespace

TEST(MediaDownloads, OneAtATimePauseCancelsTheRequestAndResumeStartsOver) {
  SaveHook hook;
  hook.answer = QStringLiteral("report.pdf");
  // The length is needed because the text holds a zero byte, at which a plain string would end.
  // Twelve characters, three bytes and the literal's own closing zero make 16, so the saved file
  // can be checked for binary content.
  const QByteArray second = QByteArray("second file \x00\x01\x02", 16);
  Json file = {{"size", 16}, {"mime", "application/pdf"}};
  Json events = Json::array({
      message("$f2", "@bob:kiv", "отчёт: итог?.pdf", 2000, {{"attachment", file}}),
      message("$f1", "@bob:kiv", "...", 1000, {{"attachment", file}}),
  });
  // Used once and listed before the general rule for $f1: the first request gets no answer and
  // stays running until it is cancelled, and the resumed one gets its bytes.
  Json firstSilent = once("downloadAttachment", Json::array({J(R"({"silent":1})")}));
  firstSilent["match"] = {{"event", "$f1"}};
  // The worker ends a cancelled transfer with this answer.
  Json cancels = rule("cancelAttachment", Json::array({{{"targetError", "attachment cancelled"}}}));
  ChatFixture f(Json::array({cancels, firstSilent, fileRule("$f2", second),
                             fileRule("$f1", "first"), historyRule(page(events))}));
  auto* s = f.open(f.inputs());
  ChatDownloads* d = part(f)->downloads();
  const auto find = [&](const char* id) {
    return *std::find_if(s->history()->begin(), s->history()->end(),
                         [&](const ChatMessage& m) { return m.id == QString::fromLatin1(id); });
  };
  launch(part(f)->downloadFile(find("$f1")));
  launch(part(f)->downloadFile(find("$f2")));
  launch(part(f)->downloadFile(find("$f1")));  // asked twice, queued once
  ASSERT_TRUE(spinUntil([&] { return d->activeRequest().has_value(); }));
  EXPECT_EQ(d->order(), (QList<QString>{"$f1", "$f2"}));
  EXPECT_TRUE(d->panel()->isVisible());
  // The names are made fit for a file: the colon and the question mark become underscores, and a
  // name of dots alone gives way to a general word.
  EXPECT_EQ(panelTexts(d), (QStringList{"Вложение · Загрузка файла · Приостановить загрузку",
                                        "отчёт_ итог_.pdf · В очереди · Приостановить загрузку"}));
  // One request has gone out although two entries are queued; the second waits for the first to
  // finish or stop.
  ASSERT_TRUE(spinUntil([&] { return f.fake.requests("downloadAttachment").size() == 1; }));

  // Pausing the running download cancels its request and starts the next.
  const int request = *d->activeRequest();
  d->toggle(QStringLiteral("$f1"));
  ASSERT_TRUE(spinUntil([&] { return !f.fake.requests("cancelAttachment").empty(); }));
  EXPECT_EQ(f.fake.requests("cancelAttachment")[0]["target"], request);
  ASSERT_TRUE(spinUntil([&] { return downloadState(d, "$f2") == "gone"; }));
  // Only the second file got as far as the dialog. A paused download has no bytes to save, so no
  // name is proposed for it.
  EXPECT_EQ(hook.proposed, (QStringList{"отчёт_ итог_.pdf"}));
  QFile saved(hook.dir.filePath("report.pdf"));
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), second);
  EXPECT_EQ(s->status(), "Файл сохранён.");
  EXPECT_EQ(downloadState(d, "$f1"), "paused");
  EXPECT_EQ(panelTexts(d), (QStringList{"Вложение · Приостановлено · Повторить загрузку"}));

  // Resumed, it starts again from the beginning; a cancelled dialog
  // removes it without a notice.
  hook.answer.reset();
  d->toggle(QStringLiteral("$f1"));
  ASSERT_TRUE(spinUntil([&] { return d->order().isEmpty(); }));
  // The silent request for $f1, the one for $f2 and a new one for $f1. Nothing is kept from the
  // cancelled transfer, so resuming costs a full request.
  EXPECT_EQ(f.fake.requests("downloadAttachment").size(), 3u);
  EXPECT_FALSE(d->panel()->isVisible());
}

TEST(MediaDownloads, FailuresShowAsInterruptedAndTheSaveDialogLocksTheRow) {
  SaveHook hook;
  hook.answer = QStringLiteral("a.bin");
  hook.gate = std::make_shared<PreviewLoad>();
  Json file = {{"size", 3}};
  Json events = Json::array({message("$ok", "@bob:kiv", "a.bin", 2000, {{"attachment", file}}),
                             message("$bad", "@bob:kiv", "b.bin", 1000, {{"attachment", file}})});
  Json bad = rule("downloadAttachment", Json::array({J(R"({"error":"unavailable"})")}));
  bad["match"] = {{"event", "$bad"}};
  ChatFixture f(Json::array({bad, fileRule("$ok", "abc"), historyRule(page(events))}));
  auto* s = f.open(f.inputs());
  ChatDownloads* d = part(f)->downloads();
  // The history is newest first, so index 1 is $bad and goes to the front of the queue. The other
  // file reaches its dialog only because a failure does not hold up the entries behind it.
  launch(part(f)->downloadFile((*s->history())[1]));
  launch(part(f)->downloadFile((*s->history())[0]));
  ASSERT_TRUE(spinUntil([&] { return d->saving(); }));
  EXPECT_EQ(downloadState(d, "$bad"), "failed");
  // The failed entry keeps its row and its place, with a button to retry. The row being saved
  // still reads as running, since its dialog has not been answered.
  EXPECT_EQ(panelTexts(d), (QStringList{"b.bin · Загрузка прервана · Повторить загрузку",
                                        "a.bin · Загрузка файла · Приостановить загрузку"}));
  auto buttons = d->panel()->findChildren<QToolButton*>(QStringLiteral("downloadToggle"));
  int disabled = 0;
  for (auto* b : buttons) disabled += !b->isEnabled();
  EXPECT_EQ(disabled, 1);  // the row whose save dialog is open
  hook.gate->resolve(std::nullopt);
  ASSERT_TRUE(spinUntil([&] { return downloadState(d, "$ok") == "gone"; }));
  d->toggle(QStringLiteral("$bad"));  // retry: fails again
  // Requests for $bad, $ok and $bad again make three. Waiting for the queue to go idle as well
  // keeps the check below from seeing the retry while it is still running.
  ASSERT_TRUE(
      spinUntil([&] { return f.fake.requests("downloadAttachment").size() == 3 && !d->active(); }));
  EXPECT_EQ(downloadState(d, "$bad"), "failed");
}

// The one wording expected in each place that refuses to save: the viewer's button and message,
// and the gallery's entry and label.
const QString kNoSaving = QStringLiteral("В защищённом чате файлы нельзя сохранять.");

TEST(MediaDownloads, AProtectedChatSavesNothing) {
  SaveHook hook;
  hook.answer = QStringLiteral("x.png");
  Json events =
      Json::array({attached("$i1", "@bob:kiv", "a.png", 1000, picture(64, 64)),
                   message("$f1", "@bob:kiv", "f.bin", 900, {{"attachment", {{"size", 1}}}})});
  ChatFixture f(Json::array({previewRule(), fileRule("$i1", png(64, 64)),
                             rule("directory", Json::array({answer({{"protected", true}})})),
                             historyRule(page(events))}));
  auto* s = f.open(f.inputs());
  ASSERT_TRUE(spinUntil([&] { return s->peerProtected(); }));
  ASSERT_TRUE(spinUntil([&] {
    auto* t = part(f)->tile(QStringLiteral("$i1"));
    return t && t->config().protectedChat;
  }));
  QStringList texts;
  for (const auto& [text, a] : part(f)->tile(QStringLiteral("$i1"))->menuItems()) texts << text;
  EXPECT_FALSE(texts.contains("Сохранить"));
  EXPECT_FALSE(texts.contains("Переслать…"));
  EXPECT_FALSE(f.entry(QStringLiteral("$f1"))->saveButton);
  // Calls the download directly, past the menu that no longer offers it, to show that the queue
  // refuses as well.
  launch(part(f)->downloadFile((*s->history())[0]));
  spinFor(30);
  EXPECT_TRUE(part(f)->downloads()->order().isEmpty());
  // The viewer offers no save, and says why: on the disabled button and
  // when Ctrl+S is pressed.
  clickTile(f, QStringLiteral("$i1"));
  // Protection stops saving, not viewing: the viewer still loads the picture's bytes.
  ASSERT_TRUE(spinUntil([&] { return viewer(f) && viewer(f)->bytes().has_value(); }));
  auto* save = viewer(f)->findChild<QToolButton*>(QStringLiteral("viewerSave"));
  EXPECT_FALSE(save->isEnabled());
  EXPECT_EQ(save->toolTip(), kNoSaving);
  // The tooltip event is made by hand, which avoids waiting for the hover delay.
  QHelpEvent hover(QEvent::ToolTip, QPoint(4, 4), save->mapToGlobal(QPoint(4, 4)));
  QApplication::sendEvent(save, &hover);
  EXPECT_EQ(QToolTip::text(), kNoSaving);  // shown although the button is disabled
  QToolTip::hideText();
  // Hovering shows just the tooltip. The message inside the viewer appears only once Ctrl+S is
  // tried.
  EXPECT_FALSE(viewer(f)->message());
  QTest::keyClick(viewer(f), Qt::Key_S, Qt::ControlModifier);
  spinFor(30);
  EXPECT_TRUE(hook.proposed.isEmpty());
  EXPECT_EQ(viewer(f)->message(), kNoSaving);
  EXPECT_EQ(viewer(f)->findChild<QLabel*>(QStringLiteral("viewerMessage"))->text(), kNoSaving);
  QTest::keyClick(viewer(f), Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return !viewer(f); }));

  // In the gallery the file is listed locked, cannot be chosen, and the
  // gallery says why; the picture still opens.
  launch(part(f)->openAttachments());
  ChatAttachments* gallery = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (gallery = f.view->findChild<ChatAttachments*>()); }));
  auto* list = gallery->findChild<QListWidget*>(QStringLiteral("galleryList"));
  ASSERT_EQ(list->count(), 2);
  QListWidgetItem* file = list->item(1);
  // This role holds what a click on the entry would do: "open", "download" or "refused".
  EXPECT_EQ(file->data(Qt::UserRole + 1).toString(), "refused");
  EXPECT_FALSE(file->flags() & Qt::ItemIsEnabled);
  EXPECT_EQ(file->toolTip(), kNoSaving);
  EXPECT_EQ(list->itemWidget(file)->property("symbol").toString(), "lock");
  EXPECT_EQ(list->itemWidget(list->item(0))->property("symbol").toString(), "chevron_right");
  auto* refusal = gallery->findChild<QLabel*>(QStringLiteral("galleryRefusal"));
  EXPECT_TRUE(refusal->isVisible());
  EXPECT_EQ(refusal->text(), kNoSaving);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                    list->visualItemRect(file).center());
  // The signal is also raised by hand, so the gallery's own refusal is tested and not just the
  // item's missing enabled flag.
  emit list->itemClicked(file);
  spinFor(30);
  EXPECT_EQ(f.view->findChild<ChatAttachments*>(), gallery);  // still open
  EXPECT_TRUE(part(f)->downloads()->order().isEmpty());
  gallery->setKind(ChatAttachments::Kind::visual);  // no locked file listed: no reason shown
  EXPECT_FALSE(refusal->isVisible());
  list = gallery->findChild<QListWidget*>(QStringLiteral("galleryList"));
  emit list->itemClicked(list->item(0));
  ASSERT_TRUE(spinUntil([&] { return viewer(f) != nullptr; }));
  QTest::keyClick(viewer(f), Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return !viewer(f); }));
}

TEST(MediaGallery, ChoosingAFileQueuesItsDownloadAndAnImageOpensTheViewer) {
  SaveHook hook;
  // Without a gate the dialog would be cancelled at once, as no answer is set, and the entry could
  // leave the queue before the test has seen it.
  hook.gate = std::make_shared<PreviewLoad>();
  Json events = Json::array({
      attached("$i1", "@bob:kiv", "a.png", 3000, picture(64, 64)),
      message("$f1", "@bob:kiv", "Годовой отчёт.pdf", 2000,
              {{"attachment", {{"size", 5}, {"mime", "application/pdf"}}}}),
      message("$t1", "@bob:kiv", "просто текст", 1000),
  });
  ChatFixture f(Json::array({previewRule(), fileRule("$i1", png(64, 64)), fileRule("$f1", "pdf!"),
                             historyRule(page(events))}));
  f.open(f.inputs());
  auto* button = f.view->findChild<QToolButton*>(QStringLiteral("chatAttachments"));
  ASSERT_TRUE(button && button->isEnabled());
  button->click();
  ChatAttachments* gallery = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (gallery = f.view->findChild<ChatAttachments*>()); }));
  EXPECT_EQ(ids(gallery->listed()), (QStringList{"$i1", "$f1"}));  // no text outside saved
  auto* list = gallery->findChild<QListWidget*>(QStringLiteral("galleryList"));
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(1)->data(Qt::UserRole + 1).toString(), "download");
  EXPECT_EQ(list->itemWidget(list->item(1))->property("symbol").toString(), "download");
  EXPECT_EQ(list->item(0)->data(Qt::UserRole + 1).toString(), "open");
  EXPECT_FALSE(gallery->findChild<QLabel*>(QStringLiteral("galleryRefusal"))->isVisible());
  emit list->itemClicked(list->item(1));
  // Choosing an entry closes the gallery first; its download then goes through the same queue as
  // one started from the chat.
  ASSERT_TRUE(spinUntil([&] { return !f.view->findChild<ChatAttachments*>(); }));
  ASSERT_TRUE(spinUntil([&] { return part(f)->downloads()->order() == QList<QString>{"$f1"}; }));
  EXPECT_FALSE(viewer(f));
  // Lets the waiting dialog end as cancelled, so the download does not stay open behind the second
  // half of the test.
  hook.gate->resolve(std::nullopt);

  launch(part(f)->openAttachments(QStringLiteral("visual")));
  ASSERT_TRUE(spinUntil([&] { return (gallery = f.view->findChild<ChatAttachments*>()); }));
  EXPECT_EQ(gallery->kind(), ChatAttachments::Kind::visual);
  list = gallery->findChild<QListWidget*>(QStringLiteral("galleryList"));
  ASSERT_EQ(list->count(), 1);
  emit list->itemClicked(list->item(0));
  ASSERT_TRUE(spinUntil([&] { return viewer(f) != nullptr; }));
  EXPECT_EQ(ids(viewer(f)->album()), (QStringList{"$i1"}));
  QTest::keyClick(viewer(f), Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return !viewer(f); }));
}

namespace {

// The default gives a JSON null, which means no attachment and leaves the key out. Every item has
// the same time, so the order expected in the listings is simply the order in which they are
// given.
ChatMessage galleryItem(const std::string& id, const std::string& body, Json attachment = nullptr) {
  Json m = message(id, "@bob:kiv", body, 1000);
  if (!attachment.is_null()) m["attachment"] = std::move(attachment);
  return ChatMessage(m);
}

QStringList listedIds(const ChatAttachments& g) { return ids(g.listed()); }

}  // namespace

TEST(MediaGallery, KindsSearchAndTagsFilterTheLoadedHistory) {
  app();
  // The voice message and the song have equal attachments, so what tells them apart is the text of
  // the message. The two links have no attachment and count only in the saved messages.
  const QList<ChatMessage> events = {
      galleryItem("$text", "просто текст про отчёт"),
      galleryItem("$link", "смотри https://kiv.example/a"),
      galleryItem("$giflink", "https://gifs.example/gifs/abc-1"),
      galleryItem("$gif", "cat.gif", {{"size", 1}, {"image", true}, {"mime", "image/gif"}}),
      galleryItem("$photo", "море.jpg", {{"size", 1}, {"image", true}, {"mime", "image/jpeg"}}),
      galleryItem("$video", "clip.mp4", {{"size", 1}, {"video", true}}),
      galleryItem("$voice", "Голосовое сообщение KIV 0:05", {{"size", 1}, {"audio", true}}),
      galleryItem("$song", "song.mp3", {{"size", 1}, {"audio", true}}),
      galleryItem("$pdf", "Годовой отчёт.pdf", {{"size", 1}, {"mime", "application/pdf"}}),
  };
  // What a kind lists in an ordinary chat and in the saved messages.
  struct Case {
    ChatAttachments::Kind kind;
    QStringList plain;
    QStringList saved;
  };
  using K = ChatAttachments::Kind;
  // The kinds do not simply follow the attachment flags: a GIF is visual but not an image, and a
  // link to a GIF belongs to the GIFs and not to the links. Text is listed under no kind but
  // "all", and there only when saved.
  const std::vector<Case> cases = {
      {K::all,
       {"$gif", "$photo", "$video", "$voice", "$song", "$pdf"},
       {"$text", "$link", "$giflink", "$gif", "$photo", "$video", "$voice", "$song", "$pdf"}},
      {K::visual, {"$gif", "$photo", "$video"}, {"$gif", "$photo", "$video"}},
      {K::image, {"$photo"}, {"$photo"}},
      {K::video, {"$video"}, {"$video"}},
      {K::gif, {"$gif"}, {"$giflink", "$gif"}},
      {K::audio, {"$voice", "$song"}, {"$voice", "$song"}},
      {K::voice, {"$voice"}, {"$voice"}},
      {K::file, {"$pdf"}, {"$pdf"}},
      {K::link, {}, {"$link"}},
  };
  for (const bool saved : {false, true}) {
    // Built anew for both modes. In one mode the same gallery goes through every kind, which also
    // shows that no filter is left over from the kind before.
    ChatAttachmentsConfig c;
    c.page = GalleryPage{events, false};
    c.name = [](QString body) { return body; };
    c.savedMode = saved;
    c.gifLink = [](const QString& text) { return text.startsWith("https://gifs.example/gifs/"); };
    ChatAttachments g(c, nullptr);
    for (const Case& k : cases) {
      SCOPED_TRACE(::testing::Message() << "saved " << saved << " kind " << int(k.kind));
      g.setKind(k.kind);
      EXPECT_EQ(listedIds(g), saved ? k.saved : k.plain);
    }
    // The search is trimmed and compared in lower case.
    g.setKind(K::all);
    g.setQuery(QStringLiteral("  Отчёт "));
    // "  Отчёт " becomes "отчёт" and is found inside the text message and inside the file's name.
    // The search narrows what the mode already lists, so the text appears only when saved.
    EXPECT_EQ(listedIds(g), saved ? (QStringList{"$text", "$pdf"}) : (QStringList{"$pdf"}));
    auto* list = g.findChild<QListWidget*>(QStringLiteral("galleryList"));
    EXPECT_EQ(list->item(list->count() - 1)->data(Qt::UserRole + 1).toString(), "download");
    g.setQuery(QStringLiteral("ничего такого"));
    EXPECT_TRUE(g.listed().isEmpty());
    // The gallery itself is never shown, so isVisible() would be false in any case; isVisibleTo()
    // tells whether the label would be seen if it were.
    EXPECT_TRUE(g.findChild<QLabel*>(QStringLiteral("galleryEmpty"))->isVisibleTo(&g));
  }

  // Tags in the saved messages: sorted, and a chosen one filters every kind.
  ChatAttachmentsConfig c;
  c.page = GalleryPage{events, false};
  c.name = [](QString body) { return body; };
  c.savedMode = true;
  c.initialKind = QStringLiteral("nonsense");
  // Stands for the chat's lookup of a message's tag. A message with neither of the two adds
  // nothing to the list of tags.
  c.tagOf = [](const ChatMessage& m) {
    if (m.id == "$photo" || m.id == "$text") return QStringLiteral("отпуск");
    if (m.id == "$pdf") return QStringLiteral("работа");
    return QString();
  };
  ChatAttachments g(c, nullptr);
  EXPECT_EQ(g.kind(), K::all);  // an unknown kind starts with all
  EXPECT_EQ(g.tags(), (QStringList{"отпуск", "работа"}));
  g.setLabel(QStringLiteral("отпуск"));
  EXPECT_EQ(listedIds(g), (QStringList{"$text", "$photo"}));
  g.setKind(K::image);
  // The tag and the kind apply together: the tag alone leaves a text and a photo, and the kind
  // then drops the text.
  EXPECT_EQ(listedIds(g), (QStringList{"$photo"}));
  g.setLabel(QString());  // "Все метки"
  g.setKind(K::all);
  EXPECT_EQ(listedIds(g).size(), events.size());
}

TEST(MediaGallery, OlderPagesLoadOnRequestAndAFailureOffersARetry) {
  app();
  auto gate = std::make_shared<PreviewLoad>();
  bool fail = true;
  int loads = 0;
  ChatAttachmentsConfig c;
  // The second value says that older messages exist, which is what makes the button appear.
  c.page = GalleryPage{{galleryItem("$new", "new.pdf", {{"size", 1}})}, true};
  c.name = [](QString body) { return body; };
  // Captures by reference, so `gate`, `fail` and `loads` are declared before the gallery and
  // outlive it. The first call waits at the gate; by the second the gate is resolved and the call
  // runs straight through.
  c.loadOlder = [&]() -> QCoro::Task<GalleryPage> {
    ++loads;
    if (!gate->isReady()) co_await qCoro(gate.get(), &PreviewLoad::ready);
    if (fail) throw std::runtime_error("History unavailable");
    // The page holds $new again beside the older file, and the gallery must still list it once.
    co_return GalleryPage{{galleryItem("$new", "new.pdf", {{"size", 1}}),
                           galleryItem("$old", "old.pdf", {{"size", 1}})},
                          false};
  };
  ChatAttachments g(c, nullptr);
  g.setKind(ChatAttachments::Kind::file);
  auto* button = g.findChild<QPushButton*>(QStringLiteral("galleryOlder"));
  EXPECT_TRUE(button->isVisibleTo(&g));
  EXPECT_EQ(button->text(), "Загрузить старые вложения");
  button->click();
  // Checked with no spin in between: the click itself starts the load and changes the button.
  EXPECT_EQ(button->text(), "Загружаю…");
  EXPECT_FALSE(button->isEnabled());
  button->click();  // disabled: one load at a time
  gate->resolve(std::nullopt);
  ASSERT_TRUE(spinUntil([&] { return !g.loadingOlder(); }));
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(g.failed());
  EXPECT_EQ(button->text(), "Повторить загрузку");
  // A failed load leaves what was listed before as it was.
  EXPECT_EQ(listedIds(g), (QStringList{"$new"}));
  fail = false;
  button->click();
  ASSERT_TRUE(spinUntil([&] { return !g.loadingOlder(); }));
  EXPECT_EQ(listedIds(g), (QStringList{"$new", "$old"}));  // the filter is kept
  EXPECT_FALSE(button->isVisibleTo(&g));                   // nothing older is left
}

TEST(MediaTiles, AGifAnimatesFromItsWholeFileAndFallsBackToThePictureIcon) {
  app();
  const QByteArray pixel = QByteArray::fromHex(
      "47494638396101000100800000ffffff00000021f90401000000002c00000000010001000002024401003b");
  // A file sent as a GIF, or none for a failed download, and the layer the tile should end up
  // with. A fault in the file must end at an icon, not in an endless spinner.
  struct Case {
    const char* name;
    std::optional<QByteArray> file;  // none: the download fails
    ChatMediaTile::Layer layer;
  };
  const std::vector<Case> cases = {
      {"a GIF", pixel, ChatMediaTile::Layer::animation},
      {"a PNG sent as a GIF", png(4, 4), ChatMediaTile::Layer::pictureIcon},
      {"a failed download", std::nullopt, ChatMediaTile::Layer::pictureIcon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatMediaTileConfig config;
    config.message = ChatMessage(attached(
        "$g", "@bob:kiv", "cat.gif", 1000,
        {{"size", 5}, {"image", true}, {"mime", "image/gif"}, {"width", 400}, {"height", 100}}));
    bool askedPreview = false;
    config.loadPreview = [&] {
      askedPreview = true;
      // No load is handed back. The flag alone shows whether the tile asked.
      return std::shared_ptr<PreviewLoad>();
    };
    const std::optional<QByteArray> file = c.file;
    config.loadAnimation = [file]() -> QCoro::Task<QByteArray> {
      if (!file) throw std::runtime_error("unavailable");
      co_return *file;
    };
    ChatMediaTile tile(config);
    tile.ensureLoaded();
    ASSERT_TRUE(spinUntil([&] { return tile.layer() != ChatMediaTile::Layer::spinner; }));
    EXPECT_EQ(tile.layer(), c.layer);
    EXPECT_FALSE(askedPreview);  // a GIF tile never asks for a preview
    // The header's ratio once animated, else the stated one (clamped).
    EXPECT_NEAR(tile.ratio(), c.file == pixel ? 1.0 : 2.1, 1e-9);
    // A GIF keeps to 300 pixels of height and 360 of width.
    const QSizeF size = tile.naturalSize(428);
    // The room offered is 428, so the limits are the GIF's own. At a ratio of 2.1 the width
    // decides, as 360 wide is about 171 high; at 1.0 the height decides, as 360 wide would also be
    // 360 high.
    EXPECT_LE(size.width(), 360);
    EXPECT_LE(size.height(), 300 + 1e-9);
    QImage canvas(400, 400, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter p(&canvas);
    tile.paint(p, QRectF(QPointF(0, 0), size), true, false);  // draws without failing
  }
}

// A long GIF plays frame after frame, each decoded off the interface thread
// while the one before is shown; the tile never holds more than two frames,
// where a whole-animation cache would hold every frame shown.
TEST(MediaTiles, ALongGifPlaysInOrderFromFramesDecodedOffTheInterfaceThreadTwoAtMost) {
  app();
  DecodesFinish decodes;
  const QByteArray file = animatedGif(96, 48, 300);
  ChatMediaTileConfig config;
  config.message =
      ChatMessage(attached("$g", "@bob:kiv", "long.gif", 1000,
                           {{"size", file.size()}, {"image", true}, {"mime", "image/gif"}}));
  config.loadAnimation = [file]() -> QCoro::Task<QByteArray> { co_return file; };
  ChatMediaTile tile(config);
  int repaints = 0;
  QObject::connect(&tile, &ChatMediaTile::changed, [&](bool) { ++repaints; });
  tile.ensureLoaded();
  ASSERT_TRUE(spinUntil([&] { return tile.animation() != nullptr; }));
  GifAnimation* a = tile.animation();
  // Read with no spin between this line and the connect below, so no frame can go by uncounted.
  // The colour check depends on that.
  const int before = a->framesShown();
  QList<int> colours;
  int mostHeld = a->framesHeld();
  QObject::connect(a, &GifAnimation::frameChanged, [&] {
    // The colour is taken inside the handler, while this frame is the current one; a later look
    // would find its successor.
    colours << gifColourOf(a->frame().pixel(0, 0));
    mostHeld = std::max(mostHeld, a->framesHeld());
  });
  ASSERT_TRUE(spinUntil(
      [&] {
        // Sampled between the signals too, since the next frame may be held ready while the
        // present one is on screen.
        mostHeld = std::max(mostHeld, a->framesHeld());
        return a->framesShown() >= before + 40;
      },
      60000))
      << a->framesShown() << " failed " << a->failed();
  // Counts decodes done on the interface thread. None is allowed, as each would hold up the whole
  // window.
  EXPECT_EQ(a->framesDecodedHere(), 0);
  EXPECT_LE(mostHeld, 2);
  // The colours repeat every four frames. If one frame had been shown before the connect, the
  // first one recorded is frame 1 with colour 1, and the fifth is frame 5, again colour 1. A frame
  // skipped or shown twice would break the series from there on.
  for (int i = 0; i < colours.size(); ++i) ASSERT_EQ(colours[i], (before + i) % 4) << "frame " << i;
  EXPECT_EQ(a->frame().size(), QSize(96, 48));  // never enlarged
  EXPECT_GE(repaints, 40);
  // The tile paints the frame shown now.
  const QSizeF size = tile.naturalSize(428);
  QImage canvas(size.toSize(), QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  {
    QPainter p(&canvas);
    tile.paint(p, QRectF(QPointF(0, 0), size), false, false);
  }
  // No events run between painting and this check, so the animation cannot have moved on to
  // another frame.
  EXPECT_EQ(gifColourOf(canvas.pixel(canvas.rect().center())), gifColourOf(a->frame().pixel(0, 0)));
}

TEST(MediaViewer, ClosingWhileADownloadRunsDropsItsResultAndLeavesNoServer) {
  app();
  QWidget window;
  window.show();
  auto gate = std::make_shared<PreviewLoad>();
  int made = 0;
  // Counts the players asked for instead of making any, so a single call is enough to show that
  // the late bytes were put to use.
  MediaPlayer::setFactory([&](const QUrl&) -> std::unique_ptr<MediaPlayer> {
    ++made;
    return nullptr;
  });
  MediaViewerConfig c;
  c.album = {ChatMessage(attached("$v", "@bob:kiv", "v.mp4", 1, {{"size", 1}, {"video", true}}))};
  // The message is taken by value, so it lives in the coroutine's own frame across the wait.
  c.load = [gate](ChatMessage) -> QCoro::Task<QByteArray> {
    if (!gate->isReady()) co_await qCoro(gate.get(), &PreviewLoad::ready);
    co_return QByteArray("late bytes");
  };
  c.name = [](QString body) { return body; };
  auto result = launch(MediaViewer::show(c, &window));
  MediaViewer* viewer = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (viewer = window.findChild<MediaViewer*>()) != nullptr; }));
  EXPECT_TRUE(viewer->loading());
  // The load is still held at the gate, so the viewer has to close without waiting for it.
  QTest::keyClick(viewer, Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return result->done; }));
  EXPECT_FALSE(result->value && *result->value);  // closed with nothing
  // Now the load finishes after the viewer has closed; the spin gives its result the time to do
  // harm if it were still used.
  gate->resolve(std::nullopt);
  spinFor(30);
  EXPECT_EQ(made, 0);  // the late bytes never reached a server or a player
  // The factory is set for the whole program and refers to the local `made`, so it is taken out
  // before that goes out of scope.
  MediaPlayer::setFactory(nullptr);
}

TEST(MediaDownloads, APausedQueuedEntryWaitsAndResumesInItsPlace) {
  SaveHook hook;
  hook.answer = QStringLiteral("saved.bin");
  Json file = {{"size", 3}};
  Json events = Json::array({message("$c", "@bob:kiv", "c.bin", 3000, {{"attachment", file}}),
                             message("$b", "@bob:kiv", "b.bin", 2000, {{"attachment", file}}),
                             message("$a", "@bob:kiv", "a.bin", 1000, {{"attachment", file}})});
  // Silent every time, so $a stays running until it is paused.
  Json silentA = rule("downloadAttachment", Json::array({J(R"({"silent":1})")}));
  silentA["match"] = {{"event", "$a"}};
  Json cancels = rule("cancelAttachment", Json::array({{{"targetError", "attachment cancelled"}}}));
  ChatFixture f(Json::array(
      {cancels, silentA, fileRule("$b", "bbb"), fileRule("$c", "ccc"), historyRule(page(events))}));
  auto* s = f.open(f.inputs());
  ChatDownloads* d = part(f)->downloads();
  // The history is newest first, so the indexes run backwards to queue the oldest first.
  for (int i : {2, 1, 0}) launch(part(f)->downloadFile((*s->history())[i]));  // a, b, c
  ASSERT_TRUE(spinUntil([&] { return d->activeRequest().has_value(); }));
  // Paused while $a still runs, so when $a stops the queue has to step over $b to reach $c.
  d->toggle(QStringLiteral("$b"));  // queued → paused
  d->toggle(QStringLiteral("$a"));  // active → paused; c starts, not b
  ASSERT_TRUE(spinUntil([&] { return downloadState(d, "$c") == "gone"; }));
  // A paused entry keeps its place: $c leaves from behind them and the other two stay in order.
  EXPECT_EQ(d->order(), (QList<QString>{"$a", "$b"}));
  EXPECT_EQ(downloadState(d, "$b"), "paused");
  d->toggle(QStringLiteral("$b"));  // resumed in its place, and nothing else runs
  ASSERT_TRUE(spinUntil([&] { return downloadState(d, "$b") == "gone"; }));
  EXPECT_EQ(d->order(), (QList<QString>{"$a"}));
  QStringList asked;
  for (const Json& r : f.fake.requests("downloadAttachment"))
    asked << QString::fromStdString(r["event"].get<std::string>());
  // $b was queued second but asked for last, and once. Pausing it while it waited sent no request
  // at all.
  EXPECT_EQ(asked, (QStringList{"$a", "$c", "$b"}));
}

TEST(MediaList, AMatchInsideAnAlbumOutlinesItsBubbleButAGifIsNeverOutlined) {
  Json events = Json::array();
  // Index 1 is put first in the history although index 0 has the later time, 5000 against 4999.
  // That tells the message listed first apart from both the newest one and the first of the album.
  for (int index : {1, 0})
    events.push_back(attached("$al" + std::to_string(index), "@bob:kiv", "p.png", 5000 - index,
                              picture(800, 600, {{"album", {{"id", "trip"}, {"index", index}}}})));
  events.push_back(attached("$gif", "@bob:kiv", "cat.gif", 1000,
                            {{"size", 9}, {"image", true}, {"mime", "image/gif"}}));
  ChatFixture f(Json::array({previewRule(), historyRule(page(events))}));
  f.open(f.inputs());
  // The album's entry is keyed by its message listed first.
  ASSERT_TRUE(f.entry(QStringLiteral("$al1")));
  EXPECT_EQ(part(f)->outlined(QStringLiteral("$al1")), "$al1");
  // A match on a picture inside the album has no entry of its own, so it leads to the id of the
  // bubble that holds it.
  EXPECT_EQ(part(f)->outlined(QStringLiteral("$al0")), "$al1");
  EXPECT_EQ(part(f)->outlined(QStringLiteral("$gif")), std::nullopt);
  // An id that belongs to no media bubble comes back unchanged, so other messages are outlined
  // under their own id.
  EXPECT_EQ(part(f)->outlined(QStringLiteral("$text")), "$text");
}
