/*
 * Lets a user create, copy and revoke the invitation links of a server, and join a server from
 * such a link. In the link dialog create() and revoke() each wrap one request in an action and
 * hand it to run(), which performs it, fetches the list again and has refresh() rebuild the
 * widgets from entries_, newLink_, error_ and busy_. The join dialog cuts the code out of the
 * pasted text, redeems it and keeps the room id for its caller. The coroutines hold a QPointer to
 * their dialog, since it can be destroyed while a request is pending.
 */
#include "servers/server_invites.h"
#include "servers/dialog_parts.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>

#include "servers/group_input.h"
#include "shell/sign_in_links.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv::servers {
namespace {

// A missing key or a value that is no number gives 0, so callers cannot tell a real 0 from an
// absent one. A float is cut towards zero: 7.9 becomes 7.
qint64 number(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<qint64>(it->get<double>()) : it->get<qint64>();
}

// Only a UserMessageError brings its own text to the user; anything else gives the fallback,
// including the runtime_error objects thrown in the dialogs below. The error must not be null,
// because it is rethrown.
QString failureText(std::exception_ptr error, const QString& fallback) {
  try {
    std::rethrow_exception(error);
  } catch (const UserMessageError& e) {
    return e.message();
  } catch (...) {
  }
  return fallback;
}

}  // namespace

// The whole trimmed text has to match, so a link with words around it gives nullopt. The prefix is
// optional, and the code needs exactly 24 letters, digits, '_' or '-'; 23 or 25 characters fail.
std::optional<QString> serverInviteCode(const QString& text) {
  // The host is escaped because its dots would otherwise match any character. The path must stay
  // equal to the one in serverShareLink(), or links made there could no longer be read back.
  const QString web = QStringLiteral("https://") + QRegularExpression::escape(serviceWebHost()) +
                      QStringLiteral("/invite#server=");
  const QRegularExpression pattern(
      QStringLiteral("^(?:kivchat://server/|%1)?([A-Za-z0-9_-]{24})$").arg(web));
  const auto match = pattern.match(text.trimmed());
  if (!match.hasMatch()) return std::nullopt;
  return match.captured(1);
}

QString serverShareLink(const QString& code) {
  return QStringLiteral("https://") + serviceWebHost() + QStringLiteral("/invite#server=") + code;
}

// The limit is tested first, so a link both used up and expired is titled as used up. With used 3
// and limit 5 the counts read "3 из 5". An entry lacking both numbers gives 0 >= 0 and counts as
// used up too. A link whose end equals nowSeconds has already expired.
QString serverLinkTitle(const Json& entry, qint64 nowSeconds) {
  const qint64 used = number(entry, "used"), limit = number(entry, "limit");
  const QString counts = QString::number(used) + QStringLiteral(" из ") + QString::number(limit);
  // A link redeemed beyond its limit, or past its end, is no longer active.
  if (used >= limit) return QStringLiteral("Лимит исчерпан · ") + counts;
  if (number(entry, "expires") <= nowSeconds)
    return QStringLiteral("Истекла · использовано ") + counts;
  return QStringLiteral("Активна · использовано ") + counts;
}

