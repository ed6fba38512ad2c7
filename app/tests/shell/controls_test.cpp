/*
 * Gtest cases that build small widgets, drive them with synthetic events or by stepping or waiting
 * through animations, then check state, geometry or grabbed pixels. Each case calls test::app()
 * before it touches a widget or font. Several settings are process-wide and outlive a case: the
 * animations override, the text scale and the environment that the desktop-setting case changes.
 * Cases that force animations on or off use a scope guard for the override. Timed steps either
 * move an animation clock by hand or poll until a condition holds or a limit runs out.
 */
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "qt/animation_clock.h"
#include "session_test_support.h"
#include "ui/panels.h"
#include "ui/text_runs.h"
#include "ui/theme.h"

using namespace kiv;
using namespace kiv::ui;

namespace {

struct AnimationsOff {
  AnimationsOff() { Theme::setAnimationsOverride(false); }
  // Clears the override instead of restoring the earlier value, so guards do not nest: the end of
  // an inner one also drops what an outer one had set.
  ~AnimationsOff() { Theme::setAnimationsOverride(std::nullopt); }
};

// The animated paths, whatever the desktop says.
struct AnimationsOn {
  AnimationsOn() { Theme::setAnimationsOverride(true); }
  ~AnimationsOn() { Theme::setAnimationsOverride(std::nullopt); }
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
      {QString::fromUtf8(
           "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 дом"),
       QString::fromUtf8(
           "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7")},
      // e + combining acute stays together.
      {QString::fromUtf8("e\xCC\x81lan"), QString::fromUtf8("E\xCC\x81")},
      {QStringLiteral("   "), QString()},
      {QString(), QString()},
  };
  // Blank and null names both give an empty initial, and leading spaces are skipped before the
  // first cluster is taken.
  for (const auto& c : cases)
    EXPECT_EQ(ProfileAvatar::initialOf(c.name), c.initial) << c.name.toStdString();

  // Bytes that do not decode as an image leave the avatar without a photo, and it falls back to
  // the initial. The size argument acts as a radius: 20 gives a 40 by 40 hint.
  ProfileAvatar broken(QStringLiteral("мира"), QByteArray("not an image"), 20);
  EXPECT_FALSE(broken.hasPhoto());
  EXPECT_EQ(broken.initial(), QStringLiteral("М"));
  EXPECT_EQ(broken.sizeHint(), QSize(40, 40));
}

TEST(SlidingSidePanel, TakesWidthAtOnceAndGivesItBackAfterTheSlide) {
  test::app();
  kiv::testing::AnimationClock clock;
  // Steps at most 100 frames of 16, 1600 in all, so a slide that stalls fails the assertion
  // instead of hanging. The condition is read once more at the end, so the last frame counts too.
  const auto slideUntil = [&](const auto& done) {
    for (int frame = 0; frame < 100 && !done(); ++frame) clock.advanceBy(16);
    return done();
  };
  // Held in an optional so that it can be ended part-way through the test, before the opposite
  // guard is made.
  std::optional<AnimationsOn> on(std::in_place);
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
  // No time has passed since setOpen, so the full width must be taken within the call itself and
  // not grow with the slide.
  EXPECT_TRUE(panel->reserved());
  EXPECT_EQ(panel->minimumWidth(), 120);
  EXPECT_FALSE(content->testAttribute(Qt::WA_TransparentForMouseEvents));
  clock.advanceBy(60);
  // Closed mid-slide: slides back from where it is and keeps its width until out.
  panel->setOpen(false);
  // A closing panel still covers its width but lets clicks through at once, so a button that is
  // sliding away cannot be pressed.
  EXPECT_TRUE(content->testAttribute(Qt::WA_TransparentForMouseEvents));
  const double from = panel->controllerValue();
  EXPECT_GT(from, 0.0);
  EXPECT_LT(from, 1.0);
  EXPECT_TRUE(panel->reserved());
  ASSERT_TRUE(slideUntil([&] { return !panel->reserved(); }));
  EXPECT_EQ(panel->minimumWidth(), 0);

  // Reopened before the slide-out ends: the width stays throughout.
  panel->setOpen(true);
  ASSERT_TRUE(slideUntil([&] { return panel->controllerValue() >= 1.0; }));
  panel->setOpen(false);
  clock.advanceBy(30);
  panel->setOpen(true);
  clock.advanceBy(300);
  // The 300 step is long enough to finish the reversed slide. Value 1.0 means fully open, which
  // corresponds to position 0.0, no shift from the resting place.
  EXPECT_TRUE(panel->reserved());
  EXPECT_DOUBLE_EQ(panel->controllerValue(), 1.0);
  EXPECT_DOUBLE_EQ(panel->position(), 0.0);

  // The order matters: resetting this guard after the next one is built would clear the override
  // that the new guard had just set.
  on.reset();
  AnimationsOff off;
  panel->setOpen(false);
  // The clock is not advanced here, so with animations off the close has to finish inside setOpen.
  EXPECT_FALSE(panel->reserved());
  EXPECT_EQ(panel->minimumWidth(), 0);
}

