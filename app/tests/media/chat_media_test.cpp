// Preview pictures and the per-chat preview cache, the cache against the
// scripted fake worker.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QThread>
#include <QtEndian>

#include "media/attachment_name.h"
#include "media/chat_media.h"
#include "qt/event_loop.h"
#include "session_test_support.h"

namespace kiv {
namespace {

using namespace test;

Room dm() {
  return Room(
      J(R"({"id":"!r:kiv","name":"Боб","encrypted":false,"membership":"join","peer":"@bob:kiv"})"));
}

// RGB32 has no alpha channel, so a pixel read back from the decoded preview compares equal to the
// opaque colour filled in here.
QByteArray png(int width, int height, QColor color = Qt::red) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer out(&bytes);
  out.open(QIODevice::WriteOnly);
  image.save(&out, "PNG");
  return bytes;
}

// The length field counts the data alone, while the checksum covers the type and the data. For the
// 13-byte IHDR data the length is 13 and the checksum runs over 17 bytes.
QByteArray pngChunk(const QByteArray& type, const QByteArray& data) {
  const QByteArray chunk = type + data;
  quint32 crc = 0xffffffffu;
  for (char c : chunk) {
    // The cast matters where char is signed: a byte such as 0x89 would otherwise widen with its
    // upper bits set and spoil the checksum.
    crc ^= quint8(c);
    // The subtraction gives all ones when the low bit is set and zero when it is not, so the
    // polynomial is mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  // The value is put into big-endian order in place, because its raw memory is appended below.
  crc = qToBigEndian(crc ^ 0xffffffffu);
  const quint32 length = qToBigEndian(quint32(data.size()));
  return QByteArray(reinterpret_cast<const char*>(&length), 4) + chunk +
         QByteArray(reinterpret_cast<const char*>(&crc), 4);
}

// A PNG signature and header chunk stating the size, and a token image data
// chunk (where a reader stops looking for the header): no pixels to speak of.
QByteArray pngHeader(quint32 width, quint32 height) {
  quint32 be[2] = {qToBigEndian(width), qToBigEndian(height)};
  QByteArray header(reinterpret_cast<const char*>(be), 8);
  // The length is given because the bytes hold zeros; read as a C string the literal would end
  // after two bytes. Together with the two sizes this makes the 13 bytes an IHDR needs: 8 bits per
  // channel, RGBA, no interlacing.
  header.append("\x08\x06\x00\x00\x00", 5);
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) +
         pngChunk("IDAT", QByteArray("\x78\x9c\x03\x00", 4));
}

TEST(ChatMedia, ImagePreviewsKeepAspectAndNeverEnlarge) {
  app();
  struct Case {
    int w, h, pw, ph;
  };
  // The longer side is brought down to 360 and the other follows: 1000 x 500 is scaled by 0.36 to
  // 360 x 180. The last case already fits, so it keeps its 200 x 100.
  for (const Case c : {Case{1000, 500, 360, 180}, Case{500, 1000, 180, 360},
                       Case{1000, 1000, 360, 360}, Case{200, 100, 200, 100}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    const auto preview = decodeImagePreview(png(c.w, c.h));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->width, c.pw);
    EXPECT_EQ(preview->height, c.ph);
    // The size is checked twice, as stated in the preview and as held in its PNG bytes, since the
    // two could disagree.
    const QImage decoded = QImage::fromData(preview->png, "PNG");
    EXPECT_EQ(decoded.size(), QSize(c.pw, c.ph));
    EXPECT_EQ(decoded.pixelColor(0, 0), QColor(Qt::red));
    EXPECT_FALSE(preview->durationMs);
  }
}

// A phone photo stored sideways with an EXIF orientation tag is previewed
// upright, at the upright size.
TEST(ChatMedia, ImagePreviewsFollowTheOrientationTag) {
  app();
  // Stored 600 x 400, left half red; the tag says to turn it a quarter right.
  QImage stored(600, 400, QImage::Format_RGB32);
  stored.fill(Qt::blue);
  // The painter is a temporary and ends with this statement, so the image is no longer being
  // painted on when it is saved.
  QPainter(&stored).fillRect(0, 0, 300, 400, Qt::red);
  QByteArray jpg;
  {
    // The buffer writes straight into jpg, so its scope ends before the insertion below changes
    // that array.
    QBuffer b(&jpg);
    b.open(QIODevice::WriteOnly);
    stored.save(&b, "JPG");
  }
  // The segment length 0x22 is 34: 2 for itself, 6 for the Exif mark, 8 for the TIFF header, 2 for
  // the entry count, 12 for the one entry and 4 for the end of the list. The entry is tag 0x0112,
  // orientation, with the value 6. The literal is split after \x22 because the E of Exif would
  // otherwise be read as a further hex digit.
  const char exif[] =
      "\xFF\xE1\x00\x22"
      "Exif\x00\x00"
      "MM\x00\x2A\x00\x00\x00\x08"
      "\x00\x01"
      "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00"
      "\x00\x00\x00\x00";
  // The segment goes right behind the two-byte marker that starts every JPEG. The literal's
  // closing zero is left out, or it would stand between this segment and the next.
  jpg.insert(2, QByteArray(exif, sizeof(exif) - 1));
  const auto preview = decodeImagePreview(jpg);
  ASSERT_TRUE(preview);
  // Upright the photo is 400 x 600, and 360 / 600 = 0.6 gives 240 x 360. With the tag ignored it
  // would come out as 360 x 240.
  EXPECT_EQ(preview->width, 240);
  EXPECT_EQ(preview->height, 360);
  const QImage decoded = QImage::fromData(preview->png, "PNG");
  ASSERT_EQ(decoded.size(), QSize(240, 360));
  // Turned right, the red half is on top.
  EXPECT_GT(qRed(decoded.pixel(120, 60)), 200);
  // The colours meet at y = 180, and both samples lie 120 rows away from it. The loose bounds
  // leave room for JPEG loss and scaling.
  EXPECT_LT(qRed(decoded.pixel(120, 300)), 60);
}

TEST(ChatMedia, AbsurdOrBrokenImagesGetNoPreview) {
  app();
  // Refused on the stated size alone; nothing is decoded.
  {
    // The stated size is readable: the refusal is the size check's.
    QByteArray header = pngHeader(60000, 60000);
    QBuffer buffer(&header);
    buffer.open(QIODevice::ReadOnly);
    // Asking the reader for the size needs the header only, so no memory for 60000 x 60000 pixels
    // is taken here.
    EXPECT_EQ(QImageReader(&buffer).size(), QSize(60000, 60000));
  }
  EXPECT_FALSE(decodeImagePreview(pngHeader(60000, 60000)));
  // This is 40,005,000 pixels, far below the 3.6 billion above, and it has to be refused as well.
  EXPECT_FALSE(decodeImagePreview(pngHeader(8001, 5000)));
  EXPECT_FALSE(decodeImagePreview(QByteArray()));
  EXPECT_FALSE(decodeImagePreview(QByteArray("not an image at all")));
  // The signature and the IHDR chunk take 33 bytes, so 60 bytes still state a good size of 300 x
  // 200; what is lost comes after the header.
  EXPECT_FALSE(decodeImagePreview(png(300, 200).left(60)));  // cut short
}

TEST(ChatMedia, DecodesOffTheInterfaceThread) {
  app();
  std::optional<ChatPreview> preview;
  bool done = false;
  // The coroutine reaches preview and done through the lambda object, so the lambda is a named
  // local that is still there when the work resumes. The returned task is dropped, and done is
  // what tells the test that it has ended.
  auto task = [&]() -> QCoro::Task<> {
    preview = co_await makeChatPreview(png(720, 360), false);
    done = true;
  };
  task();
  EXPECT_TRUE(testing::spinUntil([&] { return done; }));
  ASSERT_TRUE(preview);
  EXPECT_EQ(QSize(preview->width, preview->height), QSize(360, 180));
  // Without a host to ask, a video has no preview.
  bool videoDone = false;
  // It starts out filled, so finding it empty at the end proves that the call answered with
  // nothing, not merely that nothing was assigned.
  std::optional<ChatPreview> video{ChatPreview{}};
  auto videoTask = [&]() -> QCoro::Task<> {
    video = co_await makeChatPreview(QByteArray("mp4"), true);
    videoDone = true;
  };
  videoTask();
  EXPECT_TRUE(testing::spinUntil([&] { return videoDone; }));
  EXPECT_FALSE(video);
}

TEST(ChatMedia, HostFramesAreCheckedBeforeUse) {
  app();
  using embedding::Value;
  using embedding::ValueMap;
  // Builds a frame answer as the host would send it. A null Value leaves its key out of the map,
  // which is how a case tests a missing field.
  const auto frame = [](Value w, Value h, Value d, Value rgba) {
    ValueMap map;
    if (!w.isNull()) map[Value("width")] = w;
    if (!h.isNull()) map[Value("height")] = h;
    if (!d.isNull()) map[Value("durationMs")] = d;
    if (!rgba.isNull()) map[Value("rgba")] = rgba;
    return Value(map);
  };
  const auto pixels = [](std::size_t n) { return Value(embedding::Bytes(n, 0x80)); };
  // The pixel data must be width x height x 4 bytes, here 32.
  const auto ok = previewFromFrame(frame(Value(4), Value(2), Value(0), pixels(4 * 2 * 4)));
  ASSERT_TRUE(ok);
  // A duration of zero is kept as a value; it is not the same as the unset duration of a still
  // image.
  EXPECT_EQ(ok->durationMs, 0);
  EXPECT_EQ(QImage::fromData(ok->png, "PNG").size(), QSize(4, 2));
  // 360 is the widest frame shown to pass, the partner of the refused 361 below. The 64-bit
  // integers must be read as well as the plain ones.
  EXPECT_TRUE(previewFromFrame(
      frame(Value(std::int64_t{360}), Value(1), Value(std::int64_t{5000}), pixels(360 * 4))));

  struct Case {
    const char* what;
    Value answer;
  };
  // Each map here breaks one rule and keeps the others: 361 is one over the width, 31 bytes is one
  // short of 32, and the empty pixel data does agree with a height of 0. The list has the right
  // four elements for one pixel, so its type alone rules it out.
  const Case refused[] = {
      {"width 361", frame(Value(361), Value(1), Value(0), pixels(361 * 4))},
      {"height 0", frame(Value(4), Value(0), Value(0), pixels(0))},
      {"rgba short", frame(Value(4), Value(2), Value(0), pixels(31))},
      {"no duration", frame(Value(4), Value(2), Value(), pixels(32))},
      {"duration text", frame(Value(4), Value(2), Value("0"), pixels(32))},
      {"rgba as list",
       frame(Value(1), Value(1), Value(0), Value(embedding::Int32List{1, 2, 3, 4}))},
      {"not a map", Value(embedding::ValueList{})},
  };
  for (const Case& c : refused) EXPECT_FALSE(previewFromFrame(c.answer)) << c.what;
}

// The cache against the fake worker.
class PreviewCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { app(); }

