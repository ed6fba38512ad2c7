/*
 * Turns the worker's JSON answers into typed rooms, members, profiles and messages. Each
 * constructor first requires an object, then reads its members through a few shared readers: a
 * broken required member throws AnswerShapeError and no object is made, while flags count only
 * when exactly true. Pictures are gentler, as one that cannot be decoded is just absent. Two
 * message builders, for undecryptable records and for edits, assemble a small JSON object and pass
 * it back through the ChatMessage constructor, so every message is formed by the same rules.
 */
#include "session/models.h"

#include "session/session_errors.h"

namespace kiv {

// Only presence and type are checked; an empty text passes.
QString requiredText(const Json& object, const char* key) {
  const std::string* text = json_util::string_member(object, key);
  if (!text) throw AnswerShapeError(std::string("missing text ") + key);
  return QString::fromStdString(*text);
}

// A missing key and a null both mean no value. Any other type throws, which fails the whole object
// being read, not just this member.
std::optional<QString> optionalText(const Json& object, const char* key) {
  const Json* value = json_util::member(object, key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw AnswerShapeError(std::string("not a text: ") + key);
  return jsonText(*value);
}

// Same rule as optionalText: absent or null is no value, and a value that as_int64 cannot deliver
// throws.
std::optional<qint64> optionalInt(const Json& object, const char* key) {
  const Json* value = json_util::member(object, key);
  if (!value || value->is_null()) return std::nullopt;
  const auto number = json_util::as_int64(*value);
  if (!number) throw AnswerShapeError(std::string("not an integer: ") + key);
  return *number;
}

namespace {

void requireObject(const Json& value) {
  if (!value.is_object()) throw AnswerShapeError("not an object");
}

// The limit counts encoded characters and is checked before decoding, so an oversized text costs
// no decoding. Every four characters give at most three bytes. A value that is not text, is too
// long or is malformed gives nothing; an empty text gives an empty array, which still counts as a
// value.
std::optional<QByteArray> decodeBase64(const Json& value, std::size_t maxChars) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > maxChars) return std::nullopt;
  // Without the abort flag Qt skips characters outside the alphabet and returns whatever is left;
  // with it, such a text fails as a whole.
  auto decoded = QByteArray::fromBase64Encoding(
      QByteArray::fromStdString(text),
      QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return decoded.decoded;
}

// Only joined and invited rooms can be built; another word, such as "leave", throws and so rejects
// the room.
Membership membershipOf(const Json& object) {
  const QString name = requiredText(object, "membership");
  if (name == QLatin1String("join")) return Membership::join;
  if (name == QLatin1String("invite")) return Membership::invite;
  throw AnswerShapeError("unknown membership");
}

GroupRole roleOf(const Json& object) {
  const QString name = requiredText(object, "role");
  if (name == QLatin1String("owner")) return GroupRole::owner;
  if (name == QLatin1String("admin")) return GroupRole::admin;
  if (name == QLatin1String("member")) return GroupRole::member;
  throw AnswerShapeError("unknown role");
}

}  // namespace

// 45000 encoded characters are at most 33750 bytes of picture.
std::optional<QByteArray> Room::decodeRoomAvatar(const Json& value) {
  return decodeBase64(value, 45000);
}

// The channel comes from the caller, not from the item.
Room::Room(const Json& item, std::optional<QString> channelId) : channel(std::move(channelId)) {
  requireObject(item);
  id = requiredText(item, "id");
  avatar = item.contains("avatar") ? decodeRoomAvatar(item["avatar"]) : std::nullopt;
  name = requiredText(item, "name");
  peer = optionalText(item, "peer");
  // Unlike the other flags, this one has no default: a missing or non-boolean value rejects the
  // room instead of passing it off as unencrypted.
  auto enc = item.find("encrypted");
  if (enc == item.end() || !enc->is_boolean()) throw AnswerShapeError("missing bool encrypted");
  encrypted = enc->get<bool>();
  introduction = optionalText(item, "introduction");
  group = jsonTrue(item, "group");
  saved = jsonTrue(item, "saved");
  server = jsonTrue(item, "server");
  parent = optionalText(item, "parent");
  serverChannel = optionalText(item, "serverChannel");
  auto post = item.find("canPost");
  // Posting is allowed unless the item says exactly false; a missing, null or non-boolean value
  // leaves it allowed, the reverse of jsonTrue's default.
  canPost = !(post != item.end() && post->is_boolean() && !post->get<bool>());
  legacyVoice = jsonTrue(item, "legacyVoice");
  if (auto m = optionalInt(item, "members")) members = static_cast<int>(*m);
  // Absent or null means no pins and another non-list type throws, but entries that are not text
  // are skipped one by one.
  auto pins = item.find("pinned");
  if (pins != item.end() && !pins->is_null()) {
    if (!pins->is_array()) throw AnswerShapeError("pinned is not a list");
    for (const auto& p : *pins) {
      if (p.is_string()) pinned.append(jsonText(p));
    }
  }
  membership = membershipOf(item);
}

// No channel and "general" share the plain room id, so both name the same draft. Room "!a" with
// channel "dev" gives "!a/dev".
QString Room::draftId() const {
  if (!channel || *channel == QLatin1String("general")) return id;
  return id + QLatin1Char('/') + *channel;
}

// Works on a copy; the room it is called on keeps its channel.
Room Room::withChannel(const QString& channelId) const {
  Room copy = *this;
  copy.channel = channelId;
  return copy;
}

GroupMember::GroupMember(const Json& item) {
  requireObject(item);
  id = requiredText(item, "id");
  name = requiredText(item, "name");
  role = roleOf(item);
  joined = jsonTrue(item, "joined");
  verified = jsonTrue(item, "verified");
  // When the answer has no trust text, it is derived from verified, which must therefore be read
  // first: "manual" for a verified member, "first" otherwise.
  auto t = item.find("trust");
  if (t != item.end() && t->is_string()) {
    trust = jsonText(*t);
  } else {
    trust = verified ? QStringLiteral("manual") : QStringLiteral("first");
  }
  canRemove = jsonTrue(item, "canRemove");
  canMute = jsonTrue(item, "canMute");
}

// The member list is required, though it may be empty, and one malformed member fails the whole
// answer. A right that is missing from the answer reads as not granted.
GroupInfo::GroupInfo(const Json& answer) {
  requireObject(answer);
  auto list = answer.find("members");
  if (list == answer.end() || !list->is_array()) throw AnswerShapeError("members is not a list");
  for (const auto& m : *list) members.append(GroupMember(m));
  canViewAudit = jsonTrue(answer, "canViewAudit");
  owner = jsonTrue(answer, "owner");
  canInvite = jsonTrue(answer, "canInvite");
  canPin = jsonTrue(answer, "canPin");
  canRedact = jsonTrue(answer, "canRedact");
  canEditAvatar = jsonTrue(answer, "canEditAvatar");
  adminInvite = jsonTrue(answer, "adminInvite");
  adminRemove = jsonTrue(answer, "adminRemove");
  adminPin = jsonTrue(answer, "adminPin");
  adminMentionRoles = jsonTrue(answer, "adminMentionRoles");
  canMentionRoles = jsonTrue(answer, "canMentionRoles");
  shareHistory = jsonTrue(answer, "shareHistory");
}

// 131072 encoded characters are at most 98304 bytes of picture.
std::optional<QByteArray> KivProfile::decodeProfilePhoto(const Json& value) {
  return decodeBase64(value, 131072);
}

// Id and name are required. A missing bio becomes empty text, and an undecodable photo leaves the
// profile without one.
KivProfile::KivProfile(const Json& item) {
  requireObject(item);
  matrixUserId = requiredText(item, "matrix_id");
  shownName = requiredText(item, "display_name");
  bio = optionalText(item, "bio").value_or(QString());
  discoverable = jsonTrue(item, "discoverable");
  photo = item.contains("avatar") ? decodeProfilePhoto(item["avatar"]) : std::nullopt;
}

ChatAttachment::ChatAttachment(const Json& item) {
  requireObject(item);
  // The size is the only required member; the media details may be absent.
  auto s = item.find("size");
  if (s == item.end() || !s->is_number_integer()) throw AnswerShapeError("missing integer size");
  size = s->get<qint64>();
  image = jsonTrue(item, "image");
  video = jsonTrue(item, "video");
  audio = jsonTrue(item, "audio");
  mime = optionalText(item, "mime");
  width = optionalInt(item, "width");
  height = optionalInt(item, "height");
  durationMs = optionalInt(item, "durationMs");
  hasPreview = jsonTrue(item, "hasPreview");
  auto a = item.find("album");
  if (a != item.end() && a->is_object()) {
    auto aid = a->find("id");
    auto idx = a->find("index");
    // An album needs both a text id and an integer index. With either missing the attachment
    // stays, but stands alone.
    if (aid != a->end() && aid->is_string() && idx != a->end() && idx->is_number_integer()) {
      album = AlbumRef{jsonText(*aid), idx->get<qint64>()};
    }
  }
}

// Sender and body are the only required members, though the body may be empty. Optional texts
// still throw on a wrong type.
ChatMessage::ChatMessage(const Json& record) {
  requireObject(record);
  sender = requiredText(record, "sender");
  body = requiredText(record, "body");
  if (auto g = record.find("gif"); g != record.end() && g->is_object()) gif = *g;
  id = optionalText(record, "id");
  replyTo = optionalText(record, "replyTo");
  forwardedAuthor = optionalText(record, "forwardedAuthor");
  if (auto f = record.find("forwardedOrigin"); f != record.end() && f->is_object()) {
    auto room = f->find("room");
    auto event = f->find("event");
    // An origin without both room and event is dropped whole, and the message stays.
    if (room != f->end() && room->is_string() && event != f->end() && event->is_string()) {
      forwardedOrigin =
          ForwardOrigin{optionalText(*f, "channel"), jsonText(*event), jsonText(*room)};
    }
  }
  caption = optionalText(record, "caption");
  editOf = optionalText(record, "editOf");
  reactionTo = optionalText(record, "reactionTo");
  reactionActive = jsonTrue(record, "reactionActive");
  // A missing time becomes 0, which sorts before any later timestamp in comparisons such as those
  // of resolveChatHistory.
  timestamp = optionalInt(record, "timestamp").value_or(0);
  // A value that is not an object is ignored, but an object that ChatAttachment rejects fails the
  // whole message.
  if (auto a = record.find("attachment"); a != record.end() && a->is_object())
    attachment = ChatAttachment(*a);
  edited = jsonTrue(record, "edited");
  mentionsYou = jsonTrue(record, "mentionsYou");
  missedCall = optionalText(record, "missedCall");
  callKey = optionalText(record, "callKey");
  callAction = optionalText(record, "callAction");
  callInitiator = optionalText(record, "callInitiator");
  callDuration = optionalInt(record, "callDuration");
  introduction = jsonTrue(record, "introduction");
}

// Makes a placeholder with an empty body for a message that could not be read. Without id, sender
// or reason there is no placeholder; one of these with a wrong type throws instead.
std::optional<ChatMessage> ChatMessage::undecryptable(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  const auto id = optionalText(record, "id");
  const auto sender = optionalText(record, "sender");
  const auto reason = optionalText(record, "reason");
  if (!id || !sender || !reason) return std::nullopt;
  Json shape = Json::object();
  shape["id"] = id->toStdString();
  shape["sender"] = sender->toStdString();
  shape["body"] = "";
  shape["timestamp"] = optionalInt(record, "timestamp").value_or(0);
  ChatMessage message(shape);
  // Every reason other than "withheld" is folded into "missing", so unreadable holds one of two
  // words here. The code is kept only for "withheld".
  message.unreadable = *reason == QLatin1String("withheld") ? *reason : QStringLiteral("missing");
  if (*reason == QLatin1String("withheld")) message.withheldCode = optionalText(record, "code");
  return message;
}

// The sender belongs to the key, so equal album ids from two senders do not merge. Attachments
// that are not visual are never grouped, even with an album.
std::optional<std::pair<QString, QString>> ChatMessage::albumKey() const {
  if (!attachment || !attachment->album || !attachment->visual()) return std::nullopt;
  return std::make_pair(sender, attachment->album->id);
}

// Identity, reply, forward details and time come from the original, so the edited message keeps
// its place; body and mention come from the edit. Only what is put into the map survives, so a
// member to be kept across edits must be added here.
ChatMessage ChatMessage::withEdit(const ChatMessage& edit) const {
  // Absent values are written as null, which optionalText reads back as absent.
  auto textOrNull = [](const std::optional<QString>& v) {
    return v ? textJson(*v) : Json(nullptr);
  };
  Json map = Json::object();
  map["id"] = textOrNull(id);
  map["sender"] = textJson(sender);
  map["replyTo"] = textOrNull(replyTo);
  map["forwardedAuthor"] = textOrNull(forwardedAuthor);
  map["timestamp"] = timestamp;
  if (forwardedOrigin) {
    map["forwardedOrigin"] = Json{{"room", textJson(forwardedOrigin->room)},
                                  {"event", textJson(forwardedOrigin->event)},
                                  {"channel", textOrNull(forwardedOrigin->channel)}};
  }
  map["body"] = textJson(edit.body);
  map["mentionsYou"] = edit.mentionsYou;
  map["edited"] = true;
  return ChatMessage(map);
}

}  // namespace kiv
