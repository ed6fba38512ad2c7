/*
 * Runs one dialog in either of two modes fixed at construction: editing one's own profile, or
 * finding a person by exact login. Handlers change plain state such as busy_, message_, photo_ and
 * found_, and refresh() copies it to the widgets. Requests pass through run(), which admits one at
 * a time and turns an exception into a fixed message. The own profile has to load before it can be
 * saved; until then its fields are disabled and the main button retries the load. A person picked
 * in search mode ends up in chosen_, and the dialog accepts.
 */
#include "shell/people_directory.h"

#include <QBuffer>
#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "session/orvo_session.h"
#include "shell/contact_profile.h"
#include "shell/sign_in_links.h"
#include "ui/panels.h"
#include "ui/theme.h"

namespace kiv {
namespace {

constexpr const char* kUnavailable = "Профили сейчас недоступны.";

// Upper case does not match, so search() lowers the login first. A colon does not match either,
// which rules out a full ID with a server part.
const QRegularExpression& loginPattern() {
  static const QRegularExpression p(QStringLiteral("^[a-z0-9._=\\-]{3,30}$"));
  return p;
}

// Covers line breaks and tabs as well as DEL and the range 80 to 9f; save() refuses a name or bio
// that contains one.
const QRegularExpression& controlCharacter() {
  static const QRegularExpression p(QStringLiteral("[\\x{0}-\\x{1f}\\x{7f}-\\x{9f}]"));
  return p;
}

QLabel* mutedLine(const QString& text, QWidget* parent) {
  auto* l = plainText(text, parent);
  l->setFont(ui::Theme::font(12));
  l->setStyleSheet(QStringLiteral("color: %1;").arg(ui::Theme::scheme().onSurfaceVariant.name()));
  return l;
}

// A field that stops input at its limit and shows a counter.
QLineEdit* limitedField(const QString& label, int limit, QLabel** counter, QWidget* parent,
                        QVBoxLayout* column) {
  column->addWidget(plainText(label, parent));
  auto* field = new QLineEdit(parent);
  field->setAccessibleName(label);
  limitField(field, limit);
  column->addWidget(field);
  *counter = mutedLine(QStringLiteral("0/%1").arg(limit), parent);
  (*counter)->setAlignment(Qt::AlignRight);
  column->addWidget(*counter);
  // The label pointer is captured by value, so the lambda does not depend on the caller's out
  // parameter. With the label as context, the connection ends when the label is destroyed.
  QObject::connect(field, &QLineEdit::textChanged, *counter,
                   [c = *counter, limit](const QString& t) {
                     c->setText(QStringLiteral("%1/%2").arg(t.size()).arg(limit));
                   });
  return field;
}

// Clicks anywhere on a row call `tap`.
class TapFilter : public QObject {
 public:
  TapFilter(std::function<void()> tap, QObject* parent) : QObject(parent), tap_(std::move(tap)) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      tap_();
      // Consuming the release stops it from travelling from a child up to the row, whose own
      // filter would call tap_ a second time.
      return true;
    }
    return false;
  }

 private:
  std::function<void()> tap_;
};

}  // namespace

