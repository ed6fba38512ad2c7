/*
 * Shows a group's voice channels in a modal dialog and lets the user pick one, or create and
 * remove them when the server's answer permits it. The last good answer is the only store of
 * channels: the list and the right to manage are both read from it on each rebuild. A change is
 * sent through update, which blocks other changes, then loads the list anew instead of editing it
 * locally. After each wait the coroutines check that the dialog still exists and hasn't been
 * closed before they touch its state.
 */
#include "servers/voice_channels.h"
#include "servers/dialog_parts.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

#include "servers/group_input.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv::servers {
namespace {

// "Новый голосовой канал": unlike the shared name dialog, a blank name
// closes it with nothing to do.
class VoiceNameDialog : public QDialog {
 public:
  explicit VoiceNameDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("voiceChannelName"));
    setWindowTitle(QStringLiteral("Новый голосовой канал"));
    setModal(true);
    setMinimumWidth(320);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 16);
    auto* heading = plainLabel(windowTitle(), this);
    heading->setFont(ui::Theme::font(17, QFont::DemiBold));
    column->addWidget(heading);
    column->addWidget(plainLabel(QStringLiteral("Название"), this));
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("voiceChannelField"));
    field_->setAccessibleName(QStringLiteral("Название"));
    // The limit counts typed characters before trimming, so the name that is sent can be shorter
    // than 40.
    field_->setMaxLength(40);
    connect(field_, &QLineEdit::returnPressed, this, &QDialog::accept);
    column->addWidget(field_);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
    // An auto-default button in a QDialog can be clicked by Enter. With it off on both buttons,
    // Enter in the field only accepts through returnPressed.
    cancel->setAutoDefault(false);
    ui::setButtonKind(cancel, ui::ButtonKind::text);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    auto* ok = new QPushButton(QStringLiteral("Создать"), this);
    ok->setObjectName(QStringLiteral("voiceChannelCreate"));
    ok->setAutoDefault(false);
    ui::setButtonKind(ok, ui::ButtonKind::filled);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(ok);
    column->addLayout(buttons);
    ui::Theme::apply(this);
    field_->setFocus();
  }
  // Trimmed, so a name of three spaces comes back empty and create() stops there.
  QString text() const { return field_->text().trimmed(); }

 private:
  QLineEdit* field_ = nullptr;
};

// The name is taken by value, because the coroutine outlives the call that started it.
QCoro::Task<bool> confirmRemoval(QWidget* parent, QString name) {
  QPointer<QDialog> d = new QDialog(parent);
  d->setObjectName(QStringLiteral("confirm"));
  d->setWindowTitle(QStringLiteral("Удалить «") + name + QStringLiteral("»?"));
  d->setModal(true);
  auto* column = new QVBoxLayout(d);
  auto* heading = plainLabel(d->windowTitle(), d);
  heading->setFont(ui::Theme::font(17, QFont::DemiBold));
  heading->setWordWrap(true);
  column->addWidget(heading);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Отмена"), d);
  ui::setButtonKind(cancel, ui::ButtonKind::text);
  QObject::connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  buttons->addWidget(cancel);
  auto* ok = new QPushButton(QStringLiteral("Удалить"), d);
  ui::setButtonKind(ok, ui::ButtonKind::filled);
  QObject::connect(ok, &QPushButton::clicked, d, &QDialog::accept);
  buttons->addWidget(ok);
  column->addLayout(buttons);
  ui::Theme::apply(d);
  co_return co_await dialogOutcome(d, [](QDialog&) { return true; });
}

}  // namespace

