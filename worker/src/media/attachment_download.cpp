/*
 * Turns one attachment message into base64 text. The event is fetched through the client and must
 * arrive decrypted; the encrypted file it describes is then downloaded, decrypted and encoded. The
 * room state and the form of the event id are tested before the event is fetched, and the media's
 * server before the transfer, so a refused request costs as little as possible.
 */
#include "media/attachment_download.hpp"

#include "client/attachments.hpp"
#include "media/attachment_file.hpp"
#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "router/session_router.hpp"
#include "session/params.hpp"
#include "util/base64.hpp"
#include "util/identifiers.hpp"

namespace kiv::worker {

asio::awaitable<json> download_attachment(WorkerSession& session, const json& request) {
  auto& client = *session.client;
  const std::string room_id = room_param(session, request);
  if (client.membership(room_id) != matrix::client::Membership::joined ||
      client.encryption_state(room_id) != matrix::client::EncryptionState::on) {
    fail("unencrypted");
  }
  const std::string& event_text = str_param(request, "event");
  if (!matrix::util::EventId::try_parse(event_text)) {
    fail("invalid attachment");
  }
  const matrix::client::TimelineEvent fetched = co_await client.event(room_id, event_text);
  if (fetched.arrival != matrix::client::Arrival::decrypted) {
    fail("unencrypted");
  }
  const json* content = attachment_content(fetched.event);
  if (!content) {
    fail("invalid attachment");
  }

  const json& preview = path(request, {"preview"});
  // Only a JSON true asks for the thumbnail; a value such as 1 or "true" selects the full file.
  const bool thumbnail = preview.is_boolean() && preview.get<bool>();
  const json* chosen = &path(*content, {"file"});
  std::uint64_t limit = kMaxAttachmentBytes;
  if (thumbnail) {
    const json& file = path(*content, {"info", "thumbnail_file"});
    const auto size = as_uint64(path(*content, {"info", "thumbnail_info", "size"}));
    // A thumbnail without a declared size, or with one above 552,960, is answered like an absent
    // one, with null instead of a failure. The size is only what the message claims, so the limit
    // is also handed to the download.
    if (!file.is_object() || !size || *size > kMaxPreviewBytes) {
      co_return nullptr;
    }
    chosen = &file;
    limit = kMaxPreviewBytes;
  }
  if (!matrix::client::is_encrypted_file(*chosen)) {
    fail("invalid attachment");
  }
  const auto uri = matrix::util::MxcUri::parse(path(*chosen, {"url"}).get<std::string>());
  const auto own = client.user_id();
  if (!own) {
    fail("missing account");
  }
  // Media of other servers are never fetched.
  if (uri.server_name() != matrix::util::UserId::parse(*own).server_name()) {
    fail("invalid attachment");
  }
  std::string bytes;
  try {
    // The ciphertext is as long as the plain bytes, so the cap holds for both.
    bytes = co_await matrix::client::download_encrypted(client, *chosen, limit,
                                                        std::chrono::seconds(120));
  } catch (const matrix::http::HttpError& e) {
    // Only the size error gets the request's own text; other HTTP errors pass on unchanged.
    if (e.kind != matrix::http::HttpError::Kind::too_large) {
      throw;
    }
    fail("attachment too large");
  }
  // Measured again on the decrypted bytes, so the answer's bound does not rest on the download
  // alone.
  if (bytes.size() > limit) {
    fail("attachment too large");
  }
  // Base64 adds a third: a thumbnail of 552,960 bytes becomes 737,280 characters.
  co_return json(matrix::util::base64_encode(bytes, matrix::util::Base64Alphabet::standard,
                                             matrix::util::Base64Padding::required));
}

}  // namespace kiv::worker
