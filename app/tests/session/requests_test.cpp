// Every request method of the screens and the exact line it writes, and what
// each makes of its answer.

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "session_test_support.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// A chat with a peer and no channel. In the lines below its requests either leave the channel out
// or, as react does, write it as null.
Room dm() {
  return Room(
      J(R"({"id":"!r:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv"})"));
}
// The community used by the group, server and voice cases. Methods that act on a channel of it
// mostly take the channel id as a separate argument, so this room itself carries none.
Room server() {
  return Room(
      J(R"({"id":"!s:kiv","name":"Сервер","encrypted":true,"membership":"join","server":true})"));
}
// The same room id as server() with a channel chosen. A request made with it must name both, as
// react does with room !s:kiv and channel c1.
Room channel() { return server().withChannel("c1"); }

// Only the flag changes between the two forms; the body is the same. That lets the forward test
// show that the flag, and not the text, decides whether the body is sent along.
ChatMessage message(bool edited) {
  Json m = J(R"({"id":"$m","sender":"@bob:kiv","body":"новый текст","timestamp":5})");
  m["edited"] = edited;
  return ChatMessage(m);
}

// The call is a plain function pointer, so the lambdas in the table cannot capture anything. That
// suits coroutines: there is no captured state that could be gone when the task resumes. The
// answer has to be of a shape the method accepts, since a failed call fails the case.
struct Case {
  const char* op;
  Json answer;
  QCoro::Task<> (*call)(OrvoSession&);
  const char* line;  // without its id
};

// Runs one call against a worker that answers every op with the case's answer.
std::string lineOf(const Case& c) {
  FakeWorker fake;
  // Only the op under test is scripted here, so the case depends on the call writing that very op;
  // under another name it would not get this answer.
  fake.rules(Json::array({rule(c.op, Json::array({answer(c.answer)}))}));
  auto session = fake.session();
  finish(launch(session->start()));
  auto out = run(c.call(*session));
  EXPECT_FALSE(out->error) << c.op << ": " << failureOf(out);
  // The lines are taken before the session closes, and only the first one for this op is compared.
  // A call that writes no such line returns "none", which then shows up in the failed comparison
  // instead of an out-of-range read.
  auto lines = fake.requests(c.op);
  finish(launch(session->close()));
  if (lines.empty()) return "none";
  // The id belongs to the single request and is not part of the expected text. The remaining keys
  // keep the order in which they were written, so the comparison also pins that order.
  lines[0].erase("id");
  return lines[0].dump();
}

}  // namespace

