/*
 * Sets up, resets, inspects and recovers the account's signing identity, and confirms further
 * devices of the same user. Each request enters through handle_account_security, which records the
 * user id and whether an identity exists in Shared, then picks one handler by name. Handlers that
 * change the identity or recover it finish with own_device_confirmed, while confirming a device
 * and making a recovery key call it first. Library exceptions caught on the way are turned into a
 * few fixed failure texts, so their details do not reach the app.
 */
#include "security/account_security.hpp"

#include "device_trust/own_account.hpp"
#include "protocol/failure.hpp"
#include "security/own_device.hpp"
#include "security/own_device_code.hpp"
#include "session/params.hpp"

#include "e2ee/account_security.hpp"
#include "util/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>

namespace kiv::worker {
namespace {

using matrix::crypto::AccountSecurity;
using matrix::crypto::InteractiveAuthRequired;
using matrix::crypto::PendingReset;

constexpr std::size_t kMaxRecoveryKeyBytes = 160;

// What one request knows after the shared steps.
struct Shared {
  std::string user;
  // Taken from the identity request at the start: enable skips its setup when this is true, and
  // recover refuses to run when it is false.
  bool has_identity = false;
};

// A factor that is present but not a string counts as absent, not as an error.
std::optional<std::string> factor_param(const json& request) {
  const auto it = request.find("factor");
  if (it != request.end() && it->is_string()) {
    return it->get<std::string>();
  }
  return std::nullopt;
}

AccountSecurity library(WorkerSession& session) {
  if (!session.e2ee) {
    fail("encryption unavailable");
  }
  return AccountSecurity(*session.client, *session.e2ee);
}

asio::awaitable<json> status(WorkerSession& session, const Shared& shared) {
  AccountSecurity security = library(session);
  const auto device = session.client->device_id();
  const bool has_record =
      device && session.e2ee->machine().device(shared.user, *device).has_value();
  // has_record comes first because it implies that device is set, which the dereference needs.
  const bool confirmed = has_record && security.device_signed_by_owner(*device);
  // Signing the account's other devices takes the private self-signing key, so holding it decides
  // canApprove.
  const bool can_approve = security.status().self_signing;
  const bool has_recovery = co_await security.has_secret_storage();
  const json account = own_sync_account(session);
  json answer = json::object();
  answer["canApprove"] = can_approve;
  answer["code"] = account["code"];
  answer["configured"] = shared.has_identity;
  answer["confirmed"] = confirmed;
  answer["hasRecovery"] = has_recovery;
  co_return answer;
}

asio::awaitable<json> enable(WorkerSession& session, const Shared& shared, const json& request) {
  // With an identity in place the setup is skipped, so the password is not read and a repeated
  // call does not bootstrap again.
  if (!shared.has_identity) {
    const std::string password = str_param(request, "password");
    AccountSecurity security = library(session);
    // The outer optional says whether approval was asked for, the inner one whether a session came
    // with it. The handler only stores this, because the second attempt must await and co_await is
    // not allowed inside a catch handler.
    std::optional<std::optional<std::string>> challenge;
    bool failed = false;
    try {
      co_await security.bootstrap(std::nullopt);
    } catch (const InteractiveAuthRequired& e) {
      challenge = e.session;
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) {
      fail("account security unavailable");
    }
    if (challenge) {
      json auth = password_auth(shared.user, password, *challenge, factor_param(request));
      bool refused = false;
      try {
        co_await security.bootstrap(std::move(auth));
      } catch (const std::exception&) {
        refused = true;  // the reason may name the password step; it stays here
      }
      if (refused) {
        fail("security password");
      }
    }
  }
  own_device_confirmed(session);
  co_return nullptr;
}

asio::awaitable<json> reset(WorkerSession& session, const Shared& shared, const json& request) {
  const std::string password = str_param(request, "password");
  AccountSecurity security = library(session);
  // An empty result means that no approval is pending, and the password then goes unused.
  std::optional<PendingReset> pending = co_await security.reset();
  if (pending) {
    if (pending->approval != PendingReset::Approval::interactive) {
      fail("account security unavailable");
    }
    // Built before pending is moved into complete_reset, because it reads the session from it.
    json auth = password_auth(shared.user, password, pending->session, factor_param(request));
    bool refused = false;
    try {
      co_await security.complete_reset(std::move(*pending), std::move(auth));
    } catch (const std::exception&) {
      refused = true;
    }
    if (refused) {
      fail("security password");
    }
  }
  own_device_confirmed(session);
  co_return nullptr;
}

asio::awaitable<json> confirm_device(WorkerSession& session, const Shared& shared,
                                     const json& request) {
  own_device_confirmed(session);
  const std::string code = normalise_typed_code(str_param(request, "code"));
  const std::optional<std::string> device =
      co_await find_own_device_by_typed_code(session, shared.user, code);
  if (!device) {
    fail("code mismatch");
  }
  AccountSecurity security = library(session);
  // A device that already carries the owner's signature counts as success, so confirming it twice
  // does no harm.
  if (security.device_signed_by_owner(*device)) {
    co_return nullptr;
  }
  bool failed = false;
  try {
    co_await security.sign_own_device(*device);
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) {
    fail("account security unavailable");
  }
  co_return nullptr;
}

// A new key for the account's secrets; `replace` keeps the old storage's
// place, otherwise there must be none yet.
asio::awaitable<json> new_recovery_key(WorkerSession& session, bool replace) {
  own_device_confirmed(session);
  AccountSecurity security = library(session);
  const bool present = co_await security.has_secret_storage();
  // Creating while storage exists gives "recovery already set"; replacing while none exists gives
  // "account security unavailable".
  if (!replace && present) {
    fail("recovery already set");
  }
  if (replace && !present) {
    fail("account security unavailable");
  }
  // A key is only worth handing out when this device can put all three
  // private keys behind it; otherwise it could never recover anything.
  if (!security.status().complete()) {
    fail("account security unavailable");
  }
  // Stays empty if the library throws, which the check below reports without the cause.
  std::optional<std::string> key;
  try {
    if (replace) {
      key = co_await security.replace_recovery_key();
    } else {
      key = co_await security.enable_recovery();
    }
  } catch (const std::exception&) {
    key.reset();
  }
  if (!key) {
    fail("account security unavailable");
  }
  co_return json(std::move(*key));
}

asio::awaitable<json> recover(WorkerSession& session, const Shared& shared, const json& request) {
  if (!shared.has_identity) {
    fail("account security unavailable");
  }
  const std::string_view trimmed = matrix::util::trim_white_space(str_param(request, "key"));
  // Counts bytes after trimming: 160 pass, 161 are refused. The text is the same as for a wrong
  // key, but the library is not asked.
  if (trimmed.empty() || trimmed.size() > kMaxRecoveryKeyBytes) {
    fail("recovery key rejected");
  }
  AccountSecurity security = library(session);
  bool rejected = false;
  try {
    co_await security.recover(std::string(trimmed));
  } catch (const std::exception&) {
    rejected = true;  // wrong key, other account, no storage, transport: all the same to the user
  }
  if (rejected) {
    fail("recovery key rejected");
  }
  // The identity known so far was requested before the recovery, so it is requested anew before
  // own_device_confirmed runs.
  co_await security.request_own_identity();
  own_device_confirmed(session);
  co_return nullptr;
}

}  // namespace

// Removes Unicode white space and raises ASCII letters, so "ab 12-cd" becomes "AB12-CD": hyphens
// stay, and letters outside ASCII keep their case.
std::string normalise_typed_code(std::string_view typed) {
  std::string out;
  out.reserve(typed.size());
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(typed.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(typed.data());
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past one character and sets c negative for ill-formed bytes, which are therefore
    // copied, not skipped. Since i advances by at least one byte, the loop ends.
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      continue;
    }
    for (std::int32_t k = start; k < i; ++k) {
      // Working bytewise is fine for multi-byte characters: their bytes are 0x80 or higher and
      // cannot fall between a and z.
      char ch = typed[static_cast<std::size_t>(k)];
      out.push_back(ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
    }
  }
  return out;
}

asio::awaitable<json> handle_account_security(WorkerSession& session, const std::string& op,
                                              const json& request) {
  Shared shared;
  const auto user = session.client->user_id();
  if (!user) {
    fail("missing account");
  }
  shared.user = *user;
  {
    // Runs before the operation is chosen, so even an unknown name gets this far first. The block
    // ends this object's life before a handler builds its own.
    AccountSecurity security = library(session);
    const auto identity = co_await security.request_own_identity();
    shared.has_identity = identity.has_value();
  }
  if (op == "accountSecurity") {
    co_return co_await status(session, shared);
  }
  if (op == "enableAccountSecurity") {
    co_return co_await enable(session, shared, request);
  }
  if (op == "resetAccountSecurity") {
    co_return co_await reset(session, shared, request);
  }
  if (op == "confirmOwnDevice") {
    co_return co_await confirm_device(session, shared, request);
  }
  if (op == "createRecoveryKey") {
    co_return co_await new_recovery_key(session, false);
  }
  if (op == "replaceRecoveryKey") {
    co_return co_await new_recovery_key(session, true);
  }
  if (op == "recoverAccount") {
    co_return co_await recover(session, shared, request);
  }
  fail("unknown request");
}

}  // namespace kiv::worker
