/*
 * Shows a searchable dialog over the messages of one loaded page and returns the one the user
 * picks. Kind, query and label are plain state: each setter stores its value and calls rebuild(),
 * which redraws the list from page_ through listed() and matches(). Rows carry their index in
 * listed(), so any change to the page or a filter must be followed by rebuild() before the next
 * click. Loading older history replaces page_ and goes the same way. show() owns the dialog's
 * lifetime and hands back the result.
 */
#include "media/chat_attachments.h"

#include <algorithm>

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv {

namespace {

struct KindName {
  ChatAttachments::Kind kind;
  const char* name;
};
// The names accepted for the initial kind. A kind without an entry here cannot be chosen through
// the configuration.
constexpr KindName kKindNames[] = {
    {ChatAttachments::Kind::all, "all"},     {ChatAttachments::Kind::visual, "visual"},
    {ChatAttachments::Kind::image, "image"}, {ChatAttachments::Kind::video, "video"},
    {ChatAttachments::Kind::audio, "audio"}, {ChatAttachments::Kind::voice, "voice"},
    {ChatAttachments::Kind::file, "file"},   {ChatAttachments::Kind::gif, "gif"},
    {ChatAttachments::Kind::link, "link"},
};

struct Chip {
  const char* text;
  ChatAttachments::Kind kind;
};
// The array order is the order of the chips on screen.
constexpr Chip kChips[] = {
    {"Все", ChatAttachments::Kind::all},         {"Фото и видео", ChatAttachments::Kind::visual},
    {"Фото", ChatAttachments::Kind::image},      {"Видео", ChatAttachments::Kind::video},
    {"GIF", ChatAttachments::Kind::gif},         {"Аудио", ChatAttachments::Kind::audio},
    {"Голосовые", ChatAttachments::Kind::voice}, {"Файлы", ChatAttachments::Kind::file},
    {"Ссылки", ChatAttachments::Kind::link},
};

// Compiled once on first use. The pattern is not anchored, so a link anywhere in the text counts.
const QRegularExpression& linkPattern() {
  static const QRegularExpression re(QStringLiteral("https?://\\S+"));
  return re;
}

}  // namespace

// An unknown name gives none rather than a default; the constructor turns that into `all`.
std::optional<ChatAttachments::Kind> ChatAttachments::kindNamed(const QString& name) {
  for (const auto& k : kKindNames)
    if (name == QLatin1String(k.name)) return k.kind;
  return std::nullopt;
}

// Takes over the page and initial kind first, because the chips read kind_ and the closing
// rebuild() reads both. That call also needs every widget to exist, so it has to stay last.
ChatAttachments::ChatAttachments(ChatAttachmentsConfig config, QWidget* parent)
    : QDialog(parent), config_(std::move(config)) {
  setObjectName(QStringLiteral("chatAttachments"));
  setModal(true);
  setFixedSize(620, 520);
  page_ = config_.page;
  kind_ = kindNamed(config_.initialKind).value_or(Kind::all);
  const auto& scheme = ui::Theme::scheme();

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 12, 16, 12);
  column->setSpacing(10);
  auto* header = new QHBoxLayout();
  auto* title = new QLabel(
      config_.savedMode ? QStringLiteral("Поиск в избранном") : QStringLiteral("Вложения чата"),
      this);
  title->setObjectName(QStringLiteral("galleryTitle"));
  title->setFont(ui::Theme::font(17, QFont::DemiBold));
  header->addWidget(title, 1);
  auto* close = new QToolButton(this);
  close->setObjectName(QStringLiteral("galleryClose"));
  close->setAutoRaise(true);
  close->setIcon(ui::Icons::icon(QStringLiteral("close"), scheme.onSurfaceVariant));
  close->setToolTip(QStringLiteral("Закрыть"));
  close->setAccessibleName(QStringLiteral("Закрыть"));
  connect(close, &QToolButton::clicked, this, [this] { reject(); });
  header->addWidget(close);
  column->addLayout(header);

  search_ = new QLineEdit(this);
  search_->setObjectName(QStringLiteral("gallerySearch"));
  search_->setPlaceholderText(config_.savedMode ? QStringLiteral("Найти текст, ссылку или файл")
                                                : QStringLiteral("Найти по имени файла"));
  search_->addAction(ui::Icons::icon(QStringLiteral("search"), scheme.onSurfaceVariant),
                     QLineEdit::LeadingPosition);
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& t) { setQuery(t); });
  column->addWidget(search_);

  auto* chipRow = new QHBoxLayout();
  chipRow->setSpacing(8);
  chips_ = new QButtonGroup(this);
  chips_->setExclusive(true);
  for (const Chip& c : kChips) {
    // Outside saved mode matches() drops messages without an attachment, so a link chip would
    // never list anything.
    if (c.kind == Kind::link && !config_.savedMode) continue;
    auto* b = new QPushButton(QString::fromUtf8(c.text), this);
    b->setObjectName(QStringLiteral("galleryChip"));
    b->setCheckable(true);
    b->setChecked(c.kind == kind_);
    // The button id is the kind's number, which lets the click handler cast it back and rebuild()
    // find the chip for kind_.
    chips_->addButton(b, int(c.kind));
    chipRow->addWidget(b);
  }
  chipRow->addStretch(1);
  // idClicked reports user clicks only, so the setChecked in rebuild() does not lead back here.
  connect(chips_, &QButtonGroup::idClicked, this, [this](int id) { setKind(Kind(id)); });
  column->addLayout(chipRow);

  tagBox_ = new QComboBox(this);
  tagBox_->setObjectName(QStringLiteral("galleryTags"));
  // The item data is the label to filter by; the first entry holds an empty string, which means no
  // label filter.
  connect(tagBox_, &QComboBox::activated, this,
          [this](int i) { setLabel(i >= 0 ? tagBox_->itemData(i).toString() : QString()); });
  column->addWidget(tagBox_);

  refusal_ = new QLabel(config_.downloadRefusal, this);
  refusal_->setObjectName(QStringLiteral("galleryRefusal"));
  // Plain text keeps characters such as < in the configured message from being read as markup.
  refusal_->setTextFormat(Qt::PlainText);
  refusal_->setWordWrap(true);
  refusal_->setStyleSheet(QStringLiteral("color:%1;").arg(scheme.onSurfaceVariant.name()));
  column->addWidget(refusal_);

  auto* listPlace = new QWidget(this);
  listStack_ = new QStackedLayout(listPlace);
  list_ = new QListWidget(listPlace);
  list_->setObjectName(QStringLiteral("galleryList"));
  list_->setIconSize(QSize(20, 20));
  list_->setUniformItemSizes(true);
  connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    // A refused row must not become the result, whatever its item flags let through.
    if (item->data(Qt::UserRole + 1).toString() == QLatin1String("refused")) return;
    const int i = item->data(Qt::UserRole).toInt();
    // The list is computed again rather than stored. It matches the rows because page and filters
    // are unchanged since the last rebuild(); the range check covers a bad index.
    const QList<ChatMessage> shown = listed();
    if (i < 0 || i >= shown.size()) return;
    result_ = shown[i];
    accept();
  });
  empty_ = new QLabel(QStringLiteral("В загруженной истории совпадений нет."), listPlace);
  empty_->setObjectName(QStringLiteral("galleryEmpty"));
  empty_->setAlignment(Qt::AlignCenter);
  listStack_->addWidget(list_);
  listStack_->addWidget(empty_);
  column->addWidget(listPlace, 1);

  older_ = new QPushButton(this);
  older_->setObjectName(QStringLiteral("galleryOlder"));
  older_->setFlat(true);
  connect(older_, &QPushButton::clicked, this, [this] { loadOlder(); });
  column->addWidget(older_, 0, Qt::AlignCenter);

  rebuild();
}

