/*
 * Runs the app's top page, which switches between the sign-in form and the chats, and owns the
 * account's session. User actions and host messages change a few fields (busy_, signedIn_,
 * registerMode_, showFactor_, message_), and rebuild derives what is visible and enabled from
 * them, so a change to one needs a rebuild after it. Slow work runs in coroutines that hold the
 * page by QPointer and check it again after waiting, since it may be gone by then. Links go
 * through applyInvite, which passes them to notifiers shared with the chats or fills in a
 * registration code.
 */
#include "shell/home_screen.h"

#include <algorithm>

#include "shell/chats_screen.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QStandardPaths>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "kiv/embedding/method_channel.h"
#include "session/orvo_session.h"
#include "settings/windows_desktop.h"
#include "shell/sign_in_links.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "update/release_updates.h"

namespace kiv {

namespace {

// The format is fixed to plain text because Qt would otherwise guess it, and an account name or a
// server's message could be read as markup.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The placeholder doubles as the accessible name, since the form has no separate labels. `name` is
// the object name and must be Latin-1.
QLineEdit* field(const QString& placeholder, bool hidden, const char* name, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setPlaceholderText(placeholder);
  edit->setAccessibleName(placeholder);
  if (hidden) edit->setEchoMode(QLineEdit::Password);
  edit->setFixedHeight(ui::metrics::kControlHeight);
  return edit;
}

}  // namespace

OrvoHome::OrvoHome(std::optional<QString> startLink,
                   std::function<void(const DisplaySettings&)> onDisplay, QWidget* parent)
    : OrvoHome(std::move(startLink), std::move(onDisplay), Options{}, parent) {}

OrvoHome::OrvoHome(std::optional<QString> startLink,
                   std::function<void(const DisplaySettings&)> onDisplay, Options options,
                   QWidget* parent)
    : QWidget(parent), onDisplay_(std::move(onDisplay)), options_(std::move(options)) {
  // The notifiers must exist before a start link is applied, as applyInvite writes to them, and
  // before rebuild passes them to the chats.
  setObjectName(QStringLiteral("OrvoHome"));
  openRoom_ = new LinkNotifier(this);
  serverInvite_ = new LinkNotifier(this);
  profileLink_ = new LinkNotifier(this);
  callAction_ = new LinkNotifier(this);
  // The worker starts first: its store opening (a deliberately slow key
  // derivation) runs while this side builds its pages.
  init();
  buildForm();
  // Needs the finished form: a registration link writes its code into inviteCode_.
  if (startLink) applyInvite(*startLink);
  installHandlers();
  // Shows the state reached so far, including a failure in init, whose own rebuild came before
  // there was a form.
  rebuild();
}

OrvoHome::~OrvoHome() {
  // Set first: a QPointer to the page stays non-null until the base destructors run, so the
  // handlers and coroutines test this flag as well.
  detached_ = true;
  if (inviteChannel_) inviteChannel_->setMethodCallHandler({});
  if (desktopChannel_) desktopChannel_->setMethodCallHandler({});
  if (session_) {
    // The session outlives the page until its close has run.
    OrvoSession* session = session_.data();
    // From here the session must not reach the page. Without a parent it also isn't deleted by the
    // base destructor while its close is still running.
    session->disconnect(this);
    session->setParent(nullptr);
    // Captures nothing on purpose. A coroutine keeps its parameters in its own frame but not the
    // lambda object, which dies with this scope while the close may still be waiting. The other
    // coroutine lambdas here follow the same rule.
    auto closing = [](OrvoSession* s) -> QCoro::Task<> {
      co_await s->close();
      s->deleteLater();
    };
    closing(session);
  }
}

// Connects the page to the host's two channels. With no messenger in the options or from
// WindowsDesktop there are no channels, and the page works without a host.
void OrvoHome::installHandlers() {
  if (options_.messenger == nullptr) options_.messenger = WindowsDesktop::messenger();
  if (options_.messenger == nullptr) return;
  inviteChannel_ = std::make_unique<embedding::MethodChannel>(*options_.messenger, "kiv/invite");
  desktopChannel_ =
      std::make_unique<embedding::MethodChannel>(*options_.messenger, "kiv/windows-desktop");
  QPointer<OrvoHome> self(this);
  inviteChannel_->setMethodCallHandler(
      [self](const embedding::MethodCall& call, embedding::MethodResult result) {
        // A message with another method, without a text, or for a page that is going away is
        // ignored but still answered with success.
        if (call.method == "open" && self && !self->detached_) {
          if (const auto* link = call.argument.getIf<std::string>())
            self->applyInvite(QString::fromStdString(*link));
        }
        result.success();
      });
  desktopChannel_->setMethodCallHandler(
      [self](const embedding::MethodCall& call, embedding::MethodResult result) {
        const auto* text = call.argument.getIf<std::string>();
        if (call.method == "exit") {
          // The answer is given after the session has closed, long after this call returns, and
          // std::function needs a callable that can be copied. The result therefore moves into a
          // shared pointer.
          auto shared = std::make_shared<embedding::MethodResult>(std::move(result));
          // With no page there is nothing to close, so the host gets its answer at once and isn't
          // left waiting.
          if (!self) {
            shared->success();
            return;
          }
          self->hostExit([shared] { shared->success(); });
          return;
        }
        if (call.method == "powerResumed") {
          if (self && !self->detached_) WindowsDesktop::reportPowerResumed();
        } else if (call.method == "voiceAction") {
          // Needs no page, unlike the cases around it, so it is passed on even when the page is
          // gone.
          if (text) WindowsDesktop::receiveVoiceAction(QString::fromStdString(*text));
        } else if (call.method == "openRoom") {
          if (text && self && !self->detached_)
            self->openRoom_->setValue(QString::fromStdString(*text));
        }
        result.success();
      });
}

// Closes the session, then asks the host to quit, and calls `done` when the host has replied. If
// the page went away during the close, the quit request is left out and `done` runs directly, so
// the caller gets its answer on both paths.
void OrvoHome::hostExit(std::function<void()> done) {
  QPointer<OrvoHome> self(this);
  QPointer<OrvoSession> session = session_;
  auto run = [](QPointer<OrvoHome> self, QPointer<OrvoSession> session,
                std::function<void()> done) -> QCoro::Task<> {
    if (session) co_await session->close();
    if (self && !self->detached_) {
      WindowsDesktop::invoke("quit", embedding::Value(),
                             [done](std::optional<embedding::Value>) { done(); });
      co_return;
    }
    done();
  };
  run(self, session, std::move(done));
}

// Picks the data directory, creates the session, connects its signals and starts restoring the
// last sign-in. A directory given in the options wins over the platform's application data
// location.
void OrvoHome::init() {
  QString directory = options_.dataDirectory;
  if (directory.isEmpty()) {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!base.isEmpty()) {
      QDir().mkpath(base);
      directory = base + QStringLiteral("/kiv-worker-v1");
    }
  }
  if (directory.isEmpty()) {
    // session_ stays null here, which rebuild shows as disabled sign-in buttons under this
    // message.
    message_ = QString::fromUtf8(kStartFailedText);
    busy_ = false;
    rebuild();
    return;
  }
  session_ = new OrvoSession(directory, this);
  if (!options_.workerProgram.isEmpty()) session_->setWorkerProgram(options_.workerProgram);
  connect(session_, &OrvoSession::displayChanged, this, [this] { refreshDisplay(); });
  // The form shows nothing that depends on these changes, so they are ignored until the account is
  // signed in.
  connect(session_, &OrvoSession::changes, this, [this] {
    if (signedIn_) rebuild();
  });
  // Ended on the server: back to the form, for the same account.
  connect(session_, &OrvoSession::sessionEnded, this, [this](const QString&, const QString& text) {
    // Handled once: the first end clears signedIn_, and a later signal must not overwrite what the
    // user has typed into the form since.
    if (detached_ || !signedIn_) return;
    signedIn_ = false;
    QString login = session_->userId();
    // Cuts the account id down to what the login field takes. For "@user:server" the colon is at
    // 5, so 4 characters from position 1 give "user".
    if (login.startsWith(QLatin1Char('@')))
      login = login.mid(1, login.indexOf(QLatin1Char(':')) - 1);
    if (!login.isEmpty()) login_->setText(login);
    password_->clear();
    message_ = text;
    rebuild();
  });
  QPointer<OrvoHome> self(this);
  auto task = [](QPointer<OrvoHome> self, QPointer<OrvoSession> session) -> QCoro::Task<> {
    bool restored = false;
    bool failed = false;
    try {
      restored = co_await session->restore();
    } catch (...) {
      failed = true;
    }
    // The page may have been destroyed while the restore ran; nothing of it may be touched before
    // this check.
    if (!self || self->detached_) co_return;
    if (failed) self->message_ = QString::fromUtf8(kStartFailedText);
    // A restore that finds no sign-in is no failure: the form then opens without a message.
    self->signedIn_ = restored;
    self->busy_ = false;
    if (restored) self->finishSignedIn();
    self->rebuild();
  };
  task(self, session_);
}

