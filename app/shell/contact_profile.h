#pragma once

// Another user's profile: photo, name, handle and description, with an
// optional action button; and the handle row with its copy and share buttons.

#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QWidget>

#include "session/models.h"
#include "shell/dialog_kit.h"

class QLabel;
class QProgressBar;
class QToolButton;

namespace kiv {

namespace ui {
class ProfileAvatar;
}

// "Ник KIV": the handle of a user id as selectable text, with buttons that
// copy the handle and the profile link; `notify` shows the notice.
class ProfileIdRow : public QWidget {
  Q_OBJECT
 public:
  ProfileIdRow(const QString& userId, std::function<void(const QString&)> notify,
               QWidget* parent = nullptr);
  void setUserId(const QString& userId);
  QString handle() const;
  QToolButton* copyButton() const { return copy_; }
  QToolButton* shareButton() const { return share_; }

 private:
  QString userId_;
  QLabel* handle_ = nullptr;
  QToolButton* copy_ = nullptr;
  QToolButton* share_ = nullptr;
};

class ContactProfileDialog : public ShellDialog {
  Q_OBJECT
 public:
  using Loader = std::function<QCoro::Task<std::optional<KivProfile>>()>;
  struct Inputs {
    QString shownName;
    std::optional<QString> userId;
    std::optional<QByteArray> photo;
    std::optional<KivProfile> profile;
    Loader loader;  // empty: none
    std::optional<QString> actionLabel;
  };
  ContactProfileDialog(Inputs inputs, QWidget* parent);

  bool loading() const { return loading_; }
  bool failed() const { return failed_; }
  const std::optional<KivProfile>& profile() const { return profile_; }
  QString shownName() const;
  QString description() const;
  std::optional<QString> userId() const;
  ui::ProfileAvatar* avatar() const { return avatar_; }
  QPushButton* retryButton() const { return retry_; }
  QProgressBar* progress() const { return progress_; }
  ProfileIdRow* idRow() const { return idRow_; }
  QCoro::Task<> load();

 private:
  void refresh();

  Inputs in_;
  std::optional<KivProfile> profile_;
  bool loading_ = false;
  bool failed_ = false;
  ui::ProfileAvatar* avatar_ = nullptr;
  QLabel* name_ = nullptr;
  ProfileIdRow* idRow_ = nullptr;
  QWidget* bioRow_ = nullptr;
  QLabel* bio_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* retry_ = nullptr;
};

}  // namespace kiv
