/*
 * Runs one GET and reports it through the three callbacks. A single timer guards the whole
 * transfer: start() arms it for the head, headArrived() switches it to the gap limit, and
 * readBody() restarts it whenever data comes. Every ending goes through finish(), which acts once
 * and calls onDone from the event loop. The flags are not reset, so each object serves one
 * transfer, and the callbacks should be set before start().
 */
#include "update/update_fetch.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace kiv {

UpdateTimings& updateTimings() {
  static UpdateTimings timings;
  return timings;
}

UpdateFetch::UpdateFetch(QNetworkAccessManager* client, QObject* parent)
    : QObject(parent), client_(client), timer_(new QTimer(this)) {
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this,
          [this] { finish(UpdateFailure{QStringLiteral("Update request timed out")}); });
}

// abort() emits finished at once, so the reply is disconnected first. A fetch destroyed before its
// end does not call onDone.
UpdateFetch::~UpdateFetch() {
  if (reply_) {
    reply_->disconnect(this);
    reply_->abort();
    reply_->deleteLater();
  }
}

void UpdateFetch::start(const QUrl& url, const QList<QPair<QByteArray, QByteArray>>& headers,
                        int gapLimit) {
  gapLimit_ = gapLimit;
  if (!client_ || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
    // Updates come over TLS only, whatever the setting says.
    QTimer::singleShot(
        0, this, [this] { finish(UpdateFailure{QStringLiteral("Update origin unavailable")}); });
    return;
  }
  QNetworkRequest request(url);
  UpdateSettings::prepare(request);
  // Set after prepare(), so this policy wins. A redirect is not followed; its 3xx status reaches
  // onHead like any other.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  reply_ = client_->get(request);
  // Small reads keep a large body on the disk, not in memory.
  reply_->setReadBufferSize(256 * 1024);
  connect(reply_, &QNetworkReply::metaDataChanged, this, &UpdateFetch::headArrived);
  connect(reply_, &QNetworkReply::readyRead, this, &UpdateFetch::readBody);
  connect(reply_, &QNetworkReply::finished, this, &UpdateFetch::replyFinished);
  timer_->start(updateTimings().head);
}

void UpdateFetch::headArrived() {
  // metaDataChanged may come more than once, and readBody() and replyFinished() call this too;
  // headSeen_ lets onHead run only once.
  if (done_ || headSeen_ || !reply_) return;
  const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) return;
  headSeen_ = true;
  timer_->start(gapLimit_);
  Head head{status.toInt(), reply_->rawHeader("content-range")};
  if (onHead) {
    if (auto failure = onHead(head)) finish(std::move(failure));
  }
}

void UpdateFetch::readBody() {
  if (done_ || !reply_) return;
  // onHead may end the transfer inside this call, hence the second look at done_.
  if (!headSeen_) headArrived();
  if (done_) return;
  timer_->start(gapLimit_);
  while (!done_ && reply_ && reply_->bytesAvailable() > 0) {
    // Pieces hold at most 64 KiB, so 150 KiB waiting take at least three calls of onChunk.
    const QByteArray chunk = reply_->read(64 * 1024);
    if (chunk.isEmpty()) break;
    if (onChunk) {
      if (auto failure = onChunk(chunk)) {
        finish(std::move(failure));
        return;
      }
    }
  }
}

void UpdateFetch::replyFinished() {
  if (done_ || !reply_) return;
  if (!headSeen_) headArrived();
  if (done_) return;
  // Takes what is still buffered before the error is looked at, so bytes that arrived ahead of a
  // break still reach onChunk.
  readBody();
  if (done_) return;
  if (!headSeen_) {
    finish(UpdateFailure{QStringLiteral("Update transport failed: ") + reply_->errorString()});
    return;
  }
  // The status was judged by the head already; any error now is a broken body.
  if (reply_->error() != QNetworkReply::NoError) {
    finish(UpdateFailure{QStringLiteral("Update transfer failed: ") + reply_->errorString()});
    return;
  }
  finish(std::nullopt);
}

void UpdateFetch::finish(std::optional<UpdateFailure> failure) {
  if (done_) return;
  // Set before abort(), and the reply is disconnected as well, so the finished signal from abort()
  // cannot start a second ending.
  done_ = true;
  timer_->stop();
  if (reply_) {
    QNetworkReply* reply = reply_;
    reply_ = nullptr;
    reply->disconnect(this);
    if (reply->isRunning()) reply->abort();
    reply->deleteLater();
  }
  // Later, from the event loop: the listener may delete this fetch.
  QMetaObject::invokeMethod(
      this,
      [this, failure = std::move(failure)]() mutable {
        if (!onDone) return;
        // Moved out first: the listener may delete this fetch, and onDone with it, while the
        // function is still running.
        auto done = std::move(onDone);
        done(std::move(failure));
      },
      Qt::QueuedConnection);
}

}  // namespace kiv
