// GIF files from the catalogue's media hosts: a local HTTPS server signed by
// the test CA stands for them (gif_media_host.h); no outside network.

#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "composer/gif_links.h"
#include "media/gif_download.h"
#include "media/gif_player.h"
#include "chat_test_support.h"
#include "gif_media_host.h"
#include "media/chat_media_part.h"
#include "session_test_support.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// "ok:<size>" or the failure's text.
std::string fetch(const QUrl& url) {
  // Waits up to 15 seconds for the download and turns its result into one string, so a table can
  // hold successes and failures side by side.
  auto out = run(gif::readAnimation(url), 15000);
  if (out->value) return "ok:" + std::to_string(out->value->size());
  try {
    // Rethrowing lets the handlers below tell the failures apart by type. With neither a value nor
    // an error the function falls through to "none".
    if (out->error) std::rethrow_exception(out->error);
  } catch (const gif::GifLoadError& e) {
    return e.text().toStdString();
  } catch (const gif::GifNetworkError& e) {
    // The outcome is only the word "network", so the detail goes to the error stream for whoever
    // reads a failed run.
    std::cerr << "network: " << e.what() << "\n";
    return "network";
  } catch (...) {
    return "other";
  }
  return "none";
}

}  // namespace

TEST(GifFile, DownloadsAreCheckedBeforeTheBodyIsDecoded) {
  MediaHost host;
  const QByteArray gif = makeGif(3, 2);
  QByteArray exact = makeGif(4, 4);
  // Zeros after the picture bring the file to the limit exactly while its header stays that of a 4
  // x 4 GIF. One more byte makes the file that is over.
  exact += QByteArray(gif::kMaxGifBytes - exact.size(), '\0');
  QByteArray over = exact + '\0';
  struct Case {
    const char* path;
    Response response;
    std::string outcome;
  };
  // The type is compared without regard to case or parameters. A good GIF body does not help a
  // 404, a redirect or a wrong type. /declared.gif is small but states a length one byte over the
  // limit and is refused on that statement. /over.gif states none, so its size shows only as the
  // body arrives, and the message differs. The last two pass the response checks and fail on their
  // content.
  const Case cases[] = {
      {"/ok.gif", {200, "image/gif", gif}, "ok:" + std::to_string(gif.size())},
      {"/typed.gif", {200, "Image/GIF; charset=binary", gif}, "ok:" + std::to_string(gif.size())},
      {"/exact.gif", {200, "image/gif", exact}, "ok:" + std::to_string(gif::kMaxGifBytes)},
      {"/exact-undeclared.gif",
       {200, "image/gif", exact, false},
       "ok:" + std::to_string(gif::kMaxGifBytes)},
      {"/moved.gif",
       {301, "image/gif", gif, true, std::nullopt, "Location: /ok.gif\r\n"},
       "GIF недоступна"},
      {"/missing.gif", {404, "image/gif", gif}, "GIF недоступна"},
      {"/png-type.gif", {200, "image/png", gif}, "GIF недоступна"},
      {"/declared.gif", {200, "image/gif", gif, true, gif::kMaxGifBytes + 1}, "GIF недоступна"},
      {"/over.gif", {200, "image/gif", over, false}, "GIF слишком большая"},
      {"/png.gif", {200, "image/gif", pngBytes()}, "Некорректная GIF"},
      {"/huge.gif", {200, "image/gif", makeGif(2000, 2001)}, "Некорректная GIF"},
  };
  // All paths are set before the first fetch, so /ok.gif is there to be counted if the redirect to
  // it were followed.
  for (const auto& c : cases) host.set(QString::fromLatin1(c.path), c.response);
  for (const auto& c : cases)
    EXPECT_EQ(fetch(host.url(QString::fromLatin1(c.path))), c.outcome) << c.path;
  // Its own case asks for it once; following the redirect would make it two.
  EXPECT_EQ(host.requests(QStringLiteral("/ok.gif")), 1) << "the redirect was not followed";

  // A server the test CA did not sign is not trusted.
  qunsetenv("KIV_EXTRA_CA_FILE");
  // The same address gave a GIF above, so only the missing CA can make the difference. This comes
  // last because the cases before it need that CA.
  EXPECT_EQ(fetch(host.url(QStringLiteral("/ok.gif"))), "network");
}

