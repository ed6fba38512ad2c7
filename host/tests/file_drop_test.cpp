// Files dropped on the main window, its child widgets included, reach the
// app as one "drop" call on "kiv/attachments".

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QLineEdit>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include "channel_end.h"
#include "file_drop.h"

using kiv::embedding::MessengerLink;
using kiv::embedding::Value;
using kiv::embedding::ValueList;
using kiv::embedding::ValueMap;
using kiv::host::FileDropTarget;
using kiv::testing::spinFor;
using kiv::testing::spinUntil;

namespace {

// QApplication keeps references to argc and argv, so they are static and last as long as the
// instance, which is created on the first call and shared by the tests.
QApplication& app() {
  static int argc = 1;
  static char name[] = "host_drop_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

class FileDropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    auto* layout = new QVBoxLayout(&window);
    // The margins keep the field away from the window's corner. With the field at x = 10, a drop
    // at 5 inside it must be reported as 15, so a forgotten mapping to window coordinates shows
    // up.
    layout->setContentsMargins(10, 20, 0, 0);
    field = new QLineEdit(&window);
    layout->addWidget(field);
    window.resize(400, 300);
    window.show();
  }

  QString makeFile(const QString& name) {
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("x");
    return path;
  }

  // Drops the urls on a widget the way the window system delivers a drop.
  void drop(QWidget* on, const QList<QUrl>& urls, QPoint at = QPoint(5, 6)) {
    // The events only borrow the data, so it has to live until both have been handled and is
    // deleted here afterwards.
    auto* data = new QMimeData();
    data->setUrls(urls);
    // A drop follows a drag enter in Qt, so the target gets its chance to accept the drag first.
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(on, &enter);
    QDropEvent dropped(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(on, &dropped);
    accepted = dropped.isAccepted();
    delete data;
    // Gives a call that travels through the event loop time to arrive. The tests that expect no
    // call depend on this wait as well.
    spinFor(20);
  }

  static QList<QUrl> urlsOf(const QStringList& paths) {
    QList<QUrl> urls;
    for (const QString& p : paths) urls.push_back(QUrl::fromLocalFile(p));
    return urls;
  }

  // A missing key, or a value that is not a map, gives a null value, so a comparison with a real
  // value fails instead of reading through a null pointer.
  static const Value& entry(const Value& map, const char* key) {
    static const Value none;
    const auto* m = map.getIf<ValueMap>();
    if (m == nullptr) return none;
    auto it = m->find(Value(key));
    return it == m->end() ? none : it->second;
  }

  // Members are initialised in the order of declaration, and a QWidget needs the application to
  // exist. SetUp would be too late, since the window member is built before it runs.
  bool appReady = (app(), true);  // before any widget
  QTemporaryDir dir;
  MessengerLink link;
  bool viewExists = true;
  QWidget window;
  QLineEdit* field = nullptr;
  bool accepted = false;
  // The lambda reads viewExists when it is called, so a test can take the view away after the
  // target was built. Being declared after the window and the link, the target is also destroyed
  // before them.
  FileDropTarget target{&window, [this]() { return viewExists ? &link.hostEnd() : nullptr; }};
  ChannelEnd attachments{link.appEnd(), "kiv/attachments"};
};

TEST_F(FileDropTest, ThreeFilesOnATextFieldArriveAsOneCall) {
  // The names cover a space, Cyrillic letters and a character outside the basic plane, which is
  // two units in a QString but four bytes in the expected UTF-8.
  const QStringList paths = {makeFile("a.txt"), makeFile("фото 1.jpg"), makeFile("𝄞 score.pdf")};
  drop(field, urlsOf(paths));
  ASSERT_EQ(attachments.received.size(), 1u);
  EXPECT_EQ(attachments.received[0].method, "drop");
  const Value& arg = attachments.received[0].argument;
  ValueList expected;
  for (const QString& p : paths) expected.emplace_back(p.toUtf8().toStdString());
  EXPECT_EQ(entry(arg, "paths"), Value(expected));
  // The point is in the main window's client coordinates.
  EXPECT_EQ(entry(arg, "x"), Value(std::int32_t{field->x() + 5}));
  EXPECT_EQ(entry(arg, "y"), Value(std::int32_t{field->y() + 6}));
  EXPECT_EQ(entry(arg, "tooMany"), Value(false));
  EXPECT_EQ(arg.getIf<ValueMap>()->size(), 4u);
  EXPECT_TRUE(accepted);
  // The text field did not take the drop as text.
  EXPECT_TRUE(field->text().isEmpty());
}

TEST_F(FileDropTest, AtMostTwentyPathsAreSent) {
  QStringList twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(makeFile(QStringLiteral("f%1").arg(i)));
  drop(&window, urlsOf(twenty));
  QStringList twentyOne = twenty;
  twentyOne.push_back(makeFile(QStringLiteral("last")));
  drop(&window, urlsOf(twentyOne));
  ASSERT_EQ(attachments.received.size(), 2u);
  EXPECT_EQ(entry(attachments.received[0].argument, "paths").getIf<ValueList>()->size(), 20u);
  EXPECT_EQ(entry(attachments.received[0].argument, "tooMany"), Value(false));
  // One path too many empties the list rather than cutting it to twenty; the flag tells the app
  // why.
  EXPECT_EQ(entry(attachments.received[1].argument, "paths"), Value(ValueList{}));
  EXPECT_EQ(entry(attachments.received[1].argument, "tooMany"), Value(true));
}

TEST_F(FileDropTest, FoldersPassAndOnlyLocalFilesCount) {
  const QString folder = dir.filePath("folder");
  QDir().mkpath(folder);
  const QString file = makeFile("b.png");
  drop(&window,
       {QUrl::fromLocalFile(folder), QUrl("https://example.org/c.png"), QUrl::fromLocalFile(file)});
  ASSERT_EQ(attachments.received.size(), 1u);
  EXPECT_EQ(entry(attachments.received[0].argument, "paths"),
            Value(ValueList{Value(folder.toStdString()), Value(file.toStdString())}));
  // Nothing local: not ours, nothing sent.
  drop(&window, {QUrl("https://example.org/c.png")});
  // The count is still 1 from the first drop, so the second one added no call.
  EXPECT_EQ(attachments.received.size(), 1u);
}

TEST_F(FileDropTest, NothingIsSentWithoutAView) {
  viewExists = false;
  drop(&window, urlsOf({makeFile("a")}));
  EXPECT_TRUE(attachments.received.empty());
  // A widget outside the main window is left alone.
  QWidget other;
  other.setAcceptDrops(true);
  // With the view back, the foreign widget is the one remaining reason for nothing to be sent.
  viewExists = true;
  drop(&other, urlsOf({makeFile("b")}));
  EXPECT_TRUE(attachments.received.empty());
}

}  // namespace