DirectoryDialog::DirectoryDialog(OrvoSession* session, bool ownProfile, QWidget* parent)
    : ShellDialog(ownProfile ? QStringLiteral("Мой профиль") : QStringLiteral("Поиск людей"), 420,
                  parent),
      session_(session),
      own_(ownProfile) {
  setObjectName(QStringLiteral("directoryDialog"));
  setScrolling(true);
  QVBoxLayout* column = content();
  if (own_) {
    avatar_ = new ui::ProfileAvatar(QString(), std::nullopt, 42, this);
    column->addWidget(avatar_, 0, Qt::AlignHCenter);
    auto* photoRow = new QHBoxLayout();
    photoRow->addStretch(1);
    photoButton_ = new QPushButton(QStringLiteral("Добавить фото"), this);
    photoButton_->setObjectName(QStringLiteral("photoButton"));
    photoButton_->setAutoDefault(false);
    ui::setButtonKind(photoButton_, ui::ButtonKind::text);
    photoRow->addWidget(photoButton_);
    removePhoto_ = new QPushButton(QStringLiteral("Убрать фото"), this);
    removePhoto_->setObjectName(QStringLiteral("removePhoto"));
    removePhoto_->setAutoDefault(false);
    ui::setButtonKind(removePhoto_, ui::ButtonKind::text);
    photoRow->addWidget(removePhoto_);
    photoRow->addStretch(1);
    column->addLayout(photoRow);
    connect(photoButton_, &QPushButton::clicked, this, [this] {
      QPointer<DirectoryDialog> self(this);
      // The file picker opens inside run(), so busy_ blocks other requests while it is up. The
      // picker spins its own event loop, during which this dialog can be destroyed; self is
      // therefore tested again afterwards.
      run([self]() -> QCoro::Task<> {
        if (!self) co_return;
        const QString path = QFileDialog::getOpenFileName(
            self, QStringLiteral("Выбрать фото профиля"), QString(),
            QStringLiteral("Изображения (*.png *.jpg *.jpeg *.gif *.webp *.bmp)"));
        if (path.isEmpty() || !self) co_return;
        // The busy flag is already set: the file's checks run inside this request.
        co_await self->useAvatarFile(path);
      });
    });
    connect(removePhoto_, &QPushButton::clicked, this, &DirectoryDialog::removePhoto);
    idRow_ = new ProfileIdRow(
        session ? session->userId() : QString(), [this](const QString& t) { showNotice(t); }, this);
    column->addWidget(idRow_);
    name_ = limitedField(QStringLiteral("Имя"), kMaxName, &nameCount_, this, column);
    name_->setObjectName(QStringLiteral("profileNameField"));
    // The avatar follows the typed name at once, before anything is saved.
    connect(name_, &QLineEdit::textChanged, this,
            [this](const QString& t) { avatar_->setShownName(t); });
    bio_ = limitedField(QStringLiteral("О себе"), kMaxBio, &bioCount_, this, column);
    bio_->setObjectName(QStringLiteral("profileBioField"));
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    auto* switchRow = new SwitchRow(QStringLiteral("Показывать профиль в поиске"),
                                    QStringLiteral("Собеседники из принятых личных чатов видят "
                                                   "профиль."),
                                    false, this);
    discoverableSwitch_ = switchRow->toggle();
    column->addWidget(switchRow);
    // save() reads discoverable_, not the switch, so this handler is what carries the person's
    // choice into the request.
    connect(discoverableSwitch_, &QCheckBox::toggled, this, [this](bool v) { discoverable_ = v; });
  } else {
    column->addWidget(plainText(QStringLiteral("Точный логин"), this));
    login_ = new QLineEdit(this);
    login_->setObjectName(QStringLiteral("directoryLogin"));
    login_->setAccessibleName(QStringLiteral("Точный логин"));
    login_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    column->addWidget(login_);
    connect(login_, &QLineEdit::returnPressed, this, [this] { search(); });
    foundRow_ = buildFoundRow();
    column->addWidget(foundRow_);
    login_->setFocus();
  }
  progress_ = new QProgressBar(this);
  // An equal minimum and maximum of 0 makes Qt draw a busy indicator without a percentage.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setMaximumHeight(4);
  column->addWidget(progress_);
  messageLabel_ = plainText(QString(), this);
  messageLabel_->setObjectName(QStringLiteral("directoryMessage"));
  messageLabel_->setWordWrap(true);
  column->addWidget(messageLabel_);
  connect(addButton(QStringLiteral("Закрыть")), &QPushButton::clicked, this, &QDialog::reject);
  main_ = addButton(own_ ? QStringLiteral("Повторить") : QStringLiteral("Найти"), true);
  main_->setObjectName(QStringLiteral("directoryMain"));
  connect(main_, &QPushButton::clicked, this, [this] {
    if (!own_) {
      search();
    } else if (loaded_) {
      save();
    } else {
      loadProfile();
    }
  });
  // Has to follow the creation of the mode's widgets, the progress bar, the message label and
  // main_, because refresh() uses them without null checks.
  refresh();
  // The returned task is dropped on purpose of the call's form: a QCoro task starts at once and
  // continues after its handle is gone.
  if (own_) loadProfile();
}