TEST(PanelEntrance, PlaysOnceAndNotAtAllWithoutAnimations) {
  test::app();
  {
    AnimationsOn on;
    PanelEntrance entrance(new QLabel(QStringLiteral("сервер")));
    entrance.resize(200, 100);
    entrance.show();
    EXPECT_TRUE(entrance.played());
    // Read right after show(), while the entrance is still displaced; the wait below then sees it
    // settle at zero.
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

  // Delivers the key synchronously and reports whether the widget accepted it. These widgets have
  // no parent, so an ignored key has nowhere else to go.
  auto press = [](QWidget& w, int key, Qt::KeyboardModifiers mods, bool repeat = false) {
    QKeyEvent e(QEvent::KeyPress, key, mods, QString(), repeat);
    QCoreApplication::sendEvent(&w, &e);
    return e.isAccepted();
  };
  EXPECT_FALSE(press(plain, Qt::Key_F10, Qt::ShiftModifier));
  EXPECT_TRUE(press(withMenu, Qt::Key_F10, Qt::ShiftModifier));
  // The Menu key works with a modifier held, while F10 needs Shift.
  EXPECT_TRUE(press(withMenu, Qt::Key_Menu, Qt::ControlModifier));
  EXPECT_FALSE(press(withMenu, Qt::Key_F10, Qt::NoModifier));
  // An auto-repeated press is refused, so holding the key down does not open the menu again and
  // again.
  EXPECT_FALSE(press(withMenu, Qt::Key_Menu, Qt::NoModifier, true));
  // Only the two accepted presses ran the handler; the refused ones must not have called it.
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
  AnimationsOn on;
  QWidget row;
  auto* line = new QHBoxLayout(&row);
  auto* action = new RevealedAction(new QPushButton(QStringLiteral("…")), false);
  auto* after = new QLabel(QStringLiteral("после"));
  line->addWidget(action);
  line->addWidget(after);
  row.show();
  // Taken while the action is still invisible. If hiding gave up its layout space, the label would
  // start further left and move on reveal.
  const int x = after->x();
  EXPECT_TRUE(action->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(action->opacity(), 0.0);
  action->setRevealed(true);
  // Clicks are accepted as soon as the reveal starts, before the fade is done.
  EXPECT_FALSE(action->testAttribute(Qt::WA_TransparentForMouseEvents));
  ASSERT_TRUE(test::spinUntil([&] { return action->opacity() == 1.0; }, 1000));
  EXPECT_EQ(after->x(), x);
}

namespace {

// A strip that is white on its left half and black on its right.
class HalfWhite : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    p.fillRect(QRect(0, 0, width() / 2, height()), Qt::white);
  }
};

// Gives 0 for black to 255 for white. The coordinates are image pixels, which match widget
// coordinates at a device pixel ratio of 1.
int grey(const QImage& image, int x, int y) { return qGray(image.pixel(x, y)); }

int colourPixels(const QImage& image) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Counts strongly coloured pixels with high red and low blue. Red 220, green 40, blue 40 has
      // a saturation near 0.72 and counts; greys have saturation 0 and do not.
      n += c.hslSaturationF() > 0.5 && c.red() > 150 && c.blue() < 120;
    }
  return n;
}

}  // namespace

