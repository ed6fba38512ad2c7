#pragma once

// The session model's values, built straight from the worker's JSON. The
// constructors fail (AnswerShapeError) on a missing or mistyped required key.

#include <optional>
#include <utility>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "session/json.h"

namespace kiv {

enum class Membership { join, invite };
enum class GroupRole { owner, admin, member };
enum class GroupRight { invite, remove, pin, mentionRoles };

struct Room {
  Room() = default;
  explicit Room(const Json& item, std::optional<QString> channel = std::nullopt);

  std::optional<QString> channel;
  QString id;
  std::optional<QByteArray> avatar;
  QString name;
  std::optional<QString> peer;
  bool encrypted = false;
  std::optional<QString> introduction;
  bool group = false;
  bool saved = false;
  bool server = false;
  std::optional<QString> parent;
  std::optional<QString> serverChannel;
  bool canPost = true;
  bool legacyVoice = false;
  int members = 0;
  QStringList pinned;
  Membership membership = Membership::join;

  // The key of all per-chat local state.
  QString draftId() const;
  Room withChannel(const QString& channelId) const;

  // Standard base64 of at most 45,000 characters; anything else is none.
  static std::optional<QByteArray> decodeRoomAvatar(const Json& value);
};

struct GroupMember {
  explicit GroupMember(const Json& item);
  QString id;
  QString name;
  GroupRole role = GroupRole::member;
  bool joined = false;
  bool verified = false;
  QString trust;
  bool canRemove = false;
  bool canMute = false;
};

struct GroupInfo {
  explicit GroupInfo(const Json& answer);
  QList<GroupMember> members;
  bool canViewAudit = false;
  bool owner = false;
  bool canInvite = false;
  bool canPin = false;
  bool canRedact = false;
  bool canEditAvatar = false;
  bool adminInvite = false;
  bool adminRemove = false;
  bool adminPin = false;
  bool adminMentionRoles = false;
  bool canMentionRoles = false;
  bool shareHistory = false;
};

struct KivProfile {
  explicit KivProfile(const Json& item);
  QString matrixUserId;
  QString shownName;
  QString bio;
  bool discoverable = false;
  std::optional<QByteArray> photo;

  // Standard base64 of at most 131,072 characters; anything else is none.
  static std::optional<QByteArray> decodeProfilePhoto(const Json& value);
};

struct CallSignal {
  QString action;
  QString id;
  QString room;
  QString sender;
  qint64 timestamp = 0;
  bool video = false;
};

struct ForwardOrigin {
  std::optional<QString> channel;
  QString event;
  QString room;
};

struct AlbumRef {
  QString id;
  qint64 index = 0;
};

struct ChatAttachment {
  explicit ChatAttachment(const Json& item);
  qint64 size = 0;
  bool image = false;
  bool video = false;
  bool audio = false;
  std::optional<QString> mime;
  std::optional<qint64> width;
  std::optional<qint64> height;
  std::optional<qint64> durationMs;
  bool hasPreview = false;
  std::optional<AlbumRef> album;

  bool gif() const { return mime == QStringLiteral("image/gif"); }
  bool visual() const { return image || video || gif(); }
  bool playable() const { return visual() || audio; }
};

struct ChatMessage {
  explicit ChatMessage(const Json& record);
  QString sender;
  QString body;
  std::optional<Json> gif;
  std::optional<QString> id;
  std::optional<QString> replyTo;
  std::optional<QString> forwardedAuthor;
  std::optional<ForwardOrigin> forwardedOrigin;
  std::optional<QString> caption;
  std::optional<QString> editOf;
  std::optional<QString> reactionTo;
  bool reactionActive = false;
  qint64 timestamp = 0;
  std::optional<ChatAttachment> attachment;
  bool edited = false;
  bool mentionsYou = false;
  std::optional<QString> missedCall;
  std::optional<QString> callKey;
  std::optional<QString> callAction;
  std::optional<QString> callInitiator;
  std::optional<qint64> callDuration;
  bool introduction = false;
  // A message this device could not decrypt: "withheld" (the sender's
  // devices refused the key, with their reason code) or "missing".
  std::optional<QString> unreadable;
  std::optional<QString> withheldCode;

  // One entry of a history page's "undecryptable" list; none when it is
  // not one.
  static std::optional<ChatMessage> undecryptable(const Json& record);
  // (sender, album id) of a visual attachment with an album place.
  std::optional<std::pair<QString, QString>> albumKey() const;
  // This message as shown after the given edit.
  ChatMessage withEdit(const ChatMessage& edit) const;
};

struct HistoryPage {
  QList<ChatMessage> messages;
  std::optional<QString> next;
};

}  // namespace kiv