void OrvoHome::refreshDisplay() {
  if (session_ && !detached_ && onDisplay_) onDisplay_(session_->display());
}

// Signs in, or registers with the code from the invitation field, then shows the chats or the
// reason for the failure. busy_ stops a second request while one runs, which matters because Enter
// in a field gets here as well as the buttons.
void OrvoHome::authenticate(bool registerAccount) {
  if (busy_ || !session_) return;
  std::optional<QString> code;
  if (registerAccount) {
    // The field may hold a text that registrationCode can't read. This is checked before busy_ is
    // set, so the early return leaves the form usable.
    code = registrationCode(inviteCode_->text());
    if (!code) {
      message_ = QString::fromUtf8(kMissingCodeText);
      rebuild();
      return;
    }
  }
  busy_ = true;
  message_.reset();
  rebuild();
  // A registration sends no second factor, even if one was typed before the mode was switched.
  const QString factor = registerAccount ? QString() : factor_->text().trimmed();
  // The field texts are passed as copies, so the request doesn't depend on the form's widgets
  // still existing.
  auto task = [](QPointer<OrvoHome> self, QPointer<OrvoSession> session, QString login,
                 QString password, std::optional<QString> code, QString factor) -> QCoro::Task<> {
    std::optional<QString> failure;
    bool ok = false;
    try {
      co_await session->signIn(login, password, code, std::nullopt, factor);
      ok = true;
    } catch (const UserMessageError& e) {
      failure = e.message();
      // These two codes mean that the server wasn't reached, so the text naming the host replaces
      // the error's own. Other codes keep the message they came with.
      if (e.code() == QLatin1String("unavailable") || e.code() == QLatin1String("timeout"))
        failure = unreachableText();
    } catch (const RequestTimeout&) {
      failure = unreachableText();
    } catch (...) {
      failure = QString::fromUtf8(kSignInFailedText);
    }
    if (!self || self->detached_) co_return;
    if (ok) {
      self->finishSignedIn();
    } else {
      // The password field is left as it is, so the user can correct one field and try again.
      self->message_ = failure;
    }
    self->busy_ = false;
    self->rebuild();
  };
  task(QPointer<OrvoHome>(this), session_, login_->text().trimmed(), password_->text(), code,
       factor);
}

