#include "messages/after_send.hpp"

#include "protocol/failure.hpp"
#include "protocol/line_codec.hpp"

namespace kiv::worker {
namespace {

bool is_server_copy_encrypted(const json& event) {
    if (!event.is_object()) {
        return false;
    }
    const auto type = event.find("type");
    if (type == event.end() || *type != "m.room.encrypted") {
        return false;
    }
    const auto content = event.find("content");
    if (content == event.end() || !content->is_object()) {
        return false;
    }
    const auto algorithm = content->find("algorithm");
    if (algorithm == content->end() || *algorithm != "m.megolm.v1.aes-sha2") {
        return false;
    }
    const auto ciphertext = content->find("ciphertext");
    if (ciphertext == content->end() || !ciphertext->is_string()) {
        return false;
    }
    return !content->contains("body");
}

}  // namespace

asio::awaitable<void> verify_sent_encrypted(WorkerSession& session, std::string room_id, std::string event_id) {
    matrix::util::Url url = session.homeserver.join("_matrix/client/v3/rooms/");
    url.pop_if_empty();
    url.push_segment(room_id);
    url.push_segment("event");
    url.push_segment(event_id);
    const auto& stored = session.client->session();
    if (!stored || stored->access_token.empty()) {
        fail("missing session");
    }
    matrix::http::Request request;
    request.method = "GET";
    request.url = url.href();
    request.headers.emplace_back("Authorization", "Bearer " + stored->access_token);
    matrix::http::Response response = co_await session.http->send(std::move(request));
    response = matrix::http::require_success(std::move(response));
    const json event = response.json();
    if (!is_server_copy_encrypted(event)) {
        fail("unencrypted");
    }
}

}  // namespace kiv::worker
