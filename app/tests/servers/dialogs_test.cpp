// The voice rooms dialog of a group and the community photo, on real
// widgets with the scripted fake worker and real picture files.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QTemporaryDir>
#include <QToolButton>

#include "servers/community_photo.h"
#include "servers/voice_channels.h"
#include "servers_test_support.h"

using namespace kiv;
using namespace kiv::test;
using servers::CommunityAvatarDialog;
using servers::VoiceChannelsDialog;

namespace {

// One joined group that has the legacy voice flag set. The voice room tests hand it to their
// fixtures and then look it up as "!grp:kiv".
const std::string kGroupRooms =
    R"([{"id":"!grp:kiv","name":"Друзья","membership":"join","group":true,"encrypted":true,
         "legacyVoice":true}])";

// Builds a worker's answer whose five entries test the filter: the first two have an id and a text
// name, and the other three lack a name, have a number for one, or are no object at all. The extra
// text is spliced in just before the closing bracket, so it has to start with a comma to keep the
// JSON valid.
Json voiceList(bool manage, const std::string& extra = "") {
  Json c = Json::parse(R"({"channels":[{"id":"general","name":"Общий"},{"id":"v-1","name":"Рейд"},
                          {"id":"v-2"},{"id":"v-3","name":7},"junk")" +
                       extra + R"(]})");
  c["canManage"] = manage;
  return c;
}

// Flattens the list to "id=name" strings, so that one comparison covers the ids, the names and
// their order.
QStringList names(const VoiceChannelsDialog& d) {
  QStringList out;
  for (const auto& c : d.listed()) out << c.id + QStringLiteral("=") + c.name;
  return out;
}

// A new QImage has undefined pixels, hence the fill before anything is encoded from it.
QImage filled(int w, int h, QImage::Format format = QImage::Format_RGB32) {
  QImage image(w, h, format);
  image.fill(Qt::white);
  return image;
}

// Uses EXPECT because the function returns a value, and gtest's ASSERT macros only compile in void
// functions. A failed save is therefore recorded, but the path still comes back.
QString saved(const QTemporaryDir& dir, const QString& name, const QImage& image,
              const char* format) {
  const QString path = dir.filePath(name);
  EXPECT_TRUE(image.save(path, format));
  return path;
}

// Chooses `path` in the photo dialog's file dialog once it shows.
void choosePhoto(CommunityAvatarDialog& d, const QString& path) {
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  ASSERT_TRUE(spinUntil([&] { return d.fileDialog() && d.fileDialog()->isVisible(); }));
  d.fileDialog()->selectFile(path);
  // QFileDialog makes accept() protected, while QDialog has it public. The call is virtual, so the
  // file dialog's own version still runs.
  static_cast<QDialog*>(d.fileDialog())->accept();
  // Accepting only starts the work on the file. Error text and image are worth checking once the
  // dialog is no longer busy.
  ASSERT_TRUE(spinUntil([&] { return !d.busy(); }));
}

}  // namespace

TEST(VoiceChannels, MembersPickARoomAndOnlyValidEntriesAreListed) {
  ServerFixture f(Json::array({rule("voiceChannels", Json::array({answer(voiceList(false))}))}),
                  nullptr, kGroupRooms);
  QWidget host;
  host.show();
  // The choice stays pending while the test drives the dialog below; finish() then waits for its
  // result.
  auto chosen = launch(servers::chooseVoiceChannel(&host, f.session.get(), f.room("!grp:kiv")));
  auto* d = dialogNamed<VoiceChannelsDialog>("voiceChannels");
  ASSERT_TRUE(d);
  ASSERT_TRUE(spinUntil([&] { return !d->loading(); }));
  // The nameless "v-2", the numeric name of "v-3" and the bare string are dropped, which leaves
  // two of the five entries.
  EXPECT_EQ(names(*d), (QStringList{"general=Общий", "v-1=Рейд"}));
  // The answer came with canManage false, so neither delete buttons nor the create button may be
  // offered.
  EXPECT_TRUE(d->findChildren<QToolButton*>("voiceRoomDelete").isEmpty());
  EXPECT_FALSE(d->findChild<QPushButton*>("voiceCreate")->isVisible());
  d->findChild<QWidget*>("voiceRoom/v-1")->findChild<QPushButton*>("voiceRoomPick")->click();
  finish(chosen);
  // There are two levels to check: the outer value says that the task ended with a result, the
  // inner one that a room was picked.
  ASSERT_TRUE(chosen->value && *chosen->value);
  EXPECT_TRUE(**chosen->value == (ChannelRef{"v-1", "Рейд"}));
  EXPECT_EQ(f.fake.requests("voiceChannels").back()["room"], "!grp:kiv");
}

