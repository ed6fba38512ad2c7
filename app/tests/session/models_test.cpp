/*
 * Checks how JSON objects become room, member, profile and message values, and how the parser
 * beneath them treats text. No session or worker takes part: a test builds a small object, changes
 * or omits a key, and looks at the value or the exception. Two outcomes must be kept apart: some
 * bad fields refuse the whole object with AnswerShapeError, while others fall back to a default or
 * are dropped.
 */
#include <gtest/gtest.h>

#include "session/models.h"
#include "session/session_errors.h"

using namespace kiv;

namespace {

// Throws on malformed text, unlike parseJson, which the last test shows returning a discarded
// value.
Json J(const std::string& text) { return Json::parse(text); }

Json baseRoom() {
  return J(R"({"id":"!r:kiv","name":"Чат","encrypted":true,"membership":"join"})");
}

// Works on its own copy, so the object passed in stays unchanged and can serve for several
// variants.
Json with(Json object, const std::string& key, Json value) {
  object[key] = std::move(value);
  return object;
}

}  // namespace

TEST(RoomModel, FieldRules) {
  Room plain(baseRoom());
  // A missing canPost means allowed, while other missing flags, such as group, mean false.
  EXPECT_TRUE(plain.canPost);
  EXPECT_EQ(plain.members, 0);
  EXPECT_FALSE(Room(with(baseRoom(), "canPost", false)).canPost);
  // A flag of this kind counts as set just for a real JSON true; the text "yes" reads as false and
  // is no error.
  EXPECT_FALSE(Room(with(baseRoom(), "group", "yes")).group);
  EXPECT_TRUE(Room(with(baseRoom(), "group", true)).group);
  EXPECT_EQ(Room(with(baseRoom(), "members", nullptr)).members, 0);
  // A wrong entry inside the list is skipped, but a value that is no list at all refuses the room,
  // as the loop below shows with "x".
  EXPECT_EQ(Room(with(baseRoom(), "pinned", J(R"(["$a", 4, "$b"])"))).pinned,
            (QStringList{"$a", "$b"}));
  EXPECT_EQ(Room(with(baseRoom(), "membership", "invite")).membership, Membership::invite);

  // One fault per object: unknown membership, fractional count, text for a list, text for
  // encrypted, number for peer, missing id. Note that encrypted is strict where group is lenient.
  for (const auto& bad :
       {with(baseRoom(), "membership", "leave"), with(baseRoom(), "members", 1.5),
        with(baseRoom(), "pinned", "x"), with(baseRoom(), "encrypted", "true"),
        with(baseRoom(), "peer", 5), J(R"({"name":"x","encrypted":true,"membership":"join"})")}) {
    EXPECT_THROW(Room{bad}, AnswerShapeError) << bad.dump();
  }
}

TEST(RoomModel, AvatarLimitsAndDraftIds) {
  // 45,000 base64 characters are the longest picture accepted, which decode to 33,750 bytes. A
  // longer one is dropped and the room is still built.
  const std::string ok(45000, 'A');
  EXPECT_TRUE(Room(with(baseRoom(), "avatar", ok)).avatar.has_value());
  EXPECT_FALSE(Room(with(baseRoom(), "avatar", ok + "A")).avatar.has_value());
  // 43 letters and the star make 44 characters, a whole number of base64 groups, so it is the
  // foreign character that gets the picture dropped.
  EXPECT_FALSE(Room(with(baseRoom(), "avatar", std::string(43, 'A') + "*")).avatar.has_value());
  EXPECT_FALSE(Room(with(baseRoom(), "avatar", 12)).avatar.has_value());
  EXPECT_EQ(Room(with(baseRoom(), "avatar", "aGk=")).avatar, QByteArray("hi"));

  Room room(baseRoom());
  EXPECT_EQ(room.draftId(), "!r:kiv");
  // The channel "general" shares its draft with the room itself; another channel gets the room id
  // plus a slash and its own id.
  EXPECT_EQ(room.withChannel("general").draftId(), "!r:kiv");
  EXPECT_EQ(room.withChannel("c7").draftId(), "!r:kiv/c7");
  EXPECT_EQ(room.withChannel("c7").name, room.name);
}

TEST(PeopleModel, MembersProfilesAndGroups) {
  // Without a trust value the verified flag decides: true gives "manual", missing gives "first".
  // An explicit trust value is kept as it is.
  GroupMember verified(J(R"({"id":"@a:kiv","name":"A","role":"admin","verified":true})"));
  EXPECT_EQ(verified.trust, "manual");
  EXPECT_EQ(verified.role, GroupRole::admin);
  GroupMember plain(J(R"({"id":"@a:kiv","name":"A","role":"member"})"));
  EXPECT_EQ(plain.trust, "first");
  EXPECT_EQ(GroupMember(J(R"({"id":"@a:kiv","name":"A","role":"owner","trust":"changed"})")).trust,
            "changed");
  EXPECT_THROW(GroupMember(J(R"({"id":"@a:kiv","name":"A","role":"boss"})")), AnswerShapeError);

  GroupInfo info(J(
      R"({"members":[{"id":"@a:kiv","name":"A","role":"owner"}],"owner":true,"canPin":"yes","canModerate":true})"));
  EXPECT_EQ(info.members.size(), 1);
  EXPECT_TRUE(info.owner);
  EXPECT_FALSE(info.canPin);
  // Unlike the pinned list of a room, a bad entry here is not skipped: one wrong member refuses
  // the whole group.
  EXPECT_THROW(GroupInfo(J(R"({"members":[1]})")), AnswerShapeError);

  Json profile = J(R"({"matrix_id":"@a:kiv","display_name":"Анна"})");
  EXPECT_EQ(KivProfile(profile).bio, "");
  // Profile photos have a limit of their own, 131,072 characters. One character more costs the
  // photo, not the profile.
  EXPECT_TRUE(KivProfile(with(profile, "avatar", std::string(131072, 'A'))).photo.has_value());
  EXPECT_FALSE(KivProfile(with(profile, "avatar", std::string(131073, 'A'))).photo.has_value());
  EXPECT_THROW(KivProfile(J(R"({"matrix_id":"@a:kiv"})")), AnswerShapeError);
}

