#pragma once

// One running instance per user. The running instance listens on a local
// socket in a folder only this user can enter; a second instance connects,
// hands over its link and asks for the window, then exits.
//
// Records on the socket: tag 0x4B4956 (uint32, little-endian), kind (one
// byte: 1 link, 2 show), length (uint32) and that many bytes. A link is
// answered with one byte, 1 when it was taken and 0 when not.

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>

namespace kiv::host::platform {

inline constexpr quint32 kLinkTag = 0x4B4956;

class SingleInstance : public QObject {
 public:
  enum class Role { Running, Second, Alone };

  // The default socket lives in privateRuntimeFolder().
  explicit SingleInstance(QString socketPath = defaultSocketPath());
  ~SingleInstance() override;

  static QString defaultSocketPath();

  // Running: we listen. Second: another instance answered. Alone: no safe
  // socket could be had; the caller runs without hand-over.
  Role start();

  // Second instance: sends the link (if any), waits for its answer up to
  // timeoutMs, then asks for the window when show is set.
  void handOver(const std::optional<QByteArray>& link, bool show, int timeoutMs = 1000);

  // Running instance: a link of 1 to 512 bytes; the answer is sent back.
  std::function<bool(const QByteArray& link)> onLink;
  std::function<void()> onShow;

 private:
  void accept();
  void readFrom(QLocalSocket* socket);

  QString path_;
  std::unique_ptr<QLocalServer> server_;
  std::unique_ptr<QLocalSocket> peer_;
};

}  // namespace kiv::host::platform
