/*
 * Runs the two-factor settings dialog: it turns protection on with a QR code or typed key, turns
 * it off, and reissues recovery codes. load() fetches the current state, apply() performs one
 * action with the session, and both leave their result in fields that update() turns into one of
 * three views. Recovery codes take precedence over setup, and setup over plain status. The single
 * code field moves between the last two views. Key, codes and typed secrets are dropped through
 * forgetSecrets(), both on closing and on destruction.
 */
#include "account/account_mfa.h"

#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QUrl>
#include <QVBoxLayout>

#include <qrencode.h>

#include "account/dialog_parts.h"
#include "session/orvo_session.h"
#include "shell/sign_in_links.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv {

using account::plainLabel;

QString authenticatorUri(const QString& userId, const QString& key) {
  const QString handle = kivHandle(userId);
  const QString label = QStringLiteral("KIV:") + (handle.startsWith(u'@') ? handle.mid(1) : handle);
  return QStringLiteral("otpauth://totp/") +
         QString::fromLatin1(QUrl::toPercentEncoding(label, ":@")) + QStringLiteral("?secret=") +
         QString::fromLatin1(QUrl::toPercentEncoding(key)) +
         QStringLiteral("&issuer=KIV&algorithm=SHA1&digits=6&period=30");
}

// Returns a square matrix indexed by row and then column, true meaning a dark module. It is empty
// when the library cannot encode the text, and QrView then paints just its white background.
std::vector<std::vector<bool>> qrModules(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  // Version 0 lets libqrencode pick the smallest symbol that fits. The result belongs to the
  // caller and is released below, after its modules have been copied.
  QRcode* code = QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_M);
  if (!code) return {};
  const int n = code->width;
  std::vector<std::vector<bool>> rows(n, std::vector<bool>(n, false));
  for (int i = 0; i < n; ++i) {
    // The library stores one byte per module, row after row. Only the lowest bit tells dark from
    // light; the others carry details of the symbol's structure and must be masked off.
    for (int j = 0; j < n; ++j) rows[i][j] = (code->data[i * n + j] & 1) != 0;
  }
  QRcode_free(code);
  return rows;
}

namespace {

// The symbol on whole device pixels with a quiet zone of four modules.
class QrView : public QWidget {
 public:
  explicit QrView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("mfa-setup-qr"));
    setAccessibleName(QStringLiteral("QR-код настройки KIV для приложения-аутентификатора"));
    setFixedSize(196, 196);
  }
  void setModules(std::vector<std::vector<bool>> modules) {
    modules_ = std::move(modules);
    update();
  }
  const std::vector<std::vector<bool>>& modules() const { return modules_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(rect(), Qt::white);
    const int n = static_cast<int>(modules_.size());
    if (n == 0) return;
    const double r = devicePixelRatioF();
    const double s = std::min(width(), height());
    // Sizes are worked out in device pixels and divided back, so module edges fall on whole
    // pixels. The 8 is the quiet zone on both sides. For n = 33 at ratio 1.5 the 196-unit widget
    // has 294 pixels: 294 / 41 rounds down to 7 pixels a module, or about 4.67 units.
    const double m = std::floor(s * r / (n + 8)) / r;
    // Centres the symbol, also on a whole pixel. In the same example about 4.67 units are left
    // over; half of that is 3.5 pixels, rounded down to 3, which is 2 units.
    const double o = std::floor((s - (n + 8) * m) / 2 * r) / r;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        if (modules_[i][j]) p.fillRect(QRectF((j + 4) * m + o, (i + 4) * m + o, m, m), Qt::black);
      }
    }
  }

 private:
  std::vector<std::vector<bool>> modules_;
};

QLabel* monospace(const QString& text, QWidget* parent) {
  auto* label = plainLabel(text, parent, true);
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPixelSize(static_cast<int>(std::lround(ui::Theme::scaledSize(15))));
  label->setFont(f);
  return label;
}

const QRegularExpression& sixDigits() {
  static const QRegularExpression re(QStringLiteral("^[0-9]{6}$"));
  return re;
}

}  // namespace

AccountMfaDialog::AccountMfaDialog(OrvoSession& session, QWidget* parent)
    : QDialog(parent), session_(&session) {
  setWindowTitle(QStringLiteral("Двухфакторная защита"));
  build();
  update();
  load(QPointer<AccountMfaDialog>(this));
}