TEST(MessageModel, RecordsAttachmentsAndEdits) {
  ChatMessage bare(J(R"({"sender":"@a:kiv","body":"hi"})"));
  EXPECT_EQ(bare.timestamp, 0);
  EXPECT_FALSE(bare.forwardedOrigin);
  EXPECT_THROW(ChatMessage(J(R"({"sender":"@a:kiv"})")), AnswerShapeError);
  EXPECT_THROW(ChatMessage(J(R"({"sender":"@a:kiv","body":"x","timestamp":1.5})")),
               AnswerShapeError);
  EXPECT_THROW(ChatMessage(J(R"({"sender":"@a:kiv","body":"x","replyTo":3})")), AnswerShapeError);

  // An origin needs both room and event, and its channel may be missing. Without the event the
  // origin is dropped, but the message survives.
  ChatMessage origin(
      J(R"({"sender":"@a:kiv","body":"x","forwardedOrigin":{"room":"!r","event":"$e"}})"));
  ASSERT_TRUE(origin.forwardedOrigin);
  EXPECT_FALSE(origin.forwardedOrigin->channel);
  EXPECT_FALSE(ChatMessage(J(R"({"sender":"@a:kiv","body":"x","forwardedOrigin":{"room":"!r"}})"))
                   .forwardedOrigin);

  // The mime type outweighs the image flag: image/gif is visual and playable even with image set
  // to false.
  ChatAttachment gif(J(R"({"size":10,"mime":"image/gif","image":false})"));
  EXPECT_TRUE(gif.gif() && gif.visual() && gif.playable());
  ChatAttachment audio(J(R"({"size":10,"audio":true})"));
  EXPECT_TRUE(audio.playable());
  EXPECT_FALSE(audio.visual());
  EXPECT_THROW(ChatAttachment(J(R"({"image":true})")), AnswerShapeError);

  ChatMessage album(J(
      R"({"sender":"@a:kiv","body":"","attachment":{"size":1,"image":true,"album":{"id":"al","index":0}}})"));
  ASSERT_TRUE(album.albumKey());
  EXPECT_EQ(album.albumKey()->second, "al");
  // An index given as text drops the album data and keeps the attachment.
  EXPECT_FALSE(
      ChatMessage(
          J(R"({"sender":"@a:kiv","body":"","attachment":{"size":1,"image":true,"album":{"id":"al","index":"0"}}})"))
          .attachment->album);
  // Album data on an audio attachment yields no key, so such a message is not grouped.
  EXPECT_FALSE(
      ChatMessage(
          J(R"({"sender":"@a:kiv","body":"","attachment":{"size":1,"audio":true,"album":{"id":"al","index":0}}})"))
          .albumKey());

  ChatMessage base(J(R"({"sender":"@a:kiv","body":"old","id":"$1","replyTo":"$0","timestamp":100,
                         "forwardedOrigin":{"room":"!r","event":"$e","channel":"c"},"caption":"cap"})"));
  ChatMessage edit(J(R"({"sender":"@a:kiv","body":"new","mentionsYou":true,"timestamp":200})"));
  // An edit supplies body, mention flag and caption, while time, reply and origin stay with the
  // first message. The old caption "cap" therefore disappears, because the edit has none.
  ChatMessage shown = base.withEdit(edit);
  EXPECT_EQ(shown.body, "new");
  EXPECT_TRUE(shown.mentionsYou);
  EXPECT_TRUE(shown.edited);
  EXPECT_EQ(shown.timestamp, 100);
  EXPECT_EQ(shown.replyTo, "$0");
  ASSERT_TRUE(shown.forwardedOrigin);
  EXPECT_EQ(shown.forwardedOrigin->channel, "c");
  EXPECT_FALSE(shown.caption);
}

TEST(SessionJson, WorkerLinesKeepTheirKeyOrder) {
  struct Case {
    std::string text;
    std::string read;  // dumped again; "discarded" when refused
  };
  // Keys fall from k20 to k1, an order that sorting would destroy, and k17 comes again at the end
  // with 99. When read, k17 must keep its first place and take the last value.
  std::string wide = "{";
  std::string wideRead = "{";
  for (int i = 20; i > 0; --i) {
    wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    if (i != 3)
      wideRead += "\"k" + std::to_string(i) + "\":" + std::to_string(i == 17 ? 99 : i) + ",";
    if (i == 3) wideRead += "\"k3\":3,";
  }
  wide += "\"k17\":99}";
  // Turns the comma left by the loop into the closing brace.
  wideRead.back() = '}';
  // In the second case the repeated "a" stays in front of "b" but takes the value 3. A bare string
  // is a valid document; trailing text, a cut-off object and empty input are refused.
  const Case cases[] = {
      {R"({"z":1,"a":{"y":[1,2.5,"x",null,true],"b":{}},"m":[]})",
       R"({"z":1,"a":{"y":[1,2.5,"x",null,true],"b":{}},"m":[]})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {wide, wideRead},
      {R"("только текст")", R"("только текст")"},
      {R"({"a":1} x)", "discarded"},
      {R"({"a":)", "discarded"},
      {"", "discarded"},
  };
  for (const auto& c : cases) {
    Json read = parseJson(c.text);
    EXPECT_EQ(read.is_discarded() ? std::string("discarded") : read.dump(), c.read) << c.text;
  }
}
