/*
 * Carries an update from the first check to the restart, and shows it in a dialog and a toolbar
 * button. The button checks on a timer and opens the dialog, which can check as well and starts
 * the installation. Installing downloads into a fresh temporary folder with resumable attempts,
 * then compares size and digest and unpacks on a worker thread, and last starts a detached command
 * that waits for this process to end. Only after that does the dialog run the caller's closing
 * step and exit. Folder lookup, process start, exit and clock go through one shared, replaceable
 * environment.
 */
#include "update/release_updates.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPainter>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent>

#include "session/orvo_session.h"
#include "settings/windows_desktop.h"
#include "ui/icons.h"
#include "ui/text_runs.h"
#include "ui/theme.h"
#include "update/update_fetch.h"

namespace kiv {
namespace {

UpdateFailure failure(const char* message, bool format = false) {
  return UpdateFailure{QString::fromUtf8(message), format};
}

// write may take only part of the data, so the loop goes on from where it stopped: if 4 of 10
// bytes are taken, the next call offers the remaining 6. An interrupted call is repeated; any
// other error, or a call that takes nothing, ends it with false.
bool writeAll(int fd, const char* data, qsizetype size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, static_cast<std::size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

// A missing file counts as 0 bytes, which makes the next attempt ask for the whole file. The
// QFileInfo is made anew on each call, so no earlier size is reused.
qint64 lengthOnDisk(const QString& path) {
  const QFileInfo info(path);
  return info.exists() ? info.size() : 0;
}

// Removes a download folder of ours and what it holds.
void discardDownload(const QString& folder, const QString& file) {
  // The file goes first because rmdir removes only an empty folder; a folder that holds anything
  // else stays.
  QFile::remove(file);
  QDir().rmdir(folder);
}

// The resumable download of one release file.
class ReleaseDownload : public QObject {
 public:
  // A child of the client: deleting the client also ends the download, and the destructor closes
  // the file.
  ReleaseDownload(QNetworkAccessManager* client, QUrl url, qint64 size, QString path,
                  InstallProgress onProgress,
                  std::function<void(qint64, std::optional<UpdateFailure>)> done)
      : QObject(client),
        client_(client),
        url_(std::move(url)),
        size_(size),
        path_(std::move(path)),
        onProgress_(std::move(onProgress)),
        done_(std::move(done)) {}

  ~ReleaseDownload() override { closeFile(); }

  // Starts one request, for the rest of the file when part of it is on disk. The callbacks below
  // check the answer, write the chunks, and then finish or schedule the next attempt.
  void attempt() {
    ++attempts_;
    auto* fetch = new UpdateFetch(client_, this);
    // Positions, ranges and the signed size all count the bytes of the file itself, so the body
    // must arrive without compression.
    QList<QPair<QByteArray, QByteArray>> headers{{"Accept-Encoding", "identity"}};
    if (position_ > 0) headers.append({"Range", "bytes=" + QByteArray::number(position_) + "-"});
    fetch->onHead = [this](const UpdateFetch::Head& head) -> std::optional<UpdateFailure> {
      // The exact Content-Range a resumed answer must carry: with 1000 of 5000 bytes on disk it is
      // "bytes 1000-4999/5000". Anything else would join bytes that do not belong together, or
      // belong to a file of another length.
      const QByteArray range = "bytes " + QByteArray::number(position_) + "-" +
                               QByteArray::number(size_ - 1) + "/" + QByteArray::number(size_);
      // A 200 carries the whole file even when a range was asked for, so counting restarts at 0
      // and the file is truncated; otherwise the new body would land behind the old bytes.
      if (head.status == 200) {
        position_ = 0;
        if (!openFile(false)) return failure("Installer file unavailable");
      } else if (head.status == 206 && position_ > 0 && head.contentRange == range) {
        if (!openFile(true)) return failure("Installer file unavailable");
      } else {
        return failure("Update response unavailable");
      }
      return std::nullopt;
    };
    fetch->onChunk = [this](const QByteArray& chunk) -> std::optional<UpdateFailure> {
      // More data than the signed size cannot become the right file, so this failure is marked as
      // one of format and ends the download without another attempt.
      if (position_ + chunk.size() > size_) return failure("Invalid installer size", true);
      if (fd_ < 0 || !writeAll(fd_, chunk.constData(), chunk.size()))
        return failure("Installer write failed");
      // Moves only after the write succeeded and counts the bytes of earlier attempts too, so
      // progress after a resume goes on from the old position.
      position_ += chunk.size();
      if (onProgress_) onProgress_(position_);
      return std::nullopt;
    };
    fetch->onDone = [this, fetch](std::optional<UpdateFailure> failed) {
      fetch->deleteLater();
      closeFile();
      // What was really written is where the next attempt resumes.
      position_ = lengthOnDisk(path_);
      // A transfer that ended without an error but too short becomes a failure, which sends it
      // down the same retry path as a broken connection.
      if (!failed && position_ != size_) failed = failure("Installer transfer incomplete");
      if (!failed) {
        finish(position_, std::nullopt);
      } else if (failed->format || attempts_ >= kDownloadAttempts) {
        finish(position_, std::move(failed));
      } else if (position_ == size_) {
        // The connection failed after the last byte had been written. There is nothing left to ask
        // for, and the digest check in installRelease decides whether the content is right.
        finish(position_, std::nullopt);
      } else {
        // Bound to this object, so a pending retry is dropped when the download is destroyed
        // during the pause.
        QTimer::singleShot(updateTimings().retryPause, this, [this] { attempt(); });
      }
    };
    fetch->start(url_, headers, updateTimings().downloadGap);
  }

 private:
  bool openFile(bool append) {
    closeFile();
    const QByteArray name = QFile::encodeName(path_);
    // The first opening makes the file and never takes one that is there.
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
    // O_EXCL makes the first opening fail if the name is already taken. Later openings have no
    // O_CREAT, so they fail if the file has vanished, and either append for a resumed answer or
    // truncate for a full one.
    flags |= created_ ? (append ? O_APPEND : O_TRUNC) : (O_CREAT | O_EXCL);
    fd_ = ::open(name.constData(), flags, 0600);
    if (fd_ >= 0) created_ = true;
    return fd_ >= 0;
  }
  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends the download. The callback is moved out first, so it can be called only once, and the
  // object is freed later from the event loop because this runs inside a callback of its own
  // fetch.
  void finish(qint64 position, std::optional<UpdateFailure> failed) {
    auto done = std::move(done_);
    deleteLater();
    if (done) done(position, std::move(failed));
  }

  QNetworkAccessManager* client_;
  QUrl url_;
  qint64 size_;
  QString path_;
  InstallProgress onProgress_;
  std::function<void(qint64, std::optional<UpdateFailure>)> done_;
  // Bytes of the file held so far: it advances with each written chunk and is set again from the
  // disk after each attempt.
  qint64 position_ = 0;
  int attempts_ = 0;
  int fd_ = -1;
  // Set once this object has made the file itself; from then on openFile may reopen it.
  bool created_ = false;
};

// What the worker thread hands back: a folder when the archive was installed, otherwise the
// failure.
struct Placed {
  std::optional<QString> folder;
  UpdateFailure failure;
};

}  // namespace

// One instance for the whole process, handed out by reference, so a function replaced in it is
// used by every later call. The initialisers follow the order of the struct's fields: program
// folder, detached start, exit, clock.
UpdateEnvironment& updateEnvironment() {
  static UpdateEnvironment environment{
      [] { return QCoreApplication::applicationDirPath(); },
      [](const QString& program, const QStringList& arguments, const QString& folder) {
        QProcess process;
        process.setProgram(program);
        process.setArguments(arguments);
        process.setWorkingDirectory(folder);
        // The started process outlives this one, so it must not hold on to the terminal or pipes
        // this one was given.
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        return process.startDetached();
      },
      [](int code) { QCoreApplication::exit(code); },
      [] { return QDateTime::currentDateTimeUtc(); },
  };
  return environment;
}

// Returns at once; the download belongs to the client and deletes itself when finished. done
// receives the number of bytes on disk along with the failure, if there is one.
void downloadWindowsRelease(QNetworkAccessManager* client, const QUrl& url,
                            const WindowsRelease& release, const QString& path,
                            InstallProgress onProgress,
                            std::function<void(qint64, std::optional<UpdateFailure>)> done) {
  auto* download =
      new ReleaseDownload(client, url, release.size, path, std::move(onProgress), std::move(done));
  download->attempt();
}

bool canInstallUpdates() { return installPlace(updateEnvironment().programFolder()).perUser; }

// Looks up the place here and copies it into the worker, as the removal blocks and would otherwise
// hold up the event loop.
void removeReplacedVersions() {
  const InstallPlace place = installPlace(updateEnvironment().programFolder());
  if (!place.perUser) return;
  (void)QtConcurrent::run([place] { removeEarlierVersions(place); });
}

// Runs the whole installation without blocking. Both early refusals go through a zero timer, so
// done is not called before this function has returned, and not at all if context is destroyed
// first.
void installRelease(QObject* context, const WindowsRelease& release, InstallProgress onProgress,
                    InstallDone done) {
  WindowsDesktop::record(DesktopEvent::updateInstall);
  const InstallPlace place = installPlace(updateEnvironment().programFolder());
  // Checked again here whatever the caller has checked: with kOwnBuild at 49, release 49 is
  // refused and 50 goes on.
  if (release.build <= kOwnBuild || !place.perUser) {
    QTimer::singleShot(0, context, [done] { done(failure("Release not installable", true)); });
    return;
  }
  // A folder only this user can enter, made fresh for this installation.
  QByteArray pattern = QFile::encodeName(QDir::tempPath() + QStringLiteral("/kiv-update-XXXXXX"));
  // mkdtemp writes the chosen name over the X characters in this same buffer, which is why the
  // folder is read back from pattern below.
  if (mkdtemp(pattern.data()) == nullptr) {
    QTimer::singleShot(0, context, [done] { done(failure("No download folder")); });
    return;
  }
  const QString folder = QFile::decodeName(pattern);
  const QString path = folder + QLatin1Char('/') + release.filename();
  auto* client = new QNetworkAccessManager(context);
  QUrl url = UpdateSettings::origin();
  // The file name comes from the signed version: version 1.2.3 is fetched from
  // /windows/KIV-Setup-1.2.3.exe.
  url.setPath(QStringLiteral("/windows/") + release.filename());
  // Shared end for a failed download and a failed unpacking: the temporary folder is gone before
  // the caller hears of the failure.
  auto fail = [client, folder, path, done](UpdateFailure failed) {
    client->deleteLater();
    discardDownload(folder, path);
    done(std::move(failed));
  };
  downloadWindowsRelease(
      client, url, release, path, std::move(onProgress),
      [client, release, place, folder, path, done, fail](qint64 position,
                                                         std::optional<UpdateFailure> failed) {
        if (failed) {
          fail(std::move(*failed));
          return;
        }
        // Nothing is unpacked before its size and digest match the signed release.
        auto* watcher = new QFutureWatcher<Placed>(client);
        // The watcher and this connection belong to the client, so nothing here runs once the
        // context, and the client with it, is gone.
        QObject::connect(watcher, &QFutureWatcher<Placed>::finished, client, [=] {
          const Placed placed = watcher->result();
          if (!placed.folder) {
            fail(placed.failure);
            return;
          }
          // The release is unpacked by now, so the archive is dropped whether or not the restart
          // below succeeds.
          discardDownload(folder, path);
          const QStringList command = restartCommand(place, QCoreApplication::applicationPid());
          // The first entry of the command is the program and the rest its arguments; it starts in
          // the new version's folder.
          if (!updateEnvironment().startDetached(command.first(), command.mid(1), *placed.folder)) {
            // The running version stays the one that starts.
            const QString current = place.root + QLatin1Char('/') + QLatin1String(kCurrentLink);
            // The way back uses the same kind of switch: a link to the old folder is made under a
            // side name and renamed over "current", so "current" names one version or the other at
            // every moment. A leftover side link is removed first, since QFile::link does not
            // replace an existing name.
            const QString back = current + QStringLiteral(".back");
            QFile::remove(back);
            if (QFile::link(QFileInfo(place.programFolder).fileName(), back) &&
                ::rename(QFile::encodeName(back).constData(),
                         QFile::encodeName(current).constData()) == 0) {
              // Only once "current" points back to the old version; if that switch failed, the new
              // folder must stay because "current" still names it.
              QDir(*placed.folder).removeRecursively();
            }
            client->deleteLater();
            done(failure("Restart unavailable"));
            return;
          }
          client->deleteLater();
          // Success means the detached command is waiting for this process to end. The exit itself
          // is left to the caller, which the dialog does in finishInstall.
          done(std::nullopt);
        });
        // Hashing and unpacking block, so they run on a pool thread with copies of all they need.
        watcher->setFuture(QtConcurrent::run([=]() {
          Placed placed;
          // The size is compared first, so a file of the wrong length is refused without being
          // hashed.
          if (position != release.size || fileSha256(path) != release.sha256) {
            placed.failure = failure(kChecksumFailedText, true);
            return placed;
          }
          placed.folder = installArchive(path, place, release.version, placed.failure);
          return placed;
        }));
      });
}

// ---- the dialog ----

ReleaseUpdateDialog::ReleaseUpdateDialog(std::optional<WindowsRelease> release,
                                         ReleaseInstall install, BeforeExit onBeforeExit,
                                         ReleaseCheck check, QWidget* parent)
    : QDialog(parent),
      release_(std::move(release)),
      install_(std::move(install)),
      onBeforeExit_(std::move(onBeforeExit)),
      check_(std::move(check)),
      installable_(canInstallUpdates()),
      message_(QString::fromUtf8(kCheckingText)) {
  setObjectName(QStringLiteral("releaseUpdateDialog"));
  setModal(true);
  setWindowTitle(QString::fromUtf8(kTitle));
  setMinimumWidth(380);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(12);
  auto* title = new QLabel(QString::fromUtf8(kTitle), this);
  title->setTextFormat(Qt::PlainText);
  title->setFont(ui::Theme::font(18, QFont::DemiBold));
  column->addWidget(title);
  messageLabel_ = new QLabel(this);
  messageLabel_->setObjectName(QStringLiteral("message"));
  messageLabel_->setTextFormat(Qt::PlainText);
  messageLabel_->setWordWrap(true);
  column->addWidget(messageLabel_);
  bar_ = new QProgressBar(this);
  bar_->setTextVisible(false);
  bar_->setFixedHeight(6);
  column->addWidget(bar_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  closeButton_ = new QPushButton(QStringLiteral("Закрыть"), this);
  closeButton_->setAutoDefault(false);
  updateButton_ = new QPushButton(QStringLiteral("Обновить"), this);
  updateButton_->setDefault(true);
  buttons->addWidget(closeButton_);
  buttons->addWidget(updateButton_);
  column->addLayout(buttons);
  // Goes past the overridden reject, so it repeats the busy test itself.
  connect(closeButton_, &QPushButton::clicked, this, [this] {
    if (!busy_) QDialog::reject();
  });
  connect(updateButton_, &QPushButton::clicked, this, [this] { download(); });
  // Decides what the dialog shows at first: without a release it keeps the checking text and
  // showEvent starts a check; with an installable one it announces the download that showEvent
  // starts.
  if (release_) {
    if (installable_) {
      message_ = QString::fromUtf8(kDownloadingText);
    } else {
      // Nothing to download here: the release is only told about.
      busy_ = false;
      message_ = availableText(*release_, false);
    }
  }
  redraw();
}

QString ReleaseUpdateDialog::availableText(const WindowsRelease& release, bool installable) {
  const QString head = QStringLiteral("Доступна версия ") + release.displayVersion;
  return installable ? head + QStringLiteral(". После установки KIV откроется снова.")
                     : head + QStringLiteral(
                                  ". KIV установлен системой: обнови его через "
                                  "менеджер пакетов.");
}

// Starts the work on the first showing only; hiding the dialog and showing it again does not
// repeat the check or the download.
void ReleaseUpdateDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (started_) return;
  started_ = true;
  QPointer<ReleaseUpdateDialog> self(this);
  // After the first frame: the dialog is on screen before any work starts.
  QTimer::singleShot(0, this, [self] {
    // The dialog may have been closed or hidden before the timer fired; then nothing is started.
    if (!self || !self->isVisible()) return;
    if (!self->release_) {
      self->refresh();
    } else if (self->installable_) {
      self->download();
    }
  });
}

// Escape and the window's close button end up here too, so the dialog stays open while a check or
// an installation is running.
void ReleaseUpdateDialog::reject() {
  if (!busy_) QDialog::reject();
}

// Runs a check and shows its result. Without a progress value redraw turns the bar into a moving
// one, as the length of a check is unknown.
void ReleaseUpdateDialog::refresh() {
  busy_ = true;
  progress_.reset();
  redraw();
  QPointer<ReleaseUpdateDialog> self(this);
  check_(this, [self](std::optional<WindowsRelease> release, std::optional<UpdateFailure> failed) {
    if (!self) return;
    if (failed) {
      self->message_ = QString::fromUtf8(kCheckFailedText);
    } else {
      // Reached only when the check succeeded; after a failed one the release known before is kept
      // and can still be installed.
      self->release_ = release;
      self->message_ =
          release ? availableText(*release, self->installable_) : QString::fromUtf8(kCurrentText);
    }
    self->busy_ = false;
    self->redraw();
  });
}

// Hands the release to the install function and follows it through two callbacks, one for progress
// and one for the end. Each tests the guarded pointer, because the dialog may be gone by then.
void ReleaseUpdateDialog::download() {
  if (!release_ || !installable_) return;
  busy_ = true;
  progress_ = 0.0;
  message_ = QString::fromUtf8(kDownloadingText);
  redraw();
  QPointer<ReleaseUpdateDialog> self(this);
  const qint64 size = release_->size;
  install_(
      this, *release_,
      [self, size](qint64 position) {
        if (!self) return;
        self->progress_ = static_cast<double>(position) / static_cast<double>(size);
        // All bytes are there, but digest check and unpacking still follow without further
        // progress calls, so the text changes while the bar stays full.
        if (position == size) self->message_ = QString::fromUtf8(kVerifyingText);
        self->redraw();
      },
      [self](std::optional<UpdateFailure> failed) {
        if (!self) return;
        if (failed) {
          self->busy_ = false;
          self->progress_.reset();
          self->message_ = QString::fromUtf8(kInstallFailedText);
          self->redraw();
          return;
        }
        // busy_ stays true after success, so the dialog can neither be closed nor start a second
        // installation while the program is on its way out.
        self->finishInstall();
      });
}

// The exit is passed along as a callback: the caller's closing step gets exitNow and has to call
// it, and exitNow gives the actual exit to markUpdateExit. Without a closing step exitNow runs
// directly.
void ReleaseUpdateDialog::finishInstall() {
  auto exitNow = [] { WindowsDesktop::markUpdateExit([] { updateEnvironment().exitProcess(0); }); };
  if (onBeforeExit_) {
    onBeforeExit_(exitNow);
  } else {
    exitNow();
  }
}

// Brings every widget in line with the fields, so each change of message_, busy_, progress_ or
// release_ must be followed by a call.
void ReleaseUpdateDialog::redraw() {
  messageLabel_->setText(message_);
  bar_->setVisible(busy_);
  if (progress_) {
    // Progress is a fraction from 0 to 1 shown in thousandths: 0.25 sets the bar to 250.
    bar_->setRange(0, 1000);
    bar_->setValue(static_cast<int>(*progress_ * 1000.0));
  } else {
    // An empty range is how QProgressBar shows activity of unknown length.
    bar_->setRange(0, 0);
  }
  closeButton_->setEnabled(!busy_);
  updateButton_->setVisible(release_.has_value() && installable_);
  updateButton_->setEnabled(!busy_);
}

// ---- the toolbar button ----

namespace {

// The update icon with its badge; it draws nothing once its release expired.
class UpdateIcon : public QToolButton {
 public:
  UpdateIcon(std::function<bool()> current, QWidget* parent)
      : QToolButton(parent), current_(std::move(current)) {}

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (!current_()) {
      // Hiding waits for the event loop because a widget should not change its visibility while it
      // is being painted.
      QTimer::singleShot(0, this, [this] { hide(); });
      return;
    }
    QToolButton::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ui::Theme::scheme().error);
    // Drawn after the base class so that it lies on top of the icon. On a button 36 wide the dot
    // spans 25 to 32, leaving 4 pixels at the right.
    painter.drawEllipse(QRectF(width() - 11, 4, 7, 7));
  }

