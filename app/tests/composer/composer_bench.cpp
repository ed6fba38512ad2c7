// The composer: keystroke to repaint with 4,000 characters and mentions in
// the field, and the preview of a 24-megapixel JPEG about to be uploaded.

#include <algorithm>
#include <cstdio>
#include <vector>

#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include "chat_test_support.h"
#include "composer/composer.h"
#include "composer/graphemes.h"
#include "composer/media_preview.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// Times the making of an upload preview from a large JPEG and the path from a key event to a
// repainted composer field, then prints the figures beside their goals. The previews run first,
// before a chat is open. Then a group chat opens with scripted members, the field is filled, and
// the same six keys are replayed 120 times, first in the composer and then in a bare text field as
// a baseline. Each round must leave the text as it was, or the run fails. A missed goal is only
// printed and does not change the exit code.
const char* kGroupRoom =
    R"([{"id":"!team:kiv","name":"Команда","encrypted":true,"membership":"join","group":true}])";

// Three of the eight ids, alice, alex and alla, begin with "al", the prefix typed in each round.
Json groupRule() {
  Json members = Json::array();
  const char* names[] = {"alice", "alex", "boris", "alla", "vera", "gleb", "dina", "egor"};
  for (const char* n : names)
    members.push_back({{"id", std::string("@") + n + ":kiv"},
                       {"name", std::string("Участник ") + n},
                       {"joined", true},
                       {"role", "member"}});
  return rule("groupInfo", Json::array({answer(Json{{"members", members}})}));
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void press(QWidget* w, Qt::Key key, const QString& text) {
  QTest::sendKeyEvent(QTest::Press, w, key, text, Qt::NoModifier);
  QTest::sendKeyEvent(QTest::Release, w, key, text, Qt::NoModifier);
}

}  // namespace

int main() {
  app();
  // One pool thread means that tasks sent to the global pool run one after another, which keeps
  // the timings steadier.
  QThreadPool::globalInstance()->setMaxThreadCount(1);

  // A 24-megapixel photo.
  QTemporaryDir dir;
  const QString photo = dir.filePath(QStringLiteral("photo.jpg"));
  {
    QImage image(6000, 4000, QImage::Format_RGB32);
    QPainter p(&image);
    // 40 stripes of 150 pixels cover the full width of 6000, so no uninitialised pixel is left in
    // the image.
    for (int i = 0; i < 40; ++i)
      p.fillRect(i * 150, 0, 150, 4000, QColor::fromHsv((i * 37) % 360, 160, 90 + i * 3));
    // Painting has to end before the image is saved.
    p.end();
    image.save(photo, "JPG", 90);
  }
  std::vector<double> previews;
  for (int i = 0; i < 7; ++i) {
    QElapsedTimer t;
    t.start();
    const auto preview = run(composer::prepareAttachmentPreview(photo), 10000);
    previews.push_back(double(t.nsecsElapsed()) / 1e6);
    if (!preview->value || !*preview->value) {
      std::printf("no preview\n");
      return 1;
    }
  }

  ChatFixture f(Json::array({historyRule(page(Json::array())), groupRule()}), kGroupRoom);
  auto* s = f.open(f.inputs(QStringLiteral("!team:kiv")));
  // The group's members have to be there before the first "@", since the rounds count the
  // suggestions.
  spinUntil([&] { return s->group().has_value(); }, 5000);
  Composer* c = s->composer();
  QPlainTextEdit* field = c->field();
  field->setFocus();
  // Just under the limit: words, emoji and mentions.
  QString text;
  const QString parts[] = {QStringLiteral("привет "), QStringLiteral("@alice "),
                           QStringLiteral("😊 "), QStringLiteral("как дела "),
                           QStringLiteral("@boris ")};
  // One pass over the parts adds 7 + 7 + 2 + 9 + 7 = 32 graphemes, so the loop stops at 3993. The
  // three typed characters bring it to 3996 at most.
  for (int i = 0; composer::graphemeCount(text) < 3990; ++i) text += parts[i % 5];
  // The cursor position is in UTF-16 units, where an emoji takes two, so it uses size() and not
  // the grapheme count.
  c->setText(text, int(text.size()));
  field->viewport()->repaint();
  spinFor(50);

  // Each round types "@al", which opens the suggestions, and erases it.
  std::vector<double> keys;
  int shown = 0;
  // Three characters and three backspaces cancel out, so each round starts from the same text. 120
  // rounds of 6 keys give 720 samples.
  const struct {
    Qt::Key key;
    const char* text;
  } round[] = {{Qt::Key_At, "@"},       {Qt::Key_A, "a"},        {Qt::Key_L, "l"},
               {Qt::Key_Backspace, ""}, {Qt::Key_Backspace, ""}, {Qt::Key_Backspace, ""}};
  for (int r = 0; r < 120; ++r) {
    for (const auto& k : round) {
      QElapsedTimer t;
      t.start();
      press(field, k.key, QString::fromUtf8(k.text));
      // Handles what the key press queued, so that work counts in the measured time.
      QCoreApplication::processEvents();
      // What the keystroke changed on screen: the field and the suggestions.
      field->viewport()->repaint();
      f.view->findChild<QWidget*>(QStringLiteral("mentionStrip"))->repaint();
      keys.push_back(double(t.nsecsElapsed()) / 1e6);
      // Read right after the "l", the one moment in a round when "@al" is complete.
      if (k.key == Qt::Key_L) shown = int(c->suggestions().size());
    }
  }
  // The same keystrokes in a bare text field with the same text and font:
  // what the toolkit's own layout and painting cost.
  std::vector<double> bareKeys;
  {
    QPlainTextEdit bare;
    bare.setFont(field->font());
    bare.setStyleSheet(field->styleSheet());
    bare.resize(field->size());
    bare.show();
    bare.setPlainText(text);
    // Puts the cursor at the end, as in the composer, so both fields are edited in the same place.
    bare.moveCursor(QTextCursor::End);
    spinFor(30);
    for (int r = 0; r < 120; ++r) {
      for (const auto& k : round) {
        QElapsedTimer t;
        t.start();
        press(&bare, k.key, QString::fromUtf8(k.text));
        QCoreApplication::processEvents();
        bare.viewport()->repaint();
        bareKeys.push_back(double(t.nsecsElapsed()) / 1e6);
      }
    }
  }
  // If a key was lost or a suggestion was inserted, the rounds did not all measure the same work,
  // so no keystroke figures are printed.
  if (c->text() != text) {
    std::printf("the text changed\n");
    return 1;
  }
  std::printf("field: %d characters, %d suggestions at \"@al\"\n", composer::graphemeCount(text),
              shown);
  std::printf("preview of a 24-megapixel JPEG: median %.1f ms, worst %.1f ms (goal <= 150 ms)\n",
              percentile(previews, 0.5), percentile(previews, 1.0));
  std::printf("the same keystrokes in a bare text field: median %.2f ms\n",
              percentile(bareKeys, 0.5));
  std::printf("keystroke to repaint: p95 %.2f ms, worst %.2f ms\n", percentile(keys, 0.95),
              percentile(keys, 1.0));
  std::printf("keystroke to repaint: median %.2f ms (goal <= 4 ms)\n", percentile(keys, 0.5));
  return 0;
}
