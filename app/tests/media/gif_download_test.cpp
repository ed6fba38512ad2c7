// GIF files from the catalogue's media hosts: a local HTTPS server signed by
// the test CA stands for them (KIV_GIF_FILE_HOSTS names its loopback
// address, KIV_EXTRA_CA_FILE its authority); no outside network.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThreadPool>

#include "composer/gif_links.h"
#include "media/gif_download.h"
#include "media/gif_player.h"
#include "chat_test_support.h"
#include "media/chat_media_part.h"
#include "session_test_support.h"
#include "test_certificates.hpp"

using namespace kiv;
using namespace kiv::test;

namespace {

// A GIF of `width` x `height` whose frames are one pixel each, alternating
// between its two colours, 20 ms apart.
QByteArray makeGif(int width, int height, int frames = 2) {
  QByteArray g("GIF89a");
  g += char(width & 0xff);
  g += char(width >> 8);
  g += char(height & 0xff);
  g += char(height >> 8);
  g += QByteArray::fromHex("800000ffffff000000");                      // two-colour table
  g += QByteArray::fromHex("21ff0b4e45545343415045322e300301000000");  // loop forever
  for (int i = 0; i < frames; ++i) {
    g += QByteArray::fromHex("21f9040002000000");  // 2 centiseconds
    g += QByteArray::fromHex(
        "2c0000000001000100"
        "00");
    g += QByteArray::fromHex(i % 2 ? "02024c0100" : "0202440100");
  }
  g += ';';
  return g;
}

QByteArray pngBytes() {
  return QByteArray::fromHex(
      "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
      "1f15c4890000000d49444154789c6360000002000154a24f5a0000000049454e44ae426082");
}

struct Response {
  Response(int status = 200, QByteArray type = "image/gif", QByteArray body = {},
           bool declareLength = true, std::optional<qint64> declared = std::nullopt,
           QByteArray extra = {})
      : status(status),
        type(std::move(type)),
        body(std::move(body)),
        declareLength(declareLength),
        declared(declared),
        extra(std::move(extra)) {}
  int status;
  QByteArray type;
  QByteArray body;
  bool declareLength;
  std::optional<qint64> declared;  // a length other than the body's
  QByteArray extra;                // more header lines
};

// HTTPS on 127.0.0.1 with a certificate of the test CA; one response per
// path, each connection closed after its answer.
class MediaHost : public QObject {
 public:
  MediaHost() {
    app();
    certs_ = kiv::testing::make_test_certificates(dir_.path().toStdString());
    QFile cert(QString::fromStdString(certs_.cert_file));
    QFile key(QString::fromStdString(certs_.key_file));
    cert.open(QIODevice::ReadOnly);
    key.open(QIODevice::ReadOnly);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(cert.readAll(), QSsl::Pem));
    tls.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec, QSsl::Pem));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_.setSslConfiguration(tls);
    connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) serve(s);
    });
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
    authority_ = QStringLiteral("localhost:%1").arg(server_.serverPort());
    qputenv("KIV_GIF_FILE_HOSTS",
            (authority_ + QStringLiteral(",static.kiv.test,cdn.kiv.test")).toUtf8());
    qputenv("KIV_EXTRA_CA_FILE", QByteArray::fromStdString(certs_.ca_file));
  }
  ~MediaHost() override {
    // The players are gone by now; their last frame decodes end here, not
    // while the test program's statics go away.
    QThreadPool::globalInstance()->waitForDone();
    qunsetenv("KIV_GIF_FILE_HOSTS");
    qunsetenv("KIV_EXTRA_CA_FILE");
    server_.close();
  }

  QUrl url(const QString& path) const {
    return QUrl(QStringLiteral("https://") + authority_ + path);
  }
  void set(const QString& path, Response r) { responses_[path] = std::move(r); }
  int requests(const QString& path) const { return counts_.value(path); }

 private:
  void serve(QTcpSocket* socket) {
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
      *buffer += socket->readAll();
      const qsizetype end = buffer->indexOf("\r\n\r\n");
      if (end < 0) return;
      const QList<QByteArray> first = buffer->left(buffer->indexOf("\r\n")).split(' ');
      const QString path = first.size() > 1 ? QString::fromLatin1(first[1]) : QString();
      counts_[path] += 1;
      const Response r = responses_.value(path, Response{404, "text/plain", "missing"});
      QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + " X\r\n";
      head += "Content-Type: " + r.type + "\r\n";
      if (r.declareLength)
        head +=
            "Content-Length: " + QByteArray::number(r.declared.value_or(r.body.size())) + "\r\n";
      head += r.extra;
      head += "Connection: close\r\n\r\n";
      socket->write(head);
      socket->write(r.body);
      socket->disconnectFromHost();
    });
  }

  QTemporaryDir dir_;
  kiv::testing::TestCertificates certs_;
  QSslServer server_;
  QString authority_;
  QHash<QString, Response> responses_;
  QHash<QString, int> counts_;
};