// Opens the dialog without blocking and waits for `finished`. The pointer is guarded because the
// parent may destroy the dialog during the wait, which counts as no choice.
QCoro::Task<std::optional<ChatMessage>> ChatAttachments::show(ChatAttachmentsConfig config,
                                                              QWidget* parent) {
  QPointer<ChatAttachments> dialog = new ChatAttachments(std::move(config), parent);
  dialog->open();
  co_await qCoro(dialog.data(), &QDialog::finished);
  if (!dialog) co_return std::nullopt;
  // From here on a loadOlder() still in flight leaves the dialog alone, even though the object
  // lives until the event loop runs the deferred deletion. The result is copied out before that.
  dialog->closed_ = true;
  std::optional<ChatMessage> result = dialog->result();
  dialog->deleteLater();
  co_return result;
}

// True for a GIF attachment and for a body that the optional gifLink callback recognises, so a
// message without an attachment can be a GIF too.
bool ChatAttachments::isGif(const ChatMessage& m) const {
  if (m.attachment && m.attachment->gif()) return true;
  return config_.gifLink && config_.gifLink(m.body);
}

// A message must pass the label, the saved-mode rule, the query and finally the kind. Outside
// saved mode only attachments get through, so the `gif` kind lists linked GIFs in saved mode
// alone.
bool ChatAttachments::matches(const ChatMessage& m) const {
  if (!label_.isEmpty()) {
    const QString tag = config_.tagOf ? config_.tagOf(m) : QString();
    if (tag != label_) return false;
  }
  const bool gif = isGif(m);
  // A GIF link belongs to the `gif` kind and is kept out of `link`.
  const bool link = !m.attachment && !gif && linkPattern().match(m.body).hasMatch();
  const QString text = m.attachment && config_.name ? config_.name(m.body) : m.body;
  if (!m.attachment && !config_.savedMode) return false;
  // query_ is already lower case, so only the text is converted here. An empty query is contained
  // in every text and filters nothing.
  if (!text.toLower().contains(query_)) return false;
  const auto& a = m.attachment;
  switch (kind_) {
    case Kind::all:
      return true;
    case Kind::visual:
      return a && a->visual();
    case Kind::image:
      // GIFs are left out of `image` and `video`, as they have a kind of their own.
      return a && a->image && !gif;
    case Kind::video:
      return a && a->video && !gif;
    case Kind::audio:
      return a && a->audio;
    case Kind::voice:
      // Voice messages are told apart from other audio only by how the body begins, so changing
      // that text where it is written would empty this kind. They are listed under `audio` as
      // well.
      return a && a->audio && m.body.startsWith(QStringLiteral("Голосовое сообщение KIV"));
    case Kind::file:
      // Whatever is neither visual nor audio, the same split by which rebuild() decides between
      // opening and downloading.
      return a && !a->visual() && !a->audio;
    case Kind::gif:
      return gif;
    case Kind::link:
      return link;
  }
  return false;
}

