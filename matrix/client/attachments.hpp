#pragma once
// Encrypted attachments of a room: the file (and an optional thumbnail) are
// encrypted, uploaded with progress and sent as one m.room.message; and the
// other way, an encrypted-file object is fetched with a size cap that holds
// while the bytes arrive, checked and decrypted.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "client/client.hpp"

namespace kiv::matrix::client {

// The latest byte counts of a running upload. Written on the HTTP client's
// strand, read from any thread at any time.
class TransferProgress {
 public:
  void set(std::uint64_t sent, std::uint64_t total) {
    std::lock_guard lock(mutex_);
    sent_ = sent;
    total_ = total;
  }
  std::pair<std::uint64_t, std::uint64_t> get() const {
    std::lock_guard lock(mutex_);
    return {sent_, total_};
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t sent_ = 0;
  std::uint64_t total_ = 0;
};

struct AttachmentThumbnail {
  std::string bytes;
  std::string mimetype;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What "info" says beside the mimetype, the size and the thumbnail.
struct AttachmentInfo {
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  std::optional<std::uint64_t> duration_ms;
};

struct AttachmentSettings {
  std::optional<std::string> txn_id;
  AttachmentInfo info;
  std::optional<AttachmentThumbnail> thumbnail;
  // Keys added at the top level of the content; none: nothing added.
  std::optional<Json> extra_content;
  // Limit of each upload; none: the HTTP client's.
  std::optional<std::chrono::milliseconds> upload_limit;
};

// "m.image", "m.video", "m.audio" by the top level of the media type, else "m.file".
std::string attachment_msgtype(std::string_view mimetype);

// The content an attachment send puts into the room (without uploading):
// msgtype, body, file, info and the extra keys. `file` and `thumbnail_file`
// are the encrypted-file objects with their "url".
Json attachment_message_content(const std::string& filename, const std::string& mimetype,
                                std::uint64_t size, const AttachmentSettings& settings, Json file,
                                std::optional<Json> thumbnail_file);

// Encrypts and uploads the thumbnail and then the file, and sends the message
// event (encrypted in an encrypted room) with the transaction id. `progress`
// counts the ciphertext bytes of both uploads. Answers the new event id.
// Cancelling stops the upload in progress; nothing is sent after that.
asio::awaitable<std::string> send_attachment(Client& client, std::string room_id,
                                             std::string filename, std::string mimetype,
                                             std::string bytes, AttachmentSettings settings,
                                             std::shared_ptr<TransferProgress> progress);

// Whether a Matrix encrypted-file object has the fields decryption needs:
// "url" (a text), "key" ("k", "alg" A256CTR), "iv", "hashes" "sha256" and "v" "v2".
bool is_encrypted_file(const Json& file);

// Fetches the ciphertext of an encrypted-file object and decrypts it. The
// download stops as soon as more than `max_bytes` arrive: HttpError(too_large).
// A hash mismatch or a malformed object is CryptoError; a "url" that is no
// mxc URI is IdentifierError.
asio::awaitable<std::string> download_encrypted(
    Client& client, Json file, std::size_t max_bytes,
    std::optional<std::chrono::milliseconds> limit = {});

}  // namespace kiv::matrix::client
