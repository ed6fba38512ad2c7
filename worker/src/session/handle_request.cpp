#include "session/handle_request.hpp"

#include "protocol/failure.hpp"

namespace kiv::worker {
namespace {

// Operations served without a signed-in session. Their handlers arrive with
// the account session; until then they fail with an internal text, which the
// app receives as "unavailable".
bool is_sessionless(const std::string& op) {
    return op == "restore" || op == "login" || op == "requestSignInEmail" ||
           op == "requestRegistrationEmail";
}

}  // namespace

asio::awaitable<json> handle_request(RequestContext& ctx) {
    const json& line = ctx.line;
    if (!line.is_object()) {
        fail("invalid request");
    }
    const auto op_it = line.find("op");
    if (op_it == line.end() || !op_it->is_string()) {
        fail("invalid request");
    }
    const auto& op = op_it->get_ref<const std::string&>();
    if (op == "close") {
        ctx.session.reset();
        co_return nullptr;
    }
    if (is_sessionless(op)) {
        fail("operation not built");
    }
    if (!ctx.session) {
        fail("not logged in");
    }
    fail("unknown request");
}

}  // namespace kiv::worker