QWidget* DirectoryDialog::buildFoundRow() {
  auto* row = new QWidget(this);
  row->setObjectName(QStringLiteral("foundRow"));
  row->setCursor(Qt::PointingHandCursor);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(4, 6, 4, 6);
  foundAvatar_ = new ui::ProfileAvatar(QString(), std::nullopt, 20, row);
  line->addWidget(foundAvatar_);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  foundName_ = plainText(QString(), row);
  foundName_->setObjectName(QStringLiteral("foundName"));
  foundName_->setFont(ui::Theme::font(14, QFont::Medium));
  texts->addWidget(foundName_);
  foundLine_ = mutedLine(QString(), row);
  foundLine_->setObjectName(QStringLiteral("foundLine"));
  foundLine_->setWordWrap(true);
  texts->addWidget(foundLine_);
  line->addLayout(texts, 1);
  write_ = new QPushButton(QStringLiteral("Написать"), row);
  write_->setObjectName(QStringLiteral("foundWrite"));
  write_->setAutoDefault(false);
  ui::setButtonKind(write_, ui::ButtonKind::filled);
  line->addWidget(write_);
  connect(write_, &QPushButton::clicked, this, [this] {
    if (!found_) return;
    chosen_ = found_->matrixUserId;
    accept();
  });
  auto* tap = new TapFilter([this] { openFound(); }, row);
  row->installEventFilter(tap);
  // The avatar and both labels share the row's filter. write_ is left out, since the button has
  // its own action and should not open the profile too.
  for (auto* child : {static_cast<QWidget*>(foundAvatar_), static_cast<QWidget*>(foundName_),
                      static_cast<QWidget*>(foundLine_)})
    child->installEventFilter(tap);
  return row;
}

// Fits the longer side to kPhotoSide and keeps the proportions: 4000 by 3000 becomes kPhotoSide
// wide and three quarters of that high. Smaller pictures are scaled up the same way. The lower
// bound of 1 keeps a very thin strip from rounding to a zero side; an empty size gives an invalid
// QSize.
QSize DirectoryDialog::photoTarget(QSize size) {
  if (size.width() <= 0 || size.height() <= 0) return {};
  if (size.width() >= size.height()) {
    return {kPhotoSide, std::max(1, static_cast<int>(std::lround(double(kPhotoSide) *
                                                                 size.height() / size.width())))};
  }
  return {
      std::max(1, static_cast<int>(std::lround(double(kPhotoSide) * size.width() / size.height()))),
      kPhotoSide};
}

bool DirectoryDialog::photoPixelsAllowed(QSize size) {
  // The product is taken in 64 bits because int would overflow: 50000 by 50000 is 2,500,000,000,
  // above the 32-bit limit of 2,147,483,647. A picture exactly at the limit passes.
  return qint64(size.width()) * qint64(size.height()) <= kMaxPhotoPixels;
}

// Call this after changing the state fields; the widgets do not follow them on their own. It can
// run repeatedly, as it derives what it shows from the current state.
void DirectoryDialog::refresh() {
  progress_->setVisible(busy_);
  messageLabel_->setText(message_);
  messageLabel_->setVisible(!message_.isEmpty());
  if (own_) {
    const bool editable = loaded_ && !busy_;
    avatar_->setShownName(name_->text());
    avatar_->setPhoto(photo_);
    photoButton_->setText(photo_ ? QStringLiteral("Сменить фото")
                                 : QStringLiteral("Добавить фото"));
    photoButton_->setEnabled(editable);
    removePhoto_->setVisible(photo_.has_value());
    removePhoto_->setEnabled(!busy_);
    name_->setEnabled(editable);
    bio_->setEnabled(editable);
    discoverableSwitch_->setEnabled(editable);
    {
      // Keeps this programmatic change from coming back through the toggled handler.
      const QSignalBlocker block(discoverableSwitch_);
      discoverableSwitch_->setChecked(discoverable_);
    }
    main_->setText(loaded_ ? QStringLiteral("Сохранить") : QStringLiteral("Повторить"));
  } else {
    login_->setEnabled(!busy_);
    foundRow_->setVisible(found_.has_value());
    if (found_) {
      foundAvatar_->setShownName(found_->shownName);
      foundAvatar_->setPhoto(found_->photo);
      foundName_->setText(found_->shownName);
      // A person without a bio gets their handle on the second line instead.
      const QString second = found_->bio.isEmpty() ? kivHandle(found_->matrixUserId) : found_->bio;
      // Two lines at most, cut with an ellipsis.
      const QFontMetrics fm(foundLine_->font());
      // The floor of 120 covers a label that has little or no width yet. With a width of 200 and
      // an average character of 7 pixels, text wider than 400 is elided to 393.
      const int width = std::max(120, foundLine_->width());
      QString shown = second;
      if (fm.horizontalAdvance(second) > 2 * width)
        shown = fm.elidedText(second, Qt::ElideRight, 2 * width - fm.averageCharWidth());
      foundLine_->setText(shown);
    }
  }
  main_->setEnabled(!busy_);
  // The constructor's call comes before the dialog is visible, so it skips the refit.
  if (isVisible()) fitContent();
}

