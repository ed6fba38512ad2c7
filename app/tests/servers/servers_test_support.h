/*
 * Turns scripted worker answers into a server sidebar that is shown and loaded, ready for a test
 * to inspect. A test builds its rules, usually from channelsRule() and rosterRule(), gives them to
 * ServerFixture and calls open(), which waits until loading has ended. After that it reads rows by
 * object name, answers dialogs through the helpers below and compares request counts before and
 * after an action. The fixture owns the sidebar, and a second open() replaces it, so pointers from
 * the first one must not be kept.
 */
#pragma once

// Shared by the servers workspace tests: a restored session that lists one
// server, its scripted channel list, and finding the dialogs it opens.

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "chat_test_support.h"
#include "servers/group_input.h"
#include "servers/server_sidebar.h"

namespace kiv::test {

// One server and one direct chat. open() looks up !srv:kiv by default, so the id here and there
// must agree.
inline const char* kServerRooms =
    R"([{"id":"!srv:kiv","name":"Гильдия","membership":"join","group":true,"server":true,"encrypted":true},
        {"id":"!bob:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv"}])";

// Categories k-1 "Игры" and k-2 "Музыка"; t-gone names a category that is gone.
inline Json serverChannels(bool owner = true) {
  // The id "general" is in both the text and the voice list, so an id is unique only together with
  // its kind. Category c-2 has no channels and c-9 is not in the category list, which gives tests
  // an empty section and an orphan.
  Json c = Json::parse(R"({
    "textChannels":[{"id":"general","name":"общий"},
                    {"id":"t-1","name":"новости","category":"c-1"},
                    {"id":"t-2","name":"флуд","category":"c-1"},
                    {"id":"t-3","name":"тайный","childRoom":"!child:kiv"},
                    {"id":"t-gone","name":"старый","category":"c-9"}],
    "channels":[{"id":"general","name":"Общий голосовой"},
                {"id":"v-1","name":"Рейд","category":"c-1","join":"staff","share":"owner"}],
    "categories":[{"id":"c-1","name":"Игры"},{"id":"c-2","name":"Музыка"}],
    "writePolicy":{"member":false,"staff":true,"owner":true}})");
  // One flag sets the four rights together; a test that needs a mix overwrites single keys in the
  // returned value.
  c["owner"] = owner;
  c["canManage"] = owner;
  c["canManageText"] = owner;
  c["canManageCategories"] = owner;
  return c;
}

inline Json channelsRule(Json answerValue) {
  return rule("voiceChannels", Json::array({answer(std::move(answerValue))}));
}

inline Json rosterRule() {
  return rule("voiceRoster",
              Json::array({answer(Json::parse(
                  R"({"channels":{"v-1":[{"id":"@bob:kiv","name":"Боб","sharing":true}]}})"))}));
}

struct ServerFixture : ChatFixture {
  explicit ServerFixture(Json rules, Json state = nullptr, const std::string& rooms = kServerRooms)
      : ChatFixture(std::move(rules), rooms, std::move(state)) {
    // With no rooms the tests have nothing to open, so the lines the fake worker logged are added
    // as failures to show how far the session got.
    if (session->rooms().isEmpty())
      for (const auto& l : fake.lines()) ADD_FAILURE() << l;
  }
  // A member of the derived struct is destroyed before the base, so the sidebar goes before the
  // session it points to.
  std::unique_ptr<servers::ServerSidebar> sidebar;

  // Fills in the session and the server room only where the caller left them unset. A failed load
  // also ends the wait, so tests of failures can use it too.
  servers::ServerSidebar* open(servers::ServerSidebar::Inputs in = {}) {
    if (!in.session) in.session = session.get();
    if (in.serverRoom.id.isEmpty()) in.serverRoom = room(QStringLiteral("!srv:kiv"));
    sidebar = std::make_unique<servers::ServerSidebar>(std::move(in));
    ui::Theme::apply(sidebar.get());
    sidebar->resize(260, 640);
    sidebar->show();
    EXPECT_TRUE(spinUntil([&] { return !sidebar->loading(); }));
    // Gives events queued by the load a moment to run before rows are looked up.
    spinFor(20);
    return sidebar.get();
  }
  int count(const std::string& op) const { return static_cast<int>(fake.requests(op).size()); }
};

template <typename W>
W* find(QObject* root, const QString& name) {
  return root->findChild<W*>(name);
}

// The visible top-level dialog with this object name, once it shows.
template <typename W = QWidget>
W* dialogNamed(const char* name) {
  W* found = nullptr;
  spinUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->objectName() == QLatin1String(name))
        if ((found = qobject_cast<W*>(w))) return true;
    return false;
  });
  return found;
}

// Answers the open name dialog with `text` and its action button.
inline void answerName(const QString& text) {
  // Submits with the button, while the end-to-end helper of the same name presses Enter.
  auto* dialog = dialogNamed<servers::GroupInputDialog>("groupInput");
  ASSERT_TRUE(dialog);
  dialog->field()->setText(text);
  dialog->actionButton()->click();
}

// Keeps the menu order, so comparing the result checks the order as well as the content.
inline QStringList values(const QList<servers::MenuItem>& items) {
  QStringList out;
  for (const auto& i : items) out << i.value;
  return out;
}

}  // namespace kiv::test
