#pragma once

// The people directory: finding a person by exact login and writing to
// them, and editing the own profile that the directory shows to others.

#include <functional>
#include <optional>

#include <QByteArray>
#include <QPointer>
#include <QSize>
#include <QString>

#include "session/models.h"
#include "shell/dialog_kit.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;

namespace kiv {

class OrvoSession;
class ProfileIdRow;
namespace ui {
class ProfileAvatar;
}

class DirectoryDialog : public ShellDialog {
  Q_OBJECT
 public:
  static constexpr int kMaxName = 60;
  static constexpr int kMaxBio = 160;
  static constexpr qint64 kMaxPhotoBytes = 10'485'760;
  static constexpr qint64 kMaxPhotoPixels = 40'000'000;
  static constexpr int kPhotoSide = 144;

  DirectoryDialog(OrvoSession* session, bool ownProfile, QWidget* parent);

  // Search mode: the user id of the person chosen, once the dialog closed with one.
  const std::optional<QString>& chosen() const { return chosen_; }
  bool ownProfile() const { return own_; }
  bool busy() const { return busy_; }
  bool loaded() const { return loaded_; }
  QString message() const { return message_; }
  const std::optional<KivProfile>& found() const { return found_; }
  const std::optional<QByteArray>& photo() const { return photo_; }
  bool discoverable() const { return discoverable_; }

  QLineEdit* nameField() const { return name_; }
  QLineEdit* bioField() const { return bio_; }
  QLineEdit* loginField() const { return login_; }
  QCheckBox* discoverableSwitch() const { return discoverableSwitch_; }
  QPushButton* mainButton() const { return main_; }
  QPushButton* photoButton() const { return photoButton_; }
  QPushButton* removePhotoButton() const { return removePhoto_; }
  QWidget* foundRow() const { return foundRow_; }
  QPushButton* writeButton() const { return write_; }

  QCoro::Task<> search();
  QCoro::Task<> save();
  QCoro::Task<> loadProfile();
  // The picked file: checks its size, decodes it scaled to 144 on its longer
  // side and keeps it as PNG for the next save.
  QCoro::Task<> useAvatarFile(QString path);
  void removePhoto();
  // The found person's profile, with "Написать".
  QCoro::Task<> openFound();

  // The stored photo's size for a picture of `size`.
  static QSize photoTarget(QSize size);
  static bool photoPixelsAllowed(QSize size);

 private:
  QCoro::Task<> run(std::function<QCoro::Task<>()> action);
  void refresh();
  QWidget* buildFoundRow();

  QPointer<OrvoSession> session_;
  bool own_ = false;
  std::optional<QString> chosen_;
  std::optional<KivProfile> found_;
  std::optional<QByteArray> photo_;
  bool photoChanged_ = false;
  bool discoverable_ = false;
  bool loaded_ = false;
  bool busy_ = false;
  QString message_;

  ui::ProfileAvatar* avatar_ = nullptr;
  QPushButton* photoButton_ = nullptr;
  QPushButton* removePhoto_ = nullptr;
  ProfileIdRow* idRow_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLineEdit* bio_ = nullptr;
  QLabel* nameCount_ = nullptr;
  QLabel* bioCount_ = nullptr;
  QCheckBox* discoverableSwitch_ = nullptr;
  QLineEdit* login_ = nullptr;
  QWidget* foundRow_ = nullptr;
  ui::ProfileAvatar* foundAvatar_ = nullptr;
  QLabel* foundName_ = nullptr;
  QLabel* foundLine_ = nullptr;
  QPushButton* write_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QPushButton* main_ = nullptr;
};

}  // namespace kiv