// A call made while another is running returns without starting its action. The action is taken by
// value so that the lambda and its captures live in this coroutine's frame across the await. An
// action may set message_ itself; that text stays unless the action throws.
QCoro::Task<> DirectoryDialog::run(std::function<QCoro::Task<>()> action) {
  if (busy_) co_return;
  QPointer<DirectoryDialog> self(this);
  busy_ = true;
  message_.clear();
  refresh();
  bool failed = false;
  try {
    co_await action();
  } catch (...) {
    failed = true;
  }
  // The dialog can be destroyed during the await, so from here members are reached through self.
  // busy_ is cleared even when the dialog is no longer shown, and before refresh(), which enables
  // the controls from it.
  if (!self) co_return;
  // Whatever the cause, the failure's own text is not shown.
  if (failed && self->stillShown()) self->message_ = QString::fromUtf8(kUnavailable);
  self->busy_ = false;
  self->refresh();
}

QCoro::Task<> DirectoryDialog::loadProfile() {
  QPointer<DirectoryDialog> self(this);
  QPointer<OrvoSession> session = session_;
  std::function<QCoro::Task<>()> action = [self, session]() -> QCoro::Task<> {
    // run() catches this, so a closed session shows the same general message as a failed request.
    if (!session) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
    std::optional<Json> answer = co_await session->directoryRequest(QStringLiteral("profile"));
    if (!self || !self->stillShown() || !answer) co_return;
    // The answer is parsed before the first field changes, so an exception here leaves the form as
    // it was. An empty answer returns earlier with loaded_ still false, which keeps the main
    // button on retry.
    const KivProfile profile(*answer);
    self->name_->setText(profile.shownName);
    self->bio_->setText(profile.bio);
    self->discoverable_ = profile.discoverable;
    self->photo_ = profile.photo;
    // A photo that came from the profile is not an edit, so save() will leave it out.
    self->photoChanged_ = false;
    self->loaded_ = true;
  };
  co_await run(std::move(action));
}

QCoro::Task<> DirectoryDialog::search() {
  // The previous person is dropped first, so a rejected login or a failed request does not leave
  // an old result on show.
  found_.reset();
  refresh();
  // For example, " @User_01 " is trimmed, loses its @ and becomes "user_01", which matches. "@ab"
  // leaves two characters and is refused without a request.
  QString login = login_->text().trimmed();
  if (login.startsWith(QLatin1Char('@'))) login.remove(0, 1);
  login = login.toLower();
  if (!loginPattern().match(login).hasMatch()) {
    message_ = QStringLiteral("Введи точный логин собеседника.");
    refresh();
    co_return;
  }
  QPointer<DirectoryDialog> self(this);
  QPointer<OrvoSession> session = session_;
  // Named first: a lambda temporary inside a co_await expression is destroyed twice by GCC 12.
  std::function<QCoro::Task<>()> action = [self, session, login]() -> QCoro::Task<> {
    if (!session) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
    DirectoryQuery query;
    query.username = login;
    std::optional<Json> answer =
        co_await session->directoryRequest(QStringLiteral("people"), query);
    if (!self || !self->stillShown()) co_return;
    // An empty answer means that nobody has this login; a request that fails throws instead and
    // gets the message from run().
    if (answer) {
      self->found_ = KivProfile(*answer);
      self->message_.clear();
    } else {
      self->found_.reset();
      self->message_ = QStringLiteral("Пользователь не найден.");
    }
  };
  co_await run(std::move(action));
}