ServerLinksDialog::ServerLinksDialog(OrvoSession* session, Room server, QWidget* parent)
    : QDialog(parent), session_(session), server_(std::move(server)) {
  setObjectName(QStringLiteral("serverLinks"));
  setWindowTitle(QStringLiteral("Приглашения на сервер"));
  setModal(true);
  resize(420, 480);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 18, 20, 16);
  addHeading(column, windowTitle(), this);
  auto* choices = new QHBoxLayout();
  auto addChoice = [&](const QString& label, const QString& name,
                       const QList<std::pair<QString, int>>& items, int current) {
    auto* box = new QVBoxLayout();
    box->addWidget(plainLabel(label, this));
    auto* c = new QComboBox(this);
    c->setObjectName(name);
    for (const auto& [text, value] : items) c->addItem(text, value);
    // Selects by stored value, not by position: 24 hours is found at index 1. The value must be
    // among the items, as findData() gives -1 otherwise and nothing would be selected.
    c->setCurrentIndex(c->findData(current));
    box->addWidget(c);
    choices->addLayout(box);
    return c;
  };
  hours_ = addChoice(
      QStringLiteral("Срок"), QStringLiteral("linkHours"),
      {{QStringLiteral("Час"), 1}, {QStringLiteral("Сутки"), 24}, {QStringLiteral("Неделя"), 168}},
      24);
  uses_ = addChoice(QStringLiteral("Входов"), QStringLiteral("linkUses"),
                    {{QStringLiteral("1"), 1},
                     {QStringLiteral("5"), 5},
                     {QStringLiteral("10"), 10},
                     {QStringLiteral("25"), 25},
                     {QStringLiteral("100"), 100}},
                    5);
  column->addLayout(choices);
  createButton_ =
      new QPushButton(ui::Icons::icon(QStringLiteral("link"), ui::Theme::scheme().onPrimary),
                      QStringLiteral("Создать ссылку"), this);
  createButton_->setObjectName(QStringLiteral("createLink"));
  ui::setButtonKind(createButton_, ui::ButtonKind::filled);
  // The returned task is dropped. QCoro starts a task at once and lets it finish without its
  // handle, so the click returns while the request is still pending.
  connect(createButton_, &QPushButton::clicked, this, [this] { create(); });
  column->addWidget(createButton_);
  newRow_ = new QWidget(this);
  newRow_->setObjectName(QStringLiteral("newLinkRow"));
  auto* newLine = new QHBoxLayout(newRow_);
  newLine->setContentsMargins(0, 0, 0, 0);
  auto* newTexts = new QVBoxLayout();
  newTexts->addWidget(plainLabel(QStringLiteral("Новая ссылка"), newRow_));
  newLabel_ = plainLabel(QString(), newRow_);
  newLabel_->setObjectName(QStringLiteral("newLink"));
  newLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  newTexts->addWidget(newLabel_);
  newLine->addLayout(newTexts, 1);
  auto* copy = new QToolButton(newRow_);
  copy->setObjectName(QStringLiteral("copyLink"));
  copy->setIcon(ui::Icons::icon(QStringLiteral("content_copy"), ui::Theme::scheme().onSurface));
  copy->setToolTip(QStringLiteral("Скопировать ссылку"));
  copy->setAutoRaise(true);
  connect(copy, &QToolButton::clicked, this, [this] {
    if (newLink_) QApplication::clipboard()->setText(*newLink_);
  });
  newLine->addWidget(copy);
  column->addWidget(newRow_);
  error_label_ = plainLabel(QString(), this);
  error_label_->setObjectName(QStringLiteral("linksError"));
  error_label_->setWordWrap(true);
  error_label_->setStyleSheet(QStringLiteral("color: %1;").arg(ui::Theme::scheme().error.name()));
  column->addWidget(error_label_);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget();
  list_ = new QVBoxLayout(inner);
  scroll->setWidget(inner);
  column->addWidget(scroll, 1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* close = new QPushButton(QStringLiteral("Закрыть"), this);
  close->setObjectName(QStringLiteral("closeLinks"));
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(close);
  column->addLayout(buttons);
  ui::Theme::apply(this);
  refresh();
}

QString ServerLinksDialog::errorText() const { return error_.value_or(QString()); }

// Gives one title per entry in the same order, which refresh() relies on when it pairs shown[i]
// with entries_[i]. The session's clock is used while there is a session, the local one otherwise.
QStringList ServerLinksDialog::titles() const {
  QStringList out;
  const qint64 now = session_ ? session_->nowMs() / 1000 : QDateTime::currentSecsSinceEpoch();
  for (const auto& e : entries_) out << serverLinkTitle(e, now);
  return out;
}

// Runs one request and then reloads the list, so the rows show what the server holds after the
// change. A call made while busy_ is set returns at once, and its action is never started. A
// failing action skips the reload: the earlier entries_ stay and error_ tells what happened. An
// empty action only loads the list.
QCoro::Task<> ServerLinksDialog::run(const Action& action) {
  if (busy_) co_return;
  QPointer<ServerLinksDialog> self(this);
  busy_ = true;
  error_.reset();
  refresh();
  try {
    // The closure holds the captures that the inner coroutine reads, and it is passed by
    // reference, so the caller must keep it alive until this await ends.
    if (action) co_await action();
    if (!session_) throw std::runtime_error("no session");
    Json params = Json::object();
    params["room"] = textJson(server_.id);
    const Json answer = co_await session_->communityRequest(QStringLiteral("serverLinks"), params);
    if (!self) co_return;
    QList<Json> next;
    auto it = answer.find("links");
    if (it == answer.end() || !it->is_array()) throw std::runtime_error("links is not a list");
    for (const auto& e : *it)
      if (e.is_object()) next.append(e);
    // Replaced only after the whole answer was read, so a malformed one leaves the earlier rows in
    // place.
    entries_ = next;
  } catch (...) {
    if (!self) co_return;
    error_ =
        failureText(std::current_exception(), QStringLiteral("Не удалось получить приглашения."));
  }
  if (!self) co_return;
  busy_ = false;
  refresh();
}