  // The rules are in place before the session is made and started, so no request can reach the
  // worker unscripted. Each test calls this before its first cache.get.
  void start(Json rules) {
    fake_.rules(std::move(rules));
    session_ = fake_.session();
    finish(launch(session_->start()));
  }

  static ChatMessage message(const std::string& id, Json attachment) {
    Json record = {{"sender", "@bob:kiv"}, {"body", "file"}, {"id", id}};
    // A null attachment leaves the key out, which makes a plain text message.
    if (!attachment.is_null()) record["attachment"] = attachment;
    return ChatMessage(record);
  }
  static Json image(bool hasPreview, Json extra = Json::object()) {
    Json a = {{"size", 10}, {"image", true}, {"hasPreview", hasPreview}};
    // Keys in extra are added or replace those above. Without it the message states no width or
    // height.
    a.update(extra);
    return a;
  }
  // The downloads in the order the worker was asked. A request for the stored preview is marked
  // "+p", so "$a+p" followed by "$a" is a preview request and then one for the whole file.
  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    for (const Json& r : fake_.requests("downloadAttachment"))
      out.push_back(r["event"].get<std::string>() + (r.value("preview", false) ? "+p" : ""));
    return out;
  }
  // A load that ended without a picture counts as settled too; whether there is one is left to
  // value().
  static bool settled(const std::vector<std::shared_ptr<PreviewLoad>>& loads) {
    return std::all_of(loads.begin(), loads.end(), [](const auto& l) { return l->isReady(); });
  }

  // Members are destroyed in reverse order, so the session goes before the worker it talks to.
  FakeWorker fake_;
  std::unique_ptr<OrvoSession> session_;
  Room room_ = dm();
};