// Builds the widgets once; later changes go through rebuild(). The list isn't requested here, so
// the creator has to call load().
VoiceChannelsDialog::VoiceChannelsDialog(OrvoSession* session, Room room, QWidget* parent)
    : QDialog(parent), session_(session), room_(std::move(room)) {
  setObjectName(QStringLiteral("voiceChannels"));
  setWindowTitle(QStringLiteral("Голосовые каналы"));
  setModal(true);
  resize(380, 460);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 18, 20, 16);
  column->setSpacing(8);
  addHeading(column, windowTitle(), this);
  progress_ = busyBar(this);
  column->addWidget(progress_);
  retry_ = new QPushButton(QStringLiteral("Повторить загрузку"), this);
  retry_->setObjectName(QStringLiteral("voiceRetry"));
  connect(retry_, &QPushButton::clicked, this, [this] { load(); });
  column->addWidget(retry_, 0, Qt::AlignLeft);
  errorLabel_ = plainLabel(QString(), this);
  errorLabel_->setObjectName(QStringLiteral("voiceError"));
  errorLabel_->setWordWrap(true);
  errorLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(ui::Theme::scheme().error.name()));
  column->addWidget(errorLabel_);
  list_ = addScrollingList(column, this);
  create_ = new QPushButton(QStringLiteral("Создать голосовой канал"), this);
  create_->setObjectName(QStringLiteral("voiceCreate"));
  connect(create_, &QPushButton::clicked, this, [this] { create(); });
  column->addWidget(create_, 0, Qt::AlignLeft);
  auto* close = new QPushButton(QStringLiteral("Закрыть"), this);
  close->setObjectName(QStringLiteral("voiceClose"));
  ui::setButtonKind(close, ui::ButtonKind::text);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  column->addWidget(close, 0, Qt::AlignRight);
  // The object can outlive its closing, so a live QPointer alone doesn't show that the dialog is
  // still in use. The coroutines test this flag as well.
  connect(this, &QDialog::finished, this, [this] { closed_ = true; });
  ui::Theme::apply(this);
  // Comes last because rebuild() uses the progress bar, the labels, the list and the buttons made
  // above.
  rebuild();
}

// False until a first answer has arrived, so nothing can be created or removed before that.
bool VoiceChannelsDialog::canManage() const { return answer_ && jsonTrue(*answer_, "canManage"); }

// Entries that aren't objects, or whose id or name is missing or not a string, are skipped one by
// one; the rest of the list still shows. Without an answer or a channels array the result is
// empty.
QList<ChannelRef> VoiceChannelsDialog::listed() const {
  QList<ChannelRef> out;
  if (!answer_) return out;
  auto it = answer_->find("channels");
  if (it == answer_->end() || !it->is_array()) return out;
  for (const auto& c : *it) {
    if (!c.is_object()) continue;
    auto id = c.find("id");
    auto name = c.find("name");
    if (id == c.end() || !id->is_string() || name == c.end() || !name->is_string()) continue;
    out.append(ChannelRef{jsonText(*id), jsonText(*name)});
  }
  return out;
}

// Each call takes a new number, and an answer counts only while its number is the latest. With
// loads 1 and 2 under way, the answer to 1 finds loads_ at 2 and is dropped, and loading_ stays
// true until 2 ends. A failure keeps the old answer, so the old list stays usable next to the
// retry button.
QCoro::Task<> VoiceChannelsDialog::load() {
  QPointer<VoiceChannelsDialog> self(this);
  const int mine = ++loads_;
  loading_ = true;
  rebuild();
  try {
    // Thrown inside the try so that a lost session ends like a failed request, with the retry
    // button shown.
    if (!session_) throw std::runtime_error("no session");
    Json answer = co_await session_->voiceChannels(room_);
    if (!self || closed_ || mine != loads_) co_return;
    if (!answer.is_object()) throw std::runtime_error("not an object");
    answer_ = std::move(answer);
    // Cleared only on success, so the retry button stays visible while a repeated load is still
    // running.
    listFailed_ = false;
  } catch (...) {
    if (!self || closed_ || mine != loads_) co_return;
    listFailed_ = true;
  }
  loading_ = false;
  rebuild();
}

// Runs one change at a time: busy_ turns away a second call and disables the row and create
// buttons. The change is held by value in this coroutine's frame. That matters because a lambda
// coroutine keeps its captures in the lambda object, which has to live until the change has
// finished.
QCoro::Task<> VoiceChannelsDialog::update(Change change) {
  if (busy_) co_return;
  QPointer<VoiceChannelsDialog> self(this);
  busy_ = true;
  error_.reset();
  rebuild();
  try {
    co_await change();
    if (!self || closed_) co_return;
    // load() handles its own failures, so a change that worked but whose reload failed shows the
    // retry button and not the change error.
    co_await load();
  } catch (...) {
    if (!self || closed_) co_return;
    error_ = userFailureText(std::current_exception(),
                             QStringLiteral("Не удалось изменить голосовой канал."));
  }
  if (!self || closed_) co_return;
  busy_ = false;
  rebuild();
}

