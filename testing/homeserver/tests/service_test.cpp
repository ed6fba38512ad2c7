// The service's own endpoints: voice tokens, GIFs, community links and voice
// moderation, directory, second factor, phone and invitations.
#include "fixture.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

namespace kiv::testserver::test {
namespace {

// Adds nothing to the base fixture and just gives these tests a suite name. In them, ctl arranges
// how the service behaves and call then acts as a client.
class ServiceTest : public HomeserverTest {};

TEST_F(ServiceTest, VoiceTokenAnswersMembersAndRefusesOthers) {
  Account alice = user("alice");
  Account bob = user("bob");
  std::string room = create_room(alice, {{"preset", "public_chat"}});
  json body = {{"community", room}, {"channel", "general"}};
  // The room is public, but being allowed to join is not enough: bob gets a token only after he
  // has joined.
  EXPECT_EQ(call("POST", "/kiv/v1/voice/token", body, bob.token).status, 403);
  // With no access token the answer is 401, which keeps an unknown caller apart from a known one
  // without rights.
  EXPECT_EQ(call("POST", "/kiv/v1/voice/token", body).status, 401);
  Resp ok = call("POST", "/kiv/v1/voice/token", body, alice.token);
  ASSERT_EQ(ok.status, 200) << ok.raw;
  // rfind from position 0 is a prefix test, which leaves the port open.
  EXPECT_EQ(ok.body["server_url"].get<std::string>().rfind("wss://127.0.0.1:", 0), 0u);
  EXPECT_FALSE(ok.body["participant_token"].get<std::string>().empty());
  EXPECT_EQ(ok.body["can_share"], true);

  // Policy: members may join but not share; an unknown channel is refused.
  call("POST", "/_matrix/client/v3/join/" + room, json::object(), bob.token);
  // The policy is a state event whose state key is the channel name, so this one covers "general".
  // Bob still gets a token, with sharing turned off, while alice as the room's creator counts as
  // staff.
  call("PUT", "/_matrix/client/v3/rooms/" + room + "/state/app.kiv.voice_policy/general",
       {{"join", "all"}, {"share", "staff"}}, alice.token);
  Resp member = call("POST", "/kiv/v1/voice/token", body, bob.token);
  EXPECT_EQ(member.body["can_share"], false) << member.raw;
  EXPECT_EQ(call("POST", "/kiv/v1/voice/token", body, alice.token).body["can_share"], true);
  // Body is shared by the requests around it, so the channel is set back to "general" further
  // down.
  body["channel"] = "v-00000000000000000000";
  EXPECT_EQ(call("POST", "/kiv/v1/voice/token", body, alice.token).status, 404);

  // From here on the service must hand out exactly this address and token.
  ctl("PUT", "service/voice",
      {{"server_url", "wss://127.0.0.1:9/rtc"}, {"participant_token", "fixed"}});
  body["channel"] = "general";
  Resp canned = call("POST", "/kiv/v1/voice/token", body, alice.token);
  EXPECT_EQ(canned.body["server_url"], "wss://127.0.0.1:9/rtc");
  EXPECT_EQ(canned.body["participant_token"], "fixed");
}

// Token parts use the URL alphabet without padding, while EVP_DecodeBlock expects '+', '/' and a
// length divisible by four, so both are restored first. Text that cannot be decoded gives an empty
// string.
std::string unbase64url(std::string text) {
  for (char& ch : text) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  // A 43-character signature gives (4 - 3) % 4 = 1 sign of padding. The outer modulo turns 4 into
  // 0 when the length already fits.
  const size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  // Decoding yields three bytes for four characters, so a buffer as long as the text is large
  // enough.
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  // For the 44 padded characters of a 32-byte signature, n is 33, and taking off the one sign of
  // padding leaves 32.
  out.resize(static_cast<size_t>(n) - pad);  // the block decoder counts the padding
  return out;
}

// The claims of an HS256 token when it is signed with `secret`, else null.
json signed_claims(const std::string& token, const std::string& secret) {
  // The token has the form header.claims.signature. With no dot the first test catches it, and
  // with a single dot both searches find the same place.
  const size_t first = token.find('.');
  const size_t last = token.rfind('.');
  if (first == std::string::npos || first == last) return nullptr;
  // The signature covers the encoded header and claims with the dot between them, so this text
  // must not be decoded first.
  const std::string input = token.substr(0, last);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // HMAC writes into mac and sets size, which is 32 for SHA-256; the buffer has room for the
  // largest digest.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
  // The signature is compared before any JSON is parsed, since json::parse throws on bad text. The
  // explicit size matters because a digest can contain zero bytes.
  if (unbase64url(token.substr(last + 1)) != std::string(reinterpret_cast<char*>(mac), size))
    return nullptr;
  if (json::parse(unbase64url(token.substr(0, first)))["alg"] != "HS256") return nullptr;
  // The claims lie between the two dots: with dots at 10 and 30, this takes 19 characters from
  // position 11.
  return json::parse(unbase64url(token.substr(first + 1, last - first - 1)));
}

TEST_F(ServiceTest, VoiceTokensAreSignedForTheMediaServerOnceItsKeyIsSet) {
  // A name outside ASCII checks that the text survives the token's JSON and encoding.
  Account alice = user("alice", {{"displayname", "Алиса"}});
  Account bob = user("bob");
  std::string room = create_room(alice, {{"preset", "public_chat"}});
  call("POST", "/_matrix/client/v3/join/" + room, json::object(), bob.token);
  // A key and secret with no fixed token make the service sign tokens itself.
  ctl("PUT", "service/voice",
      {{"server_url", "wss://127.0.0.1:7443/"}, {"api_key", "lk-key"}, {"api_secret", "s3cret"}});
  // Token times are whole seconds since the epoch, so the clock is read in the same unit.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Neither channel is declared in the room beforehand, and both still get tokens, unlike the
  // unknown "v-" id in the test above.
  for (const char* channel : {"general", "call-00112233445566778899aabbccddeeff"}) {
    SCOPED_TRACE(channel);
    const json body = {{"community", room}, {"channel", channel}};
    Resp a = call("POST", "/kiv/v1/voice/token", body, alice.token);
    Resp b = call("POST", "/kiv/v1/voice/token", body, bob.token);
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(b.status, 200);
    EXPECT_EQ(a.body["server_url"], "wss://127.0.0.1:7443/");
    const json ca = signed_claims(a.body["participant_token"].get<std::string>(), "s3cret");
    const json cb = signed_claims(b.body["participant_token"].get<std::string>(), "s3cret");
    ASSERT_TRUE(ca.is_object()) << "not signed with the secret";
    ASSERT_TRUE(cb.is_object()) << "not signed with the secret";
    // The counter-check: with another secret the helper must return null, which shows that the
    // checks above depend on the key.
    EXPECT_TRUE(signed_claims(a.body["participant_token"].get<std::string>(), "other").is_null());
    EXPECT_EQ(ca["iss"], "lk-key");
    EXPECT_EQ(ca["sub"], alice.user_id);
    EXPECT_EQ(ca["name"], "Алиса");
    EXPECT_EQ(cb["sub"], bob.user_id);
    // Both members of the channel meet in one room of the media server.
    EXPECT_EQ(ca["video"], json({{"room", room + "/" + channel}, {"roomJoin", true}}));
    EXPECT_EQ(cb["video"], ca["video"]);
    // The clock was read before the requests, so a token may not start later than that moment; it
    // must also stay valid for more than ten minutes after it.
    EXPECT_LE(ca["nbf"].get<int64_t>(), now);
    EXPECT_GT(ca["exp"].get<int64_t>(), now + 600);
  }
  // A canned token still wins.
  ctl("PUT", "service/voice",
      {{"api_key", "lk-key"}, {"api_secret", "s3cret"}, {"participant_token", "fixed"}});
  EXPECT_EQ(call("POST", "/kiv/v1/voice/token", {{"community", room}, {"channel", "general"}},
                 alice.token)
                .body["participant_token"],
            "fixed");
}

TEST_F(ServiceTest, GifCatalogueSearchesCannedItemsAndReportsUnconfigured) {
  Account alice = user("alice");
  // With two items per page, the three cat entries fill page 1 and leave one for page 2. Their
  // titles differ in case and ending, and the search must find them all.
  ctl("PUT", "service/gifs",
      {{"per_page", 2},
       {"items",
        {{{"slug", "cat-1"}, {"title", "Cat"}},
         {{"slug", "cat-2"}, {"title", "Cats"}},
         {{"slug", "dog-1"}, {"title", "Dog"}, {"tags", {"pet"}}},
         {{"slug", "cat-3"}, {"title", "cat"}}}}});
  Resp page1 = call("GET", "/kiv/v1/gifs?page=1&q=cat&locale=ru", json(), alice.token);
  ASSERT_EQ(page1.status, 200) << page1.raw;
  EXPECT_EQ(page1.body["results"].size(), 2u);
  EXPECT_EQ(page1.body["has_next"], true);
  EXPECT_EQ(page1.body["locale"], "ru");
  EXPECT_EQ(call("GET", "/kiv/v1/gifs?page=2&q=cat", json(), alice.token).body["results"].size(),
            1u);
  // The word "pet" occurs only among the tags of dog-1, so the search has to cover tags as well as
  // titles.
  EXPECT_EQ(
      call("GET", "/kiv/v1/gifs?page=1&q=pet", json(), alice.token).body["results"][0]["slug"],
      "dog-1");
  EXPECT_EQ(call("GET", "/kiv/v1/gif?slug=dog-1", json(), alice.token).body["result"]["title"],
            "Dog");
  EXPECT_EQ(call("GET", "/kiv/v1/gif?slug=none", json(), alice.token).status, 404);
  // Switched off, the catalogue must report an error even for an empty search and not an empty
  // result list.
  ctl("PUT", "service/gifs", {{"configured", false}});
  Resp off = call("GET", "/kiv/v1/gifs?page=1&q=", json(), alice.token);
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.body["error"], "klipy_unconfigured");
}

TEST_F(ServiceTest, CommunityLinksAreRedeemedAndRightsChecked) {
  Account owner = user("owner");
  Account guest = user("guest");
  std::string room = create_room(owner, {{"creation_content", {{"type", "app.kiv.server"}}}});
  // All community actions share one endpoint and differ in the action field. The account is a
  // parameter because the test switches between owner and guest.
  auto community = [&](const Account& a, json body) {
    return call("POST", "/kiv/v1/community", body, a.token);
  };
  Resp bridge = community(owner, {{"action", "bridge"}, {"community", room}});
  EXPECT_EQ(bridge.body["user"], "@kiv-link-service-bot:localhost");
  // One permitted use is what makes the second redemption below fail.
  Resp made =
      community(owner, {{"action", "create"}, {"community", room}, {"hours", 24}, {"uses", 1}});
  ASSERT_EQ(made.status, 200) << made.raw;
  EXPECT_EQ(community(guest, {{"action", "list"}, {"community", room}}).status, 403);
  Resp links = community(owner, {{"action", "list"}, {"community", room}});
  ASSERT_EQ(links.body["links"].size(), 1u);
  EXPECT_EQ(links.body["links"][0]["limit"], 1);

  // The guest sends just the code and learns the room from the answer.
  Resp redeemed = community(guest, {{"action", "redeem"}, {"code", made.body["code"]}});
  ASSERT_EQ(redeemed.status, 200) << redeemed.raw;
  EXPECT_EQ(redeemed.body["room"], room);
  // Reading the member list requires membership, so this 200 shows that redeeming also joined the
  // guest, with no separate join request.
  EXPECT_EQ(call("GET", "/_matrix/client/v3/rooms/" + room + "/joined_members", json(), guest.token)
                .status,
            200);
  // A used-up code is answered with 410 and one that never existed with 404, so a client can tell
  // the two apart.
  EXPECT_EQ(community(guest, {{"action", "redeem"}, {"code", made.body["code"]}}).status, 410);
  EXPECT_EQ(community(guest, {{"action", "redeem"}, {"code", "nope"}}).status, 404);

  // Voice moderation is for staff; a move reaches the participant's pending move.
  json move = {{"action", "moveVoice"},
               {"community", room},
               {"channel", "general"},
               {"participant", guest.user_id},
               {"destination", "v-1"}};
  // The guest is the very participant to be moved and is refused all the same, since the right to
  // move belongs to staff.
  EXPECT_EQ(community(guest, move).status, 403);
  EXPECT_EQ(community(owner, move).status, 200);
  // The participant asks for the move by naming the current channel and gets the destination back.
  Resp pending =
      community(guest, {{"action", "movePending"}, {"community", room}, {"channel", "general"}});
  EXPECT_EQ(pending.body["channel"], "v-1");
  Resp block = community(owner, {{"action", "blockVoice"},
                                 {"community", room},
                                 {"channel", "general"},
                                 {"participant", guest.user_id},
                                 {"minutes", 5}});
  // The answer says that nobody was removed, yet the block is in force: the guest's next token
  // request is refused.
  EXPECT_EQ(block.body["removed"], false);
  EXPECT_EQ(call("POST", "/kiv/v1/voice/token", {{"community", room}, {"channel", "general"}},
                 guest.token)
                .status,
            403);
  // The two entries are the owner's move and block. The guest's refused attempt and the query for
  // a pending move leave none.
  EXPECT_EQ(
      community(owner, {{"action", "voiceAudit"}, {"community", room}}).body["entries"].size(), 2u);
  // The owner has every right used here, so the 400 is due to the unknown action alone.
  EXPECT_EQ(community(owner, {{"action", "bogus"}, {"community", room}}).status, 400);
}

TEST_F(ServiceTest, DirectoryProfilesPeopleAndContacts) {
  Account alice = user("alice");
  Account bob = user("bob");
  ctl("PUT", "service/directory", {{"protected", {}}});
  // The answer already carries the saved profile, and the read after it shows that the change was
  // kept.
  Resp saved =
      call("PUT", "/kiv/v1/profile", {{"display_name", "Алиса"}, {"bio", "hi"}}, alice.token);
  EXPECT_EQ(saved.body["display_name"], "Алиса");
  EXPECT_EQ(call("GET", "/kiv/v1/profile", json(), alice.token).body["bio"], "hi");
  // The lookup takes the bare user name and returns the full Matrix id.
  EXPECT_EQ(call("GET", "/kiv/v1/people?username=alice&attribution=1", json(), bob.token)
                .body["matrix_id"],
            alice.user_id);
  EXPECT_EQ(call("GET", "/kiv/v1/people?username=nobody", json(), bob.token).status, 404);
  std::string room = create_room(alice, {{"invite", {bob.user_id}}});
  call("POST", "/_matrix/client/v3/join/" + room, json::object(), bob.token);
  ctl("PUT", "service/directory", {{"protected", {{room, true}}}});
  // The contact is the other member of the room, so bob's request yields alice. The protected flag
  // comes from the setting made for this room id just above.
  Resp contact = call("GET", "/kiv/v1/contact?room=" + room + "&privacy=1", json(), bob.token);
  EXPECT_EQ(contact.body["matrix_id"], alice.user_id);
  EXPECT_EQ(contact.body["protected"], true);
  Account carol = user("carol");
  // Carol is not in the room, so she may not learn who is.
  EXPECT_EQ(call("GET", "/kiv/v1/contact?room=" + room, json(), carol.token).status, 403);
}

TEST_F(ServiceTest, SecondFactorPhoneAndInvitations) {
  // The password is needed to turn on the second factor and to log in. The email matters for
  // invitations, as bob's refusal at the end shows.
  Account alice = user("alice", {{"password", "pw"}, {"email", "alice@example.org"}});
  auto mfa = [&](json fields) { return call("POST", "/kiv/v1/account/mfa", fields, alice.token); };
  EXPECT_EQ(call("GET", "/kiv/v1/account/mfa", json(), alice.token).body["enabled"], false);
  // One attempt has the wrong password and the next the wrong code, each with its own error.
  // Neither may change anything, so the third attempt with both right still succeeds.
  EXPECT_EQ(mfa({{"action", "enable"}, {"password", "bad"}, {"code", "123456"}}).errcode(),
            "KIV_PASSWORD");
  EXPECT_EQ(mfa({{"action", "enable"}, {"password", "pw"}, {"code", "000000"}}).errcode(),
            "KIV_INVALID_CODE");
  Resp on = mfa({{"action", "enable"}, {"password", "pw"}, {"code", "123456"}});
  ASSERT_EQ(on.status, 200) << on.raw;
  EXPECT_EQ(on.body["recovery_codes"].size(), 8u);
  json login = {{"identifier", {{"type", "m.id.user"}, {"user", "alice"}}}, {"password", "pw"}};
  // With the second factor on, the right password alone no longer logs in.
  login["type"] = "m.login.password";
  EXPECT_EQ(call("POST", "/_matrix/client/v3/login", login).status, 403);
  login["type"] = "chat.kiv.password_totp";
  // The same login passes under the other type, with a recovery code in place of the usual
  // one-time code.
  login["factor"] = on.body["recovery_codes"][0];
  EXPECT_EQ(call("POST", "/_matrix/client/v3/login", login).status, 200);
  // The null body is no object with an action, so it is rejected as bad JSON.
  EXPECT_EQ(call("POST", "/kiv/v1/account/mfa", json(), alice.token).errcode(), "M_BAD_JSON");

  auto phone = [&](json fields) {
    return call("POST", "/kiv/v1/account/phone", fields, alice.token);
  };
  ASSERT_EQ(phone({{"action", "request"}, {"phone", "+79990001122"}}).status, 200);
  // The phone code is read from the same list as mails. The newest entry is last, so it must be
  // fetched before anything else is sent.
  std::string code = ctl("GET", "mails")["mails"].back()["code"];
  // A wrong code does not use up the request, and the right one is accepted straight after.
  EXPECT_EQ(phone({{"action", "verify"}, {"code", "x"}}).errcode(), "KIV_INVALID_CODE");
  EXPECT_EQ(phone({{"action", "verify"}, {"code", code}}).body["phone"], "+79990001122");
  Account bob = user("bob");
  // Once alice has verified the number, bob is turned away when he requests a code, before any
  // verification.
  EXPECT_EQ(call("POST", "/kiv/v1/account/phone",
                 {{"action", "request"}, {"phone", "+79990001122"}}, bob.token)
                .errcode(),
            "KIV_PHONE_IN_USE");
  // The next request uses a fresh number, so the error can come only from the missing SMS service.
  ctl("PUT", "service/phone", {{"sms_available", false}});
  EXPECT_EQ(phone({{"action", "request"}, {"phone", "+79990001133"}}).errcode(),
            "KIV_SMS_UNAVAILABLE");

  const std::string inv = "/_matrix/client/unstable/chat.kiv.account/invitation";
  EXPECT_EQ(call("GET", inv, json(), alice.token).body["available"], true);
  // The answer holds a challenge while the code goes out by mail, and sending the invitation takes
  // both.
  Resp asked =
      call("POST", inv, {{"action", "requestCode"}, {"email", "friend@example.org"}}, alice.token);
  ASSERT_EQ(asked.status, 200) << asked.raw;
  std::string invite_code = ctl("GET", "mails")["mails"].back()["code"];
  json send = {{"action", "send"},
               {"email", "friend@example.org"},
               {"challenge", asked.body["challenge"]},
               {"code", "nope"}};
  EXPECT_EQ(call("POST", inv, send, alice.token).errcode(), "KIV_INVALID_CODE");
  // The challenge from the failed attempt is used again, so one wrong code must not cancel it.
  send["code"] = invite_code;
  EXPECT_EQ(call("POST", inv, send, alice.token).status, 200);
  // The newest mail is now the invitation itself and no longer the code.
  EXPECT_EQ(ctl("GET", "mails")["mails"].back()["kind"], "invitation");
  // Bob was created without an email, so under this setting he may not even request a code.
  ctl("PUT", "service/invitation", {{"require_email", true}});
  EXPECT_EQ(call("POST", inv, {{"action", "requestCode"}, {"email", "x@example.org"}}, bob.token)
                .errcode(),
            "KIV_EMAIL_REQUIRED");
}

}  // namespace
}  // namespace kiv::testserver::test
