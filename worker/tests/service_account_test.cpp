// Invitations to the service and the phone and second-factor relays: the
// service's answers pass through, its error codes become the app's.
#include "account_settings_fixture.hpp"

namespace {

using namespace kiv::worker::testing;
using json = nlohmann::json;

// Adds nothing to AccountSettings; the separate type only gives these tests a suite name of their
// own, so they can be run apart from the AccountFactor ones.
class Invitations : public AccountSettings {};
class AccountFactor : public AccountSettings {};

// One pattern serves both to pick out recorded requests and to place a fault. The anchors at both
// ends keep a longer path with the same words from matching.
constexpr const char* kInvitation = "^/_matrix/client/unstable/chat.kiv.account/invitation$";
constexpr const char* kMfa = "^/kiv/v1/account/mfa$";
constexpr const char* kPhone = "^/kiv/v1/account/phone$";

TEST_F(Invitations, CodeThenInvitation) {
  // The double's invitation settings are put in place before the worker asks, and the test changes
  // them again further down to reach the refusals.
  harness.control("PUT", "service/invitation", {{"available", true}});
  EXPECT_EQ(op("invitationAvailable")["value"], true);
  const json asked = op("requestInvitationCode", {{"email", "Friend@Example.com"}})["value"];
  ASSERT_TRUE(asked["challenge"].is_string()) << asked;
  // The address goes out as typed.
  EXPECT_EQ(bodies(kInvitation).back(),
            json({{"action", "requestCode"}, {"email", "Friend@Example.com"}}));
  // The code exists only in the mail the double recorded, so it is fetched from there. The loop
  // has no break: with several invitation mails the last one wins, and with none the code stays
  // empty.
  std::string code;
  const json mails = harness.control("GET", "mails");
  for (const json& mail : mails["mails"]) {
    if (mail.value("kind", "") == "invitation-code") code = mail["code"];
  }
  json send = {
      {"email", "Friend@Example.com"}, {"challenge", asked["challenge"]}, {"code", "000000"}};
  // The wrong code goes first, with the same challenge as the right one after it. The later
  // success shows that a failed attempt does not use up the challenge.
  EXPECT_EQ(error("sendAccountInvitation", send), "invalid invitation verification");
  send["code"] = code;
  EXPECT_EQ(op("sendAccountInvitation", send)["value"], json({{"sent", true}}));
  // The whole body is compared, so an extra or missing field fails the test. Key order does not
  // matter, because json objects compare by content.
  EXPECT_EQ(bodies(kInvitation).back(), json({{"action", "send"},
                                              {"challenge", asked["challenge"]},
                                              {"code", code},
                                              {"email", "Friend@Example.com"}}));

  // The service can refuse the very same request for different reasons, so the settings are
  // switched between the calls while the request stays the same.
  harness.control("PUT", "service/invitation", {{"available", true}, {"require_email", true}});
  EXPECT_EQ(error("requestInvitationCode", {{"email", "a@b.ru"}}), "invitation requires email");
  harness.control("PUT", "service/invitation", {{"available", false}});
  EXPECT_EQ(op("invitationAvailable")["value"], false);
  // A refusal with M_FORBIDDEN is the service's general "no".
  EXPECT_EQ(error("requestInvitationCode", {{"email", "a@b.ru"}}), "invitation unavailable");
}

TEST_F(Invitations, AnswersAndInputsAreChecked) {
  struct Available {
    int status;
    json body;
    json answer;  // null: the operation fails
  };
  // Only a JSON true would count as available: the string "true", the number 1 and a missing key
  // all give false, and so does a 403 with M_FORBIDDEN. A body that is not JSON is a failure
  // instead of a "no".
  for (const Available& c : std::vector<Available>{{403, {{"errcode", "M_FORBIDDEN"}}, false},
                                                   {200, {{"available", "true"}}, false},
                                                   {200, {{"available", 1}}, false},
                                                   {200, json::object(), false},
                                                   {200, "<html>", nullptr}}) {
    fault(kInvitation, c.status, c.body);
    const json answer = op("invitationAvailable");
    if (c.answer.is_null()) {
      EXPECT_EQ(answer.value("error", ""), "unavailable") << c.body;
    } else {
      // The default turns a missing "value" into null, so an unexpected error answer shows up as a
      // mismatch with the body printed instead of throwing.
      EXPECT_EQ(answer.value("value", json()), c.answer) << c.body;
    }
  }

  // Clears the record of the calls above, so the emptiness check further down speaks only about
  // the four bad inputs: none of them may reach the service.
  forget_requests();
  // The leading space is not trimmed away; it makes the address invalid. An email that is not a
  // string gives the general "unavailable" instead.
  EXPECT_EQ(error("requestInvitationCode", {{"email", " a@b.ru"}}), "invalid email");
  EXPECT_EQ(error("requestInvitationCode", {{"email", 5}}), "unavailable");
  EXPECT_EQ(error("sendAccountInvitation", {{"email", "a@b.ru"}, {"code", "1"}}), "unavailable");
  // Neither this call nor the one before it has a challenge. The bad address "a@b" is still
  // reported as an invalid email, so the address is checked before the missing field.
  EXPECT_EQ(error("sendAccountInvitation", {{"email", "a@b"}, {"code", "1"}}), "invalid email");
  EXPECT_TRUE(harness.requests_seen(kInvitation).empty());

  struct Refusal {
    json body;
    const char* error;
  };
  // The status is 400 throughout, so the body alone decides the text. A missing errcode or one
  // that is not a string, such as 7, falls back to "invitation unavailable", while a body that is
  // not JSON gives "unavailable".
  for (const Refusal& c :
       std::vector<Refusal>{{{{"errcode", "KIV_INVALID_CODE"}}, "invalid invitation verification"},
                            {{{"errcode", "KIV_EMAIL_REQUIRED"}}, "invitation requires email"},
                            {{{"errcode", "M_LIMIT_EXCEEDED"}}, "rate limited"},
                            {{{"errcode", 7}}, "invitation unavailable"},
                            {json::object(), "invitation unavailable"},
                            {"plain text", "unavailable"}}) {
    fault(kInvitation, 400, c.body);
    EXPECT_EQ(error("requestInvitationCode", {{"email", "a@b.ru"}}), c.error) << c.body;
  }
  // Whatever JSON the service answers with success comes back unchanged.
  fault(kInvitation, 200, json::array({1, "two"}));
  EXPECT_EQ(op("requestInvitationCode", {{"email", "a@b.ru"}})["value"], json::array({1, "two"}));
}

TEST_F(AccountFactor, SecondFactorThroughTheService) {
  EXPECT_EQ(op("mfaStatus")["value"], json({{"enabled", false}, {"recovery_codes_left", 0}}));
  const json setup = op("mfaAction", {{"fields", {{"action", "setup"}}}})["value"];
  EXPECT_TRUE(setup["secret"].is_string()) << setup;
  // A wrong password and then a wrong code are refused with different texts. Neither attempt
  // spoils the setup, since the correct pair is accepted right after them.
  EXPECT_EQ(error("mfaAction",
                  {{"fields", {{"action", "enable"}, {"password", "nope"}, {"code", "123456"}}}}),
            "invalid factor password");
  EXPECT_EQ(error("mfaAction",
                  {{"fields", {{"action", "enable"}, {"password", "pw-anna"}, {"code", "1"}}}}),
            "invalid invitation verification");
  const json enabled = op(
      "mfaAction",
      {{"fields", {{"action", "enable"}, {"password", "pw-anna"}, {"code", "123456"}}}})["value"];
  EXPECT_EQ(enabled["enabled"], true);
  EXPECT_EQ(enabled["recovery_codes"].size(), 8u);
  EXPECT_EQ(op("mfaStatus")["value"]["enabled"], true);
  // The fields go through as they are, and without "fields" the body is null.
  ASSERT_EQ(bodies(kMfa).size(), 6u);
  // Index 4 is the successful enable: 0 is the first status, 1 the setup, 2 the wrong password, 3
  // the wrong code and 5 the second status.
  EXPECT_EQ(bodies(kMfa)[4],
            json({{"action", "enable"}, {"code", "123456"}, {"password", "pw-anna"}}));
  // Leaving out the fields is not caught in the worker: the request still goes out, and the
  // service's refusal becomes "factor unavailable".
  EXPECT_EQ(error("mfaAction"), "factor unavailable");
  EXPECT_EQ(bodies(kMfa).back(), nullptr);
  EXPECT_EQ(harness.requests_seen(kMfa).back()["method"], "POST");
}

TEST_F(AccountFactor, PhoneThroughTheServiceAndErrorsMapped) {
  EXPECT_EQ(op("phoneStatus")["value"], json({{"phone", nullptr}, {"verified", false}}));
  EXPECT_EQ(
      op("phoneAction", {{"fields", {{"action", "request"}, {"phone", "+79001234567"}}}})["value"],
      json({{"sent", true}}));
  // The text message lands in the same list as the mails and is told apart by its kind. The code
  // is kept for the log check at the end as well.
  std::string code;
  const json mails = harness.control("GET", "mails");
  for (const json& mail : mails["mails"]) {
    if (mail.value("kind", "") == "sms") code = mail["code"];
  }
  EXPECT_EQ(error("phoneAction", {{"fields", {{"action", "verify"}, {"code", "x"}}}}),
            "invalid invitation verification");
  EXPECT_EQ(op("phoneAction", {{"fields", {{"action", "verify"}, {"code", code}}}})["value"],
            json({{"phone", "+79001234567"}, {"verified", true}}));
  harness.control("PUT", "service/phone", {{"sms_available", false}});
  EXPECT_EQ(error("phoneAction", {{"fields", {{"action", "request"}, {"phone", "+79001234568"}}}}),
            "SMS unavailable");

  struct Refusal {
    const char* path;
    const char* op;
    json body;
    const char* error;
  };
  // The service's specific codes give the same text on both paths, as KIV_PASSWORD shows.
  // M_UNKNOWN falls back to a text that depends on the path: "factor unavailable" for the second
  // factor, "phone unavailable" for the phone.
  for (const Refusal& c : std::vector<Refusal>{
           {kPhone, "phoneAction", {{"errcode", "KIV_PHONE_IN_USE"}}, "phone unavailable"},
           {kPhone, "phoneAction", {{"errcode", "KIV_PASSWORD"}}, "invalid factor password"},
           {kMfa, "mfaAction", {{"errcode", "KIV_PASSWORD"}}, "invalid factor password"},
           {kMfa, "mfaAction", {{"errcode", "KIV_EMAIL_REQUIRED"}}, "invitation requires email"},
           {kMfa, "mfaStatus", {{"errcode", "M_LIMIT_EXCEEDED"}}, "rate limited"},
           {kMfa, "mfaAction", {{"errcode", "M_UNKNOWN"}}, "factor unavailable"},
           {kPhone, "phoneStatus", {{"errcode", "M_UNKNOWN"}}, "phone unavailable"},
           {kPhone, "phoneAction", "<html>", "unavailable"},
       }) {
    fault(c.path, 400, c.body);
    // Empty fields are sent with the status operations too, so that one table can drive both kinds
    // of call.
    EXPECT_EQ(error(c.op, {{"fields", json::object()}}), c.error) << c.op << " " << c.body;
  }
  fault(kMfa, 200, "not json");
  EXPECT_EQ(error("mfaStatus"), "unavailable");
  // Comes last so that it covers every call above. The second number was refused by the service,
  // yet it may not appear in the log either.
  expect_not_logged({"+79001234567", "+79001234568", code});
}

}  // namespace