// Covers deletion without a prior done(). Child widgets are still alive here, as the base class
// destroys them later, and running forgetSecrets() a second time does no harm.
AccountMfaDialog::~AccountMfaDialog() {
  closed_ = true;
  forgetSecrets();
}

// Closed by the window frame or by Escape, a QDialog comes through here, so both are held back
// during a request.
void AccountMfaDialog::reject() {
  // Escape does not close it while a request runs.
  if (busy_ && !closed_) return;
  QDialog::reject();
}

void AccountMfaDialog::done(int code) {
  closed_ = true;
  account::cancelPrompts(this);
  forgetSecrets();
  QDialog::done(code);
}

// Clears the secrets from the fields and from the widgets that display them, since a label or line
// edit keeps its own copy of the text. The pointers are tested, so it also works before build()
// has created the widgets.
void AccountMfaDialog::forgetSecrets() {
  if (key_) key_->clear();
  // The string has to be wiped while it is still held; after reset() there would be nothing left
  // to pass. The codes below follow the same order.
  if (setupKey_) account::wipe(*setupKey_);
  setupKey_.reset();
  for (QString& c : codes_) account::wipe(c);
  codes_.clear();
  if (codesGrid_) {
    for (auto* l : codesGrid_->findChildren<QLabel*>()) l->clear();
  }
  if (password_) password_->clear();
  if (code_) code_->clear();
}