QCoro::Task<> ServerLinksDialog::create() {
  QPointer<ServerLinksDialog> self(this);
  const int hours = hours_->currentData().toInt(), uses = uses_->currentData().toInt();
  const Action action = [self, hours, uses]() -> QCoro::Task<> {
    if (!self || !self->session_) throw std::runtime_error("closed");
    Json params = Json::object();
    params["room"] = textJson(self->server_.id);
    params["hours"] = hours;
    params["uses"] = uses;
    const Json answer =
        co_await self->session_->communityRequest(QStringLiteral("createServerLink"), params);
    auto it = answer.find("code");
    if (it == answer.end() || !it->is_string()) throw std::runtime_error("no code");
    // Set before run() fetches the list: if that fetch fails, the new link is still shown next to
    // the error.
    if (self) self->newLink_ = serverShareLink(jsonText(*it));
  };
  co_await run(action);
}

// The id is taken by value so that the coroutine owns it; the row whose button passed it is
// removed while the request runs.
QCoro::Task<> ServerLinksDialog::revoke(QString linkId) {
  QPointer<ServerLinksDialog> self(this);
  const Action action = [self, linkId]() -> QCoro::Task<> {
    if (!self || !self->session_) throw std::runtime_error("closed");
    Json params = Json::object();
    params["room"] = textJson(self->server_.id);
    params["link"] = textJson(linkId);
    co_await self->session_->communityRequest(QStringLiteral("revokeServerLink"), params);
    // Revoking any link hides the new link row, because newLink_ holds only the link text and is
    // not compared with linkId.
    if (self) self->newLink_.reset();
  };
  co_await run(action);
}

