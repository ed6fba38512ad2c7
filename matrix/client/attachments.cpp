// Encrypted attachments: encrypt, upload with progress, send; fetch with a cap,
// check, decrypt.
#include "client/attachments.hpp"

#include "crypto/attachment.hpp"
#include "util/identifiers.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <tuple>

namespace kiv::matrix::client {
namespace {

using namespace asio::experimental::awaitable_operators;

// Encrypted uploads tell the media repository nothing about their contents.
constexpr const char* kCiphertextType = "application/octet-stream";

// The url is known only after the upload, so it is added to the finished file description here.
Json with_url(Json file, const std::string& uri) {
  file["url"] = uri;
  return file;
}

// One ciphertext into the media repository; answers its mxc URI.
asio::awaitable<std::string> upload_ciphertext(Client& client,
                                               std::shared_ptr<const std::string> ciphertext,
                                               std::shared_ptr<TransferProgress> progress,
                                               std::uint64_t offset, std::uint64_t total,
                                               std::optional<std::chrono::milliseconds> limit) {
  Client::Call c;
  c.method = "POST";
  c.path = {"_matrix", "media", "v3", "upload"};
  c.timeout = limit;
  http::Request req = client.build_request(c);
  req.headers.emplace_back("Content-Type", kCiphertextType);
  // The request shares ownership of the ciphertext, so a large file is not copied and stays alive
  // while it is being sent.
  req.shared_body = std::move(ciphertext);
  if (progress) {
    // The offset lets two uploads share one progress range: after a 10-byte thumbnail, 40 bytes
    // sent of a 90-byte file show as 50 of 100. The total passed in by the request covers one body
    // only and is ignored.
    req.on_upload_progress = [progress, offset, total](std::uint64_t sent, std::uint64_t) {
      progress->set(offset + sent, total);
    };
  }
  http::Response res = co_await client.http().send(std::move(req));
  if (!res.is_success()) throw_api_error(res);
  auto body = util::try_parse_json(res.body);
  const std::string* uri = body ? util::string_member(*body, "content_uri") : nullptr;
  // A success status is not enough: the answer must also name a valid mxc URI. uri points into
  // body, which therefore has to live until the value is returned.
  if (!uri || !util::MxcUri::try_parse(*uri)) throw ClientError("invalid homeserver answer");
  co_return *uri;
}

// A file encrypted in place on one thread while a thread of the pool hashes
// what is encrypted already.
struct EncryptingFile {
  explicit EncryptingFile(std::string bytes) : data(std::move(bytes)) {}
  // Must not be resized once the work has started, because both sides hold positions in it and the
  // upload points at it.
  std::string data;
  // Number of leading bytes that are ciphertext already. The hash reads only below this mark and
  // the cipher writes only at or above it, so the two never touch the same bytes.
  std::atomic<std::size_t> encrypted{0};
  // Tells the hash that no more bytes will come; without it the hash would wait forever after a
  // cipher failure.
  std::atomic<bool> abandoned{false};
};

asio::awaitable<std::string> hash_following(asio::any_io_executor pool,
                                            std::shared_ptr<EncryptingFile> file) {
  // The file is passed as a parameter and not captured, so the coroutine's own frame keeps it
  // alive after the lambda is gone.
  auto work = [](std::shared_ptr<EncryptingFile> f) -> asio::awaitable<std::string> {
    crypto::AttachmentHash hash;
    const std::size_t size = f->data.size();
    for (std::size_t done = 0; done < size;) {
      // Pairs with the release store in encrypt_and_upload, which makes the bytes below ready
      // visible as ciphertext. The value is loaded once per round, as it may grow in the meantime.
      const std::size_t ready = f->encrypted.load(std::memory_order_acquire);
      if (ready == done) {
        if (f->abandoned.load(std::memory_order_acquire))
          throw crypto::CryptoError("cipher failed");
        // Lets the encryption run when both share one thread; a cancelled
        // send ends here.
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
        continue;
      }
      // Takes all that is new in one go: if the mark moves from 262144 to 786432, this hashes
      // 524288 bytes. For an empty file the loop never runs and the hash is that of no bytes.
      hash.update(f->data.data() + done, ready - done);
      done = ready;
    }
    co_return hash.finish();
  };
  // On a strand of its own, so a cancellation from the caller's thread
  // reaches it in turn.
  std::string sha =
      co_await asio::co_spawn(asio::make_strand(pool), work(std::move(file)), asio::use_awaitable);
  co_return sha;
}

// The cipher is held by reference and must outlive this coroutine; it lives in the frame of
// send_attachment, which awaits the result.
asio::awaitable<std::string> encrypt_and_upload(Client& client,
                                                std::shared_ptr<EncryptingFile> file,
                                                crypto::AttachmentCipher& cipher,
                                                std::shared_ptr<TransferProgress> progress,
                                                std::uint64_t offset, std::uint64_t total,
                                                std::optional<std::chrono::milliseconds> limit) {
  constexpr std::size_t kBlock = 256 << 10;
  try {
    // There is no suspension inside this loop, so the whole file is ciphertext before the upload
    // begins. A 600 KiB file goes through in blocks of 256, 256 and 88 KiB.
    for (std::size_t done = 0; done < file->data.size();) {
      const std::size_t n = std::min(kBlock, file->data.size() - done);
      cipher.encrypt_in_place(file->data.data() + done, n);
      done += n;
      // Must follow the encryption of the block; published earlier, the hash could read bytes that
      // are still plain or being changed.
      file->encrypted.store(done, std::memory_order_release);
    }
  } catch (...) {
    file->abandoned.store(true, std::memory_order_release);
    throw;
  }
  // This pointer refers to the data but shares ownership of the whole EncryptingFile, so the
  // request keeps it alive without a copy.
  std::shared_ptr<const std::string> body(file, &file->data);
  std::string uri = co_await upload_ciphertext(client, std::move(body), std::move(progress), offset,
                                               total, limit);
  co_return uri;
}

}  // namespace

// Compares only the part before the first slash, and case matters: "image/png" gives m.image. An
// empty type or an unknown one falls through to m.file.
std::string attachment_msgtype(std::string_view mimetype) {
  const std::string_view top = mimetype.substr(0, mimetype.find('/'));
  if (top == "image") return "m.image";
  if (top == "video") return "m.video";
  if (top == "audio") return "m.audio";
  return "m.file";
}

Json attachment_message_content(const std::string& filename, const std::string& mimetype,
                                std::uint64_t size, const AttachmentSettings& settings, Json file,
                                std::optional<Json> thumbnail_file) {
  Json info = {{"mimetype", mimetype}, {"size", size}};
  if (settings.info.width) info["w"] = *settings.info.width;
  if (settings.info.height) info["h"] = *settings.info.height;
  if (settings.info.duration_ms) info["duration"] = *settings.info.duration_ms;
  // Needs both the settings, which describe the thumbnail, and the file description from its
  // upload.
  if (settings.thumbnail && thumbnail_file) {
    const AttachmentThumbnail& t = *settings.thumbnail;
    info["thumbnail_file"] = std::move(*thumbnail_file);
    info["thumbnail_info"] = {
        {"mimetype", t.mimetype}, {"size", t.bytes.size()}, {"w", t.width}, {"h", t.height}};
  }
  Json content = {{"msgtype", attachment_msgtype(mimetype)},
                  {"body", filename},
                  {"file", std::move(file)},
                  {"info", std::move(info)}};
  // Applied last, so a caller's key replaces one built above; an extra "body", for instance, takes
  // the place of the filename.
  if (settings.extra_content && settings.extra_content->is_object()) {
    for (auto it = settings.extra_content->begin(); it != settings.extra_content->end(); ++it) {
      content[it.key()] = it.value();
    }
  }
  return content;
}

asio::awaitable<std::string> send_attachment(Client& client, std::string room_id,
                                             std::string filename, std::string mimetype,
                                             std::string bytes, AttachmentSettings settings,
                                             std::shared_ptr<TransferProgress> progress) {
  if (!util::RoomId::try_parse(room_id)) throw ClientError("invalid room id");
  // Has to be read before bytes is moved away below.
  const std::uint64_t size = bytes.size();
  std::optional<crypto::EncryptedAttachment> thumbnail;
  if (settings.thumbnail) thumbnail = crypto::encrypt_attachment(settings.thumbnail->bytes);
  // The file is encrypted where it lies, block by block, and hashed behind
  // the cipher on another thread, while the ciphertext goes out.
  auto encrypting = std::make_shared<EncryptingFile>(std::move(bytes));
  // Kept in this frame because the upload uses it by reference and its file description is read
  // after the upload.
  crypto::AttachmentCipher cipher;

  // Counts ciphertext bytes. The file is encrypted in place, so its ciphertext is as long as the
  // plain file.
  const std::uint64_t total = size + (thumbnail ? thumbnail->ciphertext.size() : 0);
  if (progress) progress->set(0, total);

  std::optional<Json> thumbnail_file;
  std::uint64_t offset = 0;
  if (thumbnail) {
    // Read before the ciphertext is moved out on the next line; the file's progress continues from
    // here.
    offset = thumbnail->ciphertext.size();
    auto shared = std::make_shared<const std::string>(std::move(thumbnail->ciphertext));
    std::string uri =
        co_await upload_ciphertext(client, shared, progress, 0, total, settings.upload_limit);
    thumbnail_file = with_url(std::move(thumbnail->file), uri);
  }
  // The hash goes first, so its thread is running before the cipher starts.
  auto both = hash_following(client.http().executor(), encrypting) &&
              encrypt_and_upload(client, encrypting, cipher, progress, offset, total,
                                 settings.upload_limit);
  // Waits for both; if one fails, the other is cancelled and the error is thrown here. The tuple
  // follows the operands: the hash first, then the URI.
  std::tuple<std::string, std::string> done = co_await std::move(both);
  if (progress) progress->set(total, total);
  Json file = cipher.file();
  // The hash was computed apart from the cipher, so it is added to the description here.
  file["hashes"] = {{"sha256", std::get<0>(done)}};
  Json content = attachment_message_content(filename, mimetype, size, settings,
                                            with_url(std::move(file), std::get<1>(done)),
                                            std::move(thumbnail_file));
  // Sent last, so no message can refer to an upload that failed.
  std::string event_id = co_await client.send_message(std::move(room_id), "m.room.message",
                                                      std::move(content), settings.txn_id);
  co_return event_id;
}

// Compares only alg and v with fixed values; url, k, iv and sha256 merely have to be present as
// strings, and their contents are not examined here.
bool is_encrypted_file(const Json& file) {
  const std::string* url = util::string_member(file, "url");
  const Json* key = util::object_member(file, "key");
  const std::string* alg = key ? util::string_member(*key, "alg") : nullptr;
  const Json* hashes = util::object_member(file, "hashes");
  const std::string* v = util::string_member(file, "v");
  if (!url || !key || !alg || *alg != "A256CTR" || !util::string_member(*key, "k") ||
      !util::string_member(file, "iv") || !hashes || !util::string_member(*hashes, "sha256") ||
      !v || *v != "v2") {
    return false;
  }
  return true;
}

asio::awaitable<std::string> download_encrypted(Client& client, Json file, std::size_t max_bytes,
                                                std::optional<std::chrono::milliseconds> limit) {
  // Comes first because the lines below read url without checking that it exists.
  if (!is_encrypted_file(file)) throw crypto::CryptoError("malformed encrypted file");
  std::string url = file["url"].get<std::string>();
  util::MxcUri::parse(url);  // a url that is no mxc URI is an identifier error, before any request
  // The ciphertext is fetched whole, under the max_bytes cap, before decryption starts, so no
  // partial plaintext is handed out.
  Download d = co_await client.download(std::move(url), limit, max_bytes);
  co_return crypto::decrypt_attachment(d.bytes, file);
}

}  // namespace kiv::matrix::client