TEST(GifFile, AChatGifDownloadsOnceAndPlaysOffTheWindowThread) {
  MediaHost host;
  host.set(QStringLiteral("/wide.gif"), {200, "image/gif", makeGif(600, 300, 3)});
  // The body is nothing but the address, which is what makes the message a GIF.
  const Json m = {{"id", "$1"},
                  {"sender", "@bob:kiv"},
                  {"body", host.url(QStringLiteral("/wide.gif")).toString().toStdString()},
                  {"timestamp", 1000}};
  const auto address = chatGifAddress(ChatMessage(m));
  ASSERT_TRUE(address.has_value());

  // No source is given, so the caption checked below names no author.
  KlipyChatGifView view(*address, std::nullopt);
  view.resize(340, 360);
  view.show();
  KlipyChatGif* gif = view.gif();
  EXPECT_EQ(gif->state(), KlipyChatGif::State::loading);
  // Waits for the end of loading, not for ready, so a failed load is reported at once by the next
  // check and does not use up the 15 seconds.
  ASSERT_TRUE(spinUntil([&] { return gif->state() != KlipyChatGif::State::loading; }, 15000));
  ASSERT_EQ(gif->state(), KlipyChatGif::State::ready);
  EXPECT_DOUBLE_EQ(gif->ratio(), 2.0);
  // 600 x 300 is wider than the bubble's picture may be, so it is shown 320 wide, and the ratio of
  // 2 gives the height of 160.
  EXPECT_EQ(gif->displaySize(), QSize(320, 160));
  EXPECT_EQ(gif->caption(), QStringLiteral("GIF · KLIPY"));
  // It plays: the frames keep coming, decoded 480 wide, while the window
  // thread stays free for this loop.
  ASSERT_TRUE(spinUntil([&] { return gif->animation()->framesShown() >= 4; }, 15000))
      << gif->animation()->framesShown() << " " << gif->animation()->failed();
  // Frames are scaled down from 600 to 480 wide when decoded, which still leaves more pixels than
  // the 320 they are shown at.
  EXPECT_EQ(gif->frame().size(), QSize(480, 240));
  // Several frames have been shown by now, and they all came from one download.
  EXPECT_EQ(host.requests(QStringLiteral("/wide.gif")), 1);
  EXPECT_FALSE(view.findChild<QPushButton*>(QStringLiteral("gifRetry"))->isVisible());

  // Made after the request count has been checked, so a load of its own cannot disturb that count.
  // The caption is there without the widget being shown.
  KlipyChatGif sourced(*address, QStringLiteral("Автор"));
  EXPECT_EQ(sourced.caption(), QStringLiteral("KLIPY · Автор"));
}

// In the chat view: a message that is a GIF address shows as the playing GIF
// in its bubble, painted by the timeline, not as the address's text.
TEST(GifFile, AGifMessageInAChatPlaysInItsBubble) {
  MediaHost host;
  host.set(QStringLiteral("/wave.gif"), {200, "image/gif", makeGif(300, 300, 3)});
  const std::string address = host.url(QStringLiteral("/wave.gif")).toString().toStdString();
  // One page of history with the newer message first: the GIF address and an ordinary text to
  // compare it with.
  ChatFixture f(Json::array({historyRule(page(Json::array(
      {message("$g", "@bob:kiv", address, 2000), message("$t", "@bob:kiv", "привет", 1000)})))}));
  f.open(f.inputs(), {760, 620});
  ChatMediaPart* media = f.state()->media();
  // The GIF exists only once the history has arrived and its message has been recognised, so it is
  // null at first.
  ASSERT_TRUE(spinUntil([&] { return media->gif(QStringLiteral("$g")) != nullptr; }, 5000));
  KlipyChatGif* gif = media->gif(QStringLiteral("$g"));
  ASSERT_TRUE(spinUntil([&] { return gif->state() == KlipyChatGif::State::ready; }, 15000));
  // 300 x 300 fits and keeps its own size; a small GIF is not widened to 320.
  EXPECT_EQ(gif->displaySize(), QSize(300, 300));
  ASSERT_TRUE(spinUntil([&] { return gif->animation()->framesShown() >= 3; }, 15000));
  // Painted into its media box at its size; one download for the bubble.
  ASSERT_TRUE(spinUntil([&] { return media->paintedBox(QStringLiteral("$g")).has_value(); }));
  // The box may have fractional coordinates, so its size is rounded before it is compared.
  EXPECT_EQ(media->paintedBox(QStringLiteral("$g"))->size().toSize(), QSize(300, 300));
  EXPECT_EQ(host.requests(QStringLiteral("/wave.gif")), 1);
  // The entry's body is emptied so that the address is not drawn as text beside the picture. The
  // ordinary message keeps its body.
  EXPECT_EQ(f.entry(QStringLiteral("$g"))->body, QString());
  EXPECT_EQ(f.entry(QStringLiteral("$t"))->body, QStringLiteral("привет"));
}