// Keeps the page's order; the position in this list is the index stored in each row.
QList<ChatMessage> ChatAttachments::listed() const {
  QList<ChatMessage> out;
  for (const auto& m : page_.events)
    if (matches(m)) out.append(m);
  return out;
}

// Collects from the whole page, not the filtered list, so picking one label does not remove the
// others from the box.
QStringList ChatAttachments::tags() const {
  QStringList out;
  if (!config_.tagOf) return out;
  QSet<QString> seen;
  for (const auto& m : page_.events) {
    const QString t = config_.tagOf(m);
    if (!t.isEmpty() && !seen.contains(t)) {
      seen.insert(t);
      out.append(t);
    }
  }
  std::sort(out.begin(), out.end());  // by code unit
  return out;
}

void ChatAttachments::setKind(Kind kind) {
  kind_ = kind;
  rebuild();
}

void ChatAttachments::setQuery(const QString& text) {
  // matches() compares against lower-case text, so the query has to be folded here; outer spaces
  // are ignored.
  query_ = text.trimmed().toLower();
  rebuild();
}

void ChatAttachments::setLabel(const QString& label) {
  label_ = label;
  rebuild();
}

// Does nothing while a load is running or when no loader is configured. The first rebuild() shows
// the loading state, the second the new page or the retry text. An exception ends here as failed_
// and is not passed on.
QCoro::Task<> ChatAttachments::loadOlder() {
  if (loading_ || !config_.loadOlder) co_return;
  QPointer<ChatAttachments> self(this);
  loading_ = true;
  failed_ = false;
  rebuild();
  try {
    GalleryPage page = co_await config_.loadOlder();
    // The page is replaced, not extended, so the loader has to return the events already shown
    // along with the older ones. `self` is checked before closed_, which is a member.
    if (self && !closed_) page_ = std::move(page);
  } catch (...) {
    if (self && !closed_) failed_ = true;
  }
  if (self && !closed_) {
    loading_ = false;
    rebuild();
  }
}