TEST(VoiceChannels, ManagersCreateAndRemoveAndFailuresStayAboveTheList) {
  // Several answers for one request are used up in order. The first list fails, the second has the
  // two valid rooms, and each later one also has "v-9". Likewise the first create is refused and
  // later ones succeed.
  ServerFixture f(
      Json::array({once("voiceChannels", Json::array({J(R"({"error":"unavailable"})")})),
                   once("voiceChannels", Json::array({answer(voiceList(true))})),
                   rule("voiceChannels",
                        Json::array({answer(voiceList(true, R"(,{"id":"v-9","name":"Новый"})"))})),
                   once("createVoiceChannel", Json::array({J(R"({"error":"group permission"})")})),
                   rule("createVoiceChannel", Json::array({answer(nullptr)})),
                   rule("removeVoiceChannel", Json::array({answer(nullptr)}))}),
      nullptr, kGroupRooms);
  VoiceChannelsDialog d(f.session.get(), f.room("!grp:kiv"));
  d.show();
  finish(launch(d.load()));
  // The failed list offers a retry and no error line.
  auto* retry = d.findChild<QPushButton*>("voiceRetry");
  ASSERT_TRUE(retry->isVisible());
  EXPECT_FALSE(d.findChild<QLabel*>("voiceError")->isVisible());
  retry->click();
  // Waiting for canManage as well ties the wait to the arrived list: it comes from the answer,
  // whereas loading() alone could also be false after a failed load.
  ASSERT_TRUE(spinUntil([&] { return !d.loading() && d.canManage(); }));
  EXPECT_FALSE(retry->isVisible());
  // "general" never has a delete button.
  EXPECT_FALSE(d.findChild<QWidget*>("voiceRoom/general")->findChild<QToolButton*>());
  ASSERT_TRUE(d.findChild<QWidget*>("voiceRoom/v-1")->findChild<QToolButton*>("voiceRoomDelete"));

  // A blank name closes the name dialog and sends nothing.
  auto blank = launch(d.create());
  auto* name = dialogNamed<QDialog>("voiceChannelName");
  ASSERT_TRUE(name);
  name->findChild<QLineEdit*>("voiceChannelField")->setText(QStringLiteral("   "));
  name->findChild<QPushButton*>("voiceChannelCreate")->click();
  finish(blank);
  EXPECT_EQ(f.count("createVoiceChannel"), 0);

  // A refused create shows the worker's text; the next one clears it and shows the new list.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto creating = launch(d.create());
    name = dialogNamed<QDialog>("voiceChannelName");
    ASSERT_TRUE(name);
    auto* field = name->findChild<QLineEdit*>("voiceChannelField");
    // The spaces around the name must not reach the worker: the request checked below carries only
    // the bare word.
    field->setText(QStringLiteral("  Новый  "));
    // Return in the field has to submit just like the button that the blank name case clicks.
    QTest::keyClick(field, Qt::Key_Return);
    finish(creating);
    EXPECT_FALSE(d.busy());
  }
  EXPECT_EQ(f.count("createVoiceChannel"), 2);
  EXPECT_EQ(f.fake.requests("createVoiceChannel").back()["name"], "Новый");
  EXPECT_TRUE(d.errorText().isEmpty());
  // Only the third scripted list contains "v-9", so finding it proves that the dialog asked for
  // the list again after the create.
  EXPECT_TRUE(names(d).contains("v-9=Новый"));

  auto removing = launch(d.remove(ChannelRef{"v-1", "Рейд"}));
  auto* confirm = dialogNamed<QDialog>("confirm");
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->windowTitle(), "Удалить «Рейд»?");
  // The confirm button is found by its label.
  for (auto* b : confirm->findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("Удалить")) b->click();
  finish(removing);
  EXPECT_EQ(f.fake.requests("removeVoiceChannel").back()["channel"], "v-1");
  EXPECT_EQ(f.fake.requests("removeVoiceChannel").back()["room"], "!grp:kiv");
}

TEST(VoiceChannels, ARefusedChangeShowsTheWorkersText) {
  // Here each create is refused, so the error is still there to look at when the test ends. The
  // test above sees only the state after a later success.
  ServerFixture f(Json::array({rule("voiceChannels", Json::array({answer(voiceList(true))})),
                               rule("createVoiceChannel",
                                    Json::array({J(R"({"error":"group permission"})")}))}),
                  nullptr, kGroupRooms);
  VoiceChannelsDialog d(f.session.get(), f.room("!grp:kiv"));
  d.show();
  finish(launch(d.load()));
  auto creating = launch(d.create());
  auto* name = dialogNamed<QDialog>("voiceChannelName");
  ASSERT_TRUE(name);
  name->findChild<QLineEdit*>("voiceChannelField")->setText(QStringLiteral("Ещё"));
  name->findChild<QPushButton*>("voiceChannelCreate")->click();
  finish(creating);
  // The worker sends the short code "group permission"; the dialog shows a readable sentence in
  // its place.
  EXPECT_EQ(d.errorText(), "У твоей роли нет прав на это действие.");
  EXPECT_TRUE(d.findChild<QLabel*>("voiceError")->isVisible());
  // A refused change leaves the loaded list alone, with its two valid rooms.
  EXPECT_EQ(names(d).size(), 2);
}

