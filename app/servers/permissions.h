#pragma once

// Who may join and share in a voice channel, who may read and write in a
// private text channel, and the preview of what a role may do in a channel.
// The rules are evaluated here; the worker stores and enforces them.

#include <functional>

#include <QDialog>
#include <QPointer>
#include <QString>

#include "session/orvo_session.h"

class QComboBox;
class QLabel;
class QVBoxLayout;

namespace kiv::servers {

// "all", or the level itself, or "staff" for the owner; "none" lets nobody in.
bool allowsVoice(const QString& policy, const QString& level);

// The picker orders and texts.
inline constexpr const char* kVoicePolicies[4][2] = {{"all", "Все участники"},
                                                     {"staff", "Администраторы и владелец"},
                                                     {"owner", "Только владелец"},
                                                     {"none", "Никто"}};
inline constexpr const char* kPermissionLevels[3][2] = {
    {"member", "Участник"}, {"staff", "Администратор"}, {"owner", "Владелец"}};
inline constexpr const char* kPrivateAccess[3][2] = {
    {"read", "Читать"}, {"write", "Читать и писать"}, {"none", "Закрыть доступ"}};

// A dialog of result lines that follow its pickers.
class PermissionDialog : public QDialog {
  Q_OBJECT
 public:
  explicit PermissionDialog(const QString& title, QWidget* parent = nullptr);
  QVBoxLayout* body() const { return body_; }
  // A picker of (value, text) pairs that reports only real choices.
  QComboBox* picker(const QString& label, const QString& name,
                    const QList<std::pair<QString, QString>>& options, const QString& current,
                    std::function<void(const QString&)> onChange);
  // The result lines, replaced on each change.
  void setLines(const QList<std::pair<QString, bool>>& lines);
  QStringList lineTexts() const;
  void addButtons(bool withSave);

 private:
  QVBoxLayout* body_ = nullptr;
  QWidget* lines_ = nullptr;
};

// One result line: "label · разрешено" or "label · нет доступа".
QString permissionLine(const QString& label, bool allowed);

// The preview of a role's rights in a channel; sends nothing.
PermissionDialog* showPermissions(QWidget* parent, OrvoSession* session, const Room& server,
                                  const Json& channels, const Json& entry, bool voice);

// The owner's access dialog of a voice channel or of a private text channel;
// saves through the session. Failures are thrown to the caller.
QCoro::Task<> editAccess(QWidget* context, QPointer<OrvoSession> session, Room server, Json entry,
                         bool voice, std::function<void(const QString&)> notice);

}  // namespace kiv::servers