TEST(GlassPanel, BlursWhatLiesBehindWithOneSharedFilter) {
  test::app();
  QWidget host;
  host.resize(200, 100);
  // Created before the glass panels, so as an earlier sibling it is stacked beneath them and
  // becomes their backdrop.
  auto* under = new HalfWhite(&host);
  under->setGeometry(0, 0, 200, 100);
  auto* glass = new GlassPanel(new QWidget, QColor(0, 0, 0, 0), 19, true, &host);
  glass->setGeometry(0, 0, 200, 100);
  auto* flat = new GlassPanel(new QWidget, QColor(0, 0, 0, 0), 0, false, &host);
  flat->setGeometry(0, 0, 200, 100);
  flat->hide();
  host.show();

  // Sharp behind the panel, soft through it: the edge at x = 100 spreads out.
  const QImage behind = glass->backdrop();
  EXPECT_EQ(grey(behind, 96, 50), 255);
  EXPECT_EQ(grey(behind, 104, 50), 0);
  const QImage through = glass->grab().toImage();
  // The bounds mirror each other around the edge: 8 pixels into the white allows 130 to 250, and 8
  // pixels into the black allows 255 - 250 = 5 to 255 - 130 = 125.
  EXPECT_GT(grey(through, 92, 50), 130);
  EXPECT_LT(grey(through, 92, 50), 250);
  EXPECT_GT(grey(through, 108, 50), 5);
  EXPECT_LT(grey(through, 108, 50), 125);
  EXPECT_GT(grey(through, 40, 50), 245);  // far from the edge the colours stay

  auto* second = new GlassPanel(new QWidget, QColor(0, 0, 0, 0), 19, true, &host);
  second->setGeometry(10, 10, 50, 50);
  // Grabbing forces a paint now. With two blurred panels rendered, a count of 1 shows that the
  // second reused the first one's filter.
  second->grab();
  EXPECT_EQ(GlassBlur::made(), 1);
}

TEST(ProfileAvatar, EmojiInitialIsDrawnInColour) {
  test::app();
  // DejaVu has a monochrome heart; the initial must come from the colour face.
  ProfileAvatar heart(QString::fromUtf8("\xE2\x9D\xA4\xEF\xB8\x8F Маша"), std::nullopt, 20);
  EXPECT_EQ(heart.initial(), QString::fromUtf8("\xE2\x9D\xA4\xEF\xB8\x8F"));
  EXPECT_GT(colourPixels(heart.grab().toImage()), 20);
  ProfileAvatar plain(QStringLiteral("маша"), std::nullopt, 20);
  // An avatar with a letter has no such pixels, so those counted for the heart come from its glyph
  // and not from the avatar's background.
  EXPECT_EQ(colourPixels(plain.grab().toImage()), 0);
}

TEST(TextRuns, EmojiRunsAndCutsKeepClustersWhole) {
  test::app();
  const QString heart = QString::fromUtf8("\xE2\x9D\xA4\xEF\xB8\x8F");
  const QString party = QString::fromUtf8("\xF0\x9F\x8E\x89");
  const QString flag = QString::fromUtf8("\xF0\x9F\x87\xB7\xF0\x9F\x87\xBA");
  struct Case {
    QString text;
    QList<std::pair<QString, bool>> runs;
  } cases[] = {
      {QStringLiteral("Анна"), {{QStringLiteral("Анна"), false}}},
      {QStringLiteral("Анна ") + party, {{QStringLiteral("Анна "), false}, {party, true}}},
      {heart + QStringLiteral(" и ") + flag + party,
       {{heart, true}, {QStringLiteral(" и "), false}, {flag + party, true}}},
      // A heart without the emoji selector is text, as the font shows it.
      {QString::fromUtf8("\xE2\x9D\xA4") + QStringLiteral("x"),
       {{QString::fromUtf8("\xE2\x9D\xA4x"), false}}},
  };
  for (const auto& c : cases) {
    QList<std::pair<QString, bool>> got;
    for (const auto& r : text::runs(c.text)) got.append({r.text, r.emoji});
    EXPECT_EQ(got, c.runs) << c.text.toStdString();
  }
  const QFont font = Theme::font(14);
  const QString base = QStringLiteral("Очень длинное имя ");
  const QString long_ = base + flag + flag + flag + flag;
  // Every width tried is below the full text width, so each result must be cut and end in the
  // ellipsis, a single QChar that chopped(1) removes.
  for (double w = 20; w < text::width(long_, font); w += 7) {
    const QString cut = text::elided(long_, font, w);
    ASSERT_TRUE(cut.endsWith(QStringLiteral("…")));
    const QString prefix = cut.chopped(1);
    EXPECT_TRUE(long_.startsWith(prefix));
    // Never half a flag.
    if (prefix.size() > base.size()) {
      // A flag is two code points of two UTF-16 units each, 4 in all. The base has 18 units, so a
      // prefix of 26 holds two whole flags, while 20 would end inside the first.
      EXPECT_EQ((prefix.size() - base.size()) % 4, 0) << w;
    }
  }
  EXPECT_EQ(text::elided(long_, font, 1000), long_);
}

