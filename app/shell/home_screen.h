#pragma once

// The home screen: owns the run's session, restores the saved account and
// gates on sign-in; the host's calls into the interface arrive here.

#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "session/orvo_session.h"
#include "shell/display_settings.h"

class QLabel;
class QLineEdit;
class QScrollArea;
class QProgressBar;
class QPushButton;
class QStackedLayout;
class QToolButton;

namespace kiv {

namespace embedding {
class Messenger;
class MethodChannel;
}  // namespace embedding

// A value that a later screen takes and sets back to none.
class LinkNotifier : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  const std::optional<QString>& value() const { return value_; }
  void setValue(std::optional<QString> value) {
    value_ = std::move(value);
    emit changed();
  }
 signals:
  void changed();

 private:
  std::optional<QString> value_;
};

class Chats;

class OrvoHome : public QWidget {
  Q_OBJECT

 public:
  struct Options {
    // Defaults: the per-user application folder and the worker beside the program.
    QString dataDirectory;
    QString workerProgram;
    embedding::Messenger* messenger = nullptr;
    // The e-mail dialogs; answer true when they signed the session in.
    std::function<void(QWidget*, OrvoSession*, std::function<void(bool)>)> showEmailCodeSignIn;
    std::function<void(QWidget*, OrvoSession*, std::function<void(bool)>)> showEmailRegistration;
  };

  // The sign-in column: 425 wide, down to 300 in a narrow window.
  static constexpr int kFormWidth = 425;
  static constexpr int kFormMinWidth = 300;
  static constexpr const char* kStartFailedText = "Не удалось открыть локальную сессию KIV.";
  static constexpr const char* kSignInFailedText = "Вход не выполнен. Проверь логин и пароль.";
  static constexpr const char* kMissingCodeText =
      "Введи одноразовый код или вставь ссылку-приглашение.";
  static constexpr const char* kCodeFilledText = "Код подставлен. Введи новый логин и пароль.";
  static constexpr const char* kNoCodeInClipboardText = "В буфере нет кода или ссылки KIV.";

  OrvoHome(std::optional<QString> startLink, std::function<void(const DisplaySettings&)> onDisplay,
           Options options, QWidget* parent = nullptr);
  OrvoHome(std::optional<QString> startLink, std::function<void(const DisplaySettings&)> onDisplay,
           QWidget* parent = nullptr);
  ~OrvoHome() override;

  OrvoSession* session() const { return session_; }
  bool signedIn() const { return signedIn_; }
  bool registerMode() const { return registerMode_; }
  bool busy() const { return busy_; }
  const std::optional<QString>& message() const { return message_; }
  LinkNotifier* openRoomNotifier() const { return openRoom_; }
  LinkNotifier* serverInviteNotifier() const { return serverInvite_; }
  LinkNotifier* profileLinkNotifier() const { return profileLink_; }
  LinkNotifier* callActionNotifier() const { return callAction_; }
  // The chats screen, once signed in.
  Chats* chats() const { return chats_; }

  // Entry points the form's controls and the host's calls use.
  void authenticate(bool registerAccount = false);
  // The sign-in form's text when the homeserver cannot be reached; names it.
  static QString unreachableText();
  void applyInvite(const QString& link);
  void pasteCode();
  void hostExit(std::function<void()> done);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void init();
  void buildForm();
  void rebuild();
  void refreshDisplay();
  void signInWithCode();
  void registerWithEmail();
  void openEmailDialog(bool registration);
  void finishSignedIn();
  void installHandlers();
  void fitForm();

  std::function<void(const DisplaySettings&)> onDisplay_;
  Options options_;
  QPointer<OrvoSession> session_;
  bool signedIn_ = false;
  bool registerMode_ = false;
  bool busy_ = true;
  bool showFactor_ = false;
  bool detached_ = false;
  std::optional<QString> message_;

  LinkNotifier* openRoom_ = nullptr;
  LinkNotifier* serverInvite_ = nullptr;
  LinkNotifier* profileLink_ = nullptr;
  LinkNotifier* callAction_ = nullptr;

  std::unique_ptr<embedding::MethodChannel> inviteChannel_;
  std::unique_ptr<embedding::MethodChannel> desktopChannel_;

  QStackedLayout* pages_ = nullptr;
  QWidget* form_ = nullptr;
  QScrollArea* formScroll_ = nullptr;
  QWidget* signedInPage_ = nullptr;
  Chats* chats_ = nullptr;
  QLineEdit* login_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* inviteCode_ = nullptr;
  QToolButton* pasteButton_ = nullptr;
  QLineEdit* factor_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QWidget* buttonRow_ = nullptr;
  QPushButton* signInButton_ = nullptr;
  QPushButton* secondButton_ = nullptr;
  QPushButton* factorButton_ = nullptr;
  QPushButton* codeButton_ = nullptr;
  QPushButton* modeButton_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QLabel* accountLabel_ = nullptr;
  QLabel* deviceLabel_ = nullptr;
};

}  // namespace kiv
