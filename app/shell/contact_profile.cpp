/*
 * Shows another user's profile in a scrolling dialog and can load a fuller one while it is open.
 * The constructor creates the widgets mostly empty, and refresh() fills them from `in_`,
 * `profile_` and the two load flags. load() changes that state and calls refresh() before and
 * after waiting for the loader. Once there is a profile, its values take precedence over the
 * separate ones given at opening. ProfileIdRow keeps its own user id and reports copying through a
 * callback, which the dialog turns into a notice.
 */
#include "shell/contact_profile.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "shell/sign_in_links.h"
#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/theme.h"

namespace kiv {
namespace {

// Icon names are passed as plain literals. The button has no text, so the tooltip is also its
// accessible name.
QToolButton* smallButton(const char* icon, const QString& tooltip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setIcon(ui::Icons::icon(QString::fromLatin1(icon), ui::Theme::scheme().onSurfaceVariant));
  b->setToolTip(tooltip);
  b->setAccessibleName(tooltip);
  b->setAutoRaise(true);
  return b;
}

QLabel* secondLine(const QString& text, QWidget* parent) {
  auto* l = plainText(text, parent);
  l->setFont(ui::Theme::font(12));
  l->setStyleSheet(QStringLiteral("color: %1;").arg(ui::Theme::scheme().onSurfaceVariant.name()));
  return l;
}

}  // namespace

ProfileIdRow::ProfileIdRow(const QString& userId, std::function<void(const QString&)> notify,
                           QWidget* parent)
    : QWidget(parent), userId_(userId) {
  setObjectName(QStringLiteral("profileId"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 4, 0, 4);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  texts->addWidget(secondLine(QStringLiteral("Ник KIV"), this));
  handle_ = plainText(kivHandle(userId), this);
  handle_->setObjectName(QStringLiteral("profileHandle"));
  handle_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  handle_->setFont(ui::Theme::font(14, QFont::Medium));
  texts->addWidget(handle_);
  row->addLayout(texts, 1);
  copy_ = smallButton("content_copy", QStringLiteral("Скопировать ник"), this);
  share_ = smallButton("share", QStringLiteral("Поделиться профилем"), this);
  row->addWidget(copy_);
  row->addWidget(share_);
  QPointer<ProfileIdRow> self(this);
  // Serves both buttons. It reads `userId_` at the click, so an id set later by setUserId() is the
  // one copied. `notify` may be empty; the copying then happens silently.
  auto copy = [self, notify](bool link) {
    if (!self) return;
    QGuiApplication::clipboard()->setText(link ? kivProfileLink(self->userId_)
                                               : kivHandle(self->userId_));
    if (notify)
      notify(link ? QStringLiteral("Ссылка KIV скопирована") : QStringLiteral("Ник скопирован"));
  };
  connect(copy_, &QToolButton::clicked, this, [copy] { copy(false); });
  connect(share_, &QToolButton::clicked, this, [copy] { copy(true); });
}

// The id and the label must change together: the buttons copy from `userId_`, while handle()
// returns the label's text.
void ProfileIdRow::setUserId(const QString& userId) {
  userId_ = userId;
  handle_->setText(kivHandle(userId));
}

QString ProfileIdRow::handle() const { return handle_->text(); }

// `profile_` is initialised from `in_`, which works because `in_` is declared before it in the
// class.
ContactProfileDialog::ContactProfileDialog(Inputs inputs, QWidget* parent)
    : ShellDialog(QStringLiteral("Профиль собеседника"), 400, parent),
      in_(std::move(inputs)),
      profile_(in_.profile) {
  setObjectName(QStringLiteral("contactProfile"));
  // content() stays the same layout after this call, so the widgets added below land inside the
  // scroll area.
  setScrolling(true);
  avatar_ = new ui::ProfileAvatar(QString(), std::nullopt, 44, this);
  content()->addWidget(avatar_, 0, Qt::AlignHCenter);
  name_ = plainText(QString(), this);
  name_->setObjectName(QStringLiteral("profileName"));
  name_->setFont(ui::Theme::font(22, QFont::DemiBold));
  name_->setAlignment(Qt::AlignCenter);
  name_->setWordWrap(true);
  content()->addWidget(name_);
  // Starts with an empty id; refresh() sets the real one or hides the row.
  idRow_ = new ProfileIdRow(
      QString(), [this](const QString& t) { showNotice(t); }, this);
  content()->addWidget(idRow_);
  // The caption and the text share one widget, so that refresh() can hide them together when there
  // is no description.
  bioRow_ = new QWidget(this);
  auto* bioColumn = new QVBoxLayout(bioRow_);
  bioColumn->setContentsMargins(0, 4, 0, 4);
  bioColumn->setSpacing(2);
  bioColumn->addWidget(secondLine(QStringLiteral("О себе"), bioRow_));
  bio_ = plainText(QString(), bioRow_);
  bio_->setObjectName(QStringLiteral("profileBio"));
  bio_->setWordWrap(true);
  bio_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bioColumn->addWidget(bio_);
  content()->addWidget(bioRow_);
  progress_ = new QProgressBar(this);
  // A range of 0 to 0 makes the bar a busy indicator, as the loader reports no progress.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setMaximumHeight(4);
  content()->addWidget(progress_);
  retry_ = new QPushButton(QStringLiteral("Повторить загрузку"), this);
  retry_->setObjectName(QStringLiteral("profileRetry"));
  retry_->setAutoDefault(false);
  ui::setButtonKind(retry_, ui::ButtonKind::text);
  content()->addWidget(retry_, 0, Qt::AlignHCenter);
  connect(retry_, &QPushButton::clicked, this, [this] { load(); });
  connect(addButton(QStringLiteral("Закрыть")), &QPushButton::clicked, this, &QDialog::reject);
  // The optional button ends the dialog as accepted and the close button as rejected, so the
  // caller can tell them apart by the result.
  if (in_.actionLabel) {
    connect(addButton(*in_.actionLabel, true), &QPushButton::clicked, this, &QDialog::accept);
  }
  refresh();
  if (in_.loader) load();
}

// A profile wins even where its own value is empty; `in_` counts only while there is no profile.
// userId() and the photo follow the same rule.
QString ContactProfileDialog::shownName() const {
  return profile_ ? profile_->shownName : in_.shownName;
}

QString ContactProfileDialog::description() const { return profile_ ? profile_->bio : QString(); }

std::optional<QString> ContactProfileDialog::userId() const {
  if (profile_) return profile_->matrixUserId;
  return in_.userId;
}

void ContactProfileDialog::refresh() {
  const QString name = shownName();
  avatar_->setShownName(name);
  avatar_->setPhoto(profile_ ? profile_->photo : in_.photo);
  name_->setText(name);
  const auto user = userId();
  // An empty id is treated like a missing one. A hidden row may keep its previous id.
  idRow_->setVisible(user && !user->isEmpty());
  if (user) idRow_->setUserId(*user);
  bio_->setText(description());
  bioRow_->setVisible(!description().isEmpty());
  progress_->setVisible(loading_);
  retry_->setVisible(failed_);
  // Rows that appear or vanish change the height needed. Before the dialog is shown there is no
  // visible size to correct.
  if (isVisible()) fitContent();
}

// Runs from the constructor and from the retry button. Clearing `failed_` hides that button during
// the wait, so it cannot start a second load.
QCoro::Task<> ContactProfileDialog::load() {
  if (!in_.loader) co_return;
  QPointer<ContactProfileDialog> self(this);
  loading_ = true;
  failed_ = false;
  refresh();
  // The copy lives in the coroutine's frame. The loader's captures therefore stay valid while it
  // is suspended, even if the dialog and `in_` are destroyed.
  Loader loader = in_.loader;
  bool failed = false;
  std::optional<KivProfile> loaded;
  try {
    loaded = co_await loader();
  } catch (...) {
    failed = true;
  }
  // `self` is tested first, because a destroyed dialog cannot be asked whether it is still shown.
  if (!self || !self->stillShown()) co_return;
  if (failed) {
    // A failure leaves `profile_` alone, so the details already shown stay next to the retry
    // button.
    self->failed_ = true;
  } else {
    // An empty answer replaces a profile given at opening.
    self->profile_ = std::move(loaded);
  }
  // Reset for both outcomes. After an empty answer the refresh falls back to the name, id and
  // photo in `in_`.
  self->loading_ = false;
  self->refresh();
}

}  // namespace kiv
