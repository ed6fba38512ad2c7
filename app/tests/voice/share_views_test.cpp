// The floating share window and the full-screen view against the real host
// end of "kiv/voice" over a main window: where the window goes, what the
// views show, and the window always given back.

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

#include "account_test_support.h"
#include "settings/windows_desktop.h"
#include "voice/share_views.h"
#include "voice/voice_bindings.h"
#include "voice_channel.h"

namespace kiv::test {
namespace {

// Joins the app end and the host end of the voice link in one process, over a real window, so a
// case can compare what a view shows with the window's own geometry and the channel's state. A
// case launches a floating or full-screen view, finds it with view(), closes it by a button, Esc
// or reject(), and waits for the outcome before it looks at the window. The link is installed
// before any view is launched and removed in the destructor. The floating rectangle is kept in the
// session's layout numbers, so a later view in the same fixture opens from what an earlier one
// stored.
struct ShareFixture {
  AccountFixture account{Json::array()};
  embedding::MessengerLink link;
  QWidget window;
  host::VoiceChannel channel{&window, link.hostEnd()};
  // Read through a lambda when the view asks, so a case changes it to act as a pane that has
  // closed.
  bool paneOpen = true;
  QStringList messages;

  ShareFixture() {
    WindowsDesktop::install(&link.appEnd());
    window.setGeometry(40, 30, 700, 500);
    window.show();
  }
  ~ShareFixture() { WindowsDesktop::uninstall(); }
  OrvoSession& session() { return *account.session; }
  // -1 means that nothing is stored for that side.
  double key(const char* side) const {
    return account.session->layoutNumber(QStringLiteral("floating-share/") + side, -1);
  }
  static QRect work() { return QGuiApplication::primaryScreen()->availableGeometry(); }

