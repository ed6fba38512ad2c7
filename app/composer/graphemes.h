#pragma once

// User-perceived characters (extended grapheme clusters): what the composer's
// limits count, and where a cut may fall without splitting a surrogate pair,
// a combining sequence or an emoji sequence.

#include <QString>
#include <QStringView>

namespace kiv::composer {

// The number of grapheme clusters in `text`.
int graphemeCount(QStringView text);

// The first `count` grapheme clusters of `text` (all of it when shorter).
QString firstGraphemes(QStringView text, int count);

}  // namespace kiv::composer