TEST(GifFile, AChatGifThatIsNoGifOffersARetry) {
  MediaHost host;
  // The response claims to be a GIF but carries a PNG, so the download fails on its content and
  // not on its type.
  host.set(QStringLiteral("/cat.gif"), {200, "image/gif", pngBytes()});
  KlipyChatGifView view(host.url(QStringLiteral("/cat.gif")), QString());
  view.show();
  KlipyChatGif* gif = view.gif();
  ASSERT_TRUE(spinUntil([&] { return gif->state() != KlipyChatGif::State::loading; }, 15000));
  EXPECT_EQ(gif->state(), KlipyChatGif::State::failed);
  EXPECT_TRUE(gif->frame().isNull());
  auto* retry = view.findChild<QPushButton*>(QStringLiteral("gifRetry"));
  ASSERT_TRUE(retry->isVisible());
  EXPECT_EQ(retry->text(), QStringLiteral("Повторить загрузку GIF"));

  // The good file is put in place before the click, because the retry asks for the same address
  // again.
  host.set(QStringLiteral("/cat.gif"), {200, "image/gif", makeGif(2, 2)});
  retry->click();
  ASSERT_TRUE(spinUntil([&] { return gif->state() == KlipyChatGif::State::ready; }, 15000));
  EXPECT_FALSE(retry->isVisible());
  // One request for the failed load and one for the click; the view does not try again by itself.
  EXPECT_EQ(host.requests(QStringLiteral("/cat.gif")), 2);

  // An address off the media hosts is never fetched.
  KlipyChatGif elsewhere(
      QUrl(QStringLiteral("https://127.0.0.1:%1/cat.gif").arg(host.url(QString()).port())),
      std::nullopt);
  // The port and path are those that have just loaded, so it is the host in the address that rules
  // it out. The request count must stay at two.
  ASSERT_TRUE(spinUntil([&] { return elsewhere.state() == KlipyChatGif::State::failed; }));
  EXPECT_EQ(host.requests(QStringLiteral("/cat.gif")), 2);
}