  ShareViewContent share(bool withVolume = true) {
    ShareViewContent c;
    c.name = QStringLiteral("Боб <b>");
    c.screenShare = true;
    c.dimensions = QSize(1920, 1080);
    // The object name lets a case recognise this widget again inside the view.
    c.video = [](QWidget* parent) {
      auto* w = new QWidget(parent);
      w->setObjectName(QStringLiteral("video"));
      return w;
    };
    // Left empty otherwise, and the view then has no volume row.
    if (withVolume)
      c.shareVolume = [](QWidget* parent) {
        return new QLabel(QStringLiteral("Громкость демонстрации"), parent);
      };
    // The slot keeps its own copy of closeView, because this factory has long returned when the
    // button is clicked. `left` tells leaving the call apart from just closing the view.
    c.controls = [this](QWidget* parent, std::function<void()> closeView) {
      auto* leave = new QPushButton(QStringLiteral("Выйти"), parent);
      QObject::connect(leave, &QPushButton::clicked, parent, [this, closeView] {
        closeView();
        left = true;
      });
      return leave;
    };
    return c;
  }
  std::shared_ptr<Outcome<bool>> float_(ShareViewContent content) {
    return launch(floatShare(
        &window, session(), std::move(content), [this] { return paneOpen; },
        [this](QString m) { messages << m; }));
  }
  // Takes no message callback, unlike floatShare, so `messages` can be filled by floating views
  // alone.
  std::shared_ptr<Outcome<bool>> fullscreen(ShareViewContent content) {
    return launch(showFullscreen(&window, std::move(content), [this] { return paneOpen; }));
  }
  ShareView* view() { return prompt<ShareView>(&window); }
  bool left = false;
};

TEST(ShareViews, FloatingWindowOpensBottomRightThenWhereTheUserLeftIt) {
  ShareFixture f;
  const QRect before = f.window.geometry();
  auto run1 = f.float_(f.share());
  ShareView* view = f.view();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(f.channel.floating());
  const QRect work = ShareFixture::work();
  // The default size, cut down on a screen smaller than that.
  const int w = std::min(480, work.width()), h = std::min(330, work.height());
  // QRect's right() is left + width - 1, hence the + 1. On a work area of 1920x1080 at the origin
  // this gives 480x330 at (1420, 730), 20 pixels from both edges.
  EXPECT_EQ(f.window.geometry(),
            QRect(work.right() + 1 - w - 20, work.bottom() + 1 - h - 20, w, h));
  EXPECT_TRUE(f.window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(view->geometry(), f.window.geometry());
  EXPECT_EQ(view->closeButton()->text(), QStringLiteral("Вернуться к звонку"));
  EXPECT_EQ(view->fitChoice(), nullptr);
  // The content does offer controls and dimensions, but a floating view shows neither the buttons
  // nor the size choice.
  EXPECT_EQ(view->controls(), nullptr);
  ASSERT_NE(view->volumeRow(), nullptr);
  EXPECT_EQ(view->videoWidget()->objectName(), QStringLiteral("video"));
  screenshot(view, "voice_floating_share");

  // The user moves it; the view follows; returning stores where it was.
  f.window.setGeometry(100, 120, 500, 360);
  EXPECT_TRUE(spinUntil([&] { return view->geometry() == f.window.geometry(); }, 5000));
  view->closeButton()->click();
  ASSERT_TRUE(finish(run1)->done);
  EXPECT_FALSE(run1->error);
  EXPECT_FALSE(f.channel.floating());
  // The window goes back to its place from before floating, not to where the user dragged it; that
  // place goes to the layout numbers.
  EXPECT_EQ(f.window.geometry(), before);
  EXPECT_FALSE(f.window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(f.key("left"), 100);
  EXPECT_EQ(f.key("top"), 120);
  // Edges are stored as left + width and top + height: 100 + 500 = 600 and 120 + 360 = 480.
  EXPECT_EQ(f.key("right"), 600);
  EXPECT_EQ(f.key("bottom"), 480);

  // The next one opens there; Esc returns like the button.
  auto run2 = f.float_(f.share(false));
  // The first view has been closed, so the pointer must be looked up again.
  view = f.view();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(f.window.geometry(), QRect(100, 120, 500, 360));
  EXPECT_EQ(view->volumeRow(), nullptr);
  QTest::keyClick(view, Qt::Key_Escape);
  ASSERT_TRUE(finish(run2)->done);
  EXPECT_FALSE(f.channel.floating());
  // Opening from the stored rectangle and closing unmoved stores the same edge, so the window does
  // not grow or shrink from one use to the next.
  EXPECT_EQ(f.key("right"), 600);
  EXPECT_TRUE(f.messages.isEmpty());
}

TEST(ShareViews, ASmallSavedRectangleOpensAtItsMinimumSize) {
  ShareFixture f;
  const QRect work = ShareFixture::work();
  // The four edges describe 200x100, below the minimum of 340x250, so the size is raised while the
  // corner stays. The fraction is rounded: 10.4 opens at 10.
  f.session().setLayoutNumber("floating-share/left", work.left() + 10.4);
  f.session().setLayoutNumber("floating-share/top", work.top() + 10);
  f.session().setLayoutNumber("floating-share/right", work.left() + 210);
  f.session().setLayoutNumber("floating-share/bottom", work.top() + 110);
  auto run = f.float_(f.share());
  ShareView* view = f.view();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(f.window.geometry(), QRect(work.left() + 10, work.top() + 10, 340, 250));
  view->reject();
  ASSERT_TRUE(finish(run)->done);
  // The enlarged size is what gets stored, 350 from the left of the work area and not the 210 set
  // above.
  EXPECT_EQ(f.key("right"), work.left() + 10 + 340);
}

TEST(ShareViews, FloatingRefusedInFullScreenLeavesTheWindowAsItWas) {
  ShareFixture f;
  // Left open on purpose: the floating request has to arrive while the window is full screen.
  auto full = f.fullscreen(f.share());
  ShareView* fullView = f.view();
  ASSERT_NE(fullView, nullptr);
  ASSERT_TRUE(f.channel.fullscreen());
  auto floating = f.float_(f.share());
  // Completes without any click, since no floating view is left open. The refusal reaches the user
  // as a message and the outcome carries no error.
  ASSERT_TRUE(finish(floating)->done);
  EXPECT_FALSE(floating->error);
  EXPECT_EQ(f.messages, QStringList{"Не удалось открыть плавающее окно."});
  EXPECT_FALSE(f.channel.floating());
  EXPECT_EQ(f.key("left"), -1);  // nothing read back or stored
  // The refused request must not have disturbed the full-screen view, which still closes and gives
  // the window back.
  fullView->closeButton()->click();
  ASSERT_TRUE(finish(full)->done);
  EXPECT_FALSE(f.channel.fullscreen());
}

TEST(ShareViews, PaneClosedMeanwhileStillGivesTheWindowBack) {
  ShareFixture f;
  f.paneOpen = false;
  auto floating = f.float_(f.share());
  // Completes with nobody closing a view: the pane is found closed, and the window is handed back
  // at once.
  ASSERT_TRUE(finish(floating)->done);
  EXPECT_FALSE(f.channel.floating());
  EXPECT_GE(f.key("right"), 0);  // the close call answered the rectangle
  auto full = f.fullscreen(f.share());
  ASSERT_TRUE(finish(full)->done);
  EXPECT_FALSE(f.channel.fullscreen());
  // A closed pane is not a refusal, so the user is told nothing.
  EXPECT_TRUE(f.messages.isEmpty());
}

TEST(ShareViews, FullScreenShareOffersSourceSizeAndTheLeaveButtonCloses) {
  ShareFixture f;
  const QRect before = f.window.geometry();
  auto full = f.fullscreen(f.share());
  ShareView* view = f.view();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(f.channel.fullscreen());
  EXPECT_EQ(view->closeButton()->text(), QStringLiteral("Выйти из полноэкранного режима (Esc)"));
  ASSERT_NE(view->fitChoice(), nullptr);
  // Fitting to the window is the initial choice.
  EXPECT_TRUE(view->fitChoice()->isChecked());
  EXPECT_NE(view->volumeRow(), nullptr);
  ASSERT_NE(view->controls(), nullptr);
  EXPECT_TRUE(spinUntil([&] { return view->geometry() == f.window.geometry(); }, 5000));

  view->sourceChoice()->click();
  EXPECT_TRUE(view->sourceSize());
  // At source size the video widget takes the share's own dimensions, whatever the window's size,
  // and sits in the scroll area.
  EXPECT_EQ(view->videoWidget()->size(), QSize(1920, 1080));
  EXPECT_EQ(view->sourceView()->widget(), view->videoWidget());
  view->setZoom(0.5);
  // Half of 1920x1080.
  EXPECT_EQ(view->videoWidget()->size(), QSize(960, 540));
  view->setZoom(100);
  // A zoom above the limit is cut to it and not rejected.
  EXPECT_EQ(view->zoom(), ShareView::kMaxZoom);
  view->fitChoice()->click();
  EXPECT_FALSE(view->sourceSize());
  // Back in fit mode the video has left the scroll area and sits two levels below the view.
  EXPECT_EQ(view->videoWidget()->parentWidget()->parentWidget(), view);

  // Leaving from the view closes it, gives the frame back and leaves.
  static_cast<QPushButton*>(view->controls())->click();
  ASSERT_TRUE(finish(full)->done);
  EXPECT_TRUE(f.left);
  EXPECT_FALSE(f.channel.fullscreen());
  EXPECT_EQ(f.window.geometry(), before);
}

TEST(ShareViews, FullScreenCameraHasNoSizeChoiceAndNoShareVolume) {
  ShareFixture f;
  ShareViewContent camera = f.share();
  // The content still carries dimensions and a volume factory; this flag alone must keep both out
  // of the view.
  camera.screenShare = false;
  auto full = f.fullscreen(camera);
  ShareView* view = f.view();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->fitChoice(), nullptr);
  EXPECT_EQ(view->sourceChoice(), nullptr);
  EXPECT_EQ(view->volumeRow(), nullptr);
  EXPECT_NE(view->controls(), nullptr);
  QTest::keyClick(view, Qt::Key_Escape);
  ASSERT_TRUE(finish(full)->done);
  // Esc closes the view without leaving the call; that takes the button from the controls.
  EXPECT_FALSE(f.left);
  EXPECT_FALSE(f.channel.fullscreen());

  // A share without known dimensions has no choice either.
  ShareViewContent unsized = f.share();
  // Source size needs known dimensions, so the choice disappears without them, while the volume
  // row depends on this being a share and stays.
  unsized.dimensions.reset();
  auto again = f.fullscreen(unsized);
  view = f.view();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->fitChoice(), nullptr);
  EXPECT_NE(view->volumeRow(), nullptr);
  view->reject();
  ASSERT_TRUE(finish(again)->done);
}

}  // namespace
}  // namespace kiv::test
