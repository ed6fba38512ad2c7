#pragma once

// Animated GIF files for the media tests, written byte by byte: every frame
// fills the whole picture with one colour of a four-colour table, frame i
// with colour i % 4, so a test can tell which frame it sees.

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QThreadPool>

namespace kiv::test {

inline const QList<QColor>& gifColours() {
  static const QList<QColor> colours = {QColor(220, 30, 30), QColor(30, 200, 40),
                                        QColor(30, 60, 220), QColor(240, 220, 20)};
  return colours;
}

// The colour a decoded frame shows, as an index of gifColours(); -1 for none.
inline int gifColourOf(QRgb pixel) {
  const QList<QColor>& colours = gifColours();
  for (int i = 0; i < colours.size(); ++i)
    if (colours[i].rgb() == (pixel | 0xff000000u)) return i;
  return -1;
}

// Declared before the players: their last frame decodes end with the test,
// not while the program's statics go away.
struct DecodesFinish {
  ~DecodesFinish() { QThreadPool::globalInstance()->waitForDone(); }
};

// `frames` frames of `width` x `height`, `delayCs` hundredths of a second
// apart, looping forever.
inline QByteArray animatedGif(int width, int height, int frames, int delayCs = 2) {
  auto le16 = [](QByteArray& out, int v) {
    out += char(v & 0xff);
    out += char((v >> 8) & 0xff);
  };
  QByteArray g("GIF89a");
  le16(g, width);
  le16(g, height);
  g += char(0x91);  // a global table of four colours
  g += char(0);
  g += char(0);
  for (const QColor& c : gifColours()) {
    g += char(c.red());
    g += char(c.green());
    g += char(c.blue());
  }
  g += QByteArray::fromHex("21ff0b4e45545343415045322e300301000000");  // loop forever

  // Pixel data without compression: with two-bit colours the codes stay
  // three bits wide when a clear code follows every second pixel.
  const auto frameData = [&](int colour) {
    QByteArray packed;
    quint32 acc = 0;
    int bits = 0;
    auto put = [&](int code) {
      acc |= quint32(code) << bits;
      bits += 3;
      while (bits >= 8) {
        packed += char(acc & 0xff);
        acc >>= 8;
        bits -= 8;
      }
    };
    const int pixels = width * height;
    for (int i = 0; i < pixels; ++i) {
      if (i % 2 == 0) put(4);  // clear
      put(colour);
    }
    put(5);  // end
    if (bits > 0) packed += char(acc & 0xff);
    QByteArray blocks;
    blocks += char(2);  // the minimum code size
    for (qsizetype at = 0; at < packed.size(); at += 255) {
      const QByteArray part = packed.mid(at, 255);
      blocks += char(part.size());
      blocks += part;
    }
    blocks += char(0);
    return blocks;
  };
  for (int i = 0; i < frames; ++i) {
    g += QByteArray::fromHex("21f904");
    g += char(0x04);  // kept in place
    le16(g, delayCs);
    g += char(0);
    g += char(0);
    g += char(0x2c);
    le16(g, 0);
    le16(g, 0);
    le16(g, width);
    le16(g, height);
    g += char(0);
    g += frameData(i % 4);
  }
  g += ';';
  return g;
}

}  // namespace kiv::test
