/*
 * Shows a dialog for picking an emoji, a catalogue GIF or a GIF file, and carries out the pick in
 * the composer. A choice is stored as a pick before the dialog is accepted; the composer waits for
 * the dialog to close, copies the pick, then inserts text, sends a GIF or queues files. Searches
 * and preview downloads are coroutines that can outlast the dialog or be overtaken by newer ones,
 * so they compare a shared life flag and a generation number after waiting. Handlers change the
 * state fields first and then call a refresh method, which brings the widgets into line.
 */
#include "composer/composer_picker.h"

#include <QButtonGroup>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QBuffer>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "chat/chat_dialogs.h"
#include "chat/orvo_chat.h"
#include "composer/attachments.h"
#include "composer/composer.h"
#include "composer/graphemes.h"
#include "media/gif_download.h"
#include "session/orvo_session.h"
#include "session/session_errors.h"
#include "settings/windows_desktop.h"
#include "ui/icons.h"
#include "ui/text_runs.h"
#include "ui/theme.h"

namespace kiv {

namespace {

// Width limit for decoded previews. The icon area of a card is 138 by 82, so a 240 by 135 picture
// still has pixels to spare when it is scaled to cover it.
constexpr int kPreviewWidth = 240;

// Group name and its entries as one text separated by single spaces.
// clang-format off
const std::pair<const char*, const char*> kEmojiTable[] = {
    {"Лица", "😀 😃 😄 😁 😆 😅 😂 🤣 🙂 🙃 😉 😊 😇 🥰 😍 🤩 😘 😋 😜 🤪 🤔 🫡 🤫 🤭 "
             "😎 😏 😒 🙄 😑 😴 🤤 😬 😳 🥺 😢 😭 😤 😡 🤯 🤣 🥳 🤨 😱 😮 🤢 🤒"},
    {"Жесты", "👋 🤚 ✋ 🖖 👌 🤌 ✌️ 🤞 🤟 🤘 👍 👎 👊 ✊ 👏 🙌 👐 🤝 🙏 🫶 💪 👀 🫂 🤷 🤦"},
    {"Сердца", "❤️ 🧡 💛 💚 💙 💜 🤎 🖤 🤍 💔 ❤️‍🔥 ❤️‍🩹 💕 💖 💗 💓 💞 💘 💝 💯 🔥 ✨ ⭐ 💫 🎉"},
    {"Предметы", "🎁 🎈 🎮 🎧 🎵 🎤 🎬 📷 💻 📱 💬 💡 🧠 📌 🔔 🛠️ 🚀 🏆 🥇 ⚡ ✅ ❌ ❓ ❗ 💀"},
    {"Животные", "🐶 🐱 🐭 🐹 🐰 🦊 🐻 🐼 🐨 🐯 🦁 🐮 🐷 🐸 🐵 🦄 🐥 🐧 🦉 🦋 🐝 🐢 🐙 🐬"},
    {"Еда", "🍎 🍓 🍉 🍒 🍌 🥑 🍕 🍔 🍟 🌮 🍜 🍣 🍿 🍩 🍪 🎂 🍫 🍦 ☕ 🍵 🧋 🍺 🍷 🥤"},
};
// clang-format on

GifFileChooser& fileChooser() {
  // The function-local static gives the setter and the reader one shared chooser; the reference
  // return is what lets the setter assign to it. It stays empty until something is set.
  static GifFileChooser chooser;
  return chooser;
}

// Plain text format matters because labels also show messages made at run time: with QLabel's
// automatic detection, markup in them would be rendered.
QLabel* plainLabel(const QString& text, QWidget* parent, const char* name) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

// The tip doubles as the accessible name, since the button has no text a screen reader could use.
QToolButton* iconButton(const char* icon, const QString& tip, const char* name, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setIcon(ui::Icons::icon(QString::fromLatin1(icon), ui::Theme::scheme().onSurfaceVariant));
  b->setToolTip(tip);
  b->setAccessibleName(tip);
  b->setAutoRaise(true);
  return b;
}

// A preview picture decoded at the card's width, or a null image.
QImage decodePreview(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // The size is asked for before decoding, so an oversized picture is turned down without
  // allocating its pixels. 8000 by 5000 is exactly 40,000,000 and passes; one more row does not.
  // The product is taken in 64 bits so that large dimensions cannot overflow it.
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > 40'000'000)
    return {};
  // Shrinks wide pictures and leaves narrow ones as they are: 480 by 270 becomes 240 by 135. For
  // 1000 by 2 the integer division gives 0, which max raises to 1 to keep the size valid. The
  // pixel limit above also keeps the height times 240 within int.
  if (size.width() > kPreviewWidth)
    reader.setScaledSize(
        QSize(kPreviewWidth, std::max(1, size.height() * kPreviewWidth / size.width())));
  // A failed decode gives a null image, which the preview loader tests for.
  return reader.read();
}

}  // namespace

