/*
 * Builds the settings menu: exclusive tab chips on top and, below them, the entries_ container
 * that is emptied and refilled for the chosen tab. A chip click goes through selectTab() to
 * buildTab(), which decides which rows exist and what they do. Row callbacks hold weak pointers to
 * the chats screen and the session and test them, because either may be gone when a row is clicked
 * or a late answer arrives. Entries that lead to another dialog close the menu before acting,
 * while switches store their value and then queue a rebuild from what was stored.
 */
#include "shell/settings_menu.h"

#include <QButtonGroup>
#include <QClipboard>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "session/orvo_session.h"
#include "settings/windows_desktop.h"
#include "shell/chats_screen.h"
#include "shell/shell_dialogs.h"
#include "shell/sign_in_links.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv {

SettingsMenu::SettingsMenu(Chats* chats, OrvoSession* session)
    : ShellDialog(QStringLiteral("Настройки"), 390, chats), chats_(chats), session_(session) {
  setObjectName(QStringLiteral("settingsMenu"));
  // The menu deletes itself once closed, so it must live on the heap and callers mustn't keep a
  // bare pointer past that moment.
  setAttribute(Qt::WA_DeleteOnClose);
  setScrolling(true);
  auto* chipRow = new QWidget(this);
  auto* flow = new QHBoxLayout(chipRow);
  flow->setContentsMargins(0, 0, 0, 0);
  flow->setSpacing(4);
  chips_ = new QButtonGroup(this);
  chips_->setExclusive(true);
  // Two rows of chips fit the menu's width.
  auto* rows = new QVBoxLayout();
  rows->setSpacing(4);
  QHBoxLayout* line = nullptr;
  for (int i = 0; i < kTabs.size(); ++i) {
    // Starts a new line at each multiple of three: tabs 0 to 2 share the first line and tab 3
    // opens the second.
    if (i % 3 == 0) {
      line = new QHBoxLayout();
      line->setSpacing(4);
      rows->addLayout(line);
    }
    auto* chip = new QPushButton(kTabs[i], chipRow);
    chip->setObjectName(QStringLiteral("tab%1").arg(i));
    chip->setCheckable(true);
    chip->setAutoDefault(false);
    ui::setButtonKind(chip, ui::ButtonKind::outline);
    // The button id equals the tab index, which is how selectTab() finds the chip to check.
    chips_->addButton(chip, i);
    line->addWidget(chip);
    connect(chip, &QPushButton::clicked, this, [this, i] { selectTab(i); });
  }
  // Keeps the last, possibly shorter line left-aligned. kTabs must not be empty, as line would
  // still be null here.
  line->addStretch(1);
  flow->addLayout(rows);
  // The selected tab is filled.
  const ui::ColorScheme& scheme = ui::Theme::scheme();
  chipRow->setStyleSheet(
      QStringLiteral("QPushButton:checked { background: %1; color: %2; }")
          .arg(scheme.primaryContainer.name(), scheme.onPrimaryContainer.name()));
  content()->addWidget(chipRow);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  content()->addWidget(divider);
  entries_ = new QWidget(this);
  entries_->setObjectName(QStringLiteral("settingsEntries"));
  content()->addWidget(entries_);
  content()->addStretch(1);
  connect(addButton(QStringLiteral("Закрыть")), &QPushButton::clicked, this, &QDialog::reject);
  // Comes last because it needs both the chips and the entries_ container.
  selectTab(0);
}

// An out-of-range index is clamped to the nearest tab. Checking the chip from code emits no
// clicked signal, so this doesn't call itself again.
void SettingsMenu::selectTab(int tab) {
  tab_ = std::clamp(tab, 0, static_cast<int>(kTabs.size()) - 1);
  chips_->button(tab_)->setChecked(true);
  buildTab();
}

// Covers just the rows of the tab currently built. Only direct children are visited, so widgets
// nested inside a row aren't taken for entries; desktop switches report their object name, which
// buildTab() sets to the visible title.
QStringList SettingsMenu::entryTitles() const {
  QStringList out;
  for (auto* w : entries_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (auto* row = qobject_cast<ListRow*>(w)) out << row->title();
    if (auto* row = qobject_cast<SwitchRow*>(w)) out << row->title();
    if (auto* row = qobject_cast<WindowsDesktopSwitch*>(w)) out << row->objectName();
  }
  return out;
}

// Finds a row by its title, or by object name for the desktop switches. Returns null when the
// title belongs to a tab that isn't built; a later rebuild deletes the returned widget.
QWidget* SettingsMenu::entry(const QString& title) const {
  for (auto* w : entries_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (auto* row = qobject_cast<ListRow*>(w); row && row->title() == title) return row;
    if (auto* row = qobject_cast<SwitchRow*>(w); row && row->title() == title) return row;
    if (w->objectName() == title) return w;
  }
  return nullptr;
}