TEST(Theme, FacesAndReducedMotion) {
  test::app();
  const QStringList families = Theme::fontFamilies();
  ASSERT_FALSE(families.isEmpty());
  EXPECT_EQ(families.first(), QStringLiteral("Segoe UI"));
  // After it, at least one sans that this machine has.
  bool installed = false;
  for (const auto& f : families.mid(1))
    installed |= QFontDatabase::families().contains(f) && f != QStringLiteral("Noto Color Emoji");
  EXPECT_TRUE(installed);
  EXPECT_EQ(Theme::emojiFamilies(), QStringList{QStringLiteral("Noto Color Emoji")});

  // 14 * 1.5 = 21. The scale is shared by the whole process, so it goes back to 1.0 below; the
  // check between is an EXPECT, which lets that reset run even when it fails.
  Theme::setTextScale(1.5);
  EXPECT_EQ(Theme::font(14).pixelSize(), 21);
  Theme::setTextScale(1.0);
  EXPECT_EQ(Theme::font(14).pixelSize(), 14);

  {
    AnimationsOff off;
    EXPECT_FALSE(Theme::animationsEnabled());
    RevealedAction action(new QLabel(QStringLiteral("…")), false);
    action.setRevealed(true);
    EXPECT_EQ(action.opacity(), 1.0);  // no fade at all
  }
}

TEST(Theme, FollowsTheDesktopAnimationsSetting) {
  // A settings store of the test's own, which the gsettings tool writes to;
  // chosen before the first read of the setting in this process.
  QTemporaryDir config;
  // The gsettings child process inherits this environment, so the tool and this process use the
  // same key file in the temporary directory.
  qputenv("GSETTINGS_BACKEND", "keyfile");
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  test::app();
  // An override would hide the desktop's value, so none may be in force here.
  Theme::setAnimationsOverride(std::nullopt);
  auto set = [](const char* value) {
    QProcess gsettings;
    gsettings.start(QStringLiteral("gsettings"),
                    {QStringLiteral("set"), QStringLiteral("org.gnome.desktop.interface"),
                     QStringLiteral("enable-animations"), QString::fromLatin1(value)});
    return gsettings.waitForFinished(10000) && gsettings.exitCode() == 0;
  };
  // Starting from a confirmed true makes the later false a real change. The new value reaches this
  // process asynchronously, hence the polling after each write.
  ASSERT_TRUE(set("true"));
  ASSERT_TRUE(test::spinUntil([] { return Theme::animationsEnabled(); }, 5000));
  ASSERT_TRUE(set("false"));
  EXPECT_TRUE(test::spinUntil([] { return !Theme::animationsEnabled(); }, 5000));
  {
    // Reduced motion: a side panel opens and closes in place.
    QWidget host;
    auto* panel = new SlidingSidePanel(new QLabel(QStringLiteral("x")), 100, false, &host);
    host.show();
    panel->setOpen(true);
    EXPECT_DOUBLE_EQ(panel->controllerValue(), 1.0);
  }
  ASSERT_TRUE(set("true"));
  EXPECT_TRUE(test::spinUntil([] { return Theme::animationsEnabled(); }, 5000));
}

TEST(GraphitePanel, CornersClipTheContentSmoothly) {
  test::app();
  QWidget host;
  host.setAutoFillBackground(true);
  QPalette black = host.palette();
  black.setColor(QPalette::Window, Qt::black);
  host.setPalette(black);
  auto* white = new QWidget;
  // An opaque white square that fills the panel: without clipping, its corner would show white
  // over the host's black.
  white->setAutoFillBackground(true);
  QPalette fill = white->palette();
  fill.setColor(QPalette::Window, Qt::white);
  white->setPalette(fill);
  auto* panel = new GraphitePanel(white, Qt::white, &host);
  panel->setGeometry(0, 0, 120, 80);
  host.resize(120, 80);
  host.show();
  const QImage image = host.grab().toImage();
  EXPECT_EQ(grey(image, 1, 1), 0);      // outside the rounded corner: what lies behind
  EXPECT_EQ(grey(image, 60, 40), 255);  // the content inside
  // Along the corner's arc some pixels are part-covered.
  int between = 0;
  // Walks the diagonal x + y = 19 from (0, 19) to (18, 1), across the top left corner. A
  // hard-edged clip would give only 0 or 255 there, so one grey strictly between 20 and 235 proves
  // smoothing.
  for (int i = 0; i < 19; ++i) {
    const int g = grey(image, i, 19 - i);
    between += g > 20 && g < 235;
  }
  EXPECT_GT(between, 0);
}