// Replaces the file dialog for the whole process; setting an empty chooser brings the system
// dialog back.
void setGifFileChooser(GifFileChooser chooser) { fileChooser() = std::move(chooser); }

// An empty list is the normal result of a cancelled dialog, so the caller has to expect it.
QStringList chooseGifFiles(QWidget* parent) {
  if (fileChooser()) return fileChooser()(parent);
  return QFileDialog::getOpenFileNames(parent, QStringLiteral("Выбрать GIF"), QString(),
                                       QStringLiteral("GIF (*.gif)"));
}

// The table is split once, on the first call, and the list lives until the program ends, so
// references into it stay valid.
const QList<EmojiGroup>& ComposerPicker::emojiGroups() {
  static const QList<EmojiGroup> groups = [] {
    QList<EmojiGroup> out;
    for (const auto& [name, text] : kEmojiTable) {
      EmojiGroup g{QString::fromUtf8(name), {}};
      // Splitting at spaces keeps emoji made of several code points whole. Repeats are dropped at
      // their later place: 🤣 stands twice in the first group and keeps its first position.
      for (const QString& e : QString::fromUtf8(text).split(QLatin1Char(' ')))
        if (!g.entries.contains(e)) g.entries << e;
      out << g;
    }
    return out;
  }();
  return groups;
}

// Yields the territory of the system locale, not its language: a system set to Germany gives "DE".
// Without a known territory there is no value, and the search goes out without a locale.
std::optional<QString> ComposerPicker::searchLocale() {
  const QLocale::Territory territory = QLocale::system().territory();
  if (territory == QLocale::AnyTerritory) return std::nullopt;
  const QString code = QLocale::territoryToCode(territory);
  if (code.isEmpty()) return std::nullopt;
  return code;
}

