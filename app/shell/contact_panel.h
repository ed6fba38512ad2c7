#pragma once

// "О чате", the side panel of a one-to-one chat: who the partner is, the
// call, mute and block actions, the local name and note, copying the handle
// and profile link, and the entries into the chat's attachments, links,
// saved messages and common groups. It reads everything from the session
// on each rebuild.

#include <functional>
#include <optional>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "session/models.h"
#include "shell/dialog_kit.h"

class QLabel;
class QPlainTextEdit;
class QLineEdit;
class QScrollArea;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace kiv {

class OrvoSession;
class ListRow;
class ShellDialog;

class ContactPanel : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    QPointer<OrvoSession> session;
    Room room;
    std::function<void()> onClose;
    std::function<void()> onFullProfile;
    std::function<void(bool video)> call;  // empty: no calls yet
    std::function<void(const QString& kind)> onAttachments;
    std::function<void()> onLinks;
    std::function<void()> onSaved;
    std::function<void()> onCommonGroups;
    std::optional<QString> status;
  };
  // The six attachment kinds and their labels, in order.
  static const QList<std::pair<QString, QString>>& attachmentKinds();

  explicit ContactPanel(Inputs inputs, QWidget* parent = nullptr);
  void setInputs(Inputs inputs);
  void rebuild();

  // The row with this title, or null.
  ListRow* row(const QString& title) const;
  QStringList rowTitles() const;
  QToolButton* muteButton() const { return mute_; }
  QString noticeText() const;
  // "Настройки контакта"; saving stores the trimmed fields.
  QCoro::Task<> edit();
  QCoro::Task<> toggleBlock();

 private:
  void copy(bool link);
  void showNotice(const QString& text);
  ListRow* addRow(const QString& icon, const QString& title, const QString& subtitle,
                  std::function<void()> action, bool enabled = true);

  Inputs in_;
  QScrollArea* scroll_ = nullptr;
  QWidget* body_ = nullptr;
  QToolButton* mute_ = nullptr;
  QLabel* notice_ = nullptr;
  QTimer* noticeTimer_ = nullptr;
};

}  // namespace kiv
