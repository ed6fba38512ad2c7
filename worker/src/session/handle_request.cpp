/*
 * Takes one request line to its reply. The operations that work without a session are served
 * first, then a session is required, and the rest goes to the router or, for attachments, to the
 * upload. What the homeserver said about the token and its rate limit is looked at after the
 * operation and can replace the operation's own result.
 */
#include "session/handle_request.hpp"

#include "diagnostics/homeserver_notes.hpp"
#include "media/attachment_upload.hpp"
#include "protocol/error_code.hpp"
#include "router/session_router.hpp"
#include "session/email_requests.hpp"
#include "session/params.hpp"
#include "session/restore.hpp"
#include "session/sign_in.hpp"

namespace kiv::worker {
asio::awaitable<Reply> handle_request(RequestContext& ctx) {
  const json& line = ctx.line;
  if (!line.is_object()) {
    co_return Reply::failed("invalid request");
  }
  const auto op_it = line.find("op");
  if (op_it == line.end() || !op_it->is_string()) {
    co_return Reply::failed("invalid request");
  }
  // A reference into ctx.line, valid as long as the request context is.
  const auto& op = op_it->get_ref<const std::string&>();
  if (op == "restore") {
    const std::string& directory = str_param(line, "directory");
    json answer = co_await restore_account(ctx, directory);
    co_return Reply::of(std::move(answer));
  }
  if (op == "login") {
    json answer = co_await sign_in(ctx);
    co_return Reply::of(std::move(answer));
  }
  if (op == "close") {
    co_return Reply::of(close_session(ctx.session));
  }
  if (op == "requestSignInEmail") {
    json answer = co_await request_sign_in_email(ctx);
    co_return Reply::of(std::move(answer));
  }
  if (op == "requestRegistrationEmail") {
    json answer = co_await request_registration_email(ctx);
    co_return Reply::of(std::move(answer));
  }
  // From here on ctx.session is dereferenced, so the operations above must stay above this check.
  if (!ctx.session) {
    co_return Reply::failed("not logged in");
  }
  // While the homeserver's rate limit runs, the poll and the outbox wait
  // without asking it again.
  if ((op == "sync" || op == "send" || op == "sendAttachment") && rate_limited_now()) {
    co_return Reply::failed("rate limited");
  }
  // The exception is kept instead of leaving at once, because the token check below has to run
  // whether the operation failed or succeeded.
  std::exception_ptr failed;
  json answer;
  try {
    // The upload writes progress lines, so it takes the request's context.
    if (op == "sendAttachment") {
      answer = co_await send_attachment(*ctx.session, line, ctx.id, ctx.writer);
    } else {
      answer = co_await handle_session_op(op, *ctx.session, line);
    }
  } catch (const std::exception&) {
    failed = std::current_exception();
  }
  // A token the homeserver refused ends the session here too: every later
  // call would only be refused again.
  const TokenRefusal refusal = token_refusal();
  if (refusal != TokenRefusal::none) {
    // The session goes before the reply, so the next operation that needs one gets "not logged in"
    // until a new restore or login.
    ctx.session.reset();
    co_return Reply::failed(refusal == TokenRefusal::soft_logout ? "session expired"
                                                                 : "session ended");
  }
  if (failed) {
    try {
      std::rethrow_exception(failed);
    } catch (const std::exception& failure) {
      // An operation may report a rate limit only as "unavailable"; with a limit seen, the reply
      // names the real cause. Other failures go on to the caller unchanged.
      if (error_code(failure) == kUnavailable && rate_limit_seen()) {
        co_return Reply::failed("rate limited");
      }
      throw;
    }
  }
  co_return Reply::of(std::move(answer));
}

}  // namespace kiv::worker