TEST_F(PreviewCacheTest, StoredPreviewIsPreferredAndOneLoadIsShared) {
  // Both rules answer preview requests only, with the base64 of the three letters "png".
  start(J(R"([
    {"op":"downloadAttachment","match":{"event":"$a","preview":true},
     "actions":[{"answer":"cG5n"}]},
    {"op":"downloadAttachment","match":{"event":"$b","preview":true},
     "actions":[{"answer":"cG5n"}]}])"));
  ChatPreviewCache cache;
  const auto a =
      cache.get(*session_, room_, message("$a", image(true, {{"width", 640}, {"height", 480}})));
  // This message states no size, yet it gets the load made from the first one, so the 640 x 480
  // checked below stays. The cache goes by the message's id.
  EXPECT_EQ(cache.get(*session_, room_, message("$a", image(true))), a);
  const auto b = cache.get(*session_, room_, message("$b", image(true)));
  ASSERT_TRUE(testing::spinUntil([&] { return settled({a, b}); }));
  ASSERT_TRUE(a->value());
  EXPECT_EQ(a->value()->png, "png");  // as received, not decoded
  EXPECT_EQ(a->value()->width, 640);
  EXPECT_EQ(a->value()->height, 480);
  ASSERT_TRUE(b->value());
  EXPECT_EQ(b->value()->width, 0);  // the message states no size
  EXPECT_EQ(b->value()->height, 0);
  // A finished load is handed out again as it is; the list below would show a third request
  // otherwise.
  EXPECT_EQ(cache.get(*session_, room_, message("$a", image(true))), a);
  EXPECT_EQ(fetched(), (std::vector<std::string>{"$a+p", "$b+p"}));
}

