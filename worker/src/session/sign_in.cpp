/*
 * Takes a login request from the checks on its fields to an open session in the slot. It registers
 * an account first when the request carries an invite code or a verified e-mail, then logs in,
 * attaches encryption and saves the account. Where an unusable profile is being replaced, the new
 * client works on a staged store, which is swapped in and opened again at the end. A failure after
 * the login signs the new device out, and the slot is filled only as the last step.
 */
#include "session/sign_in.hpp"

#include "account/registration.hpp"
#include "device_trust/own_account.hpp"
#include "protocol/failure.hpp"
#include "session/client_build.hpp"
#include "session/params.hpp"
#include "session/profile_replace.hpp"
#include "session/restore.hpp"
#include "session/saved_account.hpp"
#include "session/server_url.hpp"

#include "util/unicode.hpp"

#include <filesystem>

namespace kiv::worker {
namespace {

namespace fs = std::filesystem;
using matrix::client::ApiError;
using matrix::client::LoginRequest;

constexpr const char* kDeviceName = "KIV Windows";
// Counted in Unicode scalars, not bytes, and asked for only when registering; a plain login takes
// any password that is not empty.
constexpr std::size_t kMinPasswordScalars = 12;
// An exclusive limit: 255 bytes pass, 256 are refused.
constexpr std::size_t kMaxVerificationBytes = 256;

std::string lower_trimmed_email(std::string_view text) {
  std::string out(matrix::util::trim_white_space(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

json email_identifier(const std::string& address) {
  return {{"type", "m.id.thirdparty"}, {"medium", "email"}, {"address", address}};
}

// The login body of the chosen form (the client adds "type" and the device name).
LoginRequest login_request(const json& request, const std::string& username,
                           const std::string& password, bool email_address,
                           const json* email_sign_in) {
  LoginRequest login;
  login.device_display_name = kDeviceName;
  if (email_sign_in) {
    const std::string& challenge = str_param(*email_sign_in, "challenge");
    const auto code = email_sign_in->find("code");
    if (code == email_sign_in->end() || !code->is_string()) {
      fail("invalid sign-in code");
    }
    const auto factor = email_sign_in->find("factor");
    login.type = "chat.kiv.email_code";
    // A factor that is missing or no string is sent as null, so the key is there either way.
    login.fields = {
        {"identifier", email_identifier(username)},
        {"email", username},
        {"challenge", challenge},
        {"code", *code},
        {"factor", factor != email_sign_in->end() && factor->is_string() ? *factor : json()}};
    return login;
  }
  const auto factor = request.find("factor");
  const bool with_factor = factor != request.end() && factor->is_string();
  json identifier = !email_address ? json{{"type", "m.id.user"}, {"user", username}}
                    : with_factor  ? email_identifier(username)
                                   : email_identifier(lower_trimmed_email(username));
  login.type = with_factor ? "chat.kiv.password_totp" : "m.login.password";
  login.fields = {{"identifier", identifier}, {"password", password}};
  if (with_factor) {
    login.fields["factor"] = *factor;
  }
  return login;
}

// Best effort: a device the worker will not keep is signed out again.
asio::awaitable<void> log_out_quietly(matrix::client::Client& client) {
  // The caller is about to rethrow the error that led here; a failed logout must not take its
  // place.
  try {
    co_await client.logout();
  } catch (const std::exception&) {
  }
}

// The same for a device whose client is already closed.
asio::awaitable<void> log_out_token_quietly(matrix::http::Client& http,
                                            const matrix::util::Url& server,
                                            const std::string& token) {
  // Built by hand because the Matrix client is gone by then; only the HTTP client and the reported
  // token are left to work with.
  matrix::http::Request logout;
  logout.method = "POST";
  logout.url = server.join("_matrix/client/v3/logout").href();
  logout.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  logout.body = "{}";
  try {
    const matrix::http::Response answer = co_await http.send(std::move(logout));
    (void)answer;
  } catch (const std::exception&) {
  }
}

// The new device's keys go up at once so partners can encrypt to it; what
// fails here is sent again before the next sync.
asio::awaitable<void> upload_device_keys(WorkerSession& session) {
  // The account is already saved at this point, so an upload error must not turn a finished
  // sign-in into a failed one.
  try {
    co_await session.e2ee->send_outgoing();
  } catch (const std::exception&) {
  }
}

}  // namespace

asio::awaitable<json> sign_in(RequestContext& ctx) {
  const json& request = ctx.line;
  if (ctx.session) {
    fail("already signed in");
  }
  const fs::path directory = str_param(request, "directory");
  ensure_account_directory(directory);
  const asio::any_io_executor ex = co_await session_executor(ctx);
  // A profile that can no longer sign in is replaced, but only by a sign-in
  // that succeeds: until then everything of it stays as it is.
  const bool replacing = fs::exists(fs::symlink_status(directory / kAccountFile));
  // symlink_status does not follow links, so even a dangling link under the account file's name
  // counts as a profile and is not simply written over.
  if (replacing) {
    const bool unusable = co_await saved_account_unusable(directory, ex);
    if (!unusable) {
      fail("profile exists");
    }
  }
  const matrix::util::Url server = parse_server_url(str_param(request, "server"));
  const std::string username = str_param(request, "username");
  const json* email_sign_in = object_member(request, "emailSignIn");
  // A sign-in by e-mail code has no password; the empty text stands for that, and the check for a
  // missing password below leaves this form out.
  const std::string password = email_sign_in ? std::string() : str_param(request, "password");
  const json* email_verification = object_member(request, "emailVerification");
  const auto code_it = request.find("code");
  // An address can stand in for the user name only when signing in. With an invite code or a
  // verified e-mail the request registers, and then the name has to pass is_valid_username. A null
  // code counts as no code.
  const bool email_address = is_valid_email(username) &&
                             (code_it == request.end() || code_it->is_null()) &&
                             !email_verification;
  if (!is_valid_username(username) && !email_address) {
    fail("invalid username");
  }
  if (email_sign_in && !email_address) {
    fail("invalid email");
  }
  if (!email_sign_in && password.empty()) {
    fail("missing password");
  }
  // The old store and the staged one share the directory's passphrase, so it still fits after the
  // swap.
  const std::string passphrase = load_store_passphrase(directory);
  // Declared before the session so that it is destroyed after it: the staged folder is removed
  // once the client working in it is closed. It is filled before build_client, so a failure there
  // is cleaned up too.
  std::optional<StagedStore> staged;
  if (replacing) {
    staged.emplace(directory);
  }
  WorkerSession session =
      build_client(ex, directory, server, passphrase, replacing ? kStagedStoreFolder : nullptr);

  // A password that gives no count is taken as 0 long, which registration refuses as short.
  const auto password_scalars = matrix::util::scalar_count(password).value_or(0);
  if (code_it != request.end() && code_it->is_string()) {
    const std::string& code = code_it->get_ref<const std::string&>();
    if (code.empty()) {
      fail("missing invite");
    }
    if (password_scalars < kMinPasswordScalars) {
      fail("short password");
    }
    // A request that names both ways to register is refused before register_account runs.
    if (email_verification) {
      fail("registration");
    }
    const json stage = {{"type", "m.login.registration_token"}, {"token", code}};
    co_await register_account(*session.http, server, username, password, stage);
  } else if (email_verification) {
    if (password_scalars < kMinPasswordScalars) {
      fail("short password");
    }
    const std::string& sid = str_param(*email_verification, "sid");
    const std::string& secret = str_param(*email_verification, "secret");
    if (sid.size() >= kMaxVerificationBytes || secret.size() >= kMaxVerificationBytes) {
      fail("registration");
    }
    const json stage = {{"type", "m.login.email.identity"},
                        {"threepid_creds", {{"sid", sid}, {"client_secret", secret}}}};
    co_await register_account(*session.http, server, username, password, stage);
  }

  // A registration does not end the request: the new account goes through this same login, with
  // the same user name and password.
  LoginRequest login = login_request(request, username, password, email_address, email_sign_in);
  try {
    co_await session.client->login(std::move(login));
  } catch (const ApiError& refused) {
    if (email_sign_in && (refused.status == 401 || refused.status == 403)) {
      fail("invalid sign-in code");
    }
    // The standard answer to a wrong user name or password.
    if (!email_sign_in && refused.status == 403 && refused.errcode == "M_FORBIDDEN") {
      fail("invalid login");
    }
    // Other answers, such as a 429 or a 500, pass on unchanged, so trouble at the server is not
    // reported as a wrong password or code.
    throw;
  }

  // From here the homeserver has a new device: a failure signs it out again,
  // and the answer is made before anything is written, so a request that
  // fails never leaves a saved account behind.
  json account;
  // C++ does not allow co_await inside a catch block, so the exception is kept here and the logout
  // runs after the block.
  std::exception_ptr failed;
  // Lives outside the try block because its token is needed for the logout once the client is
  // closed.
  std::optional<matrix::client::Session> reported;
  bool closed = false;
  try {
    reported = session.client->session();
    if (!reported) {
      fail("missing session");
    }
    attach_encryption(session);
    account = own_sync_account(session);
    const SavedAccount saved{
        server.href(),
        passphrase,
        {reported->user_id, reported->device_id, reported->access_token, reported->refresh_token}};
    if (!replacing) {
      write_saved_account(directory, saved);
    } else {
      // Has to run while the new session is still open, as the old keys are copied into its store.
      const bool carried = carry_old_store(directory, passphrase, session);
      // The staged store moves into place closed; the client opens it again there.
      session.client->set_crypto(nullptr);
      // The client lets go of the machine before the machine is destroyed, the same order as in
      // WorkerSession's destructor. Both must be gone before the store folder moves.
      session.e2ee.reset();
      session.client.reset();
      // Set before the swap, because a swap that throws already finds no client to log out with.
      closed = true;
      swap_in_staged_store(directory, saved, carried);
      // Only after the swap has returned; if it throws, the uncommitted StagedStore still clears
      // the staged folder away.
      staged->commit();
      // Built without the staged folder name, since the store now lies in its regular place. The
      // reported session is restored into it, so no second login makes another device.
      WorkerSession reopened = build_client(ex, directory, server, passphrase);
      reopened.client->restore(*reported);
      attach_encryption(reopened);
      // The old client and machine are already null here, so the member-by-member move closes
      // nothing in the wrong order.
      session = std::move(reopened);
    }
  } catch (const std::exception&) {
    failed = std::current_exception();
  }
  if (failed) {
    // An open client logs itself out; after the swap path has closed it, the token is used
    // directly over the HTTP client, which the session still holds.
    if (!closed) {
      co_await log_out_quietly(*session.client);
    } else if (reported) {
      co_await log_out_token_quietly(*session.http, server, reported->access_token);
    }
    std::rethrow_exception(failed);
  }
  co_await upload_device_keys(session);
  ctx.session.emplace(std::move(session));
  co_return account;
}

}  // namespace kiv::worker