// Redraws chips, label box, rows and footer from the current state. It is the one place that maps
// state to widgets, so setters and loads need only change fields and call it.
void ChatAttachments::rebuild() {
  const auto& scheme = ui::Theme::scheme();
  // There may be no button for the kind: `link` has no chip outside saved mode.
  if (auto* b = chips_->button(int(kind_))) b->setChecked(true);

  const QStringList t = tags();
  tagBox_->setVisible(!t.isEmpty());
  // Clearing and refilling changes the current index; signals stay off so that this is not
  // announced as a change.
  tagBox_->blockSignals(true);
  tagBox_->clear();
  tagBox_->addItem(QStringLiteral("Все метки"), QString());
  for (const QString& tag : t) tagBox_->addItem(tag, tag);
  // Entry 0 is "all", so labels are shifted by one: with labels a and b, choosing b gives indexOf
  // 1 and index 2.
  const int at = label_.isEmpty() ? 0 : int(t.indexOf(label_)) + 1;
  tagBox_->setCurrentIndex(std::max(0, at));
  tagBox_->blockSignals(false);

  list_->clear();
  bool anyRefused = false;
  const QList<ChatMessage> shown = listed();
  for (int i = 0; i < shown.size(); ++i) {
    const ChatMessage& m = shown[i];
    const auto& a = m.attachment;
    const QString icon = !a         ? QStringLiteral("chat_bubble")
                         : a->image ? QStringLiteral("image")
                         : a->video ? QStringLiteral("play_circle")
                         : a->audio ? QStringLiteral("music_note")
                                    : QStringLiteral("description");
    // Text, visual media and audio open; other files are downloads. A refusal text turns just
    // those into refused rows, so a document is "download" without the text and "refused" with it,
    // while a photo is "open" in both cases.
    const bool opens = !a || a->visual() || a->audio;
    const bool refused = !opens && !config_.downloadRefusal.isEmpty();
    anyRefused = anyRefused || refused;
    const QString title = a && config_.name ? config_.name(m.body) : m.body;
    // Line breaks become spaces so that a long message stays on one line among rows of uniform
    // size.
    auto* item = new QListWidgetItem(ui::Icons::icon(icon, scheme.onSurfaceVariant),
                                     QString(title).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    // Index and role are what the click handler reads back.
    item->setData(Qt::UserRole, i);
    const QString role = opens     ? QStringLiteral("open")
                         : refused ? QStringLiteral("refused")
                                   : QStringLiteral("download");
    item->setData(Qt::UserRole + 1, role);
    item->setToolTip(opens     ? QStringLiteral("Открыть")
                     : refused ? config_.downloadRefusal
                               : QStringLiteral("Скачать"));
    // Listed, but it cannot be chosen: choosing would download it.
    if (refused) item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
    list_->addItem(item);
    // The trailing symbol: a chevron for what opens, an arrow for a
    // download, a lock for a file that cannot be downloaded here.
    const QString symbol = opens     ? QStringLiteral("chevron_right")
                           : refused ? QStringLiteral("lock")
                                     : QStringLiteral("download");
    auto* trail = new QLabel();
    trail->setObjectName(QStringLiteral("galleryTrail"));
    trail->setProperty("symbol", symbol);
    // Lets a click on the symbol reach the row beneath it.
    trail->setAttribute(Qt::WA_TransparentForMouseEvents);
    trail->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    trail->setPixmap(ui::Icons::icon(symbol, scheme.onSurfaceVariant, 18).pixmap(18, 18));
    // The item must already be in the list for this; the list then owns the label, which was made
    // without a parent.
    list_->setItemWidget(item, trail);
  }
  // Why the locked files cannot be chosen, while one is listed.
  refusal_->setVisible(anyRefused);
  // The cast gives both branches of the conditional one pointer type.
  listStack_->setCurrentWidget(shown.isEmpty() ? static_cast<QWidget*>(empty_) : list_);

  older_->setVisible(page_.hasOlder);
  older_->setEnabled(!loading_);
  // Loading takes precedence over failure. After a failed load the same button, enabled again,
  // serves as the retry.
  older_->setText(loading_  ? QStringLiteral("Загружаю…")
                  : failed_ ? QStringLiteral("Повторить загрузку")
                            : QStringLiteral("Загрузить старые вложения"));
}

}  // namespace kiv