TEST(SessionRequests, EachMethodWritesItsLine) {
  // Each row gives the op, the worker's answer, the call and the expected line. An op may appear
  // more than once where its optional arguments change the line. Watch the two ways of writing an
  // absent value: some methods leave the key out, others write null, and the rows fix which one
  // applies.
  const Case cases[] = {
      // Account and security.
      {"accountEmail", J(R"(["a@kiv.test"])"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.accountEmails(); },
       R"({"op":"accountEmail"})"},
      {"requestAccountEmail", J(R"({"sid":"1","client_secret":"x"})"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.requestAccountEmail("a@kiv.test"); },
       R"({"op":"requestAccountEmail","email":"a@kiv.test"})"},
      {"confirmAccountEmail", J(R"([])"),
       [](OrvoSession& s) -> QCoro::Task<> {
         // The object from the email request is spread into the line, so sid and client_secret
         // stand beside op and not inside a nested object. The missing last argument leaves no key
         // behind.
         co_await s.confirmAccountEmail(J(R"({"sid":"1","client_secret":"x"})"), "pw",
                                        std::nullopt);
       },
       R"({"op":"confirmAccountEmail","sid":"1","client_secret":"x","password":"pw"})"},
      {"invitationAvailable", J("true"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.invitationAvailable(); },
       R"({"op":"invitationAvailable"})"},
      {"requestInvitationCode", J(R"({"challenge":"c1"})"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.requestInvitationCode("b@kiv.test"); },
       R"({"op":"requestInvitationCode","email":"b@kiv.test"})"},
      {"sendAccountInvitation", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> {
         // The arguments are the address, the challenge returned by requestInvitationCode and the
         // code typed by the user, in that order. All three are strings, so swapping two would
         // compile and only this line would show it.
         co_await s.sendAccountInvitation("b@kiv.test", "c1", "123");
       },
       R"({"op":"sendAccountInvitation","email":"b@kiv.test","challenge":"c1","code":"123"})"},
      {"mfaStatus", J("{}"), [](OrvoSession& s) -> QCoro::Task<> { co_await s.mfaStatus(); },
       R"({"op":"mfaStatus"})"},
      {"mfaAction", J("{}"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.mfaAction(J(R"({"step":"enable"})")); },
       R"({"op":"mfaAction","fields":{"step":"enable"}})"},
      {"phoneStatus", J("{}"), [](OrvoSession& s) -> QCoro::Task<> { co_await s.phoneStatus(); },
       R"({"op":"phoneStatus"})"},
      {"phoneAction", J("{}"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.phoneAction(J(R"({"phone":"+7"})")); },
       R"({"op":"phoneAction","fields":{"phone":"+7"}})"},
      {"accountSecurity", J("{}"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.accountSecurity(); },
       R"({"op":"accountSecurity"})"},
      {"enableAccountSecurity", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> {
         // The second factor is optional. Given, it becomes the factor key after the password.
         co_await s.enableAccountSecurity("pw", QString("654321"));
       },
       R"({"op":"enableAccountSecurity","password":"pw","factor":"654321"})"},
      {"resetAccountSecurity", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.resetAccountSecurity("pw"); },
       R"({"op":"resetAccountSecurity","password":"pw"})"},
      {"confirmOwnDevice", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.confirmOwnDevice("1234"); },
       R"({"op":"confirmOwnDevice","code":"1234"})"},
      {"createRecoveryKey", J(R"("EsT")"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.createRecoveryKey(); },
       R"({"op":"createRecoveryKey"})"},
      {"replaceRecoveryKey", J(R"("EsT")"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.replaceRecoveryKey(); },
       R"({"op":"replaceRecoveryKey"})"},
      {"recoverAccount", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.recoverAccount("EsT"); },
       R"({"op":"recoverAccount","key":"EsT"})"},
      {"activeSessions", J("{}"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.activeSessions(); },
       R"({"op":"activeSessions"})"},
      {"endSession", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> {
         // Naming a device selects the endSession op. The absent factor is left out of the line,
         // not written as null.
         co_await s.endSession(QString("DEV"), "pw", std::nullopt);
       },
       R"({"op":"endSession","device":"DEV","password":"pw"})"},
      {"endOtherSessions", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> {
         // Without a device the same method writes a different op, endOtherSessions, and no device
         // key at all. An empty optional therefore widens the request from one session to the
         // others.
         co_await s.endSession(std::nullopt, "pw", QString("111"));
       },
       R"({"op":"endOtherSessions","password":"pw","factor":"111"})"},
      // Groups, servers and voice.
      {"leave", J("null"), [](OrvoSession& s) -> QCoro::Task<> { co_await s.leave(dm()); },
       R"({"op":"leave","room":"!r:kiv"})"},
      {"deleteCommunity", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.deleteCommunity(server(), "Сервер"); },
       R"({"op":"deleteCommunity","room":"!s:kiv","name":"Сервер"})"},
      {"communityAvatar", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> {
         // No picture is written as an explicit null. This differs from the absent factor above,
         // whose key disappears.
         co_await s.setCommunityAvatar(server(), std::nullopt);
       },
       R"({"op":"communityAvatar","room":"!s:kiv","png":null})"},
      {"communityAvatar", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> {
         // Picture bytes travel as base64 text, because the line is JSON: the three bytes "png"
         // become "cG5n".
         co_await s.setCommunityAvatar(server(), QByteArray("png"));
       },
       R"({"op":"communityAvatar","room":"!s:kiv","png":"cG5n"})"},
      {"groupInvite", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.inviteGroupMember(server(), "@c:kiv"); },
       R"({"op":"groupInvite","room":"!s:kiv","peer":"@c:kiv"})"},
      {"groupRemove", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.removeGroupMember(server(), "@c:kiv"); },
       R"({"op":"groupRemove","room":"!s:kiv","peer":"@c:kiv"})"},
      {"groupRole", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> {
         // The enum value is turned into the word the worker expects, here "admin". A new role
         // needs such a word as well.
         co_await s.setGroupRole(server(), "@c:kiv", GroupRole::admin);
       },
       R"({"op":"groupRole","room":"!s:kiv","peer":"@c:kiv","role":"admin"})"},
      {"groupPermissions", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> {
         // The right is sent under the key action, and the flag under allowed. As with roles, the
         // enum becomes a string, here "mentionRoles".
         co_await s.setGroupRight(server(), GroupRight::mentionRoles, false);
       },
       R"({"op":"groupPermissions","room":"!s:kiv","action":"mentionRoles","allowed":false})"},
      {"groupHistory", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.setGroupHistory(server(), true); },
       R"({"op":"groupHistory","room":"!s:kiv","enabled":true})"},
      {"serverMute", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.muteServerMember(server(), "@c:kiv", 15); },
       R"({"op":"serverMute","room":"!s:kiv","peer":"@c:kiv","minutes":15})"},
      {"groupPin", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.pinGroupMessage(server(), "$e", false); },
       R"({"op":"groupPin","room":"!s:kiv","event":"$e","pinned":false})"},
      {"groupPin", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> {
         // A timed pin shares its op with the ordinary one. It sets pinned to true and adds
         // minutes, a key that the ordinary form in the row above does not write.
         co_await s.pinTemporaryGroupMessage(server(), "$e", 60);
       },
       R"({"op":"groupPin","room":"!s:kiv","event":"$e","pinned":true,"minutes":60})"},
      {"createGroup", J(R"("!new:kiv")"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.createGroup("Друзья"); },
       R"({"op":"createGroup","name":"Друзья"})"},
      {"createServer", J(R"("!new:kiv")"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.createServer("Клуб"); },
       R"({"op":"createServer","name":"Клуб"})"},
      {"join", J("null"), [](OrvoSession& s) -> QCoro::Task<> { co_await s.join(server()); },
       R"({"op":"join","room":"!s:kiv"})"},
      {"groupInfo", J(R"({"members":[]})"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.groupInfo(server()); },
       R"({"op":"groupInfo","room":"!s:kiv"})"},
      {"verify", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> {
         // Shares the verify op with the direct chat, but adds the peer, since a group has more
         // than one member to check. The code is passed on with its space: "12 34" stays "12 34".
         co_await s.verifyGroupMember(server(), "@c:kiv", "12 34");
       },
       R"({"op":"verify","room":"!s:kiv","peer":"@c:kiv","code":"12 34"})"},
      {"groupPinnedMessage", J(R"({"id":"$e","sender":"@c:kiv","body":"x","timestamp":1})"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.pinnedGroupMessage(server(), "$e"); },
       R"({"op":"groupPinnedMessage","room":"!s:kiv","event":"$e"})"},
      {"serverModerationLog", J("[{}]"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.moderationLog(server()); },
       R"({"op":"serverModerationLog","room":"!s:kiv"})"},
      {"serverRoles", J("[]"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.serverRoles(server()); },
       R"({"op":"serverRoles","room":"!s:kiv"})"},
      {"setServerRoles", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> {
         // The list of roles is handed on as it is; a role with nothing but an id is not filled in
         // with defaults.
         co_await s.setServerRoles(server(), J(R"([{"id":"r1"}])"));
       },
       R"({"op":"setServerRoles","room":"!s:kiv","roles":[{"id":"r1"}]})"},
      {"serverCategory", J(R"("k1")"),
       [](OrvoSession& s) -> QCoro::Task<> {
         // With no category id the key is left out. The deleted flag is written even though the
         // call does not pass it.
         co_await s.saveCategory(server(), "Игры", std::nullopt);
       },
       R"({"op":"serverCategory","room":"!s:kiv","name":"Игры","deleted":false})"},
      {"serverCategory", J(R"("k1")"),
       [](OrvoSession& s) -> QCoro::Task<> {
         // The same call with an id adds category between name and deleted; the name is sent again
         // along with it.
         co_await s.saveCategory(server(), "Игры", QString("k1"));
       },
       R"({"op":"serverCategory","room":"!s:kiv","name":"Игры","category":"k1","deleted":false})"},
      {"serverChannelEdit", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> {
         // Settings that are not passed are written as null here, unlike the category id above,
         // whose key is dropped. Only the name has a value in this line.
         co_await s.editServerChannel(server(), "c1", false, QString("чат"));
       },
       R"({"op":"serverChannelEdit","room":"!s:kiv","channel":"c1","voice":false,"name":"чат","category":null,"order":null,"join":null,"share":null})"},
      {"serverChannelEdit", J("null"),
       [](OrvoSession& s) -> QCoro::
                              Task<> {
                                // The optional arguments go by position: the fourth is the name
                                // and the last two are join and share. An explicit nullopt and an
                                // argument left off the end both come out as null.
                                co_await s.editServerChannel(server(), "v1", true, std::nullopt,
                                                             std::nullopt, QString("staff"),
                                                             QString("owner"));
                              },
       R"({"op":"serverChannelEdit","room":"!s:kiv","channel":"v1","voice":true,"name":null,"category":null,"order":null,"join":"staff","share":"owner"})"},
      {"createTextChannel", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.createTextChannel(server(), "чат"); },
       R"({"op":"createTextChannel","room":"!s:kiv","name":"чат"})"},
      {"createTextChannel", J("null"),
       [](OrvoSession& s)
           -> QCoro::Task<> { co_await s.createPrivateTextChannel(server(), "тайный"); },
       R"({"op":"createTextChannel","room":"!s:kiv","name":"тайный","private":true})"},
      {"privateChannelAccess", J("{}"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.privateChannelAccess(server(), "c1"); },
       R"({"op":"privateChannelAccess","room":"!s:kiv","channel":"c1"})"},
      {"privateChannelMember", J("null"),
       [](OrvoSession& s)
           -> QCoro::Task<> { co_await s.privateChannelMember(server(), "c1", "@c:kiv", "read"); },
       R"({"op":"privateChannelMember","room":"!s:kiv","channel":"c1","peer":"@c:kiv","access":"read"})"},
      {"serverLinks", J("{}"),
       [](OrvoSession& s) -> QCoro::
                              Task<> {
                                // The general form takes the op and its fields. The fields are
                                // merged into the line at the top level, so the caller supplies
                                // the room itself.
                                co_await s.communityRequest("serverLinks",
                                                            J(R"({"room":"!s:kiv"})"));
                              },
       R"({"op":"serverLinks","room":"!s:kiv"})"},
      {"voiceChannels", J("{}"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.voiceChannels(server()); },
       R"({"op":"voiceChannels","room":"!s:kiv"})"},
      {"createVoiceChannel", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.createVoiceChannel(server(), "Голос"); },
       R"({"op":"createVoiceChannel","room":"!s:kiv","name":"Голос"})"},
      {"removeVoiceChannel", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.removeVoiceChannel(server(), "v1"); },
       R"({"op":"removeVoiceChannel","room":"!s:kiv","channel":"v1"})"},
      {"joinVoiceChannel", J(R"({"url":"wss://x","token":"t"})"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.joinVoiceChannel(server(), "v1"); },
       R"({"op":"joinVoiceChannel","room":"!s:kiv","channel":"v1"})"},
      {"voiceModeration", J("{}"),
       [](OrvoSession& s) -> QCoro::
                              Task<> {
                                // Moving someone needs both optional values, the participant and
                                // the channel to move to. The channel key holds the one the action
                                // starts from, v1, and destination holds v2.
                                co_await s.moderateVoice(server(), "v1", "move", QString("@c:kiv"),
                                                         QString("v2"));
                              },
       R"({"op":"voiceModeration","room":"!s:kiv","channel":"v1","action":"move","participant":"@c:kiv","destination":"v2"})"},
      // Messages, contacts, the directory and GIFs.
      {"react", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.react(dm(), "$e", "👍", true); },
       R"({"op":"react","room":"!r:kiv","channel":null,"event":"$e","emoji":"👍","active":true})"},
      {"react", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.react(channel(), "$e", "👍", false); },
       R"({"op":"react","room":"!s:kiv","channel":"c1","event":"$e","emoji":"👍","active":false})"},
      {"callSignal", J("null"),
       [](OrvoSession& s) -> QCoro::
                              Task<> {
                                // The boolean selects the kind: false gives audio, true gives
                                // video. The 42 passed here does not appear in the line for
                                // decline, while the end row below writes it as duration. That row
                                // has no initiator, and its key is left out.
                                co_await s.sendCall(dm(), "call-1", "decline", false,
                                                    QString("@anna:kiv"), 42);
                              },
       R"({"op":"callSignal","room":"!r:kiv","call":"call-1","action":"decline","kind":"audio","initiator":"@anna:kiv"})"},
      {"callSignal", J("null"),
       [](OrvoSession& s)
           -> QCoro::Task<> { co_await s.sendCall(dm(), "call-1", "end", true, std::nullopt, 42); },
       R"({"op":"callSignal","room":"!r:kiv","call":"call-1","action":"end","kind":"video","duration":42})"},
      {"verify", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.verify(dm(), "12 34"); },
       R"({"op":"verify","room":"!r:kiv","code":"12 34"})"},
      {"invite", J(R"("!r:kiv")"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.invite("@bob:kiv"); },
       R"({"op":"invite","peer":"@bob:kiv"})"},
      {"introduce", J(R"({"delivered":true,"room":"!r:kiv"})"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.introduce("@bob:kiv", "Привет"); },
       R"({"op":"introduce","peer":"@bob:kiv","body":"Привет"})"},
      {"directory", J("null"),
       [](OrvoSession& s) -> QCoro::
                              Task<> {
                                // Only the room reaches the line. The privacy value of false set
                                // here is not written for this request, whereas the next row sends
                                // privacy as true.
                                DirectoryQuery q;
                                q.room = "!r:kiv";
                                q.privacy = false;
                                co_await s.directoryRequest("contact", q);
                              },
       R"({"op":"directory","endpoint":"contact","room":"!r:kiv"})"},
      {"directory", J("{}"),
       [](OrvoSession& s) -> QCoro::
                              Task<> {
                                // An empty profile object is still a value and is written as {},
                                // so a set but empty field differs from one that was not set.
                                DirectoryQuery q;
                                q.profile = Json::object();
                                q.privacy = true;
                                co_await s.directoryRequest("profile", q);
                              },
       R"({"op":"directory","endpoint":"profile","profile":{},"privacy":true})"},
      {"klipy", J("{}"),
       [](OrvoSession& s) -> QCoro::
                              Task<> {
                                // The slug takes precedence when both fields are set: the query
                                // "dog" is dropped, and with it the page and locale that a search
                                // would carry.
                                KlipyQuery q;
                                q.slug = "cat";
                                q.query = "dog";
                                co_await s.klipy(q);
                              },
       R"({"op":"klipy","slug":"cat"})"},
      {"klipy", J("{}"),
       [](OrvoSession& s) -> QCoro::
                              Task<> {
                                KlipyQuery q;
                                // A search without a slug also writes its paging: the page
                                // defaults to 1, and an unset locale is sent as null.
                                q.query = "кот";
                                co_await s.klipy(q);
                              },
       R"({"op":"klipy","query":"кот","page":1,"locale":null})"},
      {"blockContact", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.blockContact(dm(), true); },
       R"({"op":"blockContact","room":"!r:kiv","blocked":true})"},
      {"downloadAttachment", J(R"("aGk=")"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.downloadAttachment(dm(), "$f"); },
       R"({"op":"downloadAttachment","room":"!r:kiv","event":"$f"})"},
      {"downloadAttachment", J("null"),
       [](OrvoSession& s) -> QCoro::Task<> { co_await s.downloadPreview(dm(), "$f"); },
       R"({"op":"downloadAttachment","room":"!r:kiv","event":"$f","preview":true})"},
  };
  // Each row gets its own worker and session, so rows that share an op cannot use up each other's
  // answers and nothing remembered from one call reaches the next. The op is printed because the
  // table has no row names.
  for (const auto& c : cases) EXPECT_EQ(lineOf(c), c.line) << c.op;
}