TEST_F(PreviewCacheTest, FallsBackToTheWholeFileAndCachesNone) {
  const std::string file = png(800, 400).toBase64().toStdString();
  // The second rule for $a would match its preview request too, so the narrower rule stands first.
  // The rule for $b names no preview and so refuses both of its requests.
  start(J(R"([
    {"op":"downloadAttachment","match":{"event":"$a","preview":true},"actions":[{"error":"unavailable"}]},
    {"op":"downloadAttachment","match":{"event":"$a"},"actions":[{"answer":")" +
          file + R"("}]},
    {"op":"downloadAttachment","match":{"event":"$b"},"actions":[{"error":"unavailable"}]}])"));
  ChatPreviewCache cache;
  const auto a = cache.get(*session_, room_, message("$a", image(true)));
  const auto b = cache.get(*session_, room_, message("$b", image(true)));
  const auto none = cache.get(*session_, room_, message("$c", nullptr));
  ASSERT_TRUE(testing::spinUntil([&] { return settled({a, b, none}); }));
  ASSERT_TRUE(a->value());
  // The whole file is decoded and scaled from 800 x 400, unlike a stored preview, which takes its
  // size from the message.
  EXPECT_EQ(QSize(a->value()->width, a->value()->height), QSize(360, 180));
  EXPECT_FALSE(b->value());
  EXPECT_FALSE(none->value());
  EXPECT_EQ(cache.get(*session_, room_, message("$b", image(true))), b);  // none stays cached
  // Loads run one after another: $a makes both of its requests before $b starts. The message
  // without an attachment asks for nothing.
  EXPECT_EQ(fetched(), (std::vector<std::string>{"$a+p", "$a", "$b+p", "$b"}));
}

TEST_F(PreviewCacheTest, KeepsTheMostRecentlyUsedAndLoadsInTurn) {
  start(J(R"([{"op":"downloadAttachment","actions":[{"sleepMs":5},{"answer":"eA=="}]}])"));
  ChatPreviewCache cache;
  const auto id = [](int i) { return "$" + std::to_string(i); };
  std::vector<std::shared_ptr<PreviewLoad>> loads;
  // Nothing runs the event loop while the loads are queued and pushed out. The ids and counts
  // written out below hold for a capacity of 48, which gives $0 to $47 here.
  for (int i = 0; i < ChatPreviewCache::kCapacity; ++i)
    loads.push_back(cache.get(*session_, room_, message(id(i), image(true))));
  // Touching the oldest protects it; the next new one pushes out $1.
  EXPECT_EQ(cache.get(*session_, room_, message(id(0), image(true))), loads[0]);
  loads.push_back(cache.get(*session_, room_, message(id(48), image(true))));
  EXPECT_TRUE(cache.contains("$0"));
  EXPECT_FALSE(cache.contains("$1"));
  loads.push_back(cache.get(*session_, room_, message(id(1), image(true))));  // a new load, last
  // The first load of $1 is still held by this test, but the cache has let go of it and must make
  // a new one.
  EXPECT_NE(loads.back(), loads[1]);
  ASSERT_TRUE(testing::spinUntil([&] { return settled(loads); }, 15000));
  // Pushed out before their turn ($1, then $2 by $1's return): no download.
  EXPECT_FALSE(loads[1]->value());
  EXPECT_FALSE(loads[2]->value());
  EXPECT_TRUE(loads[3]->value());
  const auto order = fetched();
  // 50 loads were made: $0 to $47, $48 and $1 again. Two were pushed out before their turn, which
  // leaves 48 downloads.
  ASSERT_EQ(order.size(), 48u);
  EXPECT_EQ(order.front(), "$0+p");
  EXPECT_EQ(order[1], "$3+p");
  // $0 is at index 0 and $3 to $47 fill 1 to 45, so $48 is at 46 and the second $1 at 47. Touching
  // $0 saved its place in the cache without adding a download.
  EXPECT_EQ(order[46], "$48+p");
  EXPECT_EQ(order.back(), "$1+p");
}