// Segment ids and page indexes must agree: 0 is emoji, 1 is GIF. When GIFs are not allowed,
// neither the segments nor the GIF panel are created, so code touching their widgets has to check
// first.
ComposerPicker::ComposerPicker(OrvoSession* session, bool allowGifs, QWidget* parent)
    : QDialog(parent), session_(session), allowGifs_(allowGifs) {
  setObjectName(QStringLiteral("composerPicker"));
  setWindowTitle(QStringLiteral("Эмодзи и GIF"));
  const auto& scheme = ui::Theme::scheme();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 12, 16, 16);
  column->setSpacing(8);

  auto* titleRow = new QHBoxLayout();
  auto* title = plainLabel(QStringLiteral("Эмодзи и GIF"), this, "pickerTitle");
  title->setFont(ui::Theme::font(16, QFont::DemiBold));
  titleRow->addWidget(title, 1);
  auto* close = iconButton("close", QStringLiteral("Закрыть"), "pickerClose", this);
  connect(close, &QToolButton::clicked, this, [this] { reject(); });
  titleRow->addWidget(close);
  column->addLayout(titleRow);

  auto* content = new QWidget(this);
  content->setFixedSize(470, 420);
  auto* inner = new QVBoxLayout(content);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(8);
  segments_ = new QButtonGroup(this);
  segments_->setExclusive(true);
  if (allowGifs_) {
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    const char* names[] = {"segmentEmoji", "segmentGif"};
    const QString labels[] = {QStringLiteral("Эмодзи"), QStringLiteral("GIF")};
    for (int i = 0; i < 2; ++i) {
      auto* b = new QPushButton(labels[i], content);
      b->setObjectName(QString::fromLatin1(names[i]));
      b->setCheckable(true);
      // Push buttons in a QDialog are auto-default, so Enter in the search or link field would
      // also click one of them. The other push buttons here switch it off for the same reason.
      b->setAutoDefault(false);
      b->setStyleSheet(QStringLiteral("QPushButton{border:1px solid %1;padding:6px 18px;%2}"
                                      "QPushButton:checked{background:%3;color:%4;}")
                           .arg(scheme.outline.name(),
                                i == 0 ? QStringLiteral("border-top-left-radius:16px;"
                                                        "border-bottom-left-radius:16px;")
                                       : QStringLiteral("border-top-right-radius:16px;"
                                                        "border-bottom-right-radius:16px;"),
                                scheme.primaryContainer.name(), scheme.onPrimaryContainer.name()));
      segments_->addButton(b, i);
      row->addWidget(b, 1);
    }
    segments_->button(0)->setChecked(true);
    // idClicked reports clicks and not setChecked, so the initial check above does not start a
    // search, and showGifTab can set the button without calling itself again.
    connect(segments_, &QButtonGroup::idClicked, this, [this](int id) { showGifTab(id == 1); });
    inner->addLayout(row);
  }
  tabs_ = new QStackedWidget(content);
  tabs_->addWidget(buildEmojiPanel());
  if (allowGifs_) tabs_->addWidget(buildGifPanel());
  inner->addWidget(tabs_, 1);
  column->addWidget(content);
  // Fills the grid that buildEmojiPanel created, so it has to come after that call.
  refreshEmoji();
}

QWidget* ComposerPicker::buildEmojiPanel() {
  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("emojiPanel"));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  auto* chips = new QHBoxLayout();
  chips->setSpacing(4);
  const auto& scheme = ui::Theme::scheme();
  for (int i = 0; i < emojiGroups().size(); ++i) {
    auto* chip = new QPushButton(emojiGroups()[i].name, panel);
    chip->setObjectName(QStringLiteral("emojiGroup%1").arg(i));
    chip->setCheckable(true);
    chip->setAutoDefault(false);
    chip->setStyleSheet(QStringLiteral("QPushButton{border:1px solid %1;border-radius:8px;"
                                       "padding:4px 8px;}"
                                       "QPushButton:checked{background:%2;color:%3;}")
                            .arg(scheme.outlineVariant.name(), scheme.primaryContainer.name(),
                                 scheme.onPrimaryContainer.name()));
    // The chips are in no button group, so a click on the current one unchecks it; the refresh
    // behind setGroup puts the check back.
    connect(chip, &QPushButton::clicked, this, [this, i] { setGroup(i); });
    chips->addWidget(chip);
    chips_ << chip;
  }
  chips->addStretch(1);
  column->addLayout(chips);
  auto* scroll = new QScrollArea(panel);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  emojiGrid_ = new QWidget(scroll);
  emojiLayout_ = new QGridLayout(emojiGrid_);
  emojiLayout_->setSpacing(2);
  emojiLayout_->setContentsMargins(0, 0, 0, 0);
  scroll->setWidget(emojiGrid_);
  column->addWidget(scroll, 1);
  return panel;
}

// Out-of-range groups are ignored, which keeps group_ a valid index for refreshEmoji.
void ComposerPicker::setGroup(int group) {
  if (group < 0 || group >= emojiGroups().size()) return;
  group_ = group;
  refreshEmoji();
}