TEST(GifFile, PlaybackAsksTheWorkerForTheSlugAndPlaysItsFile) {
  MediaHost host;
  host.set(QStringLiteral("/dance.gif"), {200, "image/gif", makeGif(40, 20)});
  const std::string media = host.url(QStringLiteral("/dance.gif")).toString().toStdString();
  // The two items differ in the case of the slug, and only the second has a source. Finding that
  // source below proves that the exact slug was chosen and not simply the first item.
  Json listed = rule(
      "klipy", Json::array({answer(Json{
                   {"items", Json::array({Json{{"slug", "Dance"}, {"title", "t"}, {"media", media}},
                                          Json{{"slug", "dance"},
                                               {"title", "t"},
                                               {"media", media},
                                               {"source", "Автор"}}})}})}));
  Json other = rule(
      "klipy",
      Json::array({answer(Json{
          {"items", Json::array({Json{{"slug", "JUMP"}, {"title", "t"}, {"media", media}}})}})}));
  // Each rule answers one slug, so the two playbacks below get different lists.
  listed["match"] = {{"slug", "dance"}};
  other["match"] = {{"slug", "jump"}};
  FakeWorker fake;
  // The session is given a pointer to this clock. It is declared before the session and so
  // outlives it, as the fake worker does.
  qint64 clock = kNow;
  auto session = restoredSession(fake, &clock, Json::array({restoreRule(), listed, other}),
                                 [](const OrvoSession&) { return true; });

  KlipyPlayback found(session.get(), QStringLiteral("dance"));
  found.show();
  // Loading covers both steps, the worker's answer and then the download of the file it names.
  ASSERT_TRUE(spinUntil([&] { return found.state() != KlipyPlayback::State::loading; }, 15000));
  ASSERT_EQ(found.state(), KlipyPlayback::State::ready);
  EXPECT_EQ(found.source(), QStringLiteral("Автор"));
  ASSERT_TRUE(spinUntil([&] { return found.animation()->framesShown() >= 2; }, 15000));
  EXPECT_EQ(found.animation()->frame().size(), QSize(40, 20)) << "full size, never enlarged";
  EXPECT_EQ(found.findChild<QLabel*>(QStringLiteral("playbackSource"))->text(),
            QStringLiteral("Автор"));

  // Listed only under another case: not this GIF.
  KlipyPlayback missing(session.get(), QStringLiteral("jump"));
  missing.show();
  ASSERT_TRUE(spinUntil([&] { return missing.state() != KlipyPlayback::State::loading; }, 15000));
  // The worker did answer, with "JUMP" only, so the failure comes from the comparison of the
  // slugs.
  EXPECT_EQ(missing.state(), KlipyPlayback::State::failed);
  EXPECT_TRUE(missing.findChild<QLabel*>(QStringLiteral("playbackFailed"))->isVisible());
  const auto asked = fake.requests("klipy");
  // One question for each playback; playing the first GIF on asked nothing more.
  ASSERT_EQ(asked.size(), 2u);
  // The whole request is compared, so a field too many would fail as well. The id is copied from
  // the request itself because its value does not matter here.
  EXPECT_EQ(asked[0], (Json{{"id", asked[0]["id"]}, {"op", "klipy"}, {"slug", "dance"}}));
  finish(launch(session->close()), 5000);
}