 private:
  std::function<bool()> current_;
};

}  // namespace

WindowsUpdateButton::WindowsUpdateButton(BeforeExit onBeforeInstall, ReleaseCheck check,
                                         ReleaseInstall install, QWidget* parent)
    : QWidget(parent),
      onBeforeInstall_(std::move(onBeforeInstall)),
      check_(std::move(check)),
      install_(std::move(install)),
      timer_(new QTimer(this)) {
  setObjectName(QStringLiteral("updateButton"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  auto* icon = new UpdateIcon([this] { return shown(); }, this);
  button_ = icon;
  button_->setIcon(ui::Icons::icon(QStringLiteral("system_update"), ui::Theme::scheme().onSurface));
  button_->setIconSize(QSize(20, 20));
  button_->setAutoRaise(true);
  button_->hide();
  row->addWidget(button_);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(button_, &QToolButton::clicked, this, &WindowsUpdateButton::press);
  connect(timer_, &QTimer::timeout, this, &WindowsUpdateButton::refresh);
  // Coming back to the program triggers a check as well, as timers may have stood still meanwhile;
  // before the first showing it does nothing.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    if (s == Qt::ApplicationActive && started_) refresh();
  });
}

WindowsUpdateButton::~WindowsUpdateButton() { timer_->stop(); }