void ServerLinksDialog::refresh() {
  hours_->setEnabled(!busy_);
  uses_->setEnabled(!busy_);
  createButton_->setEnabled(!busy_);
  newRow_->setVisible(newLink_.has_value());
  newLabel_->setText(newLink_.value_or(QString()));
  error_label_->setVisible(error_.has_value());
  error_label_->setText(errorText());
  while (QLayoutItem* item = list_->takeAt(0)) {
    // refresh() can run inside the click of a button in this row, by way of revoke() and run(), so
    // the widget is deleted later. The layout item belongs to the caller after takeAt() and goes
    // at once.
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  const QStringList shown = titles();
  for (int i = 0; i < entries_.size(); ++i) {
    const Json& e = entries_[i];
    auto* row = new QWidget(list_->parentWidget());
    row->setObjectName(QStringLiteral("linkRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    auto* texts = new QVBoxLayout();
    texts->addWidget(plainLabel(shown[i], row));
    const QDateTime until = QDateTime::fromSecsSinceEpoch(number(e, "expires"));
    texts->addWidget(plainLabel(
        QStringLiteral("Действует до ") + until.toString(QStringLiteral("MM/dd/yyyy")), row));
    line->addLayout(texts, 1);
    auto* revokeButton = new QPushButton(QStringLiteral("Отозвать"), row);
    revokeButton->setObjectName(QStringLiteral("revokeLink"));
    ui::setButtonKind(revokeButton, ui::ButtonKind::text);
    revokeButton->setEnabled(!busy_);
    const QString id = e.contains("id") && e["id"].is_string() ? jsonText(e["id"]) : QString();
    connect(revokeButton, &QPushButton::clicked, this, [this, id] { revoke(id); });
    line->addWidget(revokeButton);
    list_->addWidget(row);
  }
  list_->addStretch(1);
}

JoinServerDialog::JoinServerDialog(OrvoSession* session, const QString& link, QWidget* parent)
    : QDialog(parent), session_(session) {
  setObjectName(QStringLiteral("joinServer"));
  setWindowTitle(QStringLiteral("Вступить на сервер"));
  setModal(true);
  setMinimumWidth(380);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 18, 20, 16);
  addHeading(column, windowTitle(), this);
  column->addWidget(plainLabel(QStringLiteral("Ссылка приглашения"), this));
  field_ = new QLineEdit(link, this);
  field_->setObjectName(QStringLiteral("joinLink"));
  field_->setAccessibleName(QStringLiteral("Ссылка приглашения"));
  connect(field_, &QLineEdit::returnPressed, this, [this] { join(); });
  column->addWidget(field_);
  error_ = plainLabel(QString(), this);
  error_->setObjectName(QStringLiteral("joinError"));
  error_->setWordWrap(true);
  error_->setStyleSheet(QStringLiteral("color: %1;").arg(ui::Theme::scheme().error.name()));
  error_->hide();
  column->addWidget(error_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
  cancel->setObjectName(QStringLiteral("joinCancel"));
  // Enter in the field already calls join(). QDialog would click an auto-default button on the
  // same key press, so both buttons turn this off; otherwise Enter could also cancel.
  cancel->setAutoDefault(false);
  ui::setButtonKind(cancel, ui::ButtonKind::text);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel);
  open_ = new QPushButton(QStringLiteral("Открыть сервер"), this);
  open_->setObjectName(QStringLiteral("joinOpen"));
  open_->setAutoDefault(false);
  ui::setButtonKind(open_, ui::ButtonKind::filled);
  connect(open_, &QPushButton::clicked, this, [this] { join(); });
  buttons->addWidget(open_);
  column->addLayout(buttons);
  ui::Theme::apply(this);
  field_->setFocus();
}

// The label's visibility marks whether there is an error. It also counts as invisible while the
// dialog is hidden, so the text is empty then too.
QString JoinServerDialog::errorText() const {
  return error_->isVisible() ? error_->text() : QString();
}

// Text without a code is answered on the spot, with no request and without setting busy_. After a
// failed request the button is enabled again and the typed link stays for another try.
QCoro::Task<> JoinServerDialog::join() {
  if (busy_) co_return;
  const std::optional<QString> code = serverInviteCode(field_->text());
  if (!code) {
    error_->setText(QStringLiteral("Вставь ссылку приглашения KIV."));
    error_->show();
    co_return;
  }
  QPointer<JoinServerDialog> self(this);
  busy_ = true;
  open_->setEnabled(false);
  error_->hide();
  try {
    if (!session_) throw std::runtime_error("no session");
    Json params = Json::object();
    params["code"] = textJson(*code);
    const Json answer =
        co_await session_->communityRequest(QStringLiteral("redeemServerLink"), params);
    auto it = answer.find("room");
    if (it == answer.end() || !it->is_string()) throw std::runtime_error("no room");
    if (!self) co_return;
    // The dialog can be dismissed while the request runs; it is then not accepted and joined_
    // stays empty. Otherwise joined_ is set before accept(), as the waiting caller reads it once
    // the dialog closes.
    if (self->isVisible()) {
      joined_ = jsonText(*it);
      busy_ = false;
      accept();
      co_return;
    }
  } catch (...) {
    if (!self) co_return;
    error_->setText(
        failureText(std::current_exception(), QStringLiteral("Не удалось принять приглашение.")));
    error_->show();
  }
  if (!self) co_return;
  busy_ = false;
  open_->setEnabled(true);
}

QCoro::Task<> showServerLinks(QWidget* context, OrvoSession* session, Room server) {
  if (!context) co_return;
  QPointer<ServerLinksDialog> dialog = new ServerLinksDialog(session, server, context->window());
  const ServerLinksDialog::Action nothing;
  dialog->open();
  // Not awaited, so the list loads while the dialog is already on screen. The empty action makes
  // run() go straight to the list.
  dialog->run(nothing);
  co_await waitForDialog(dialog);
  if (dialog) dialog->deleteLater();
}

QCoro::Task<std::optional<QString>> joinServerFromLink(QWidget* context, OrvoSession* session,
                                                       std::optional<QString> link) {
  if (!context) co_return std::nullopt;
  QPointer<JoinServerDialog> dialog =
      new JoinServerDialog(session, link.value_or(QString()), context->window());
  co_return co_await dialogOutcome(dialog, [](JoinServerDialog& d) { return d.joinedRoom(); });
}

}  // namespace kiv::servers
