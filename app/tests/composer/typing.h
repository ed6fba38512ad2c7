#pragma once

// Typing into a widget as a keyboard does, one user-perceived character at a
// time, for the composer's tests.

#include <QString>
#include <QTest>
#include <QTextBoundaryFinder>
#include <QWidget>

namespace kiv::test {

inline void typeText(QWidget* w, const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype from = 0;
  for (qsizetype to = finder.toNextBoundary(); to > 0; to = finder.toNextBoundary()) {
    const QString ch = text.mid(from, to - from);
    QTest::sendKeyEvent(QTest::Press, w, Qt::Key_unknown, ch, Qt::NoModifier);
    QTest::sendKeyEvent(QTest::Release, w, Qt::Key_unknown, ch, Qt::NoModifier);
    from = to;
  }
}

}  // namespace kiv::test