// The first showing starts the timer and also checks at once, since the first tick comes only
// after a full interval.
void WindowsUpdateButton::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (started_) return;
  started_ = true;
  timer_->start(kUpdateCheckInterval);
  refresh();
}

void WindowsUpdateButton::paintEvent(QPaintEvent* event) { QWidget::paintEvent(event); }

// Reads the clock on each call, so an offer lapses by itself without a new check. A release counts
// as expired at the very moment of its expiry.
bool WindowsUpdateButton::shown() const {
  return release_.has_value() && !release_->expired(updateEnvironment().now());
}

// Timer, activation and a press can ask at nearly the same time; busy_ lets one check run and
// drops the others.
void WindowsUpdateButton::refresh() {
  if (busy_) return;
  busy_ = true;
  QPointer<WindowsUpdateButton> self(this);
  check_(this, [self](std::optional<WindowsRelease> release, std::optional<UpdateFailure> failed) {
    if (!self) return;
    self->busy_ = false;
    if (failed) {
      // A failed check says nothing about the release, so the current offer stays unless it has
      // expired in the meantime.
      if (self->release_ && self->release_->expired(updateEnvironment().now()))
        self->showRelease(std::nullopt);
      return;
    }
    // Build and expiry both count: the same build signed with a later expiry is taken over, so the
    // button does not vanish at the old time. An unchanged answer causes no redraw.
    const auto& old = self->release_;
    const bool same = (!old && !release) || (old && release && old->build == release->build &&
                                             old->expires == release->expires);
    if (!same) self->showRelease(std::move(release));
  });
}