void AccountMfaDialog::build() {
  setMinimumWidth(476);
  auto* outer = new QVBoxLayout(this);
  auto* title = plainLabel(windowTitle(), this);
  title->setFont(ui::Theme::font(20, QFont::DemiBold));
  outer->addWidget(title);

  // Created without a place in a layout; update() puts it into the slot of the view that needs it.
  code_ = new QLineEdit(this);
  code_->setEchoMode(QLineEdit::Password);
  code_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
  code_->setObjectName(QStringLiteral("code"));

  statusBox_ = new QWidget(this);
  auto* status = new QVBoxLayout(statusBox_);
  status->setContentsMargins(0, 0, 0, 0);
  statusText_ = plainLabel(QString(), statusBox_);
  statusText_->setObjectName(QStringLiteral("status"));
  statusText_->setFont(ui::Theme::font(16, QFont::DemiBold));
  status->addWidget(statusText_);
  password_ = new QLineEdit(statusBox_);
  password_->setPlaceholderText(QStringLiteral("Текущий пароль KIV"));
  password_->setAccessibleName(QStringLiteral("Текущий пароль KIV"));
  password_->setEchoMode(QLineEdit::Password);
  password_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhSensitiveData |
                                 Qt::ImhHiddenText);
  status->addWidget(password_);
  statusCodeSlot_ = new QVBoxLayout;
  status->addLayout(statusCodeSlot_);
  outer->addWidget(statusBox_);

  setupBox_ = new QWidget(this);
  auto* setup = new QVBoxLayout(setupBox_);
  setup->setContentsMargins(0, 0, 0, 0);
  auto* top = new QHBoxLayout;
  qr_ = new QrView(setupBox_);
  top->addWidget(qr_);
  top->addSpacing(20);
  auto* texts = new QVBoxLayout;
  auto* heading = plainLabel(QStringLiteral("Добавь KIV в аутентификатор"), setupBox_);
  heading->setFont(ui::Theme::font(16, QFont::DemiBold));
  texts->addWidget(heading);
  texts->addWidget(
      plainLabel(QStringLiteral("В Google Authenticator нажми «+» и выбери «Сканировать QR-код»."),
                 setupBox_));
  texts->addStretch(1);
  top->addLayout(texts, 1);
  setup->addLayout(top);
  setupCodeSlot_ = new QVBoxLayout;
  setup->addLayout(setupCodeSlot_);
  showKeyButton_ = new QPushButton(setupBox_);
  showKeyButton_->setAutoDefault(false);
  ui::setButtonKind(showKeyButton_, ui::ButtonKind::text);
  setup->addWidget(showKeyButton_);
  keyBox_ = new QWidget(setupBox_);
  auto* keyLayout = new QVBoxLayout(keyBox_);
  keyLayout->setContentsMargins(0, 0, 0, 0);
  keyLayout->addWidget(plainLabel(
      QStringLiteral("В аутентификаторе выбери ввод ключа и тип «По времени»."), keyBox_));
  auto* keyRow = new QHBoxLayout;
  key_ = monospace(QString(), keyBox_);
  key_->setObjectName(QStringLiteral("setupKey"));
  auto* copyKey = account::iconButton(QStringLiteral("content_copy"),
                                      QStringLiteral("Скопировать ключ настройки"), keyBox_);
  keyRow->addWidget(key_, 1);
  keyRow->addWidget(copyKey);
  keyLayout->addLayout(keyRow);
  setup->addWidget(keyBox_);
  outer->addWidget(setupBox_);

  codesBox_ = new QWidget(this);
  auto* codes = new QVBoxLayout(codesBox_);
  codes->setContentsMargins(0, 0, 0, 0);
  auto* codesHeading = plainLabel(QStringLiteral("Резервные коды"), codesBox_);
  codesHeading->setFont(ui::Theme::font(16, QFont::DemiBold));
  codes->addWidget(codesHeading);
  codes->addWidget(plainLabel(
      QStringLiteral("Сохрани их в надёжном месте. Каждый код можно использовать один раз."),
      codesBox_));
  codesGrid_ = new QWidget(codesBox_);
  codes->addWidget(codesGrid_);
  auto* copyAll = new QPushButton(QStringLiteral("Скопировать все коды"), codesBox_);
  copyAll->setAutoDefault(false);
  codes->addWidget(copyAll);
  outer->addWidget(codesBox_);

  outer->addStretch(1);
  messageLabel_ = plainLabel(QString(), this);
  messageLabel_->setObjectName(QStringLiteral("message"));
  QPalette errorPalette = messageLabel_->palette();
  errorPalette.setColor(QPalette::WindowText, ui::Theme::scheme().error);
  messageLabel_->setPalette(errorPalette);
  outer->addWidget(messageLabel_);
  progress_ = account::busyBar(this);
  outer->addWidget(progress_);

  auto* buttons = new QHBoxLayout;
  close_ = new QPushButton(this);
  rotate_ = new QPushButton(QStringLiteral("Перевыпустить коды"), this);
  main_ = new QPushButton(this);
  for (QPushButton* b : {close_, rotate_, main_}) b->setAutoDefault(false);
  ui::setButtonKind(close_, ui::ButtonKind::text);
  ui::setButtonKind(main_, ui::ButtonKind::filled);
  buttons->addStretch(1);
  buttons->addWidget(close_);
  buttons->addWidget(rotate_);
  buttons->addWidget(main_);
  outer->addLayout(buttons);

  QPointer<AccountMfaDialog> self(this);
  // Goes straight to the base class, so it makes the busy check itself. QDialog::reject() still
  // ends in the overridden done(), which does the clearing.
  connect(close_, &QPushButton::clicked, this, [this] {
    if (!busy_) QDialog::reject();
  });
  connect(main_, &QPushButton::clicked, this, [self] { apply(self, false); });
  connect(rotate_, &QPushButton::clicked, this, [self] { apply(self, true); });
  connect(code_, &QLineEdit::returnPressed, this, [self] { apply(self, false); });
  // Enter here acts only when the state is known and protection is off, where the password alone
  // is enough to start. With protection on a code is needed as well, so Enter is handled by the
  // code field.
  connect(password_, &QLineEdit::returnPressed, this, [self] {
    if (self->enabled_ && !*self->enabled_) apply(self, false);
  });
  connect(showKeyButton_, &QPushButton::clicked, this, [this] {
    showKey_ = !showKey_;
    update();
  });
  connect(copyKey, &QPushButton::clicked, this, [this] {
    if (setupKey_) QApplication::clipboard()->setText(*setupKey_);
  });
  connect(copyAll, &QPushButton::clicked, this,
          [this] { QApplication::clipboard()->setText(codes_.join(u'\n')); });
}