QCoro::Task<> DirectoryDialog::save() {
  const QString name = name_->text().trimmed();
  const QString bio = bio_->text().trimmed();
  // Joining the two texts checks both in one search. An empty bio is allowed, an empty name is
  // not.
  if (name.isEmpty() || (name + bio).contains(controlCharacter())) {
    message_ = QStringLiteral("Введи имя и описание без переносов строки.");
    refresh();
    co_return;
  }
  Json profile = Json::object();
  profile["display_name"] = name.toStdString();
  profile["bio"] = bio.toStdString();
  profile["discoverable"] = discoverable_;
  // The avatar key has three forms: absent when the photo was not touched, null when it was
  // removed, and base64 text when a new one was chosen.
  if (photoChanged_) {
    profile["avatar"] = photo_ ? Json(photo_->toBase64().toStdString()) : Json(nullptr);
  }
  QPointer<DirectoryDialog> self(this);
  QPointer<OrvoSession> session = session_;
  std::function<QCoro::Task<>()> action = [self, session, profile]() -> QCoro::Task<> {
    if (!session) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
    DirectoryQuery query;
    query.profile = profile;
    std::optional<Json> answer =
        co_await session->directoryRequest(QStringLiteral("profile"), query);
    if (!self || !self->stillShown() || !answer) co_return;
    // The photo is taken from the answer, replacing the local copy. Clearing photoChanged_ keeps
    // the next save from sending it again.
    self->photo_ = KivProfile(*answer).photo;
    self->photoChanged_ = false;
    self->message_ = QStringLiteral("Профиль сохранён.");
  };
  co_await run(std::move(action));
}

// Has to be called inside run(), which catches the exceptions thrown here. Problems with the
// chosen picture are reported through say() and end in a normal return, so run() keeps their
// message.
QCoro::Task<> DirectoryDialog::useAvatarFile(QString path) {
  QPointer<DirectoryDialog> self(this);
  auto say = [self](const char* text) {
    if (self && self->stillShown()) {
      self->message_ = QString::fromUtf8(text);
      self->refresh();
    }
  };
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("photo file unreadable");
  // Checked before readAll(), so an oversized file is not loaded into memory.
  if (file.size() > kMaxPhotoBytes) {
    say("Выбери фото до 10 МБ.");
    co_return;
  }
  const QByteArray bytes = file.readAll();
  if (bytes.size() != file.size()) throw std::runtime_error("photo file read short");
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // QImageReader can give the size without decoding the picture, so the pixel limit applies before
  // memory is spent on it. A format that cannot tell its size ends in the error below.
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) {
    say("Не удалось открыть фото.");
    co_return;
  }
  if (!photoPixelsAllowed(size)) {
    say("Фото слишком большое. Выбери снимок до 40 Мп.");
    co_return;
  }
  // Scaling is part of the read, and the result is encoded again, so photo_ holds a PNG whatever
  // the file's format. A failed read or a failed encode leaves png empty, and both share one
  // message.
  reader.setScaledSize(photoTarget(size));
  const QImage frame = reader.read();
  QByteArray png;
  if (!frame.isNull()) {
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    if (!frame.save(&out, "PNG")) png.clear();
  }
  if (png.isEmpty()) {
    say("Не удалось открыть фото.");
    co_return;
  }
  if (!self || !self->stillShown()) co_return;
  // Reached after all checks have passed, so a refused file leaves the previous photo in place.
  // Nothing is sent until save().
  self->photo_ = png;
  self->photoChanged_ = true;
  self->refresh();
}

// Changes local state only; the flag makes the next save() send null for the avatar.
void DirectoryDialog::removePhoto() {
  photo_.reset();
  photoChanged_ = true;
  refresh();
}

QCoro::Task<> DirectoryDialog::openFound() {
  if (!found_) co_return;
  QPointer<DirectoryDialog> self(this);
  // A copy, because found_ can change while the profile dialog is open and the ID is needed
  // afterwards.
  const KivProfile profile = *found_;
  ContactProfileDialog::Inputs in;
  in.shownName = profile.shownName;
  in.userId = profile.matrixUserId;
  in.profile = profile;
  in.actionLabel = QStringLiteral("Написать");
  auto* dialog = new ContactProfileDialog(std::move(in), this);
  // The profile dialog deletes itself on closing, so just the result code is used after the await.
  // Accepting there has the same effect as the row's own button: the ID goes to chosen_ and this
  // dialog accepts too.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  const int result = co_await runDialog(dialog);
  if (result == QDialog::Accepted && self && self->stillShown()) {
    self->chosen_ = profile.matrixUserId;
    self->accept();
  }
}

}  // namespace kiv