// "ok:<size>" or the failure's text.
std::string fetch(const QUrl& url) {
  auto out = run(gif::readAnimation(url), 15000);
  if (out->value) return "ok:" + std::to_string(out->value->size());
  try {
    if (out->error) std::rethrow_exception(out->error);
  } catch (const gif::GifLoadError& e) {
    return e.text().toStdString();
  } catch (const gif::GifNetworkError& e) {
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
  exact += QByteArray(gif::kMaxGifBytes - exact.size(), '\0');
  QByteArray over = exact + '\0';
  struct Case {
    const char* path;
    Response response;
    std::string outcome;
  };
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
  for (const auto& c : cases) host.set(QString::fromLatin1(c.path), c.response);
  for (const auto& c : cases)
    EXPECT_EQ(fetch(host.url(QString::fromLatin1(c.path))), c.outcome) << c.path;
  EXPECT_EQ(host.requests(QStringLiteral("/ok.gif")), 1) << "the redirect was not followed";

  // A server the test CA did not sign is not trusted.
  qunsetenv("KIV_EXTRA_CA_FILE");
  EXPECT_EQ(fetch(host.url(QStringLiteral("/ok.gif"))), "network");
}

TEST(GifFile, AChatGifDownloadsOnceAndPlaysOffTheWindowThread) {
  MediaHost host;
  host.set(QStringLiteral("/wide.gif"), {200, "image/gif", makeGif(600, 300, 3)});
  const Json m = {{"id", "$1"},
                  {"sender", "@bob:kiv"},
                  {"body", host.url(QStringLiteral("/wide.gif")).toString().toStdString()},
                  {"timestamp", 1000}};
  const auto address = chatGifAddress(ChatMessage(m));
  ASSERT_TRUE(address.has_value());

  KlipyChatGifView view(*address, std::nullopt);
  view.resize(340, 360);
  view.show();
  KlipyChatGif* gif = view.gif();
  EXPECT_EQ(gif->state(), KlipyChatGif::State::loading);
  ASSERT_TRUE(spinUntil([&] { return gif->state() != KlipyChatGif::State::loading; }, 15000));
  ASSERT_EQ(gif->state(), KlipyChatGif::State::ready);
  EXPECT_DOUBLE_EQ(gif->ratio(), 2.0);
  EXPECT_EQ(gif->displaySize(), QSize(320, 160));
  EXPECT_EQ(gif->caption(), QStringLiteral("GIF · KLIPY"));
  // It plays: the frames keep coming, decoded 480 wide, while the window
  // thread stays free for this loop.
  ASSERT_TRUE(spinUntil([&] { return gif->animation()->framesShown() >= 4; }, 15000))
      << gif->animation()->framesShown() << " " << gif->animation()->failed();
  EXPECT_EQ(gif->frame().size(), QSize(480, 240));
  EXPECT_EQ(host.requests(QStringLiteral("/wide.gif")), 1);
  EXPECT_FALSE(view.findChild<QPushButton*>(QStringLiteral("gifRetry"))->isVisible());

  KlipyChatGif sourced(*address, QStringLiteral("Автор"));
  EXPECT_EQ(sourced.caption(), QStringLiteral("KLIPY · Автор"));
}

// In the chat view: a message that is a GIF address shows as the playing GIF
// in its bubble, painted by the timeline, not as the address's text.
TEST(GifFile, AGifMessageInAChatPlaysInItsBubble) {
  MediaHost host;
  host.set(QStringLiteral("/wave.gif"), {200, "image/gif", makeGif(300, 300, 3)});
  const std::string address = host.url(QStringLiteral("/wave.gif")).toString().toStdString();
  ChatFixture f(Json::array({historyRule(page(Json::array(
      {message("$g", "@bob:kiv", address, 2000), message("$t", "@bob:kiv", "привет", 1000)})))}));
  f.open(f.inputs(), {760, 620});
  ChatMediaPart* media = f.state()->media();
  ASSERT_TRUE(spinUntil([&] { return media->gif(QStringLiteral("$g")) != nullptr; }, 5000));
  KlipyChatGif* gif = media->gif(QStringLiteral("$g"));
  ASSERT_TRUE(spinUntil([&] { return gif->state() == KlipyChatGif::State::ready; }, 15000));
  EXPECT_EQ(gif->displaySize(), QSize(300, 300));
  ASSERT_TRUE(spinUntil([&] { return gif->animation()->framesShown() >= 3; }, 15000));
  // Painted into its media box at its size; one download for the bubble.
  ASSERT_TRUE(spinUntil([&] { return media->paintedBox(QStringLiteral("$g")).has_value(); }));
  EXPECT_EQ(media->paintedBox(QStringLiteral("$g"))->size().toSize(), QSize(300, 300));
  EXPECT_EQ(host.requests(QStringLiteral("/wave.gif")), 1);
  EXPECT_EQ(f.entry(QStringLiteral("$g"))->body, QString());
  EXPECT_EQ(f.entry(QStringLiteral("$t"))->body, QStringLiteral("привет"));
}

TEST(GifFile, AChatGifThatIsNoGifOffersARetry) {
  MediaHost host;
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

  host.set(QStringLiteral("/cat.gif"), {200, "image/gif", makeGif(2, 2)});
  retry->click();
  ASSERT_TRUE(spinUntil([&] { return gif->state() == KlipyChatGif::State::ready; }, 15000));
  EXPECT_FALSE(retry->isVisible());
  EXPECT_EQ(host.requests(QStringLiteral("/cat.gif")), 2);

  // An address off the media hosts is never fetched.
  KlipyChatGif elsewhere(
      QUrl(QStringLiteral("https://127.0.0.1:%1/cat.gif").arg(host.url(QString()).port())),
      std::nullopt);
  ASSERT_TRUE(spinUntil([&] { return elsewhere.state() == KlipyChatGif::State::failed; }));
  EXPECT_EQ(host.requests(QStringLiteral("/cat.gif")), 2);
}

TEST(GifFile, PlaybackAsksTheWorkerForTheSlugAndPlaysItsFile) {
  MediaHost host;
  host.set(QStringLiteral("/dance.gif"), {200, "image/gif", makeGif(40, 20)});
  const std::string media = host.url(QStringLiteral("/dance.gif")).toString().toStdString();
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
  listed["match"] = {{"slug", "dance"}};
  other["match"] = {{"slug", "jump"}};
  FakeWorker fake;
  qint64 clock = kNow;
  auto session = restoredSession(fake, &clock, Json::array({restoreRule(), listed, other}),
                                 [](const OrvoSession&) { return true; });

  KlipyPlayback found(session.get(), QStringLiteral("dance"));
  found.show();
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
  EXPECT_EQ(missing.state(), KlipyPlayback::State::failed);
  EXPECT_TRUE(missing.findChild<QLabel*>(QStringLiteral("playbackFailed"))->isVisible());
  const auto asked = fake.requests("klipy");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], (Json{{"id", asked[0]["id"]}, {"op", "klipy"}, {"slug", "dance"}}));
  finish(launch(session->close()), 5000);
}