// Picks the view from the fields and refreshes every widget. While enabled_ is unset and there is
// neither key nor code list, no view is shown and the main button is hidden, leaving the message,
// progress and close button; that is also the result of a failed load().
void AccountMfaDialog::update() {
  const bool showCodes = !codes_.isEmpty();
  const bool showSetup = !showCodes && setupKey_.has_value();
  const bool showStatus = !showCodes && !showSetup && enabled_.has_value();
  const bool on = enabled_.value_or(false);
  codesBox_->setVisible(showCodes);
  setupBox_->setVisible(showSetup);
  statusBox_->setVisible(showStatus);

  // One code field, in the form of the view that shows it.
  if (showSetup) {
    // Adding the field to a layout makes it a child of that layout's widget, which removes it from
    // the other view. The parent test avoids adding it again on each refresh.
    if (code_->parentWidget() != setupBox_) setupCodeSlot_->addWidget(code_);
    code_->setPlaceholderText(QStringLiteral("Код из аутентификатора"));
    if (!code_->validator()) {
      code_->setValidator(
          new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), code_));
    }
    code_->setMaxLength(6);
  } else {
    if (code_->parentWidget() != statusBox_) statusCodeSlot_->addWidget(code_);
    code_->setPlaceholderText(QStringLiteral("Код приложения или резервный код"));
    // A recovery code need not be six digits, so the restriction from setup has to go.
    // setValidator() does not take ownership, hence the explicit delete once the field has let go
    // of it.
    if (const QValidator* v = code_->validator()) {
      code_->setValidator(nullptr);
      delete v;
    }
    // This is QLineEdit's default maximum, which undoes the limit of 6 set for setup.
    code_->setMaxLength(32767);
  }
  code_->setAccessibleName(code_->placeholderText());
  code_->setVisible(showSetup || (showStatus && on));
  code_->setEnabled(!busy_);
  password_->setEnabled(!busy_);

  statusText_->setText(on ? QStringLiteral("Защита включена") : QStringLiteral("Защита выключена"));
  if (showSetup) {
    auto* qr = static_cast<QrView*>(qr_);
    const QString uri = authenticatorUri(session_ ? session_->userId() : QString(), *setupKey_);
    qr->setModules(qrModules(uri));
  }
  showKeyButton_->setText(showKey_ ? QStringLiteral("Скрыть ключ")
                                   : QStringLiteral("Показать ключ для ручного ввода"));
  keyBox_->setVisible(showSetup && showKey_);
  // The label holds the key only while it is on display; hiding the box alone would leave the text
  // inside it.
  key_->setText(showSetup && showKey_ ? *setupKey_ : QString());

  // Labels are built only when their number differs from the number of codes, so ordinary
  // refreshes such as a changed message leave them in place.
  if (showCodes && codesGrid_->findChildren<QLabel*>().size() != codes_.size()) {
    // A widget accepts a new layout only after its old one is gone. Deleting the layout does not
    // delete the labels, so those are removed separately.
    delete codesGrid_->layout();
    for (auto* child : codesGrid_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
    auto* grid = new QGridLayout(codesGrid_);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(8);
    // Two columns need a dialog at least 516 wide: 520 leaves 424 and gives two, while the minimum
    // width of 476 leaves 380 and gives one. With two columns the code at index 3 lands in row 1,
    // column 1.
    const int columns = width() - 96 >= 420 ? 2 : 1;
    for (int i = 0; i < codes_.size(); ++i) {
      auto* label = monospace(codes_[i], codesGrid_);
      label->setObjectName(QStringLiteral("recoveryCode"));
      label->setFrameShape(QFrame::StyledPanel);
      label->setMargin(6);
      grid->addWidget(label, i / columns, i % columns);
    }
  }

  messageLabel_->setVisible(message_.has_value());
  messageLabel_->setText(message_.value_or(QString()));
  progress_->setVisible(busy_);
  close_->setText(showCodes ? QStringLiteral("Готово") : QStringLiteral("Закрыть"));
  close_->setEnabled(!busy_);
  rotate_->setVisible(on && !showCodes);
  rotate_->setEnabled(!busy_);
  main_->setVisible(enabled_.has_value() && !showCodes);
  // Follows the same order of tests as the choice of action in apply(), so the label names what a
  // press will do. Change the two together.
  main_->setText(on          ? QStringLiteral("Отключить 2FA")
                 : setupKey_ ? QStringLiteral("Включить 2FA")
                             : QStringLiteral("Начать настройку"));
  main_->setEnabled(!busy_);
}

// A failure leaves enabled_ unset, which keeps apply() from doing anything, because the right
// action cannot be chosen without knowing the state.
QCoro::Task<> AccountMfaDialog::load(QPointer<AccountMfaDialog> self) {
  QPointer<OrvoSession> session = self->session_;
  try {
    if (!session) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
    Json status = co_await session->mfaStatus();
    if (self && self->shown()) self->enabled_ = jsonTrue(status, "enabled");
  } catch (...) {
    if (self && self->shown()) self->message_ = QString::fromUtf8(kUnavailableText);
  }
  if (self && self->shown()) {
    self->busy_ = false;
    self->update();
  }
}