ListRow* SettingsMenu::addEntry(const QString& icon, const QString& title, const QString& subtitle,
                                std::function<void()> action, bool opensDialog) {
  auto* row = new ListRow(icon, title, subtitle, entries_);
  entries_->layout()->addWidget(row);
  connect(row, &ListRow::clicked, this, [this, action = std::move(action), opensDialog] {
    // The menu closes before the action opens its own dialog. Deletion on close is deferred to the
    // event loop, so this row and its captured action survive the call. Passing false keeps the
    // menu open for actions that merely report back.
    if (opensDialog) accept();
    action();
  });
  return row;
}

void SettingsMenu::addSwitch(const QString& title, const QString& subtitle, bool value,
                             std::function<void(bool)> store) {
  auto* row = new SwitchRow(title, subtitle, value, entries_);
  entries_->layout()->addWidget(row);
  // The rebuild must be queued: buildTab() deletes this very row, which is still emitting its
  // signal. With the menu as context, the queued call is dropped if the menu is destroyed first.
  connect(row, &SwitchRow::toggled, this, [this, store = std::move(store)](bool v) {
    store(v);
    // The tab is rebuilt from the stored value once the click is over.
    QMetaObject::invokeMethod(
        this, [this] { buildTab(); }, Qt::QueuedConnection);
  });
}

// An empty opener means none is registered for this entry; the chats screen then shows a notice
// with the title, since the menu itself has already been accepted.
void SettingsMenu::openOther(const QString& title,
                             const std::function<void(QWidget*, OrvoSession*)>& opener) {
  QPointer<Chats> chats = chats_;
  if (!chats) return;
  if (opener) {
    opener(chats, session_);
  } else {
    chats->showNotice(notAvailableYet(title));
  }
}