// Asks for a name, then hands the request to update(). The right to manage is checked before the
// name dialog opens, while busy_ is checked again by update() after it.
QCoro::Task<> VoiceChannelsDialog::create() {
  if (busy_ || !canManage()) co_return;
  QPointer<VoiceChannelsDialog> self(this);
  QPointer<VoiceNameDialog> d = new VoiceNameDialog(this);
  co_await waitForDialog(d);
  // The name dialog is a child of this one, so it can be destroyed with it during the wait.
  if (!d) co_return;
  // Read before the dialog is scheduled for deletion; a cancelled dialog gives the same empty name
  // as a blank field.
  const QString name = d->result() == QDialog::Accepted ? d->text() : QString();
  d->hide();
  d->deleteLater();
  if (!self || closed_ || name.isEmpty()) co_return;
  QPointer<OrvoSession> session = session_;
  const Room room = room_;
  // Captures copies and not the dialog, so the request doesn't depend on the dialog staying alive.
  const Change action = [session, room, name]() -> QCoro::Task<> {
    if (!session) throw std::runtime_error("no session");
    co_await session->createVoiceChannel(room, name);
  };
  co_await update(action);
}

// The channel with the id "general" can't be removed: it is refused here and rebuild() gives it no
// delete button.
QCoro::Task<> VoiceChannelsDialog::remove(ChannelRef channel) {
  if (busy_ || !canManage() || channel.id == QLatin1String("general")) co_return;
  QPointer<VoiceChannelsDialog> self(this);
  const bool yes = co_await confirmRemoval(this, channel.name);
  if (!yes || !self || closed_) co_return;
  QPointer<OrvoSession> session = session_;
  const Room room = room_;
  const Change action = [session, room, id = channel.id]() -> QCoro::Task<> {
    if (!session) throw std::runtime_error("no session");
    co_await session->removeVoiceChannel(room, id);
  };
  co_await update(action);
}

// Sets all visible state from the fields, so each change of a field that shows must be followed by
// a call. The progress bar appears only for a load with no earlier answer; a reload keeps the list
// in view without it. A change error needs an answer to be shown.
void VoiceChannelsDialog::rebuild() {
  progress_->setVisible(loading_ && !answer_);
  retry_->setVisible(listFailed_);
  errorLabel_->setVisible(answer_ && error_);
  errorLabel_->setText(errorText());
  // Taking an item from a layout deletes neither the item nor its widget, so both are deleted
  // here. The stretch at the end has no widget, and deleting null does nothing.
  while (QLayoutItem* item = list_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const bool manage = canManage();
  for (const ChannelRef& c : listed()) {
    auto* row = new QWidget();
    row->setObjectName(QStringLiteral("voiceRoom/") + c.id);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* pick = new QPushButton(
        ui::Icons::icon(QStringLiteral("volume_up"), ui::Theme::scheme().onSurfaceVariant), c.name,
        row);
    pick->setObjectName(QStringLiteral("voiceRoomPick"));
    pick->setFlat(true);
    pick->setStyleSheet(QStringLiteral("text-align: left; padding: 6px;"));
    pick->setEnabled(!busy_);
    // The channel is captured by copy because the list from listed() is gone once the loop ends.
    connect(pick, &QPushButton::clicked, this, [this, c] {
      if (busy_) return;
      chosen_ = c;
      accept();
    });
    line->addWidget(pick, 1);
    if (manage && c.id != QLatin1String("general")) {
      auto* del = new QToolButton(row);
      del->setObjectName(QStringLiteral("voiceRoomDelete"));
      del->setIcon(ui::Icons::icon(QStringLiteral("delete"), ui::Theme::scheme().onSurfaceVariant));
      del->setToolTip(QStringLiteral("Удалить канал"));
      del->setAccessibleName(QStringLiteral("Удалить канал"));
      del->setAutoRaise(true);
      del->setEnabled(!busy_);
      connect(del, &QToolButton::clicked, this, [this, c] { remove(c); });
      line->addWidget(del);
    }
    list_->addWidget(row);
  }
  list_->addStretch(1);
  create_->setVisible(answer_ && manage);
  create_->setEnabled(!busy_);
  keepEnterInFields(this);
}

// Without a context widget there is no window to attach to, so the answer is none. The dialog is
// opened without blocking, and load() fills it while this coroutine waits for the outcome.
QCoro::Task<std::optional<ChannelRef>> chooseVoiceChannel(QWidget* context, OrvoSession* session,
                                                          Room room) {
  if (!context) co_return std::nullopt;
  QPointer<VoiceChannelsDialog> dialog =
      new VoiceChannelsDialog(session, std::move(room), context->window());
  dialog->open();
  dialog->load();
  co_return co_await dialogOutcome(dialog, [](VoiceChannelsDialog& d) { return d.chosen(); });
}

}  // namespace kiv::servers