void ComposerPicker::refreshEmoji() {
  for (int i = 0; i < chips_.size(); ++i) chips_[i]->setChecked(i == group_);
  // takeAt hands over the layout item, but the button remains a child of the grid widget. Both
  // have to be deleted, or old buttons would stay on screen under the new ones.
  while (QLayoutItem* item = emojiLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  QFont font = ui::Theme::font(24);
  // The Windows emoji font is tried first, with the theme's families as fallbacks for glyphs it
  // lacks.
  QStringList families{QStringLiteral("Segoe UI Emoji")};
  families << ui::Theme::emojiFamilies();
  font.setFamilies(families);
  const QStringList& entries = emojiGroups()[group_].entries;
  for (int i = 0; i < entries.size(); ++i) {
    auto* b = new QToolButton(emojiGrid_);
    b->setObjectName(QStringLiteral("emoji"));
    b->setText(entries[i]);
    b->setToolTip(entries[i]);
    b->setAccessibleName(entries[i]);
    b->setFont(font);
    b->setAutoRaise(true);
    b->setFixedSize(54, 48);
    const QString emoji = entries[i];
    connect(b, &QToolButton::clicked, this,
            [this, emoji] { choose(ComposerPickKind::emoji, emoji); });
    // Eight to a row: index 10 lands in row 1, column 2.
    emojiLayout_->addWidget(b, i / 8, i % 8);
  }
  // Gives the stretch to the first row past the entries: 25 entries fill rows 0 to 3, and (25 + 7)
  // / 8 is 4.
  emojiLayout_->setRowStretch(int(entries.size() + 7) / 8, 1);
}

// Creates the widgets that refreshGifs drives, and calls it last because it touches nearly all of
// them. The two text fields are mirrored into query_ and link_, which search and shareLink read
// instead of the widgets.
QWidget* ComposerPicker::buildGifPanel() {
  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("gifPanel"));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);

  auto* searchRow = new QHBoxLayout();
  searchField_ = new QLineEdit(panel);
  searchField_->setObjectName(QStringLiteral("gifSearch"));
  searchField_->setPlaceholderText(QStringLiteral("Поиск GIF в KLIPY"));
  searchField_->setMaxLength(80);
  connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& t) { query_ = t; });
  connect(searchField_, &QLineEdit::returnPressed, this, [this] { search(); });
  searchRow->addWidget(searchField_, 1);
  searchButton_ = iconButton("search", QStringLiteral("Найти GIF"), "gifSearchButton", panel);
  connect(searchButton_, &QToolButton::clicked, this, [this] { search(); });
  searchRow->addWidget(searchButton_);
  column->addLayout(searchRow);

  progress_ = new QProgressBar(panel);
  progress_->setObjectName(QStringLiteral("gifProgress"));
  // An empty range turns the bar into a busy indicator, as the length of a search is unknown.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(3);
  column->addWidget(progress_);

  errorLabel_ = plainLabel(QString(), panel, "gifError");
  errorLabel_->setWordWrap(true);
  errorLabel_->setStyleSheet(QStringLiteral("color:%1;").arg(ui::Theme::scheme().error.name()));
  column->addWidget(errorLabel_);

  results_ = new QStackedWidget(panel);
  // The page order is fixed by the numbers in refreshGifs: 0 is blank, 1 says that nothing was
  // found, 2 is the result grid.
  results_->addWidget(new QWidget(results_));
  empty_ = plainLabel(QStringLiteral("GIF не найдены"), results_, "gifEmpty");
  empty_->setAlignment(Qt::AlignCenter);
  results_->addWidget(empty_);
  auto* scroll = new QScrollArea(results_);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  resultGrid_ = new QWidget(scroll);
  auto* gridColumn = new QVBoxLayout(resultGrid_);
  gridColumn->setContentsMargins(0, 0, 0, 0);
  // The cards get a layout of their own inside the column, so rebuildResults can empty it without
  // deleting the button for more results.
  resultLayout_ = new QGridLayout();
  resultLayout_->setSpacing(6);
  gridColumn->addLayout(resultLayout_);
  moreButton_ = new QPushButton(QStringLiteral("Ещё GIF"), resultGrid_);
  moreButton_->setObjectName(QStringLiteral("gifMore"));
  moreButton_->setFlat(true);
  moreButton_->setAutoDefault(false);
  connect(moreButton_, &QPushButton::clicked, this, [this] { search(true); });
  gridColumn->addWidget(moreButton_, 0, Qt::AlignHCenter);
  gridColumn->addStretch(1);
  scroll->setWidget(resultGrid_);
  results_->addWidget(scroll);
  column->addWidget(results_, 1);

  auto* linkRow = new QHBoxLayout();
  linkField_ = new QLineEdit(panel);
  linkField_->setObjectName(QStringLiteral("gifLink"));
  linkField_->setPlaceholderText(QStringLiteral("Ссылка на GIF с ") + klipyWebHost());
  connect(linkField_, &QLineEdit::textChanged, this, [this](const QString& t) { link_ = t; });
  connect(linkField_, &QLineEdit::returnPressed, this, [this] { shareLink(); });
  linkRow->addWidget(linkField_, 1);
  auto* sendLink = iconButton("send", QStringLiteral("Отправить ссылку"), "gifLinkSend", panel);
  connect(sendLink, &QToolButton::clicked, this, [this] { shareLink(); });
  linkRow->addWidget(sendLink);
  column->addLayout(linkRow);

  auto* actions = new QHBoxLayout();
  auto* site = new QPushButton(QStringLiteral("Открыть KLIPY"), panel);
  site->setObjectName(QStringLiteral("gifOpenSite"));
  site->setFlat(true);
  site->setAutoDefault(false);
  connect(site, &QPushButton::clicked, this, [this] { openSite(); });
  actions->addWidget(site);
  auto* file = new QPushButton(QStringLiteral("Выбрать GIF-файл"), panel);
  file->setObjectName(QStringLiteral("gifFile"));
  file->setFlat(true);
  file->setAutoDefault(false);
  // Just records the kind and closes the dialog; the file dialog opens afterwards, from
  // openComposerPicker.
  connect(file, &QPushButton::clicked, this, [this] { choose(ComposerPickKind::gifFile); });
  actions->addWidget(file);
  actions->addStretch(1);
  column->addLayout(actions);

  auto* notice = plainLabel(QStringLiteral("Каталог предоставлен KLIPY"), panel, "gifNotice");
  notice->setFont(ui::Theme::font(11));
  notice->setStyleSheet(
      QStringLiteral("color:%1;").arg(ui::Theme::scheme().onSurfaceVariant.name()));
  column->addWidget(notice);
  refreshGifs();
  return panel;
}