// Performs one action: start, enable, disable or reissue. Turning protection on takes two calls:
// "start" obtains the key and "enable" proves with a code that the app has it. It does nothing
// while a request runs, the state is unknown or the password is empty.
QCoro::Task<> AccountMfaDialog::apply(QPointer<AccountMfaDialog> self, bool rotate) {
  if (!self || self->busy_ || !self->enabled_ || self->password_->text().isEmpty()) co_return;
  const QString action = rotate             ? QStringLiteral("rotate_recovery")
                         : *self->enabled_  ? QStringLiteral("disable")
                         : !self->setupKey_ ? QStringLiteral("start")
                                            : QStringLiteral("enable");
  const QString code = self->code_->text().trimmed();
  // Enabling and reissuing require six digits from the app. Disabling accepts other forms, because
  // a recovery code is allowed there, and checks only that something was entered.
  if ((action == QLatin1String("enable") || rotate) && !sixDigits().match(code).hasMatch()) {
    self->message_ = QStringLiteral("Введи шесть цифр из аутентификатора.");
    self->update();
    co_return;
  }
  if (action == QLatin1String("disable") && code.isEmpty()) {
    self->message_ = QStringLiteral("Введи код из приложения или резервный код.");
    self->update();
    co_return;
  }
  if (rotate) {
    const bool chosen = co_await account::askChoice(
        self, QStringLiteral("Перевыпустить резервные коды?"),
        QStringLiteral("После получения новых кодов прежние перестанут действовать."),
        QStringLiteral("Отмена"), QStringLiteral("Перевыпустить"));
    // The dialog may have been closed or deleted while the question was open, so it is checked
    // again before any field is used.
    if (!chosen || !self || !self->shown()) co_return;
  }
  self->busy_ = true;
  self->message_.reset();
  self->update();
  Json fields = Json::object();
  fields["action"] = action.toStdString();
  fields["password"] = self->password_->text().toStdString();
  // Starting takes place before the app has a key, so there is no code to send yet.
  if (action != QLatin1String("start")) fields["code"] = code.toStdString();
  QPointer<OrvoSession> session = self->session_;
  try {
    if (!session) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
    Json answer = co_await session->mfaAction(std::move(fields));
    if (!self || !self->shown()) co_return;
    // The answer to "start" brings the key and thereby opens the setup view. An answer without one
    // clears it, which ends setup after a successful "enable".
    if (hasText(answer, "secret")) {
      self->setupKey_ = jsonText(answer["secret"]);
    } else {
      self->setupKey_.reset();
    }
    if (action == QLatin1String("start")) {
      // The key for manual entry starts hidden for each new setup. The password is deliberately
      // not cleared on this path: its field is out of sight during setup, yet "enable" sends it
      // again.
      self->showKey_ = false;
      // busy_ must be off and update() run before focus is set, because a disabled line edit does
      // not take focus.
      self->busy_ = false;
      self->update();
      self->code_->setFocus();
    } else {
      // The state comes from the answer, not from the action requested. If codes came along, their
      // view replaces the others; after disabling, an empty list leads back to the status view.
      self->enabled_ = jsonTrue(answer, "enabled");
      QStringList codes;
      auto list = answer.find("recoveryCodes");
      if (list != answer.end() && list->is_array()) {
        for (const Json& c : *list) {
          if (c.is_string()) codes << jsonText(c);
        }
      }
      self->codes_ = codes;
      self->password_->clear();
      self->code_->clear();
    }
  } catch (...) {
    // A failed action leaves the key, password and typed code in place, so a mistyped code can be
    // corrected without starting setup again.
    if (self && self->shown()) {
      self->message_ =
          account::failureText(std::current_exception(), QString::fromUtf8(kFailedText));
    }
  }
  if (self && self->shown()) {
    self->busy_ = false;
    self->update();
  }
}

AccountMfaDialog* openAccountMfaDialog(QWidget* parent, OrvoSession& session) {
  return account::openAccountDialog<AccountMfaDialog>(parent, session);
}

}  // namespace kiv
