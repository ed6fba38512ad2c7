#pragma once

// A client of the desktop portal's screen cast interface
// (org.freedesktop.portal.ScreenCast on the session bus): one session in
// which the user picks a monitor or a window in the portal's own dialog, and
// the PipeWire remote and node of the chosen stream. Every call is
// asynchronous; answers come on the owner's thread.

#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace kivlivekit::detail {

class ScreenCastPortal : public QObject {
  Q_OBJECT
 public:
  // The portal's source type bits.
  static constexpr uint kMonitor = 1;
  static constexpr uint kWindow = 2;

  enum class Outcome { Started, Cancelled, Failed };
  struct Result {
    Outcome outcome = Outcome::Failed;
    QString error;  // with Failed
    int fd = -1;    // the PipeWire remote; the session owns it
    quint32 node = 0;
  };

  explicit ScreenCastPortal(QObject* parent = nullptr);
  // Closes the session.
  ~ScreenCastPortal() override;

  // The source types the portal offers, 0 without a portal. A short
  // blocking property read.
  static uint availableSourceTypes();

  // Runs CreateSession, SelectSources (one source of the type), Start and
  // OpenPipeWireRemote; done once, unless close() comes first.
  void start(uint sourceType, std::function<void(const Result&)> done);
  // Ends the session and any request under way; no answer follows.
  void close();
  // Cuts the PipeWire connection of a started session (the descriptor stays
  // open until close()): whatever waits on it stops waiting.
  void hangUp();

 signals:
  // The portal ended a started session (the user stopped it in the system).
  void closedByPortal();

 private slots:
  void onResponse(uint code, const QVariantMap& results, const QDBusMessage& message);
  void onSessionClosed(const QVariantMap& details, const QDBusMessage& message);

 private:
  enum class Step {
    Idle,
    CursorModes,
    CreateSession,
    SelectSources,
    Start,
    Remote,
    Started,
    Closed
  };
  void request(const QString& method, const QVariantList& leading, QVariantMap options);
  void listen(const QString& path);
  void unlisten();
  void onCursorModes(uint modes);
  void next(const QVariantMap& results);
  void finish(Outcome outcome, const QString& error = {});

  Step step_ = Step::Idle;
  uint sourceType_ = kMonitor;
  uint cursorMode_ = 0;
  QString sender_;  // our unique bus name in the portal's path form
  QString requestPath_;
  QString sessionPath_;
  QDBusUnixFileDescriptor remote_;
  quint32 node_ = 0;
  std::function<void(const Result&)> done_;
};

}  // namespace kivlivekit::detail