QString OrvoHome::unreachableText() {
  const QString host = QUrl(OrvoSession::homeserverUrl()).host();
  // An address that QUrl finds no host in is shown whole, so the message never has a gap.
  return QStringLiteral("Не удалось связаться с сервером %1. Проверь соединение и повтори.")
      .arg(host.isEmpty() ? OrvoSession::homeserverUrl() : host);
}

// Shared end of the restore, the password sign-in and the email dialogs. It clears the typed
// secrets and applies the account's display settings, but leaves the rebuild to the caller.
void OrvoHome::finishSignedIn() {
  password_->clear();
  inviteCode_->clear();
  signedIn_ = true;
  refreshDisplay();
}

// The dialogs are supplied through the options; where one isn't set, its button does nothing. The
// page acts just on a reported success, so a cancelled dialog leaves the form as it was.
void OrvoHome::openEmailDialog(bool registration) {
  if (!session_ || busy_) return;
  const auto& show = registration ? options_.showEmailRegistration : options_.showEmailCodeSignIn;
  if (!show) return;
  QPointer<OrvoHome> self(this);
  show(this, session_, [self](bool signedIn) {
    if (!self || self->detached_ || !signedIn) return;
    self->finishSignedIn();
    self->rebuild();
  });
}

void OrvoHome::signInWithCode() { openEmailDialog(false); }
void OrvoHome::registerWithEmail() { openEmailDialog(true); }