void SettingsMenu::buildTab() {
  // The old layout has to go first, because a widget that still has one doesn't accept another.
  // Deleting it leaves the row widgets alive, so the next loop removes them.
  delete entries_->layout();
  // Restricted to direct children: a recursive search would also return widgets inside the rows,
  // already freed with their parent. Deletion is immediate, so this method mustn't run from within
  // a row's own signal.
  for (auto* w : entries_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete w;
  auto* column = new QVBoxLayout(entries_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  const ShellDialogs& dialogs = ShellDialogs::instance();
  // Local weak pointers for the callbacks to capture by value, so that they needn't reach through
  // the menu.
  QPointer<Chats> chats = chats_;
  QPointer<OrvoSession> session = session_;
  // The opener is copied when the row is built, so one registered later takes effect only after
  // the tab is rebuilt.
  auto other = [this](const QString& icon, const QString& title, ShellDialogs::Opener opener,
                      const QString& subtitle = QString()) {
    addEntry(icon, title, subtitle,
             [this, title, opener = std::move(opener)] { openOther(title, opener); });
  };
  switch (tab_) {
    case 0:
      addEntry(QStringLiteral("account_circle"), QStringLiteral("Мой профиль"),
               session ? kivHandle(session->userId()) : QString(), [chats] {
                 if (chats) chats->myProfile();
               });
      other(QStringLiteral("mail"), QStringLiteral("Почта для входа"), dialogs.accountEmail);
      other(QStringLiteral("security"), QStringLiteral("Двухфакторная защита"), dialogs.accountMfa);
      addEntry(QStringLiteral("devices"), QStringLiteral("Устройства шифрования"), QString(),
               [chats] {
                 if (chats) chats->device();
               });
      other(QStringLiteral("devices_other"), QStringLiteral("Активные сессии"),
            dialogs.activeSessions);
      break;
    case 1:
      other(QStringLiteral("lock"), QStringLiteral("Приватность"), dialogs.chatPrivacy);
      // The switch is shown only when the session allows the setting; otherwise the tab has no
      // such row.
      if (session && session->canSetPersonalScreenshots()) {
        addSwitch(QStringLiteral("Разрешить скриншоты на этом ПК"),
                  QStringLiteral("Защита, включённая собеседником, продолжит действовать."),
                  session->personalScreenshots(), [session](bool v) {
                    if (session) session->setPersonalScreenshots(v);
                  });
      }
      // Without a session the switch shows off and toggling it stores nothing, so the rebuild
      // turns it off again.
      addSwitch(QStringLiteral("Показывать прочтение в личных чатах"), QString(),
                session && session->shareDirectReadReceipts(), [session](bool v) {
                  if (session) session->setShareDirectReadReceipts(v);
                });
      break;
    case 2:
      addEntry(QStringLiteral("history"), QStringLiteral("Журнал звонков"), QString(), [chats] {
        if (chats) chats->openCallHistory();
      });
      other(QStringLiteral("settings_voice"), QStringLiteral("Звук и видео"), dialogs.voiceDevices);
      break;
    case 3: {
      // Added straight to the column instead of through addSwitch(), so no callback or rebuild is
      // attached here.
      auto* row = new WindowsDesktopSwitch(
          QStringLiteral("notificationsEnabled"), QStringLiteral("setNotificationsEnabled"),
          QStringLiteral("Уведомления на рабочем столе"),
          QStringLiteral("Предпросмотр настраивается отдельно для каждого чата."),
          QStringLiteral("notifications"), entries_);
      // entryTitles() and entry() identify this kind of row by object name, so it must equal the
      // visible title.
      row->setObjectName(QStringLiteral("Уведомления на рабочем столе"));
      column->addWidget(row);
      break;
    }
    // Takes index 4 and anything above it.
    default: {
      other(QStringLiteral("keyboard"), QStringLiteral("Горячие клавиши"), dialogs.voiceShortcuts);
      other(QStringLiteral("display_settings"), QStringLiteral("Отображение"),
            dialogs.displaySettings);
      addSwitch(QStringLiteral("Компактный список чатов"), QString(),
                session && session->compactChats(), [session](bool v) {
                  if (session) session->setCompactChats(v);
                });
      auto* startup = new WindowsDesktopSwitch(
          QStringLiteral("startupEnabled"), QStringLiteral("setStartupEnabled"),
          QStringLiteral("Запускать KIV вместе с Linux"),
          QStringLiteral("Приложение откроется в фоне рядом с часами."),
          QStringLiteral("power_settings_new"), entries_);
      startup->setObjectName(QStringLiteral("Запускать KIV вместе с Linux"));
      column->addWidget(startup);
      addEntry(
          QStringLiteral("folder_open"), QStringLiteral("Открыть журнал сбоев"), QString(),
          [chats] {
            // The result may arrive after the chats screen has been hidden or destroyed, so both
            // are checked. Success needs no message.
            WindowsDesktop::openDiagnostics([chats](bool opened) {
              if (!opened && chats && chats->isVisible())
                chats->showNotice(QStringLiteral("Не удалось открыть папку с журналом."));
            });
          },
          false);
      addEntry(
          QStringLiteral("content_copy"), QStringLiteral("Скопировать отчёт о сбоях"), QString(),
          [chats] {
            // Looked up at click time, unlike the openers copied by the helper above, so a summary
            // registered after the tab was built is still found.
            const auto& summary = ShellDialogs::instance().diagnosticsSummary;
            if (!summary) {
              if (chats) chats->showNotice(notAvailableYet(QStringLiteral("Отчёт о сбоях")));
              return;
            }
            summary([chats](std::optional<QString> text) {
              // Tested before the clipboard is touched, so a late answer doesn't replace its
              // contents once the chats screen is gone or hidden.
              if (!chats || !chats->isVisible()) return;
              if (!text || text->isEmpty()) {
                chats->showNotice(QStringLiteral("В журнале пока нет записей."));
                return;
              }
              QGuiApplication::clipboard()->setText(*text);
              chats->showNotice(QStringLiteral("Отчёт скопирован."));
            });
          },
          false);
      addEntry(QStringLiteral("system_update"), QStringLiteral("Проверить обновления"),
               QStringLiteral("Версия ") + QString::fromLatin1(kVersion), [chats, session] {
                 if (!chats) return;
                 const auto& update = ShellDialogs::instance().releaseUpdate;
                 if (!update) {
                   chats->showNotice(notAvailableYet(QStringLiteral("Проверить обновления")));
                   return;
                 }
                 // The callback handed over closes the session, provided it still exists when the
                 // updater calls it.
                 update(chats, session, [session] {
                   if (session) session->close();
                 });
               });
      // The file is looked for on each build, so the entry disappears on the next rebuild after
      // the old database is gone.
      if (session && QFile::exists(session->legacyDatabase())) {
        addEntry(QStringLiteral("move_down"), QStringLiteral("Перенести историю KIV Orvo"),
                 QString(), [chats] {
                   if (chats) chats->migrateHistory();
                 });
      }
      break;
    }
  }
  // The desktop switches carry their icon's name; the icon font draws it.
  for (auto* row : entries_->findChildren<WindowsDesktopSwitch*>(Qt::FindDirectChildrenOnly)) {
    if (auto* icon = row->findChild<QLabel*>(QStringLiteral("icon"))) {
      // The name must be read before the pixmap is set, because a QLabel drops its text when given
      // a pixmap.
      const QString name = icon->text();
      icon->setPixmap(
          ui::Icons::icon(name, ui::Theme::scheme().onSurfaceVariant, 22).pixmap(22, 22));
      icon->setFixedWidth(24);
    }
  }
  // The new rows take their room before the next paint.
  for (auto* w : entries_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) w->show();
  // Applies the layout at once instead of on the next event-loop pass, so adjustSize() measures
  // the new rows and not the old ones.
  column->activate();
  content()->parentWidget()->adjustSize();
  // False during construction, where the first tab is built before the menu is shown.
  if (isVisible()) fitContent();
}

}  // namespace kiv
