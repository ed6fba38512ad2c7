#pragma once

// One streaming GET of the updater: no redirects, a time limit on the
// response head and on each gap between body chunks, the body handed on
// chunk by chunk and never held whole.

#include <functional>
#include <optional>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include "update/release_manifest.h"

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace kiv {

// The updater's waits, in milliseconds; tests shorten them.
struct UpdateTimings {
  int head = 15000;
  int manifestGap = 15000;
  int downloadGap = 20000;
  int retryPause = 1000;
};
UpdateTimings& updateTimings();

class UpdateFetch : public QObject {
  Q_OBJECT

 public:
  struct Head {
    int status = 0;
    QByteArray contentRange;
  };
  // Each returns a failure to end the transfer there.
  std::function<std::optional<UpdateFailure>(const Head&)> onHead;
  std::function<std::optional<UpdateFailure>(const QByteArray&)> onChunk;
  // Exactly once: no failure when the body ended normally.
  std::function<void(std::optional<UpdateFailure>)> onDone;

  UpdateFetch(QNetworkAccessManager* client, QObject* parent = nullptr);
  ~UpdateFetch() override;

  void start(const QUrl& url, const QList<QPair<QByteArray, QByteArray>>& headers, int gapLimit);

 private:
  void headArrived();
  void readBody();
  void replyFinished();
  void finish(std::optional<UpdateFailure> failure);

  QPointer<QNetworkAccessManager> client_;
  // The client deletes its replies when it goes first.
  QPointer<QNetworkReply> reply_;
  QTimer* timer_ = nullptr;
  int gapLimit_ = 0;
  bool headSeen_ = false;
  bool done_ = false;
};

}  // namespace kiv