// Sorts a link by kind, the first match winning: profile, call, server, and last a registration
// code. The code is tried just while signed out, since it is of no use to an account that is open.
// A text that matches nothing changes no field.
void OrvoHome::applyInvite(const QString& link) {
  if (auto login = profileLogin(link)) {
    profileLink_->setValue(*login);
  } else if (link.startsWith(QLatin1String("kivchat://call/"))) {
    QUrl url(link, QUrl::StrictMode);
    const QStringList segments = url.path().mid(1).split(QLatin1Char('/'));
    if (url.isValid() && url.host() == QLatin1String("call") &&
        url.path().startsWith(QLatin1Char('/')) && segments.size() == 2) {
      callAction_->setValue(link);
    }
  } else if (link.startsWith(QLatin1String("kivchat://server/"))) {
    serverInvite_->setValue(link);
  } else if (!signedIn_) {
    if (auto code = registrationCode(link)) {
      // Fills in the code and switches to registration but sends nothing: the user still has to
      // add login and password and press the button.
      inviteCode_->setText(*code);
      registerMode_ = true;
      message_ = QString::fromUtf8(kCodeFilledText);
    }
  }
  rebuild();
}

void OrvoHome::pasteCode() {
  const QString text = QApplication::clipboard()->text();
  if (text.isEmpty() || detached_ || signedIn_) return;
  // Checked here so that a clipboard without a code gets a message; applyInvite alone would pass
  // over it in silence.
  if (!registrationCode(text)) {
    message_ = QString::fromUtf8(kNoCodeInClipboardText);
    rebuild();
    return;
  }
  applyInvite(text);
}