// A share link in a chat: with a file address in its gif record it plays in
// its bubble; without one the bubble shows the link as text and the button
// "GIF от KLIPY", which asks the worker for that slug and plays its file.
TEST(GifFile, AShareLinkWithoutAFileAddressOpensThePlaybackFromItsBubble) {
  MediaHost host;
  // Sets the site address for this test alone and clears it again even when an ASSERT leaves
  // early. It is declared before the chat fixture, so the address is there when the chat is built
  // and stays until the chat is gone.
  struct Site {
    Site() { qputenv("KIV_GIF_SITE_URL", "https://gifs.kiv.test/"); }
    ~Site() { qunsetenv("KIV_GIF_SITE_URL"); }
  } site;
  host.set(QStringLiteral("/dance.gif"), {200, "image/gif", makeGif(40, 20)});
  host.set(QStringLiteral("/wave.gif"), {200, "image/gif", makeGif(30, 30)});
  const std::string dance = host.url(QStringLiteral("/dance.gif")).toString().toStdString();
  const std::string wave = host.url(QStringLiteral("/wave.gif")).toString().toStdString();
  const std::string link = "https://gifs.kiv.test/gifs/dance";
  Json klipy = rule(
      "klipy", Json::array({answer(Json{{"items", Json::array({Json{{"slug", "dance"},
                                                                    {"title", "t"},
                                                                    {"media", dance},
                                                                    {"source", "Автор"}}})}})}));
  klipy["match"] = {{"slug", "dance"}};
  // Three messages carry the same link and differ only in their gif record: none, one with an
  // address off the media hosts, and one with a usable address. The fourth is on the same site but
  // its path is not that of a GIF.
  ChatFixture f(
      Json::array({klipy, historyRule(page(Json::array({
                              message("$plain", "@bob:kiv", link, 4000),
                              message("$off", "@bob:kiv", link, 3000,
                                      {{"gif", {{"media", "https://evil.example/a.gif"}}}}),
                              message("$gif", "@bob:kiv", link, 2000, {{"gif", {{"media", wave}}}}),
                              message("$t", "@bob:kiv", "https://gifs.kiv.test/x", 1000),
                          })))}));
  f.open(f.inputs(), {760, 620});
  struct Case {
    const char* id;
    const char* slug;
    std::string body;
  };
  // A slug is set only where the button is to appear, and the link then stays as text. A bubble
  // that plays its GIF has neither, and the link outside /gifs/ is ordinary text.
  const Case cases[] = {
      {"$plain", "dance", link},
      {"$off", "dance", link},  // a record whose address is off the media hosts
      {"$gif", "", ""},         // plays in its bubble instead
      {"$t", "", "https://gifs.kiv.test/x"},
  };
  for (const auto& c : cases) {
    const TimelineEntry* e = f.entry(QString::fromLatin1(c.id));
    ASSERT_TRUE(e) << c.id;
    EXPECT_EQ(e->klipySlug, QString::fromLatin1(c.slug)) << c.id;
    EXPECT_EQ(e->body, QString::fromStdString(c.body)) << c.id;
  }
  EXPECT_NE(f.state()->media()->gif(QStringLiteral("$gif")), nullptr);

  // The button, hit-tested on the painted tile, opens the playback dialog.
  TimelineView* t = f.timeline();
  // The button is found by what has been painted, so the view is painted before anything is
  // hit-tested.
  t->viewport()->repaint();
  const QRect tile = *t->tileRect(QStringLiteral("$plain"));
  QPoint button;
  // Looks for the button in steps of 2 pixels down and 4 across and stops at the first hit. A null
  // point means not found yet, so both loops test for it.
  for (int y = tile.top(); y < tile.bottom() && button.isNull(); y += 2)
    for (int x = 0; x < t->viewport()->width() && button.isNull(); x += 4)
      if (t->hitAt({x, y}).part == TimelineView::Part::klipy) button = {x, y};
  ASSERT_FALSE(button.isNull());
  EXPECT_EQ(t->hitAt(button).value, QStringLiteral("dance"));
  // Saving does not create directories, so the folder has to exist first.
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  EXPECT_TRUE(f.view->grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/chat_gif_share_link.png")));
  // The pointer is moved onto the button before the press, as a real mouse would arrive there.
  QTest::mouseMove(t->viewport(), button);
  QTest::mouseClick(t->viewport(), Qt::LeftButton, Qt::NoModifier, button);
  KlipyPlayback* playback = nullptr;
  // The assignment inside the condition is meant: the dialog appears some time after the click,
  // and the pointer is kept for the checks below once it is found.
  ASSERT_TRUE(
      spinUntil([&] { return (playback = f.view->findChild<KlipyPlayback*>()) != nullptr; }));
  EXPECT_TRUE(playback->isVisible());
  EXPECT_EQ(playback->windowTitle(), QStringLiteral("GIF от KLIPY"));
  ASSERT_TRUE(spinUntil([&] { return playback->state() != KlipyPlayback::State::loading; }, 15000));
  ASSERT_EQ(playback->state(), KlipyPlayback::State::ready);
  ASSERT_TRUE(spinUntil([&] { return playback->animation()->framesShown() >= 2; }, 15000));
  EXPECT_EQ(playback->source(), QStringLiteral("Автор"));
  const auto asked = f.fake.requests("klipy");
  // Only the click asked. Two messages carry this slug, and showing them sent nothing to the
  // worker.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["slug"], "dance");
  // The file was fetched for the dialog alone; the bubbles with the button did not load it
  // beforehand.
  EXPECT_EQ(host.requests(QStringLiteral("/dance.gif")), 1);

  // "Закрыть" closes it and it goes.
  QPointer<KlipyPlayback> closing(playback);
  // Closing also deletes the dialog, possibly later from the event loop. The guarded pointer turns
  // null when that happens, and playback must not be used after this click.
  playback->findChild<QPushButton*>(QStringLiteral("playbackClose"))->click();
  EXPECT_TRUE(spinUntil([&] { return closing.isNull(); }));
}
