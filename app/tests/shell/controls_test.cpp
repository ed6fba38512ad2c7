#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "session_test_support.h"
#include "ui/panels.h"
#include "ui/theme.h"

using namespace kiv;
using namespace kiv::ui;

namespace {

struct AnimationsOff {
  AnimationsOff() { Theme::setAnimationsOverride(false); }
  ~AnimationsOff() { Theme::setAnimationsOverride(std::nullopt); }
};

}  // namespace

TEST(ProfileAvatar, InitialIsFirstGraphemeInUpperCase) {
  test::app();
  struct Case {
    QString name;
    QString initial;
  } cases[] = {
      {QStringLiteral("  ёжик"), QStringLiteral("Ё")},
      {QStringLiteral("анна"), QStringLiteral("А")},
      // A family emoji joined by zero-width joiners is one character.
      {QString::fromUtf8("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 дом"),
       QString::fromUtf8("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7")},
      // e + combining acute stays together.
      {QString::fromUtf8("e\xCC\x81lan"), QString::fromUtf8("E\xCC\x81")},
      {QStringLiteral("   "), QString()},
      {QString(), QString()},
  };
  for (const auto& c : cases) EXPECT_EQ(ProfileAvatar::initialOf(c.name), c.initial) << c.name.toStdString();

  ProfileAvatar broken(QStringLiteral("мира"), QByteArray("not an image"), 20);
  EXPECT_FALSE(broken.hasPhoto());
  EXPECT_EQ(broken.initial(), QStringLiteral("М"));
  EXPECT_EQ(broken.sizeHint(), QSize(40, 40));
}

TEST(SlidingSidePanel, TakesWidthAtOnceAndGivesItBackAfterTheSlide) {
  test::app();
  QWidget host;
  auto* row = new QHBoxLayout(&host);
  auto* content = new QPushButton(QStringLiteral("x"));
  auto* panel = new SlidingSidePanel(content, 120, false);
  row->addWidget(panel);
  host.resize(400, 200);
  host.show();
  EXPECT_FALSE(panel->reserved());
  EXPECT_EQ(panel->width(), 0);

  panel->setOpen(true);
  EXPECT_TRUE(panel->reserved());
  EXPECT_EQ(panel->minimumWidth(), 120);
  EXPECT_FALSE(content->testAttribute(Qt::WA_TransparentForMouseEvents));
  test::spinFor(60);
  // Closed mid-slide: slides back from where it is and keeps its width until out.
  panel->setOpen(false);
  EXPECT_TRUE(content->testAttribute(Qt::WA_TransparentForMouseEvents));
  const double from = panel->controllerValue();
  EXPECT_GT(from, 0.0);
  EXPECT_LT(from, 1.0);
  EXPECT_TRUE(panel->reserved());
  ASSERT_TRUE(test::spinUntil([&] { return !panel->reserved(); }, 2000));
  EXPECT_EQ(panel->minimumWidth(), 0);

  // Reopened before the slide-out ends: the width stays throughout.
  panel->setOpen(true);
  test::spinUntil([&] { return panel->controllerValue() >= 1.0; }, 2000);
  panel->setOpen(false);
  test::spinFor(30);
  panel->setOpen(true);
  test::spinFor(300);
  EXPECT_TRUE(panel->reserved());
  EXPECT_DOUBLE_EQ(panel->controllerValue(), 1.0);
  EXPECT_DOUBLE_EQ(panel->position(), 0.0);

  AnimationsOff off;
  panel->setOpen(false);
  EXPECT_FALSE(panel->reserved());
  EXPECT_EQ(panel->minimumWidth(), 0);
}

TEST(PanelEntrance, PlaysOnceAndNotAtAllWithoutAnimations) {
  test::app();
  {
    PanelEntrance entrance(new QLabel(QStringLiteral("сервер")));
    entrance.resize(200, 100);
    entrance.show();
    EXPECT_TRUE(entrance.played());
    EXPECT_GT(entrance.offset(), 0.0);
    ASSERT_TRUE(test::spinUntil([&] { return entrance.offset() == 0.0; }, 2000));
  }
  AnimationsOff off;
  PanelEntrance still(new QLabel(QStringLiteral("сервер")));
  still.show();
  EXPECT_EQ(still.offset(), 0.0);
}

TEST(HoverActions, ContextMenuKeysOnlyWithAHandler) {
  test::app();
  int menus = 0;
  HoverActions plain(new QLabel(QStringLiteral("строка")), {});
  EXPECT_EQ(plain.focusPolicy(), Qt::NoFocus);
  HoverActions withMenu(new QLabel(QStringLiteral("строка")), {nullptr, [&] { ++menus; }});
  EXPECT_NE(withMenu.focusPolicy(), Qt::NoFocus);

  auto press = [](QWidget& w, int key, Qt::KeyboardModifiers mods, bool repeat = false) {
    QKeyEvent e(QEvent::KeyPress, key, mods, QString(), repeat);
    QCoreApplication::sendEvent(&w, &e);
    return e.isAccepted();
  };
  EXPECT_FALSE(press(plain, Qt::Key_F10, Qt::ShiftModifier));
  EXPECT_TRUE(press(withMenu, Qt::Key_F10, Qt::ShiftModifier));
  EXPECT_TRUE(press(withMenu, Qt::Key_Menu, Qt::ControlModifier));
  EXPECT_FALSE(press(withMenu, Qt::Key_F10, Qt::NoModifier));
  EXPECT_FALSE(press(withMenu, Qt::Key_Menu, Qt::NoModifier, true));
  EXPECT_EQ(menus, 2);

  bool revealed = false;
  QObject::connect(&withMenu, &HoverActions::revealedChanged, [&](bool r) { revealed = r; });
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QCoreApplication::sendEvent(&withMenu, &enter);
  EXPECT_TRUE(revealed);
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&withMenu, &leave);
  EXPECT_FALSE(revealed);
}

TEST(RevealedAction, HiddenKeepsItsPlaceAndIgnoresThePointer) {
  test::app();
  QWidget row;
  auto* line = new QHBoxLayout(&row);
  auto* action = new RevealedAction(new QPushButton(QStringLiteral("…")), false);
  auto* after = new QLabel(QStringLiteral("после"));
  line->addWidget(action);
  line->addWidget(after);
  row.show();
  const int x = after->x();
  EXPECT_TRUE(action->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(action->opacity(), 0.0);
  action->setRevealed(true);
  EXPECT_FALSE(action->testAttribute(Qt::WA_TransparentForMouseEvents));
  ASSERT_TRUE(test::spinUntil([&] { return action->opacity() == 1.0; }, 1000));
  EXPECT_EQ(after->x(), x);
}