// Stores the release before asking shown(), which reads it. A release that has already expired is
// kept but leaves the button hidden.
void WindowsUpdateButton::showRelease(std::optional<WindowsRelease> release) {
  release_ = std::move(release);
  ++redraws_;
  if (release_) {
    const QString tip = QStringLiteral("Обновить KIV до ") + release_->displayVersion;
    button_->setToolTip(ui::text::plainToolTip(tip));
    button_->setAccessibleName(tip);
  }
  button_->setVisible(shown());
  updateGeometry();
}

// The offer may have expired since the last painting; then a press checks again instead of opening
// the dialog. Otherwise the dialog gets its own copy of the release and goes straight to the
// download.
void WindowsUpdateButton::press() {
  if (!shown()) {
    refresh();
    return;
  }
  auto* dialog = new ReleaseUpdateDialog(release_, install_, onBeforeInstall_, check_, window());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

// Builds the closing step for the dialog. The session is held through a guarded pointer, so if it
// is gone by the time of the exit, done is simply called.
BeforeExit closeSessionBeforeExit(OrvoSession* session) {
  QPointer<OrvoSession> guarded(session);
  return [guarded](std::function<void()> done) {
    if (!guarded) {
      done();
      return;
    }
    // The coroutine takes session and done as parameters, which are copied into its frame;
    // captures would die with this lambda at the first suspension. The returned task is dropped,
    // and the coroutine runs on to its end by itself.
    auto run = [](QPointer<OrvoSession> session, std::function<void()> done) -> QCoro::Task<> {
      try {
        if (session) co_await session->close();
      } catch (...) {
        // The restart goes ahead whatever the close says.
      }
      done();
    };
    run(guarded, std::move(done));
  };
}

// Passing no release makes the dialog begin with a check. It deletes itself on closing, so a
// caller that keeps the returned pointer must guard it.
ReleaseUpdateDialog* openReleaseUpdateDialog(QWidget* parent, OrvoSession* session) {
  auto* dialog = new ReleaseUpdateDialog(
      std::nullopt, installRelease, closeSessionBeforeExit(session), checkWindowsUpdate, parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
  return dialog;
}

}  // namespace kiv