TEST(CommunityPhoto, PicksAreCutToTheCentreSquareWithinTheLimits) {
  // Pairs of picture size and decode size. The shorter side becomes 400 and the longer one keeps
  // the proportion: for 4000x3000 that is 4000 * 400 / 3000 = 533.3, cut to 533.
  const std::pair<QSize, QSize> sizes[] = {
      {{4000, 3000}, {533, 400}}, {{3000, 4000}, {400, 533}}, {{500, 500}, {400, 400}}};
  for (const auto& [from, to] : sizes) EXPECT_EQ(servers::pickDecodeSize(from), to) << from.width();

  QTemporaryDir dir;
  // Red, green and blue thirds: the centre square keeps green in the middle
  // and a bit of red and blue at its sides.
  QImage thirds = filled(4000, 3000);
  for (int x = 0; x < 4000; ++x)
    for (int y = 0; y < 3000; y += 1)
      thirds.setPixel(x, y,
                      x < 1333   ? qRgb(255, 0, 0)
                      : x < 2667 ? qRgb(0, 255, 0)
                                 : qRgb(0, 0, 255));
  const std::optional<QByteArray> png =
      servers::photoFromFile(saved(dir, "wide.png", thirds, "PNG"));
  ASSERT_TRUE(png);
  const QImage out = QImage::fromData(*png, "PNG");
  EXPECT_EQ(out.size(), QSize(88, 88));
  // The centre square spans x from 500 to 3499, so one output pixel covers about 34 source pixels.
  // Red then ends near column 24 and green near column 64, which puts columns 1, 44 and 86 well
  // inside their colours. The bound of 200 leaves room for smoothing.
  EXPECT_GT(qRed(out.pixel(1, 44)), 200);
  EXPECT_GT(qGreen(out.pixel(44, 44)), 200);
  EXPECT_GT(qBlue(out.pixel(86, 44)), 200);

  // The pixel limit is read from the header: exactly 40,000,000 passes.
  struct Case {
    int w, h;
    bool accepted;
  };
  // One more row is the smallest step at this width: 8000 * 5000 is 40,000,000 and 8000 * 5001 is
  // 40,008,000.
  const Case pixels[] = {{8000, 5000, true}, {8000, 5001, false}};
  for (const Case& c : pixels) {
    // Grayscale needs one byte per pixel, about 40 MB here, where a 32-bit image would take four
    // times that.
    const QString path = saved(dir, QStringLiteral("big-%1.jpg").arg(c.h),
                               filled(c.w, c.h, QImage::Format_Grayscale8), "JPEG");
    EXPECT_EQ(servers::photoFromFile(path).has_value(), c.accepted) << c.h;
  }

  // Exactly 10 MiB passes; one byte more does not. Bytes after the picture's end are ignored.
  const QString small = saved(dir, "small.png", filled(120, 90), "PNG");
  // At 120x90 the picture is far below the pixel limit, so only the length of the file can decide.
  // Both passes resize the same file, first to the limit and then one byte past it.
  for (const auto& [extra, accepted] : {std::pair{0, true}, std::pair{1, false}}) {
    QFile file(small);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.resize(servers::kMaxPhotoFileBytes + extra));
    file.close();
    EXPECT_EQ(servers::photoFromFile(small).has_value(), accepted) << extra;
  }
  // The name ends in .png but the content is plain text, so the suffix alone must not be enough to
  // be accepted.
  QFile text(dir.filePath("notes.png"));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("not a picture");
  text.close();
  EXPECT_FALSE(servers::photoFromFile(text.fileName()));
}

