/*
 * Checks which signed manifests are accepted, with what message others are refused, and how the
 * update check behaves over HTTPS. The first two tests pass documents straight to
 * WindowsRelease::verified with their own key and time, so neither network nor clock matters. The
 * later ones go through the environment: the built-in defaults when it is unset, then whole checks
 * against the local origin of UpdateWorld.
 */
#include <gtest/gtest.h>

#include "update_test_support.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// Passes the field rules at kNow, seven months before its expiry. The digest just has the right
// form, 64 lower-case hex digits, because no file is compared with it here.
QJsonObject validPayload() {
  return QJsonObject{
      {"version", "0.9.5"},
      {"build", 50},
      {"size", 1000},
      {"sha256", QString(64, QLatin1Char('a'))},
      {"expires", "2030-01-01T00:00:00Z"},
      {"platform", "windows-x64"},
  };
}

const QDateTime kNow = QDateTime::fromString(QStringLiteral("2029-06-01T12:00:00Z"), Qt::ISODate);

}  // namespace

TEST(ReleaseManifest, PayloadRulesTable) {
  app();
  TestKey key;
  TestKey other;
  // A wrong JSON type or a missing version gives "Invalid release fields"; a readable value
  // outside its limits, or a missing platform, gives kBadReleaseText. display_version has its own
  // message for both kinds. The expiry 15:00:01+03:00 is 12:00:01 in UTC, one second after kNow,
  // so it passes, while one equal to kNow does not. The largest size is 200 * 1024 * 1024 bytes.
  const struct Row {
    const char* name;
    // Edits the payload before it is signed, so the signature holds and a refusal comes from the
    // field rules.
    std::function<void(QJsonObject&)> change;
    const char* failure;  // nullptr: verifies
    const char* display = "0.9.5";
  } rows[] = {
      {"valid", [](QJsonObject&) {}, nullptr},
      {"display version null", [](QJsonObject& p) { p["display_version"] = QJsonValue::Null; },
       nullptr},
      {"four-part display version", [](QJsonObject& p) { p["display_version"] = "1.2.3.4"; },
       nullptr, "1.2.3.4"},
      {"two-part display version", [](QJsonObject& p) { p["display_version"] = "1.2"; },
       kBadDisplayVersionText},
      {"display version a number", [](QJsonObject& p) { p["display_version"] = 5; },
       kBadDisplayVersionText},
      {"largest size", [](QJsonObject& p) { p["size"] = 209715200; }, nullptr},
      {"one byte over", [](QJsonObject& p) { p["size"] = 209715201; }, kBadReleaseText},
      {"size zero", [](QJsonObject& p) { p["size"] = 0; }, kBadReleaseText},
      {"upper-case digest", [](QJsonObject& p) { p["sha256"] = QString(64, QLatin1Char('A')); },
       kBadReleaseText},
      {"other platform", [](QJsonObject& p) { p["platform"] = "linux-x64"; }, kBadReleaseText},
      {"no platform", [](QJsonObject& p) { p.remove("platform"); }, kBadReleaseText},
      {"version of two numbers", [](QJsonObject& p) { p["version"] = "0.9"; }, kBadReleaseText},
      {"build zero", [](QJsonObject& p) { p["build"] = 0; }, kBadReleaseText},
      {"expiry now", [](QJsonObject& p) { p["expires"] = "2029-06-01T12:00:00Z"; },
       kBadReleaseText},
      {"expiry past", [](QJsonObject& p) { p["expires"] = "2029-06-01T11:59:59Z"; },
       kBadReleaseText},
      {"expiry with offset", [](QJsonObject& p) { p["expires"] = "2029-06-01T15:00:01+03:00"; },
       nullptr},
      {"build as text", [](QJsonObject& p) { p["build"] = "50"; }, "Invalid release fields"},
      {"fractional size", [](QJsonObject& p) { p["size"] = 10.5; }, "Invalid release fields"},
      {"no version", [](QJsonObject& p) { p.remove("version"); }, "Invalid release fields"},
      {"unreadable expiry", [](QJsonObject& p) { p["expires"] = "soon"; },
       "Invalid release expiry"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QJsonObject payload = validPayload();
    row.change(payload);
    UpdateFailure failure;
    const auto release =
        WindowsRelease::verified(manifestFor(payload, key), failure, key.modulus(), kNow);
    if (row.failure == nullptr) {
      ASSERT_TRUE(release) << failure.message.toStdString();
      EXPECT_EQ(release->displayVersion, QString::fromUtf8(row.display));
      // The file name is built from version, not from the display version: it stays 0.9.5 in the
      // row that shows 1.2.3.4.
      EXPECT_EQ(release->filename(), QStringLiteral("KIV-Setup-0.9.5.exe"));
      EXPECT_FALSE(release->expired(kNow));
    } else {
      EXPECT_FALSE(release);
      EXPECT_EQ(failure.message, QString::fromUtf8(row.failure));
    }
  }

  // A release whose expiry passes later reports it; equal counts as expired.
  UpdateFailure failure;
  const auto release =
      WindowsRelease::verified(manifestFor(validPayload(), key), failure, key.modulus(), kNow);
  ASSERT_TRUE(release);
  EXPECT_TRUE(release->expired(release->expires));
  EXPECT_TRUE(release->expired(kNow.addYears(2)));

  // Signed by another key.
  EXPECT_FALSE(
      WindowsRelease::verified(manifestFor(validPayload(), other), failure, key.modulus(), kNow));
  EXPECT_EQ(failure.message, QString::fromUtf8(kBadSignatureText));
}

TEST(ReleaseManifest, SignatureAndDocumentFaults) {
  app();
  TestKey key;
  const QByteArray payload = QJsonDocument(validPayload()).toJson(QJsonDocument::Compact);
  const QByteArray base64 = payload.toBase64();
  // Takes parts that are already encoded, so payload and signature can be mismatched on purpose,
  // which manifestFor does not allow.
  auto outer = [](const QByteArray& p, const QByteArray& s) {
    return QJsonDocument(QJsonObject{{"payload", QString::fromLatin1(p)},
                                     {"signature", QString::fromLatin1(s)}})
        .toJson(QJsonDocument::Compact);
  };
  // Replacing 50 with 51 changes the build number alone and leaves valid JSON, so the signature
  // has to catch it. "!!!!" lies outside the Base64 alphabet and is reported as an encoding fault,
  // not as a bad signature.
  const struct Row {
    const char* name;
    QByteArray manifest;
    const char* failure;
  } rows[] = {
      {"signed over the Base64 text", outer(base64, key.sign(base64).toBase64()),
       kBadSignatureText},
      {"payload changed after signing",
       outer(QByteArray(payload).replace("50", "51").toBase64(), key.sign(payload).toBase64()),
       kBadSignatureText},
      {"empty signature", outer(base64, ""), kBadSignatureText},
      {"not JSON", "payload=1", "Invalid manifest document"},
      {"a list", "[]", "Invalid manifest document"},
      {"malformed UTF-8", "{\"payload\":\"\xff\"}", "Invalid manifest document"},
      {"signature a number", R"({"payload":"e30=","signature":5})", "Invalid manifest fields"},
      {"bad Base64", outer("!!!!", key.sign(payload).toBase64()), "Invalid manifest encoding"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UpdateFailure failure;
    EXPECT_FALSE(WindowsRelease::verified(row.manifest, failure, key.modulus(), kNow));
    EXPECT_EQ(failure.message, QString::fromUtf8(row.failure));
  }
  // A key setting that is no 3072-bit modulus verifies nothing.
  UpdateFailure failure;
  EXPECT_FALSE(WindowsRelease::verified(outer(base64, key.sign(payload).toBase64()), failure,
                                        key.modulus().left(767) + QStringLiteral("g"), kNow));
  // Valid hex of the right length, but with a zero top byte, which leaves at most 3064 bits.
  EXPECT_FALSE(WindowsRelease::verified(outer(base64, key.sign(payload).toBase64()), failure,
                                        QStringLiteral("00") + key.modulus().mid(2), kNow));
  // The same document verifies with the whole key, so the two refusals above come from the key
  // setting. Letter case does not matter.
  EXPECT_TRUE(WindowsRelease::verified(outer(base64, key.sign(payload).toBase64()), failure,
                                       key.modulus().toUpper(), kNow));
}

TEST(ReleaseManifest, TheBuiltInKeyIsAValidKey) {
  // Until the environment names another, the built-in key is the one used.
  qunsetenv("KIV_UPDATE_PUBLIC_KEY");
  EXPECT_EQ(UpdateSettings::publicKeyModulus(), QString::fromLatin1(kBuiltInUpdateKey));
  // 768 hex digits of 4 bits each make 3072 bits.
  EXPECT_EQ(UpdateSettings::publicKeyModulus().size(), 768);
  qunsetenv("KIV_UPDATE_ORIGIN");
  EXPECT_EQ(UpdateSettings::origin().toString(), QStringLiteral("https://kiv.chat"));
}

TEST(ReleaseCheck, OverHttpsNewerBuildsOnly) {
  UpdateWorld world;
  const QByteArray artifact = archiveOf(programMembers());
  // A check can end with neither a release nor a failure: that is the result for a build that is
  // not newer, as in the rows for 49 and 12.
  struct Row {
    const char* name;
    OriginAnswer answer;
    bool release;
    const char* failure;
  };
  // Grows a signed manifest to exactly total bytes. It drops the closing brace, opens a pad member
  // and leaves room for the last quote and brace. From 1000 bytes, 999 + 8 = 1007 are used, so
  // 16384 - 1007 - 2 = 15375 fill bytes follow. The signature covers the payload alone, so it
  // still holds.
  auto padded = [&](qsizetype total) {
    QJsonObject p = payloadFor(50, artifact);
    const QByteArray bytes = manifestFor(p, world.key);
    // Other members are ignored; this one brings the document to its size.
    QByteArray doc = bytes;
    doc.chop(1);
    doc += ",\"pad\":\"";
    doc += QByteArray(total - doc.size() - 2, 'x');
    doc += "\"}";
    return doc;
  };
  OriginAnswer stalledHead;
  stalledHead.stallHead = true;
  // Announces 50 bytes, sends the head and then nothing; the two body bytes are never written.
  OriginAnswer stalledBody = answer(200, "{}");
  stalledBody.contentLength = 50;
  stalledBody.stallBody = true;
  // AAAA is one full Base64 group, so the "bad signature" row still decodes and fails in the
  // verification itself. The handler would answer the redirect's target as well, so following it
  // would show up as a second request.
  std::vector<Row> rows = {
      {"build 50", answer(200, manifestFor(payloadFor(50, artifact), world.key)), true, nullptr},
      {"build 49 is this one", answer(200, manifestFor(payloadFor(49, artifact), world.key)), false,
       nullptr},
      {"older build", answer(200, manifestFor(payloadFor(12, artifact), world.key)), false,
       nullptr},
      {"exactly 16384 bytes", answer(200, padded(16384)), true, nullptr},
      {"16385 bytes", answer(200, padded(16385)), false, "Invalid manifest size"},
      {"redirect", answer(301, {}, {{"Location", "/other.json"}}), false, "Update unavailable"},
      {"not found", answer(404, "gone"), false, "Update unavailable"},
      {"bad signature",
       answer(200, QByteArray(manifestFor(payloadFor(50, artifact), world.key))
                       .replace("\"signature\":\"", "\"signature\":\"AAAA")),
       false, kBadSignatureText},
      {"no head in time", stalledHead, false, "Update request timed out"},
      {"body stops", stalledBody, false, "Update request timed out"},
  };
  // These limits end the two stalls. 400 ms lies far below the 8 seconds runCheck waits, so the
  // updater's own timeout is what gets reported.
  updateTimings().head = 400;
  updateTimings().manifestGap = 400;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A copy for the handler to own; inside the loop this name hides the helper function answer().
    const OriginAnswer answer = row.answer;
    world.origin->handler = [answer](const SeenRequest&) { return answer; };
    world.origin->seen.clear();
    const CheckOutcome out = runCheck();
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.release.has_value(), row.release);
    if (row.failure) {
      ASSERT_TRUE(out.failure);
      EXPECT_EQ(out.failure->message, QString::fromUtf8(row.failure));
    } else {
      EXPECT_FALSE(out.failure) << out.failure->message.toStdString();
    }
    ASSERT_EQ(world.origin->seen.size(), 1u);  // a redirect is never followed
    EXPECT_EQ(world.origin->seen[0].path, QByteArray("/windows/latest.json"));
    EXPECT_EQ(world.origin->seen[0].headers.value("cache-control"), QByteArray("no-cache"));
  }

  // Only an https origin is asked.
  qputenv(
      "KIV_UPDATE_ORIGIN",
      world.origin->origin().replace(QStringLiteral("https:"), QStringLiteral("http:")).toLatin1());
  world.origin->seen.clear();
  const CheckOutcome plain = runCheck();
  ASSERT_TRUE(plain.failure);
  EXPECT_EQ(plain.failure->message, QStringLiteral("Update origin unavailable"));
  EXPECT_TRUE(world.origin->seen.empty());
  // Back to https, so that the next refusal is due to the certificate and not to the scheme.
  qputenv("KIV_UPDATE_ORIGIN", world.origin->origin().toLatin1());

  // An origin whose certificate no trusted CA signed is never asked.
  qunsetenv("KIV_EXTRA_CA_FILE");
  world.origin->seen.clear();
  const CheckOutcome untrusted = runCheck();
  ASSERT_TRUE(untrusted.failure);
  // The origin records a request after the TLS handshake, so a certificate the client turns down
  // leaves no entry here.
  EXPECT_TRUE(world.origin->seen.empty());
}
