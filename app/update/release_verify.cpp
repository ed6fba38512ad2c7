/*
 * Turns the raw bytes of a manifest into a WindowsRelease in two stages. The outer JSON object
 * carries a payload and a signature, both in base64; verified() decodes them and checks the
 * signature over the decoded payload bytes. Only when that holds does it hand the same bytes to
 * fromPayload(), which parses them and checks the fields. Both stages report trouble by filling
 * the caller's UpdateFailure and returning nothing, and leave it untouched on success.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <QRegularExpression>

#include "kiv/json.hpp"
#include "update/release_manifest.h"

// The checks of a downloaded manifest: its signature, then every field of
// the signed payload. Qt Core and OpenSSL only, so the fuzz target builds it.

namespace kiv {
namespace {

namespace ju = json_util;

// match() looks for the pattern anywhere in the text, so the callers here write their own ^ and $;
// without them a fitting fragment would be enough.
bool matches(const char* pattern, const QString& text) {
  const QRegularExpression re(QString::fromLatin1(pattern));
  return re.match(text).hasMatch();
}

std::optional<QByteArray> base64(const std::string& text) {
  // With this option a character outside the alphabet fails the whole decoding; by default Qt
  // skips such characters, and different texts would then give the same bytes.
  auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}

// The key of a modulus of exactly 3072 bits; none for anything else.
EVP_PKEY* releaseKey(const QString& modulusHex) {
  // 3072 bits are 384 bytes, so 768 hex digits. The pattern also keeps out a leading minus sign,
  // which BN_hex2bn would accept.
  if (modulusHex.size() != 768 || !matches("^[0-9a-fA-F]+$", modulusHex)) return nullptr;
  const QByteArray hex = modulusHex.toLatin1();
  // n stays null because BN_hex2bn allocates it.
  BIGNUM* n = nullptr;
  BIGNUM* e = BN_new();
  EVP_PKEY* key = nullptr;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // BN_hex2bn returns the number of digits it read. The bit count needs the top bit set, so the
  // first digit must be 8 to f: a modulus starting with 7 has only 3071 bits and is refused. The
  // builder refers to n and e until OSSL_PARAM_BLD_to_param has run, so neither may be freed
  // before that.
  if (BN_hex2bn(&n, hex.constData()) == 768 && BN_num_bits(n) == 3072 && e != nullptr &&
      BN_set_word(e, 65537) == 1 && build != nullptr &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && ctx != nullptr &&
      EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  // The chain above can stop at any link, and these calls all accept null, so one cleanup serves
  // success and failure. The finished key keeps its own copy of the numbers; the caller must free
  // it.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  return key;
}

}  // namespace

// RSA with PKCS #1 v1.5 padding over SHA-256. An unusable modulus, an OpenSSL error and a
// signature that does not match all give false.
bool verifyReleaseSignature(const QByteArray& data, const QByteArray& signature,
                            const QString& modulusHex) {
  EVP_PKEY* key = releaseKey(modulusHex);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // EVP_DigestVerify returns 1 only for a match and may return a negative number on an error, so
  // the result is compared with 1 and not taken as a truth value. pctx belongs to ctx and is not
  // freed separately.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.constData()),
                             static_cast<std::size_t>(signature.size()),
                             reinterpret_cast<const unsigned char*>(data.constData()),
                             static_cast<std::size_t>(data.size())) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::optional<WindowsRelease> WindowsRelease::verified(const QByteArray& manifest,
                                                       UpdateFailure& failure,
                                                       const QString& keyModulus,
                                                       const QDateTime& now) {
  auto fail = [&failure](const char* message) -> std::optional<WindowsRelease> {
    failure = UpdateFailure{QString::fromUtf8(message), true};
    return std::nullopt;
  };
  const auto outer = ju::try_parse_json(
      std::string_view(manifest.constData(), static_cast<std::size_t>(manifest.size())));
  if (!outer || !outer->is_object()) return fail("Invalid manifest document");
  const std::string* payloadText = ju::string_member(*outer, "payload");
  const std::string* signatureText = ju::string_member(*outer, "signature");
  if (payloadText == nullptr || signatureText == nullptr) return fail("Invalid manifest fields");
  const auto payload = base64(*payloadText);
  const auto signature = base64(*signatureText);
  if (!payload || !signature) return fail("Invalid manifest encoding");
  // The bytes checked here are exactly those parsed below, so nothing depends on how JSON would be
  // written out again. A malformed keyModulus ends in this same message.
  if (!verifyReleaseSignature(*payload, *signature, keyModulus)) return fail(kBadSignatureText);

  return fromPayload(*payload, failure, now);
}

// Checks no signature itself; verified() calls it after the signature has matched.
std::optional<WindowsRelease> WindowsRelease::fromPayload(const QByteArray& payload,
                                                          UpdateFailure& failure,
                                                          const QDateTime& now) {
  auto fail = [&failure](const char* message) -> std::optional<WindowsRelease> {
    failure = UpdateFailure{QString::fromUtf8(message), true};
    return std::nullopt;
  };
  const auto body = ju::try_parse_json(
      std::string_view(payload.constData(), static_cast<std::size_t>(payload.size())));
  if (!body || !body->is_object()) return fail("Invalid release document");
  const std::string* version = ju::string_member(*body, "version");
  const auto build = ju::int_member(*body, "build");
  const auto size = ju::int_member(*body, "size");
  const std::string* sha256 = ju::string_member(*body, "sha256");
  const std::string* expiresText = ju::string_member(*body, "expires");
  if (version == nullptr || !build || !size || sha256 == nullptr || expiresText == nullptr)
    return fail("Invalid release fields");
  // A text without a UTC offset is read as local time; with one, the comparison with now is
  // between moments and the time zone plays no part.
  const QDateTime expires =
      QDateTime::fromString(QString::fromStdString(*expiresText), Qt::ISODateWithMs);
  if (!expires.isValid()) return fail("Invalid release expiry");

  const std::string* platform = ju::string_member(*body, "platform");
  WindowsRelease release;
  release.version = QString::fromStdString(*version);
  release.sha256 = QString::fromStdString(*sha256);
  release.expires = expires;
  // Both ends of each range are allowed: a build of 1 or INT32_MAX passes, 0 does not. Expiry is
  // strict, so a release that expires exactly at now is already refused.
  if (platform == nullptr || *platform != kReleasePlatform ||
      !matches(R"(^\d+\.\d+\.\d+$)", release.version) || *build < 1 || *build > INT32_MAX ||
      *size < 1 || *size > kMaxInstallerSize || !matches("^[0-9a-f]{64}$", release.sha256) ||
      !(expires > now)) {
    return fail(kBadReleaseText);
  }
  // The cast cannot lose anything, since build was limited to INT32_MAX above.
  release.build = static_cast<int>(*build);
  release.size = *size;
  release.displayVersion = release.version;
  if (const auto* display = ju::member(*body, "display_version");
      display != nullptr && !display->is_null()) {
    if (!display->is_string()) return fail(kBadDisplayVersionText);
    const QString text = QString::fromStdString(display->get<std::string>());
    if (!matches(R"(^\d+\.\d+\.\d+(?:\.\d+)?$)", text)) return fail(kBadDisplayVersionText);
    release.displayVersion = text;
  }
  return release;
}

}  // namespace kiv
