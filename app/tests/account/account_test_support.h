#pragma once

// Shared by the account dialog tests: a restored session on the scripted
// fake worker, and finding the controls and prompts of an open dialog.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include <memory>
#include <string>

#include "session_test_support.h"
#include "ui/theme.h"

namespace kiv::test {

inline Json syncRule(const std::string& rooms) {
  return rule("sync",
              Json::array({answer(Json::parse(
                  R"({"account":{"user":"@anna:kiv","code":"ABCD"},"rooms":)" + rooms + "}"))}));
}

// `rules` come first, so they win over the restore, state and sync rules.
struct AccountFixture {
  FakeWorker fake;
  qint64 clock = kNow;
  std::unique_ptr<OrvoSession> session;

  explicit AccountFixture(const Json& rules, const std::string& rooms = "[]") {
    ui::Theme::setAnimationsOverride(false);
    Json all = Json::array();
    for (const auto& r : rules) all.push_back(r);
    all.push_back(restoreRule());
    all.push_back(once("chatState", Json::array({answer(nullptr)})));
    all.push_back(rule("chatState", Json::array({answer(nullptr)})));
    all.push_back(syncRule(rooms));
    const bool wantsRooms = rooms != "[]";
    session = restoredSession(fake, &clock, all, [wantsRooms](const OrvoSession& s) {
      return s.stateLoaded() && (!wantsRooms || !s.rooms().isEmpty());
    });
  }
  ~AccountFixture() {
    if (session) finish(launch(session->close()), 5000);
    ui::Theme::setAnimationsOverride(std::nullopt);
  }

  std::vector<Json> requests(const std::string& op) const { return fake.requests(op); }
};

// Shows a dialog the way the settings menu does, but kept by the test.
template <typename D>
std::unique_ptr<D> show(std::unique_ptr<D> dialog) {
  ui::Theme::apply(dialog.get());
  dialog->resize(520, 640);
  dialog->show();
  return dialog;
}

// The first control under root with exactly this text that root shows.
inline QAbstractButton* button(QWidget* root, const QString& text) {
  for (auto* b : root->findChildren<QAbstractButton*>()) {
    if (b->text() == text && b->isVisibleTo(root)) return b;
  }
  return nullptr;
}

inline bool shows(QWidget* root, const QString& text) {
  for (auto* label : root->findChildren<QLabel*>()) {
    if (label->text() == text && label->isVisibleTo(root)) return true;
  }
  return button(root, text) != nullptr;
}

// The prompt of type P open over parent, once it shows.
template <typename P>
P* prompt(QWidget* parent, int ms = 5000) {
  P* found = nullptr;
  spinUntil(
      [&] {
        for (auto* p : parent->findChildren<P*>()) {
          if (p->isVisible()) found = p;
        }
        return found != nullptr;
      },
      ms);
  return found;
}

// Idle again, with the events its last change posted handled.
template <typename D>
bool settles(D& dialog, int ms = 5000) {
  const bool idle = spinUntil([&] { return !dialog.busy(); }, ms);
  QCoreApplication::processEvents();
  return idle;
}

inline void screenshot(QWidget* widget, const char* name) {
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  EXPECT_TRUE(widget->grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/") +
                                  QString::fromLatin1(name) + QStringLiteral(".png")));
}

// A screenshot that shows no secret, not even a test's made-up one: while it
// is taken, every label holding one of `secrets` shows bullets in their place
// (separators kept), and each of `covered` (a QR code of a secret) is painted
// over. The labels get their texts back afterwards.
inline void screenshotWithoutSecrets(QWidget* widget, const char* name, const QStringList& secrets,
                                     const QList<QWidget*>& covered = {}) {
  const auto masked = [](QString text) {
    for (QChar& c : text) {
      if (c.isLetterOrNumber()) c = QChar(0x2022);
    }
    return text;
  };
  QList<QPair<QLabel*, QString>> restore;
  for (const QString& secret : secrets) {
    bool found = false;
    for (auto* label : widget->findChildren<QLabel*>()) {
      if (!label->isVisibleTo(widget) || !label->text().contains(secret)) continue;
      found = true;
      restore.push_back({label, label->text()});
      label->setText(QString(label->text()).replace(secret, masked(secret)));
    }
    EXPECT_TRUE(found) << "no label shows the secret to hide in " << name;
  }
  QPixmap shot = widget->grab();
  {
    QPainter painter(&shot);
    for (QWidget* w : covered) {
      if (!w || !w->isVisibleTo(widget)) continue;
      const QRect area(w->mapTo(widget, QPoint()), w->size());
      painter.fillRect(area, QColor(0xe0, 0xe0, 0xe0));
      painter.setPen(QColor(0x9e, 0x9e, 0x9e));
      painter.drawRect(area.adjusted(0, 0, -1, -1));
    }
  }
  for (auto it = restore.rbegin(); it != restore.rend(); ++it) it->first->setText(it->second);
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  EXPECT_TRUE(shot.save(QStringLiteral(KIV_SCREENSHOT_DIR "/") + QString::fromLatin1(name) +
                        QStringLiteral(".png")));
}

inline Json answers(std::initializer_list<Json> values) {
  Json actions = Json::array();
  for (const auto& v : values) actions.push_back(answer(v));
  return actions;
}

inline Json errorAction(const std::string& code) {
  Json a = Json::object();
  a["error"] = code;
  return Json::array({a});
}

}  // namespace kiv::test
