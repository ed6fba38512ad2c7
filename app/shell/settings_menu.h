#pragma once

// The settings menu of the chats screen: five tabs of entries that open the
// account, privacy, voice, desktop and update dialogs, switches that store
// their value at once, and the diagnostics and history-import actions.

#include <QPointer>
#include <QStringList>

#include "shell/dialog_kit.h"

class QButtonGroup;

namespace kiv {

class Chats;
class OrvoSession;

class SettingsMenu : public ShellDialog {
  Q_OBJECT
 public:
  static inline const QStringList kTabs = {
      QStringLiteral("Аккаунт"), QStringLiteral("Приватность"), QStringLiteral("Звук и видео"),
      QStringLiteral("Уведомления"), QStringLiteral("Приложение")};
  static constexpr const char* kVersion = "0.9.4.14";

  SettingsMenu(Chats* chats, OrvoSession* session);

  int tab() const { return tab_; }
  void selectTab(int tab);
  // The titles of the shown tab's entries and switches, in order.
  QStringList entryTitles() const;
  // The shown entry or switch row with this title, or null.
  QWidget* entry(const QString& title) const;

 private:
  void buildTab();
  ListRow* addEntry(const QString& icon, const QString& title, const QString& subtitle,
                    std::function<void()> action, bool opensDialog = true);
  void addSwitch(const QString& title, const QString& subtitle, bool value,
                 std::function<void(bool)> store);
  // Closes the menu, then opens another area's dialog (or says it is not there yet).
  void openOther(const QString& title, const std::function<void(QWidget*, OrvoSession*)>& opener);

  QPointer<Chats> chats_;
  QPointer<OrvoSession> session_;
  int tab_ = 0;
  QButtonGroup* chips_ = nullptr;
  QWidget* entries_ = nullptr;
};

}  // namespace kiv