// The first visit starts a search with whatever the field holds, normally nothing. search sets
// started_ before its first wait, so switching back and forth keeps the results.
void ComposerPicker::showGifTab(bool gifTab) {
  if (!allowGifs_) return;
  gifTab_ = gifTab;
  segments_->button(gifTab ? 1 : 0)->setChecked(true);
  tabs_->setCurrentIndex(gifTab ? 1 : 0);
  if (gifTab && !started_) search();
}

// Derives the look of the GIF panel from loading_, error_, items_ and more_. Without a GIF panel
// searchField_ is null and there is nothing to do.
void ComposerPicker::refreshGifs() {
  if (!searchField_) return;
  searchButton_->setEnabled(!loading_);
  progress_->setVisible(loading_);
  errorLabel_->setVisible(error_.has_value());
  errorLabel_->setText(error_.value_or(QString()));
  // "Nothing found" appears just when a search is neither running nor failed; during loading or
  // after an error the empty list shows the blank page. Results already there stay visible in both
  // cases.
  if (items_.isEmpty())
    results_->setCurrentIndex(!error_ && !loading_ ? 1 : 0);
  else
    results_->setCurrentIndex(2);
  moreButton_->setVisible(more_ && !items_.isEmpty());
  moreButton_->setEnabled(!loading_);
}

