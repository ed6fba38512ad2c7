/*
 * Downloads one file with a single GET and hands its bytes to a coroutine, or throws there when
 * the answer, its size or its pace is wrong. fetchMedia() keeps a Fetch alive while it awaits the
 * shared result, and Fetch turns the reply's signals into that result: first the headers are
 * checked, then the body is collected. Whichever event settles the result first wins, since the
 * handlers return once it is finished. readAnimation() adds the GIF check on top.
 */
#include "media/gif_download.h"

#include <memory>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include "session/shared_result.h"

namespace kiv::gif {

namespace {

const QString kUnavailable = QStringLiteral("GIF недоступна");

// The system store plus the extra CA the worker also trusts (tests and
// private deployments point it at their own authority).
QSslConfiguration tlsConfiguration() {
  // A copy, so the added certificates apply to this request and not to the whole application. An
  // unset variable, an unreadable file or one without PEM certificates leaves the default list as
  // it is.
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  const QString extra = qEnvironmentVariable("KIV_EXTRA_CA_FILE");
  if (!extra.isEmpty()) {
    QFile file(extra);
    if (file.open(QIODevice::ReadOnly)) {
      const auto added = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
      if (!added.isEmpty()) tls.addCaCertificates(added);
    }
  }
  return tls;
}

QByteArray mediaTypeOf(const QNetworkReply* reply) {
  QByteArray type = reply->rawHeader("Content-Type");
  const qsizetype semicolon = type.indexOf(';');
  if (semicolon >= 0) type.truncate(semicolon);
  return type.trimmed().toLower();
}

// One download: the client, its reply and the three timers, all parented to
// the client, which is destroyed at the end whatever happens.
class Fetch {
 public:
  Fetch(QUrl address, QByteArray mediaType, qint64 maxBytes, FetchLimits limits,
        const QObject* owner)
      : mediaType_(std::move(mediaType)), maxBytes_(maxBytes), limits_(limits) {
    client_ = new QNetworkAccessManager();
    // A redirect then arrives as a plain 3xx answer, which headers() refuses because it is not
    // 200.
    client_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    client_->setAutoDeleteReplies(false);
    QNetworkRequest request(address);
    request.setSslConfiguration(tlsConfiguration());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // No transparent decompression: the limits are on what arrives.
    request.setRawHeader("Accept-Encoding", "identity");
    reply_ = client_->get(request);
    timer_ = new QTimer(client_);
    timer_->setSingleShot(true);
    // The lambda reads phase_ when it fires, so the error names the wait that was started last.
    QObject::connect(timer_, &QTimer::timeout, client_,
                     [this] { fail(std::make_exception_ptr(GifNetworkError(phase_))); });
    wait(limits_.connect, "connection timed out");
    QObject::connect(reply_, &QNetworkReply::requestSent, client_,
                     [this] { wait(limits_.response, "no response"); });
    QObject::connect(reply_, &QNetworkReply::metaDataChanged, client_, [this] { headers(); });
    QObject::connect(reply_, &QNetworkReply::readyRead, client_, [this] { chunk(); });
    QObject::connect(reply_, &QNetworkReply::finished, client_, [this] { finished(); });
    // Nobody waits for the picture any more: no reason to go on downloading.
    if (owner)
      QObject::connect(owner, &QObject::destroyed, client_, [this] {
        if (!result->finished()) fail(std::make_exception_ptr(GifNetworkError("cancelled")));
      });
  }
  ~Fetch() { close(); }

  std::shared_ptr<SharedResult<QByteArray>> result = std::make_shared<SharedResult<QByteArray>>();

 private:
  // Starting a running timer restarts it, so one timer serves the connect, response and stall
  // limits in turn.
  void wait(std::chrono::milliseconds limit, const char* phase) {
    phase_ = phase;
    timer_->start(limit);
  }

  void headers() {
    if (headersChecked_ || result->finished()) return;
    headersChecked_ = true;
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The length may be undeclared; such an answer passes here, and chunk() enforces the limit as
    // the bytes come.
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    if (!status.isValid() || status.toInt() != 200 ||
        (length.isValid() && length.toLongLong() > maxBytes_) ||
        mediaTypeOf(reply_) != mediaType_) {
      fail(std::make_exception_ptr(GifLoadError(kUnavailable)));
      return;
    }
    wait(limits_.stall, "stalled");
  }

  void chunk() {
    if (result->finished()) return;
    // Body bytes must not be taken before the headers have been accepted. A refusal settles the
    // result, which is why it is tested again below.
    if (!headersChecked_) headers();
    if (result->finished()) return;
    const QByteArray part = reply_->readAll();
    // Tested before appending, so bytes_ never grows past the limit. A body of exactly maxBytes_
    // passes: with 10 allowed and 8 held, a part of 2 is kept and one of 3 fails.
    if (bytes_.size() + part.size() > maxBytes_) {
      fail(std::make_exception_ptr(GifLoadError(QStringLiteral("GIF слишком большая"))));
      return;
    }
    bytes_ += part;
    wait(limits_.stall, "stalled");
  }

  void finished() {
    if (result->finished()) return;
    // Without headers, an error means the exchange broke off before an answer. With them, the rest
    // of the body is read first, and the error is reported below if the size was still within
    // bounds.
    if (reply_->error() != QNetworkReply::NoError && !headersChecked_) {
      fail(std::make_exception_ptr(GifNetworkError(reply_->errorString().toStdString())));
      return;
    }
    chunk();
    if (result->finished()) return;
    if (reply_->error() != QNetworkReply::NoError) {
      fail(std::make_exception_ptr(GifNetworkError(reply_->errorString().toStdString())));
      return;
    }
    timer_->stop();
    result->complete(bytes_);
    close();
  }

  void fail(std::exception_ptr error) {
    result->fail(std::move(error));
    close();
  }

  // Drops the connection at once; the client goes from the event loop so
  // that no signal of it is still being delivered.
  void close() {
    // A null client_ marks the download as closed, so the destructor may call this again after
    // fail() or finished().
    if (!client_) return;
    timer_->stop();
    // abort() emits finished() itself; the signals are cut first so that it does not come back
    // into this object.
    QObject::disconnect(reply_, nullptr, client_, nullptr);
    if (reply_->isRunning()) reply_->abort();
    reply_->deleteLater();
    client_->deleteLater();
    client_ = nullptr;
  }

  QByteArray mediaType_;
  qint64 maxBytes_;
  FetchLimits limits_;
  QNetworkAccessManager* client_ = nullptr;
  QNetworkReply* reply_ = nullptr;
  QTimer* timer_ = nullptr;
  std::string phase_;
  bool headersChecked_ = false;
  QByteArray bytes_;
};

}  // namespace

QCoro::Task<QByteArray> fetchMedia(QUrl address, QByteArray mediaType, qint64 maxBytes,
                                   FetchLimits limits, const QObject* owner) {
  // The Fetch lives in the coroutine's frame, so its handlers stay valid during the wait, and its
  // destructor closes the connection when the coroutine ends.
  auto fetch =
      std::make_unique<Fetch>(std::move(address), std::move(mediaType), maxBytes, limits, owner);
  auto result = fetch->result;
  co_return co_await result->wait();
}

QCoro::Task<QByteArray> readAnimation(QUrl address, FetchLimits limits, const QObject* owner) {
  const QByteArray bytes = co_await fetchMedia(std::move(address), QByteArrayLiteral("image/gif"),
                                               kMaxGifBytes, limits, owner);
  if (!supportedGif(bytes)) throw GifLoadError(QStringLiteral("Некорректная GIF"));
  co_return bytes;
}

}  // namespace kiv::gif