TEST_F(PreviewCacheTest, ClosingAnswersQueuedLoadsWithoutFetching) {
  start(J(R"([{"op":"downloadAttachment","actions":[{"sleepMs":200},{"answer":"eA=="}]}])"));
  ChatPreviewCache cache;
  std::vector<std::shared_ptr<PreviewLoad>> loads;
  for (const char* id : {"$a", "$b", "$c"})
    loads.push_back(cache.get(*session_, room_, message(id, image(true))));
  // The answer takes 200 ms, so after 50 ms the first load is still under way and the other two
  // are waiting.
  testing::spinFor(50);
  cache.close();
  ASSERT_TRUE(testing::spinUntil([&] { return settled(loads); }));
  EXPECT_TRUE(loads[0]->value());  // a running stored-preview fetch still answers
  EXPECT_FALSE(loads[1]->value());
  EXPECT_FALSE(loads[2]->value());
  EXPECT_FALSE(cache.contains("$a"));
  // Longer than the 200 ms answer, so a queued load that was wrongly started after the first would
  // show up in the list.
  testing::spinFor(300);
  EXPECT_EQ(fetched(), (std::vector<std::string>{"$a+p"}));
  // A closed cache hands out a load that is ready at once, so nothing has to spin here.
  EXPECT_TRUE(cache.get(*session_, room_, message("$d", image(true)))->isReady());
}

TEST(AttachmentName, SafeOnEveryFileSystem) {
  struct Case {
    QString body, name;
  };
  // Each forbidden character becomes one underscore, so the colon and the backslash in "C:\x" give
  // two. Spaces and dots at the end and spaces in front are dropped, and a name with nothing left
  // gets the default. The U+202E case would otherwise be displayed as "docexe.pdf", because that
  // character turns the text after it around.
  const Case cases[] = {
      {QStringLiteral("отчёт.pdf"), QStringLiteral("отчёт.pdf")},
      {QStringLiteral("..."), QStringLiteral("Вложение")},
      {QStringLiteral("   "), QStringLiteral("Вложение")},
      {QString(), QStringLiteral("Вложение")},
      {QStringLiteral("C:\\x/y.txt"), QStringLiteral("C__x_y.txt")},
      {QStringLiteral("a<b>c\"d|e?f*g"), QStringLiteral("a_b_c_d_e_f_g")},
      {QStringLiteral("doc\u202Efdp.exe"), QStringLiteral("doc_fdp.exe")},
      {QStringLiteral("x\u2066y\u2069z\u202Aw"), QStringLiteral("x_y_z_w")},
      {QStringLiteral("line\nbreak\ttab"), QStringLiteral("line_break_tab")},
      {QStringLiteral("name. . ."), QStringLiteral("name")},
      {QStringLiteral(" spaced.txt. "), QStringLiteral("spaced.txt")},
  };
  for (const Case& c : cases) EXPECT_EQ(attachmentName(c.body), c.name) << c.body.toStdString();
}

}  // namespace

TEST(ChatMedia, GifHeaderChecks) {
  const auto gif = [](const char* version, int w, int h) {
    QByteArray b(version);
    // GIF stores each side in two bytes, low byte first: 2000 is 0x07D0 and goes in as D0 07.
    for (int v : {w, h}) {
      b.append(char(v & 0xff));
      b.append(char((v >> 8) & 0xff));
    }
    return b + QByteArray(20, '\0');
  };
  struct Case {
    const char* name;
    QByteArray bytes;
    bool supported;
  };
  // Six bytes of version and four of size make ten the shortest header that can be judged; nine
  // cut off the high byte of the height. 2000 x 2000 passes and a single row more does not.
  const Case cases[] = {
      {"nine bytes", gif("GIF89a", 10, 10).left(9), false},
      {"zero width", gif("GIF89a", 0, 10), false},
      {"version 88a", gif("GIF88a", 10, 10), false},
      {"2000 x 2000", gif("GIF89a", 2000, 2000), true},
      {"2000 x 2001", gif("GIF89a", 2000, 2001), false},
      {"87a", gif("GIF87a", 1, 1), true},
      {"ten bytes", gif("GIF89a", 3, 4).left(10), true},
  };
  for (const Case& c : cases) EXPECT_EQ(supportedGif(c.bytes), c.supported) << c.name;
  // The ratio is width over height as a fraction, about 1.78; whole-number division would give 1.
  EXPECT_NEAR(gifAspectRatio(gif("GIF89a", 480, 270)), 480.0 / 270.0, 1e-12);
}

}  // namespace kiv