// One session serves the whole test, since it checks what is remembered between calls. The calls
// must stay in the order of the scripted answers.
TEST(SessionRequests, AnswersTypedAndRemembered) {
  FakeWorker fake;
  // Rules for the same op are used from the top. One with a times of 1 serves a single request and
  // then gives way to the next, while one without it keeps answering. The voice channels thus
  // succeed once and are refused from then on.
  Json rules = J(R"([
    {"op":"invitationAvailable","times":1,"actions":[{"answer":null}]},
    {"op":"invitationAvailable","times":1,"actions":[{"answer":"true"}]},
    {"op":"invitationAvailable","actions":[{"answer":true}]},
    {"op":"voiceChannels","times":1,"actions":[{"answer":{"channels":[1]}}]},
    {"op":"voiceChannels","actions":[{"error":"voice unavailable"}]},
    {"op":"introduce","actions":[{"answer":{"delivered":false,"room":"!r:kiv"}}]},
    {"op":"downloadAttachment","times":1,"actions":[{"answer":"aGk="}]},
    {"op":"downloadAttachment","actions":[{"answer":null}]},
    {"op":"forward","actions":[{"answer":null}]},
    {"op":"migrate","actions":[{"answer":12}]}])");
  fake.rules(rules);
  auto session = fake.session();
  finish(launch(session->start()));
  // The three answers are null, the text "true" and the boolean true, in that order. Only the last
  // counts as yes; the other two give false without an error.
  EXPECT_FALSE(*run(session->invitationAvailable())->value);
  EXPECT_FALSE(*run(session->invitationAvailable())->value);
  EXPECT_TRUE(*run(session->invitationAvailable())->value);

  // Reading the cache before the first answer gives an empty optional and not an empty list, so a
  // caller can tell "not loaded yet" from "no channels".
  EXPECT_FALSE(session->cachedVoiceChannels(server()));
  run(session->voiceChannels(server()));
  auto refused = run(session->voiceChannels(server()));
  EXPECT_TRUE(refused->error);
  // A failed answer is not cached: the last good one stays.
  EXPECT_EQ(session->cachedVoiceChannels(server())->dump(), R"({"channels":[1]})");

  // An introduction that was not delivered is a normal result and not an error. The room id is
  // still filled in, so callers have to look at delivered.
  auto introduced = run(session->introduce("@bob:kiv", "Привет"));
  EXPECT_FALSE(introduced->value->delivered);
  EXPECT_EQ(introduced->value->room, "!r:kiv");
  // The worker's base64 text "aGk=" is decoded into the two bytes "hi". This call uses up the
  // first download rule, which leaves the null answer for the preview below.
  EXPECT_EQ(*run(session->downloadAttachment(dm(), "$f"))->value, QByteArray("hi"));
  // Null for a preview means there is none: the call succeeds and holds an empty optional. Hence
  // the two steps, first the value of the task and then the optional inside it.
  EXPECT_FALSE(run(session->downloadPreview(dm(), "$f"))->value->has_value());

  // Forwards: the edited body travels; destinations are kept most recent
  // first, at most five.
  run(session->forward(dm(), message(true), channel(), true));
  // Source and destination swap roles here. The channel now belongs to the source and is written
  // as channel, while in the first forward it was written as destinationChannel. This message was
  // not edited, so its body is not sent.
  run(session->forward(channel(), message(false), dm(), false));
  auto lines = fake.requests("forward");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["edited"], "новый текст");
  EXPECT_EQ(lines[0]["destinationChannel"], "c1");
  EXPECT_FALSE(lines[1].contains("edited"));
  EXPECT_EQ(lines[1]["channel"], "c1");
  // The transaction is made up anew for the forward, so only its prefix can be checked; rfind from
  // position 0 tests that the text starts with it.
  EXPECT_EQ(lines[1]["txn"].get<std::string>().rfind("kiv-", 0), 0u);
  // The chat !r:kiv is already in the list from the forward above and comes up again as fourth. It
  // must move to the front and not appear twice.
  for (const char* id : {"!a:kiv", "!b:kiv", "!c:kiv", "!r:kiv", "!d:kiv"}) {
    Room r = dm();
    r.id = id;
    run(session->forward(dm(), message(false), r, false));
  }
  // After !c:kiv the list begins c, b, a, r. Forwarding to r turns that into r, c, b, a, and d
  // then goes in front, giving d, r, c, b, a. That fills the five places, so the server from the
  // first forward is not among them.
  EXPECT_EQ(session->recentForwards(),
            (QStringList{"!d:kiv", "!r:kiv", "!c:kiv", "!b:kiv", "!a:kiv"}));

  // The legacy move asks nothing without the old store.
  EXPECT_EQ(*run(session->migrateLegacyHistory())->value, 0);
  // The rule would have answered 12, so the 0 above came from the session itself and no request
  // was written.
  EXPECT_TRUE(fake.requests("migrate").empty());
  // The folder has to be made first, because opening a QFile for writing creates the file but not
  // its parent folders.
  QDir().mkpath(QFileInfo(session->legacyDatabase()).absolutePath());
  QFile legacy(session->legacyDatabase());
  ASSERT_TRUE(legacy.open(QIODevice::WriteOnly));
  // The file is left empty. Its presence is enough for the session to ask the worker, whose answer
  // of 12 is then returned as it is.
  legacy.close();
  EXPECT_EQ(*run(session->migrateLegacyHistory())->value, 12);
  ASSERT_EQ(fake.requests("migrate").size(), 1u);
  // The worker is given both paths in the line, that of the old store and that of the session's
  // data folder.
  EXPECT_EQ(fake.requests("migrate")[0]["file"], session->legacyDatabase().toStdString());
  EXPECT_EQ(fake.requests("migrate")[0]["directory"], session->dataDirectory().toStdString());

  // The argument counts bytes and not characters: 16 bytes give 32 digits, two for each byte, in
  // lower case.
  const QString hex = OrvoSession::randomHex(16);
  EXPECT_EQ(hex.size(), 32);
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(hex).hasMatch());
  EXPECT_NE(hex, OrvoSession::randomHex(16));
  finish(launch(session->close()));
}