TEST(CommunityPhoto, ReceivedPhotosAreCheckedByTheirHeaderBeforeDecoding) {
  app();  // run alone, no fixture has made the application yet
  auto encode = [](const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
  };
  // A few kilobytes that would unpack to a 25-megapixel picture.
  QImage bomb(5000, 5000, QImage::Format_Mono);
  bomb.fill(0);
  const QByteArray large = encode(bomb);
  // Confirms that the encoded bytes are few, so the refusal that follows is down to the 5000x5000
  // dimensions.
  EXPECT_LT(large.size(), 45'000);
  EXPECT_TRUE(servers::decodeReceivedPhoto(large).isNull());
  EXPECT_EQ(servers::decodeReceivedPhoto(encode(filled(88, 88))).size(), QSize(88, 88));
  EXPECT_TRUE(servers::decodeReceivedPhoto("garbage").isNull());

  // The avatar shows the photo once the pool has decoded it; the refused one stays a letter.
  servers::CommunityAvatar shown(QStringLiteral("Гильдия"), encode(filled(88, 88)), 20);
  servers::CommunityAvatar refused(QStringLiteral("Гильдия"), large, 20);
  ASSERT_TRUE(spinUntil([&] { return shown.hasPhoto(); }));
  // Waits until the pool has stored a result for the refused bytes too. Without this, hasPhoto()
  // could be false merely because the work had not finished yet.
  ASSERT_TRUE(
      spinUntil([&] { return servers::ReceivedPhotos::instance().find(large).has_value(); }));
  EXPECT_FALSE(refused.hasPhoto());
}

TEST(CommunityPhoto, TheDialogSavesAPickOrARemovalAndNeedsTheRight) {
  QTemporaryDir dir;
  const QString picture = saved(dir, "pick.png", filled(300, 200), "PNG");
  const QString junk = dir.filePath("junk.png");
  {
    QFile f(junk);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("junk");
  }
  // The first groupInfo answer lacks canEditAvatar and the later ones grant it, so the same call
  // is refused once and opens the dialog afterwards.
  ServerFixture f(Json::array(
      {once("groupInfo", Json::array({answer(J(R"({"members":[]})"))})),
       rule("groupInfo", Json::array({answer(J(R"({"members":[],"canEditAvatar":true})"))})),
       rule("communityAvatar", Json::array({answer(nullptr)}))}));
  QWidget host;
  host.show();

  // Without the right no dialog opens.
  auto refused = launch(servers::showCommunityAvatar(&host, f.session.get(), f.room("!srv:kiv")));
  finish(refused);
  EXPECT_EQ(failureOf(refused), "user:avatar:Менять фото могут участники с правом редактирования.");
  EXPECT_EQ(f.count("communityAvatar"), 0);

  auto storing = launch(servers::showCommunityAvatar(&host, f.session.get(), f.room("!srv:kiv")));
  auto* d = dialogNamed<CommunityAvatarDialog>("communityAvatar");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->windowTitle(), "Фото сервера");
  // The room has no photo yet, so there is nothing to remove, and with nothing picked there is
  // nothing to save.
  EXPECT_FALSE(d->findChild<QPushButton*>("removePhoto")->isVisible());
  EXPECT_FALSE(d->findChild<QPushButton*>("avatarSave")->isEnabled());
  // An unreadable file says so and changes nothing.
  auto bad = launch(d->pick());
  choosePhoto(*d, junk);
  finish(bad);
  EXPECT_EQ(d->errorText(), "Выбери читаемое фото до 10 МБ и 40 Мп.");
  EXPECT_FALSE(d->findChild<QPushButton*>("avatarSave")->isEnabled());
  auto good = launch(d->pick());
  choosePhoto(*d, picture);
  finish(good);
  EXPECT_TRUE(d->errorText().isEmpty());
  ASSERT_TRUE(d->image());
  EXPECT_EQ(QImage::fromData(*d->image()).size(), QSize(88, 88));
  EXPECT_TRUE(d->findChild<QPushButton*>("removePhoto")->isVisible());
  // Copied before Save is clicked, so that the checks after it do not depend on the dialog still
  // being there.
  const QByteArray picked = *d->image();
  d->findChild<QPushButton*>("avatarSave")->click();
  finish(storing);
  ASSERT_EQ(f.count("communityAvatar"), 1);
  EXPECT_EQ(f.fake.requests("communityAvatar").back()["png"], picked.toBase64().toStdString());

  // Removing the photo sends null.
  Room withPhoto = f.room("!srv:kiv");
  withPhoto.avatar = picked;
  auto removing = launch(servers::showCommunityAvatar(&host, f.session.get(), withPhoto));
  d = dialogNamed<CommunityAvatarDialog>("communityAvatar");
  ASSERT_TRUE(d);
  // Removing only changes the dialog. The request goes out with Save, as the second counted one.
  d->findChild<QPushButton*>("removePhoto")->click();
  EXPECT_FALSE(d->findChild<QPushButton*>("removePhoto")->isVisible());
  d->findChild<QPushButton*>("avatarSave")->click();
  finish(removing);
  ASSERT_EQ(f.count("communityAvatar"), 2);
  EXPECT_TRUE(f.fake.requests("communityAvatar").back()["png"].is_null());
}