// Creates the widgets of the form and of the plain signed-in page once and connects them. Texts
// and visibility that depend on the state are left to rebuild, which has to run afterwards.
void OrvoHome::buildForm() {
  pages_ = new QStackedLayout(this);
  const auto& scheme = ui::Theme::scheme();

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* outer = new QWidget(scroll);
  auto* outerLayout = new QHBoxLayout(outer);
  outerLayout->addStretch(1);
  form_ = new QWidget(outer);
  form_->setObjectName(QStringLiteral("signInForm"));
  formScroll_ = scroll;
  // 425 wide, narrower only when the window is (see fitForm); it scrolls when too low.
  form_->setFixedWidth(kFormWidth);
  // The viewport's width also changes when a scroll bar appears, so its resize is watched and not
  // the page's own.
  scroll->viewport()->installEventFilter(this);
  outerLayout->addWidget(form_);
  outerLayout->addStretch(1);
  scroll->setWidget(outer);

  auto* column = new QVBoxLayout(form_);
  column->setSpacing(12);
  column->addStretch(1);
  auto* title = plainLabel(QStringLiteral("KIV"), form_);
  title->setObjectName(QStringLiteral("title"));
  title->setAlignment(Qt::AlignCenter);
  title->setFont(ui::Theme::font(57));
  column->addWidget(title);
  auto* subtitle = plainLabel(QStringLiteral("Личная переписка"), form_);
  subtitle->setAlignment(Qt::AlignCenter);
  QPalette muted = subtitle->palette();
  muted.setColor(QPalette::WindowText, scheme.onSurfaceVariant);
  subtitle->setPalette(muted);
  column->addWidget(subtitle);

  login_ = field(QStringLiteral("Логин или почта"), false, "login", form_);
  password_ = field(QStringLiteral("Пароль"), true, "password", form_);
  inviteCode_ = field(QStringLiteral("Одноразовый код регистрации"), true, "inviteCode", form_);
  factor_ = field(QStringLiteral("Код приложения или резервный код"), true, "factor", form_);
  // A login name handed to this run (the local demo's account); never a password.
  if (const QString given = qEnvironmentVariable("KIV_SIGN_IN_LOGIN").trimmed(); !given.isEmpty()) {
    login_->setText(given);
    password_->setFocus();
  }
  // The button is a child of the field and sits inside it, so it is hidden along with the field.
  pasteButton_ = new QToolButton(inviteCode_);
  pasteButton_->setObjectName(QStringLiteral("paste"));
  pasteButton_->setToolTip(QStringLiteral("Вставить код или ссылку"));
  pasteButton_->setAccessibleName(QStringLiteral("Вставить код или ссылку"));
  pasteButton_->setIcon(ui::Icons::icon(QStringLiteral("content_paste"), scheme.onSurfaceVariant));
  pasteButton_->setIconSize(QSize(20, 20));
  pasteButton_->setAutoRaise(true);
  pasteButton_->setCursor(Qt::PointingHandCursor);
  pasteButton_->setFixedSize(32, 32);
  auto* codeLayout = new QHBoxLayout(inviteCode_);
  codeLayout->setContentsMargins(0, 0, 4, 0);
  codeLayout->addStretch(1);
  codeLayout->addWidget(pasteButton_);
  // Equals the button's width, so a long code ends before the button and doesn't run under it.
  inviteCode_->setTextMargins(0, 0, 32, 0);
  for (auto* w : {login_, password_, inviteCode_, factor_}) column->addWidget(w);

  // The progress bar takes the place of the buttons while busy, in a box of
  // the buttons' height, so nothing below it moves.
  auto* actions = new QWidget(form_);
  actions->setFixedHeight(ui::metrics::kControlHeight);
  auto* actionStack = new QStackedLayout(actions);
  // StackAll leaves the visibility of both layers to rebuild; the default mode would show just the
  // current one by itself.
  actionStack->setStackingMode(QStackedLayout::StackAll);
  auto* progressBox = new QWidget(actions);
  auto* progressLayout = new QVBoxLayout(progressBox);
  progressLayout->setContentsMargins(0, 0, 0, 0);
  progress_ = new QProgressBar(progressBox);
  // An empty range makes the bar run without a percentage, as the length of a sign-in isn't known.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(4);
  progressLayout->addWidget(progress_, 0, Qt::AlignVCenter);
  actionStack->addWidget(progressBox);

  buttonRow_ = new QWidget(actions);
  auto* row = new QHBoxLayout(buttonRow_);
  row->setContentsMargins(0, 0, 0, 0);
  signInButton_ = new QPushButton(QStringLiteral("Войти"), buttonRow_);
  signInButton_->setObjectName(QStringLiteral("signIn"));
  signInButton_->setDefault(true);
  ui::setButtonKind(signInButton_, ui::ButtonKind::filled);
  secondButton_ = new QPushButton(buttonRow_);
  secondButton_->setObjectName(QStringLiteral("second"));
  ui::setButtonKind(secondButton_, ui::ButtonKind::outline);
  row->addWidget(signInButton_, 1);
  row->addWidget(secondButton_, 1);
  actionStack->addWidget(buttonRow_);
  column->addWidget(actions);

  factorButton_ = new QPushButton(QStringLiteral("Ввести код двухфакторной защиты"), form_);
  factorButton_->setObjectName(QStringLiteral("showFactor"));
  codeButton_ = new QPushButton(QStringLiteral("Войти по коду из письма"), form_);
  codeButton_->setObjectName(QStringLiteral("emailCode"));
  modeButton_ = new QPushButton(form_);
  modeButton_->setObjectName(QStringLiteral("mode"));
  for (auto* b : {factorButton_, codeButton_, modeButton_}) {
    ui::setButtonKind(b, ui::ButtonKind::text);
    column->addWidget(b, 0, Qt::AlignHCenter);
  }
  messageLabel_ = plainLabel(QString(), form_);
  messageLabel_->setObjectName(QStringLiteral("message"));
  messageLabel_->setWordWrap(true);
  messageLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // Room for two lines is kept whether or not a message shows.
  messageLabel_->setMinimumHeight(2 * QFontMetrics(ui::Theme::baseFont()).lineSpacing());
  QSizePolicy keepMessage = messageLabel_->sizePolicy();
  keepMessage.setRetainSizeWhenHidden(true);
  messageLabel_->setSizePolicy(keepMessage);
  QPalette accent = messageLabel_->palette();
  accent.setColor(QPalette::WindowText, QColor(0xFF, 0xA7, 0x26));
  messageLabel_->setPalette(accent);
  column->addWidget(messageLabel_);
  column->addStretch(1);
  // Must be the first page added: rebuild returns to the form by index 0.
  pages_->addWidget(scroll);

  // Until the chats screen exists, the signed-in page names the account.
  signedInPage_ = new QWidget(this);
  signedInPage_->setObjectName(QStringLiteral("signedIn"));
  auto* signedInLayout = new QVBoxLayout(signedInPage_);
  signedInLayout->addStretch(1);
  accountLabel_ = plainLabel(QString(), signedInPage_);
  accountLabel_->setObjectName(QStringLiteral("account"));
  accountLabel_->setAlignment(Qt::AlignCenter);
  deviceLabel_ = plainLabel(QString(), signedInPage_);
  deviceLabel_->setObjectName(QStringLiteral("deviceCode"));
  deviceLabel_->setAlignment(Qt::AlignCenter);
  accountLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  deviceLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  signedInLayout->addWidget(accountLabel_);
  signedInLayout->addWidget(deviceLabel_);
  signedInLayout->addStretch(1);
  pages_->addWidget(signedInPage_);

  // Enter submits what its field belongs to: the invitation code registers, while the password and
  // the second factor sign in.
  connect(password_, &QLineEdit::returnPressed, this, [this] { authenticate(); });
  connect(inviteCode_, &QLineEdit::returnPressed, this, [this] { authenticate(true); });
  connect(factor_, &QLineEdit::returnPressed, this, [this] { authenticate(); });
  connect(pasteButton_, &QToolButton::clicked, this, [this] { pasteCode(); });
  connect(signInButton_, &QPushButton::clicked, this, [this] { authenticate(); });
  // One button with two jobs. Its text is set in rebuild from the same registerMode_, so both
  // places must change together.
  connect(secondButton_, &QPushButton::clicked, this, [this] {
    if (registerMode_) {
      authenticate(true);
    } else {
      registerWithEmail();
    }
  });
  connect(factorButton_, &QPushButton::clicked, this, [this] {
    showFactor_ = true;
    rebuild();
  });
  connect(codeButton_, &QPushButton::clicked, this, [this] { signInWithCode(); });
  connect(modeButton_, &QPushButton::clicked, this, [this] {
    registerMode_ = !registerMode_;
    // A message from the other mode, such as a missing code, would make no sense after the switch.
    message_.reset();
    rebuild();
  });
}

