#pragma once

// Getting a verified release onto the disk and into place, and the two
// controls that lead there: the toolbar's update button and the dialog that
// checks, downloads, shows progress and restarts the program.

#include <functional>
#include <optional>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "update/program_install.h"
#include "update/release_manifest.h"

class QLabel;
class QNetworkAccessManager;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;

namespace kiv {

class OrvoSession;

inline constexpr int kDownloadAttempts = 3;
inline constexpr int kUpdateCheckInterval = 10000;

inline constexpr const char* kChecksumFailedText = "Некорректная контрольная сумма установщика.";

// What the updater touches outside itself; tests put their own in place.
struct UpdateEnvironment {
  // The running program's folder; by default the one of this process.
  std::function<QString()> programFolder;
  // Starts a detached process; true once it runs.
  std::function<bool(const QString& program, const QStringList& arguments, const QString& folder)>
      startDetached;
  // Ends the program with this code.
  std::function<void(int code)> exitProcess;
  std::function<QDateTime()> now;
};
UpdateEnvironment& updateEnvironment();

using InstallProgress = std::function<void(qint64 position)>;
using InstallDone = std::function<void(std::optional<UpdateFailure>)>;
using ReleaseInstall =
    std::function<void(QObject* context, const WindowsRelease&, InstallProgress, InstallDone)>;
// An action run once the new version is in place, before the program exits;
// it calls its argument when done.
using BeforeExit = std::function<void(std::function<void()> done)>;

// Brings the file at url to the release's size in at most three resumable
// attempts; done gets the final position (the size) or the failure.
void downloadWindowsRelease(QNetworkAccessManager* client, const QUrl& url,
                            const WindowsRelease& release, const QString& path,
                            InstallProgress onProgress,
                            std::function<void(qint64, std::optional<UpdateFailure>)> done);

// Downloads the release into a private folder under the temporary folder,
// proves its size and SHA-256, puts it into place beside the running
// program and starts the restart; done once that process runs, or with the
// failure (then nothing downloaded is left).
void installRelease(QObject* context, const WindowsRelease& release, InstallProgress onProgress,
                    InstallDone done);

// Whether this program can replace itself; otherwise updates are only told.
bool canInstallUpdates();

// At start: removes, off the event loop, the versions an earlier update replaced.
void removeReplacedVersions();

class ReleaseUpdateDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char* kTitle = "Обновления KIV";
  static constexpr const char* kCheckingText = "Проверяем наличие обновлений…";
  static constexpr const char* kDownloadingText = "Скачиваем обновление…";
  static constexpr const char* kVerifyingText = "Проверяем обновление…";
  static constexpr const char* kCurrentText = "Установлена актуальная версия.";
  static constexpr const char* kCheckFailedText = "Не удалось проверить обновления.";
  static constexpr const char* kInstallFailedText = "Не удалось скачать или проверить установщик.";

  ReleaseUpdateDialog(std::optional<WindowsRelease> release, ReleaseInstall install,
                      BeforeExit onBeforeExit, ReleaseCheck check = checkWindowsUpdate,
                      QWidget* parent = nullptr);

  // "Доступна версия …" for a release this program can or cannot install.
  static QString availableText(const WindowsRelease& release, bool installable);

  const std::optional<WindowsRelease>& release() const { return release_; }
  bool isBusy() const { return busy_; }
  std::optional<double> progress() const { return progress_; }
  QString message() const { return message_; }
  QPushButton* closeButton() const { return closeButton_; }
  QPushButton* updateButton() const { return updateButton_; }
  QProgressBar* progressBar() const { return bar_; }

  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  void download();
  void finishInstall();
  void redraw();

  std::optional<WindowsRelease> release_;
  ReleaseInstall install_;
  BeforeExit onBeforeExit_;
  ReleaseCheck check_;
  bool installable_ = false;
  bool busy_ = true;
  bool started_ = false;
  std::optional<double> progress_;
  QString message_;
  QLabel* messageLabel_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QPushButton* closeButton_ = nullptr;
  QPushButton* updateButton_ = nullptr;
};

// The toolbar's update icon: checks at once, every 10 seconds and whenever
// the application becomes active again; takes no space unless a newer,
// unexpired release is known.
class WindowsUpdateButton : public QWidget {
  Q_OBJECT

 public:
  WindowsUpdateButton(BeforeExit onBeforeInstall, ReleaseCheck check = checkWindowsUpdate,
                      ReleaseInstall install = installRelease, QWidget* parent = nullptr);
  ~WindowsUpdateButton() override;

  const std::optional<WindowsRelease>& release() const { return release_; }
  bool isBusy() const { return busy_; }
  QToolButton* button() const { return button_; }
  // How often the shown release changed; an equal check result changes nothing.
  int redraws() const { return redraws_; }
  void refresh();
  void press();

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void showRelease(std::optional<WindowsRelease> release);
  bool shown() const;

  BeforeExit onBeforeInstall_;
  ReleaseCheck check_;
  ReleaseInstall install_;
  QTimer* timer_ = nullptr;
  QToolButton* button_ = nullptr;
  std::optional<WindowsRelease> release_;
  bool busy_ = false;
  bool started_ = false;
  int redraws_ = 0;
};

// The settings menu's "Проверить обновления": the dialog looks for a release
// itself; session (may be none) is closed before the program restarts.
ReleaseUpdateDialog* openReleaseUpdateDialog(QWidget* parent, OrvoSession* session);
// The action that closes a session before the restart.
BeforeExit closeSessionBeforeExit(OrvoSession* session);

}  // namespace kiv
