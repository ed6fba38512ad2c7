#pragma once

// GIFs of the outside catalogue reach a chat as ordinary texts: a share link
// to the catalogue's web site or the address of a GIF file on one of its
// static media hosts. These are the only checks of such texts; an address
// they refuse is never fetched.

#include <optional>

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "session/models.h"

namespace kiv {

// The catalogue's web host: the host (and port, when one is given) of
// KIV_GIF_SITE_URL when that is an https address, else "klipy.com".
QString klipyWebHost();
// The static media hosts, lower case: KIV_GIF_FILE_HOSTS, comma-separated,
// when it names exactly three distinct hosts, else the built-in three.
QStringList klipyFileHosts();

// The slug of a share link "https://<web host or www.web host>/gifs/<slug>".
std::optional<QString> klipySlug(const QString& text);
// "https://<web host>/gifs/<slug>".
QString klipyLink(const QString& slug);
bool isKlipySlug(const QString& text);
// A checked https address on a static media host, without query or
// fragment, at most 1024 characters, whose path ends with `extension`.
std::optional<QUrl> klipyMediaUri(const QString& value, const QString& extension);
std::optional<QUrl> klipyMediaUri(const Json& value, const QString& extension);
// The address of a GIF file.
std::optional<QUrl> klipyGifUri(const QString& value);
std::optional<QUrl> klipyGifUri(const Json& value);

// One catalogue item of the worker's "klipy" answer.
struct KlipyGif {
  QString slug;
  QString title;
  std::optional<QUrl> preview;
  QUrl media;
  std::optional<QString> source;
};

// The usable items of an answer, in order; others are skipped.
QList<KlipyGif> readKlipyGifs(const Json& answer);

// The GIF file a message shows in the chat, when it is one: a body that is a
// GIF address, or a share link whose gif record's "media" is one.
std::optional<QUrl> chatGifAddress(const ChatMessage& message);

}  // namespace kiv
