#pragma once

// Server invitation links: the owner's link dialog (list, create, copy,
// revoke), reading a pasted link into its code, and the join dialog.

#include <optional>

#include <QDialog>
#include <QPointer>
#include <QString>

#include "session/orvo_session.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace kiv::servers {

// The 24-character code of a bare code, an app link or a web share link.
std::optional<QString> serverInviteCode(const QString& text);
// The web share link of a code.
QString serverShareLink(const QString& code);
// The title of one listed link; `nowSeconds` tells an expired one.
QString serverLinkTitle(const Json& entry, qint64 nowSeconds);

class ServerLinksDialog : public QDialog {
  Q_OBJECT
 public:
  ServerLinksDialog(OrvoSession* session, Room server, QWidget* parent = nullptr);

  using Action = std::function<QCoro::Task<>()>;
  // One request of the dialog, then the list; ignored while one runs.
  QCoro::Task<> run(const Action& action);
  QCoro::Task<> create();
  QCoro::Task<> revoke(QString linkId);

  bool busy() const { return busy_; }
  const QList<Json>& entries() const { return entries_; }
  const std::optional<QString>& newLink() const { return newLink_; }
  QString errorText() const;
  QStringList titles() const;

 private:
  void refresh();

  QPointer<OrvoSession> session_;
  Room server_;
  QList<Json> entries_;
  bool busy_ = false;
  std::optional<QString> error_;
  std::optional<QString> newLink_;
  QComboBox* hours_ = nullptr;
  QComboBox* uses_ = nullptr;
  QPushButton* createButton_ = nullptr;
  QWidget* newRow_ = nullptr;
  QLabel* newLabel_ = nullptr;
  QLabel* error_label_ = nullptr;
  QVBoxLayout* list_ = nullptr;
};

class JoinServerDialog : public QDialog {
  Q_OBJECT
 public:
  JoinServerDialog(OrvoSession* session, const QString& link, QWidget* parent = nullptr);
  QCoro::Task<> join();
  const std::optional<QString>& joinedRoom() const { return joined_; }
  bool busy() const { return busy_; }
  QString errorText() const;
  QLineEdit* field() const { return field_; }

 private:
  QPointer<OrvoSession> session_;
  bool busy_ = false;
  std::optional<QString> joined_;
  QLineEdit* field_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* open_ = nullptr;
};

QCoro::Task<> showServerLinks(QWidget* context, OrvoSession* session, Room server);
QCoro::Task<std::optional<QString>> joinServerFromLink(QWidget* context, OrvoSession* session,
                                                       std::optional<QString> link);

}  // namespace kiv::servers