// Recreates the cards from items_. Raising the generation makes previews still loading for the old
// cards give up, and previewsShown_ restarts with the new set.
void ComposerPicker::rebuildResults() {
  ++resultsGeneration_;
  previewsShown_ = 0;
  while (QLayoutItem* item = resultLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const auto& scheme = ui::Theme::scheme();
  const QSize card(146, 112);
  for (int i = 0; i < items_.size(); ++i) {
    const KlipyGif& gif = items_[i];
    auto* b = new QToolButton(resultGrid_);
    b->setObjectName(QStringLiteral("gifCard"));
    b->setToolTip(ui::text::plainToolTip(gif.title));
    b->setAccessibleName(gif.title);
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setFixedSize(card);
    // Leaves 138 by 82 for the picture and the rest of the height for the caption below it.
    b->setIconSize(QSize(card.width() - 8, card.height() - 30));
    b->setIcon(ui::Icons::icon(QStringLiteral("gif_box"), scheme.onSurfaceVariant, 48));
    const QString line = gif.source && !gif.source->isEmpty() ? *gif.source : gif.title;
    b->setText(b->fontMetrics().elidedText(line, Qt::ElideRight, card.width() - 10));
    // Keeps the full caption, since the button text may have been shortened.
    b->setProperty("line", line);
    b->setStyleSheet(QStringLiteral("QToolButton{background:%1;color:%2;border-radius:10px;}")
                         .arg(scheme.surfaceContainerHigh.name(), scheme.onSurface.name()));
    // Captures the index, not the entry: the reference from the loop would dangle once items_
    // changes. The index stays right because a change of items_ is followed by a rebuild before
    // control returns to the event loop.
    connect(b, &QToolButton::clicked, this, [this, i] {
      if (i >= items_.size()) return;
      const KlipyGif gif = items_[i];
      choose(ComposerPickKind::klipy, klipyLink(gif.slug), &gif);
    });
    // Three to a row: index 4 lands in row 1, column 1.
    resultLayout_->addWidget(b, i / 3, i % 3);
    if (gif.preview) loadPreview(i, b);
  }
}

// Requires that the entry has a preview, because the optional is dereferenced unchecked;
// rebuildResults tests it before calling.
void ComposerPicker::loadPreview(int index, QToolButton* card) {
  QPointer<QToolButton> target(card);
  const int generation = resultsGeneration_;
  const QUrl address = *items_[index].preview;
  auto alive = alive_;
  // The coroutine lambda captures nothing and takes its data as parameters. Parameters are copied
  // into the coroutine frame, while captures would die with the temporary lambda at the first
  // wait.
  [](QPointer<QToolButton> target, QUrl address, std::shared_ptr<bool> alive, int generation,
     ComposerPicker* self) -> QCoro::Task<> {
    QByteArray bytes;
    try {
      auto download = gif::fetchMedia(address, QByteArrayLiteral("image/jpeg"),
                                      gif::kMaxPreviewBytes, gif::FetchLimits(), target.data());
      bytes = co_await std::move(download);
    } catch (...) {
      co_return;  // the card keeps its icon
    }
    // Decoding runs on a pool thread to keep the window responsive. QImage may be used there,
    // whereas the QPixmap has to wait until control is back on the GUI thread.
    QImage image = co_await QtConcurrent::run([bytes] { return decodePreview(bytes); });
    // The order counts: the life flag has to be tested before self is dereferenced for its
    // generation.
    if (!*alive || !target || image.isNull() || self->resultsGeneration_ != generation) co_return;
    const QSize box = target->iconSize();
    // Covering the area: scaled to fill, cut to the box.
    QImage cover = image.scaled(box, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // Cuts the middle out: for a box of 138 by 82, a 240 by 135 preview is scaled to 145 by 82 and
    // loses 3 columns on the left and 4 on the right.
    cover = cover.copy((cover.width() - box.width()) / 2, (cover.height() - box.height()) / 2,
                       box.width(), box.height());
    target->setIcon(QIcon(QPixmap::fromImage(cover)));
    ++self->previewsShown_;
  }(target, address, alive, generation, this);
}

// Loads page 1, or the page after the last one loaded. The code up to the first wait runs within
// the call, so the busy state shows at once. Starting another search makes the running one stale.
QCoro::Task<> ComposerPicker::search(bool next) {
  const int g = ++generation_;
  const int page = next ? page_ + 1 : 1;
  loading_ = true;
  started_ = true;
  error_.reset();
  // A new search drops the old cards right away; loading more keeps them and appends.
  if (!next) {
    items_.clear();
    rebuildResults();
  }
  refreshGifs();
  auto alive = alive_;
  QPointer<OrvoSession> session = session_;
  try {
    // Thrown here so that a missing session ends in the general handler below, with the same
    // message as other failures.
    if (!session) throw std::runtime_error("no session");
    KlipyQuery q;
    q.query = query_.trimmed();
    q.page = page;
    q.locale = searchLocale();
    auto call = session->klipy(std::move(q));
    const Json answer = co_await std::move(call);
    // A stale search leaves without clearing loading_, because that flag now belongs to the newer
    // search.
    if (!*alive || generation_ != g) co_return;
    items_ += readKlipyGifs(answer);
    // Anything but a real boolean true counts as no more pages, and kMaxPages ends the paging even
    // if the catalogue offers more.
    more_ = answer.contains("more") && answer["more"].is_boolean() && answer["more"].get<bool>() &&
            page < kMaxPages;
    // Advanced after a successful answer, so a failed request for page 3 leaves page_ at 2 and the
    // next try asks for 3 again.
    page_ = page;
    // Rebuilds the cards of earlier pages too, so their previews are requested again.
    rebuildResults();
  } catch (const UserMessageError& e) {
    // Errors meant for the user are shown in their own words; other exceptions get a general text.
    // A stale search reports neither.
    if (!*alive || generation_ != g) co_return;
    error_ = e.message();
  } catch (...) {
    if (!*alive || generation_ != g) co_return;
    error_ = QStringLiteral("Каталог сейчас недоступен.");
  }
  loading_ = false;
  refreshGifs();
}

// Records the pick before accept, because the waiting composer reads it once the dialog has
// finished. Closing by the cross rejects the dialog without coming through here, so no pick is
// set.
void ComposerPicker::choose(ComposerPickKind kind, const QString& value, const KlipyGif* gif) {
  ComposerPick pick;
  pick.kind = kind;
  pick.value = value;
  if (gif) {
    QHash<QString, QString> record;
    // The fully encoded form keeps the address in ASCII with its percent escapes intact.
    record.insert(QStringLiteral("media"), gif->media.toString(QUrl::FullyEncoded));
    if (gif->source) record.insert(QStringLiteral("source"), *gif->source);
    pick.gif = record;
  }
  pick_ = std::move(pick);
  accept();
}

// Tries the text as a link with a slug first, then as a direct GIF address. Neither way has a
// catalogue entry, so the pick carries no record and sendGif sends the value as ordinary text. If
// both fail, the dialog stays open with a hint.
void ComposerPicker::shareLink() {
  if (const auto slug = klipySlug(link_)) {
    choose(ComposerPickKind::klipy, klipyLink(*slug));
    return;
  }
  if (const auto address = klipyGifUri(link_.trimmed())) {
    choose(ComposerPickKind::klipy, address->toString(QUrl::FullyEncoded));
    return;
  }
  error_ = QStringLiteral("Вставь ссылку с KLIPY или выбери GIF-файл.");
  refreshGifs();
}

void ComposerPicker::openSite() {
  // The answer may arrive after the dialog is gone, hence the guarded pointer in the callback.
  QPointer<ComposerPicker> self(this);
  WindowsDesktop::openKlipy([self](bool opened) {
    if (!self || opened) return;
    self->error_ = QStringLiteral("Не удалось открыть KLIPY в браузере.");
    self->refreshGifs();
  });
}

// Opens the picker, without GIFs while a message is being edited, and acts on the result after it
// closes.
QCoro::Task<> Composer::openComposerPicker() {
  QPointer<Composer> self(this);
  QPointer<ComposerPicker> dialog =
      new ComposerPicker(chat_->session(), !chat_->editing_.has_value(), row_->window());
  co_await awaitDialog(dialog);
  // The dialog is a child of the window and may have been destroyed with it during the wait.
  if (!dialog) co_return;
  // Copied out before the dialog is scheduled for deletion.
  const std::optional<ComposerPick> pick = dialog->pick();
  dialog->deleteLater();
  // The composer, the chat and its busy flag may have changed while the dialog was open, so they
  // are tested again; self comes before chat_, which is a member.
  if (!pick || !self || !chat_->alive() || chat_->busy_) co_return;
  switch (pick->kind) {
    case ComposerPickKind::emoji: {
      const QString t = text();
      const QTextCursor c = field_->textCursor();
      int start = c.selectionStart();
      int end = c.selectionEnd();
      if (start < 0 || end < 0) start = end = int(t.size());
      // Replaces the selection, or inserts at the caret when nothing is selected. With "cd"
      // selected in "ab cd", start is 3 and end is 5; 😀 gives "ab 😀" and a caret at 5, as the
      // emoji takes two UTF-16 units.
      const QString next = t.left(start) + pick->value + t.mid(end);
      // The limit goes by graphemes and the caret by UTF-16 units, so the two counts must not be
      // mixed. A pick that would exceed 4000 leaves the text unchanged.
      if (composer::graphemeCount(next) <= kMaxText) setText(next, start + int(pick->value.size()));
      field_->setFocus();
      break;
    }
    case ComposerPickKind::klipy: {
      std::optional<QString> replyTo;
      if (chat_->replyTo_) replyTo = chat_->replyTo_->id;
      // This lambda is no coroutine itself: it passes its captures by value to sendGif, whose
      // frame holds copies, so they need not outlive the call.
      QCoro::Task<> task = chat_->run([this, value = pick->value, gif = pick->gif, replyTo] {
        return sendGif(value, gif, replyTo);
      });
      co_await std::move(task);
      break;
    }
    case ComposerPickKind::gifFile: {
      QCoro::Task<> task = chat_->run([this]() -> QCoro::Task<> {
        const QStringList files = chooseGifFiles(row_->window());
        // The file dialog runs its own event loop, during which the chat can end, so it is checked
        // again before queueing.
        if (!files.isEmpty() && chat_->alive()) attachments_->queueFiles(files);
        co_return;
      });
      co_await std::move(task);
      break;
    }
  }
}

// Finds or creates the transaction for a send. A hit does not move its entry, so the list stays
// ordered by first attempt; with 24 entries a new key pushes out the oldest.
QString Composer::gifTransaction(const QString& key) {
  // Looked up before anything is evicted, so a retry of the oldest entry
  // keeps its transaction.
  for (const auto& [k, txn] : gifTransactions_)
    if (k == key) return txn;
  while (gifTransactions_.size() >= kMaxGifTransactions) gifTransactions_.removeFirst();
  const QString txn = OrvoSession::newTransaction();
  gifTransactions_.push_back({key, txn});
  return txn;
}

QCoro::Task<> Composer::sendGif(QString value, std::optional<QHash<QString, QString>> gif,
                                std::optional<QString> replyTo) {
  QPointer<Composer> self(this);
  QPointer<OrvoSession> s = chat_->session();
  if (!s) co_return;
  const Room room = chat_->room();
  // The reply target is part of the key: value "x" in reply to "m7" gives "m7:x" and without a
  // reply ":x". The same GIF under two messages therefore counts as two sends.
  const QString key = replyTo.value_or(QString()) + QLatin1Char(':') + value;
  const QString txn = gifTransaction(key);
  // A catalogue pick is sent with its media record, a pasted link as plain text. If either send
  // throws, the lines below are skipped: the transaction stays listed for a retry and the reply
  // target is kept.
  if (gif) {
    Json record = Json::object();
    // In a fixed order: "media", then "source" when there is one.
    for (const char* field : {"media", "source"}) {
      const auto it = gif->constFind(QString::fromLatin1(field));
      if (it != gif->cend()) record[field] = it.value().toStdString();
    }
    auto call = s->sendKlipy(room, value, txn, std::move(record), replyTo);
    co_await std::move(call);
  } else {
    auto call = s->send(room, value, txn, replyTo);
    co_await std::move(call);
  }
  if (!self) co_return;
  // Forgotten once the send has succeeded, so sending the same GIF again on purpose gets a new
  // transaction. This happens before the chat check, so it also holds for a chat closed meanwhile.
  gifTransactions_.removeIf([&key](const auto& entry) { return entry.first == key; });
  if (!chat_->alive()) co_return;
  chat_->replyTo_.reset();
  chat_->refresh();
  QCoro::Task<> reload = chat_->load();
  co_await std::move(reload);
}

}  // namespace kiv
