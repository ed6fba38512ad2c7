// Encrypted attachments: encrypt, upload with progress, send; fetch with a cap,
// check, decrypt.
#include "client/attachments.hpp"

#include "crypto/attachment.hpp"
#include "util/identifiers.hpp"

namespace kiv::matrix::client {
namespace {

// Encrypted uploads tell the media repository nothing about their contents.
constexpr const char* kCiphertextType = "application/octet-stream";

Json with_url(Json file, const std::string& uri) {
  file["url"] = uri;
  return file;
}

}  // namespace

std::string attachment_msgtype(std::string_view mimetype) {
  const std::string_view top = mimetype.substr(0, mimetype.find('/'));
  if (top == "image") return "m.image";
  if (top == "video") return "m.video";
  if (top == "audio") return "m.audio";
  return "m.file";
}

Json attachment_message_content(const std::string& filename, const std::string& mimetype, std::uint64_t size,
                                const AttachmentSettings& settings, Json file,
                                std::optional<Json> thumbnail_file) {
  Json info = {{"mimetype", mimetype}, {"size", size}};
  if (settings.info.width) info["w"] = *settings.info.width;
  if (settings.info.height) info["h"] = *settings.info.height;
  if (settings.info.duration_ms) info["duration"] = *settings.info.duration_ms;
  if (settings.thumbnail && thumbnail_file) {
    const AttachmentThumbnail& t = *settings.thumbnail;
    info["thumbnail_file"] = std::move(*thumbnail_file);
    info["thumbnail_info"] = {{"mimetype", t.mimetype}, {"size", t.bytes.size()}, {"w", t.width}, {"h", t.height}};
  }
  Json content = {{"msgtype", attachment_msgtype(mimetype)},
                  {"body", filename},
                  {"file", std::move(file)},
                  {"info", std::move(info)}};
  if (settings.extra_content && settings.extra_content->is_object()) {
    for (auto it = settings.extra_content->begin(); it != settings.extra_content->end(); ++it) {
      content[it.key()] = it.value();
    }
  }
  return content;
}

asio::awaitable<std::string> send_attachment(Client& client, std::string room_id, std::string filename,
                                             std::string mimetype, std::string bytes, AttachmentSettings settings,
                                             std::shared_ptr<TransferProgress> progress) {
  if (!util::RoomId::try_parse(room_id)) throw ClientError("invalid room id");
  const std::uint64_t size = bytes.size();
  crypto::EncryptedAttachment file = crypto::encrypt_attachment(bytes);
  bytes.clear();
  bytes.shrink_to_fit();  // the plain copy is not needed any more
  std::optional<crypto::EncryptedAttachment> thumbnail;
  if (settings.thumbnail) thumbnail = crypto::encrypt_attachment(settings.thumbnail->bytes);

  const std::uint64_t total = file.ciphertext.size() + (thumbnail ? thumbnail->ciphertext.size() : 0);
  if (progress) progress->set(0, total);
  auto observer = [progress, total](std::uint64_t offset) -> http::UploadProgress {
    if (!progress) return {};
    return [progress, total, offset](std::uint64_t sent, std::uint64_t) { progress->set(offset + sent, total); };
  };

  std::optional<Json> thumbnail_file;
  std::uint64_t offset = 0;
  if (thumbnail) {
    offset = thumbnail->ciphertext.size();
    std::string uri = co_await client.upload(std::move(thumbnail->ciphertext), kCiphertextType, std::nullopt,
                                             observer(0), settings.upload_limit);
    thumbnail_file = with_url(std::move(thumbnail->file), uri);
  }
  std::string uri = co_await client.upload(std::move(file.ciphertext), kCiphertextType, std::nullopt,
                                           observer(offset), settings.upload_limit);
  if (progress) progress->set(total, total);
  Json content = attachment_message_content(filename, mimetype, size, settings, with_url(std::move(file.file), uri),
                                            std::move(thumbnail_file));
  std::string event_id =
      co_await client.send_message(std::move(room_id), "m.room.message", std::move(content), settings.txn_id);
  co_return event_id;
}

bool is_encrypted_file(const Json& file) {
  const std::string* url = util::string_member(file, "url");
  const Json* key = util::object_member(file, "key");
  const std::string* alg = key ? util::string_member(*key, "alg") : nullptr;
  const Json* hashes = util::object_member(file, "hashes");
  const std::string* v = util::string_member(file, "v");
  if (!url || !key || !alg || *alg != "A256CTR" || !util::string_member(*key, "k") ||
      !util::string_member(file, "iv") || !hashes || !util::string_member(*hashes, "sha256") || !v || *v != "v2") {
    return false;
  }
  return true;
}

asio::awaitable<std::string> download_encrypted(Client& client, Json file, std::size_t max_bytes,
                                                std::optional<std::chrono::milliseconds> limit) {
  if (!is_encrypted_file(file)) throw crypto::CryptoError("malformed encrypted file");
  const auto uri = util::MxcUri::parse(file["url"].get<std::string>());
  auto fetch = [&](bool authenticated) -> asio::awaitable<http::Response> {
    Client::Call c;
    if (authenticated)
      c.path = {"_matrix", "client", "v1", "media", "download", uri.server_name(), uri.media_id()};
    else
      c.path = {"_matrix", "media", "v3", "download", uri.server_name(), uri.media_id()};
    c.authenticated = authenticated;
    c.timeout = limit;
    // The cap is the HTTP client's own: a larger body is refused as it arrives.
    c.max_bytes = max_bytes;
    http::Response res = co_await client.http().send(client.build_request(c));
    co_return res;
  };
  http::Response res = co_await fetch(true);
  if (!res.is_success()) {
    // Servers before the authenticated media endpoints do not know the path.
    if (http::StatusError(res.status, res.body).errcode() != "M_UNRECOGNIZED") throw_api_error(res);
    res = co_await fetch(false);
    if (!res.is_success()) throw_api_error(res);
  }
  co_return crypto::decrypt_attachment(res.body, file);
}

}  // namespace kiv::matrix::client