// Gives the form the viewport's width less the layout's margins, held between the two limits. With
// a viewport of 400 and margins of 9 on each side there is room for 382; at 600 the form stays at
// 425. Below the minimum it keeps its width and the area scrolls sideways.
void OrvoHome::fitForm() {
  const QMargins m = form_->parentWidget()->layout()->contentsMargins();
  const int room = formScroll_->viewport()->width() - m.left() - m.right();
  form_->setFixedWidth(std::clamp(room, kFormMinWidth, kFormWidth));
}

bool OrvoHome::eventFilter(QObject* watched, QEvent* event) {
  if (formScroll_ && watched == formScroll_->viewport() && event->type() == QEvent::Resize)
    fitForm();
  // The resize is only observed, so it still goes on to the viewport.
  return QWidget::eventFilter(watched, event);
}

// Brings the widgets in line with the state and can be called at any time, also twice in a row.
// Signed in, it shows the chats and returns early; otherwise it sets up the form.
void OrvoHome::rebuild() {
  if (pages_ == nullptr) return;  // the constructor shows the outcome once the form is built
  if (signedIn_) {
    // Built on the first sign-in and then kept. After the server ends a session the form is shown
    // again, and the next sign-in returns to this same page.
    if (!chats_ && session_) {
      // The toolbar's update icon closes the session before the restart.
      auto* update = new WindowsUpdateButton(closeSessionBeforeExit(session_));
      chats_ =
          new Chats({session_, update, openRoom_, serverInvite_, profileLink_, callAction_}, this);
      pages_->addWidget(chats_);
    }
    // Without a session there are no chats to build, so the plain account page stands in.
    pages_->setCurrentWidget(chats_ ? static_cast<QWidget*>(chats_) : signedInPage_);
    if (session_) {
      accountLabel_->setText(session_->userId());
      deviceLabel_->setText(session_->deviceCode());
    }
    return;
  }
  // Covers a session that has ended as well: the chats page stays in the stack but is no longer
  // the current one.
  pages_->setCurrentIndex(0);
  const bool hasSession = !session_.isNull();
  login_->setEnabled(!busy_);
  password_->setEnabled(!busy_);
  inviteCode_->setVisible(registerMode_);
  inviteCode_->setEnabled(!busy_);
  pasteButton_->setEnabled(!busy_);
  // The factor belongs to signing in. Switching to registration hides the field but keeps
  // showFactor_, so it is back when the user returns.
  factor_->setVisible(showFactor_ && !registerMode_);
  progress_->setVisible(busy_);
  buttonRow_->setVisible(!busy_);
  // A null session means that the start failed, so nothing could be sent. The busy state needs no
  // check here because the whole row is hidden then.
  signInButton_->setEnabled(hasSession);
  secondButton_->setEnabled(hasSession);
  secondButton_->setText(registerMode_ ? QStringLiteral("Создать аккаунт")
                                       : QStringLiteral("Регистрация по почте"));
  // A link hidden only while busy keeps its place, so the form does not jump.
  auto place = [this](QPushButton* link, bool shownWhenIdle) {
    // The place is kept by the idle state alone: the factor link holds its gap during a sign-in,
    // but gives it up in registration mode, where it wouldn't show when idle either.
    QSizePolicy policy = link->sizePolicy();
    policy.setRetainSizeWhenHidden(shownWhenIdle);
    link->setSizePolicy(policy);
    link->setVisible(!busy_ && shownWhenIdle);
  };
  place(factorButton_, !registerMode_ && !showFactor_);
  place(codeButton_, !registerMode_);
  codeButton_->setEnabled(hasSession);
  place(modeButton_, true);
  modeButton_->setText(registerMode_ ? QStringLiteral("Регистрация по почте")
                                     : QStringLiteral("У меня есть код приглашения"));
  // Hiding the label doesn't move the form, as its size policy keeps the space.
  messageLabel_->setVisible(message_.has_value());
  messageLabel_->setText(message_.value_or(QString()));
}

}  // namespace kiv
