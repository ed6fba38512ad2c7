#include "session/handle_request.hpp"

#include "session/email_requests.hpp"

namespace kiv::worker {
namespace {

// Operations served without a signed-in session. Their handlers arrive with
// the account session; until then they fail with an internal text, which the
// app receives as "unavailable".
bool is_sessionless(const std::string& op) { return op == "restore" || op == "login"; }

}  // namespace

asio::awaitable<Reply> handle_request(RequestContext& ctx) {
    const json& line = ctx.line;
    if (!line.is_object()) {
        co_return Reply::failed("invalid request");
    }
    const auto op_it = line.find("op");
    if (op_it == line.end() || !op_it->is_string()) {
        co_return Reply::failed("invalid request");
    }
    const auto& op = op_it->get_ref<const std::string&>();
    if (op == "close") {
        ctx.session.reset();
        co_return Reply::of(nullptr);
    }
    if (op == "requestSignInEmail") {
        json answer = co_await request_sign_in_email(ctx);
        co_return Reply::of(std::move(answer));
    }
    if (op == "requestRegistrationEmail") {
        json answer = co_await request_registration_email(ctx);
        co_return Reply::of(std::move(answer));
    }
    if (is_sessionless(op)) {
        co_return Reply::failed("operation not built");
    }
    if (!ctx.session) {
        co_return Reply::failed("not logged in");
    }
    co_return Reply::failed("unknown request");
}

}  // namespace kiv::worker
