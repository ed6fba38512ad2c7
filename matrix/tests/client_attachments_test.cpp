// Encrypted attachments against the homeserver double: the message content an
// attachment send writes, the round trip through the media repository, the
// size cap of a download and the checks of the encrypted-file object.
#include "client/attachments.hpp"
#include "client_fixture.hpp"

namespace kiv::matrix::testing {
namespace {

// A suite name of its own also means a homeserver of its own, because the fixture starts one per
// suite.
class AttachmentTest : public ClientTest {};

std::string pattern(std::size_t n) {
  std::string data(n, '\0');
  // The low byte of i * 131 repeats after 256 bytes; i >> 9 adds one more every 512, so data[0] is
  // 0 and data[512] is 1, and swapped or repeated blocks show up in a comparison.
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  return data;
}

TEST_F(AttachmentTest, SendWritesTheContentAndTheBytesComeBackDecrypted) {
  auto a = signed_in(make_user("anna"));
  const std::string room = run(ctx_, a->create_room({{"preset", "private_chat"}}));

  const std::string data = pattern(200'000);
  client::AttachmentSettings settings;
  settings.txn_id = "kiv-att-1";
  settings.info.width = 360;
  settings.info.height = 240;
  settings.thumbnail = client::AttachmentThumbnail{pattern(5000), "image/png", 360, 240};
  settings.extra_content = Json{{"app.kiv.caption", "Привет"}};
  auto progress = std::make_shared<client::TransferProgress>();
  const std::string event_id = run(
      ctx_, client::send_attachment(*a, room, "photo.jpg", "image/jpeg", data, settings, progress));
  // Progress counts the file and the thumbnail together: 200,000 + 5,000 bytes.
  EXPECT_EQ(progress->get(), std::make_pair(std::uint64_t{205'000}, std::uint64_t{205'000}));
  // The transaction id set above ends the request path, which is how this send is found in the
  // log.
  EXPECT_FALSE(requests("/send/m.room.message/kiv-att-1$").empty());

  const Json event = run(ctx_, a->event(room, event_id)).event;
  const Json& content = event["content"];
  EXPECT_EQ(content["msgtype"], "m.image");
  EXPECT_EQ(content["body"], "photo.jpg");
  EXPECT_EQ(content["app.kiv.caption"], "Привет");
  EXPECT_FALSE(content.contains("filename"));
  EXPECT_EQ(content["info"]["mimetype"], "image/jpeg");
  EXPECT_EQ(content["info"]["size"], 200'000);
  EXPECT_EQ(content["info"]["w"], 360);
  EXPECT_EQ(content["info"]["h"], 240);
  EXPECT_EQ(content["info"]["thumbnail_info"],
            Json({{"mimetype", "image/png"}, {"size", 5000}, {"w", 360}, {"h", 240}}));
  ASSERT_TRUE(client::is_encrypted_file(content["file"]));
  // What the server holds is ciphertext, uploaded without name or type.
  const Json uploads = requests("^/_matrix/media/v3/upload$");
  // One upload for the file and one for the thumbnail. The log belongs to the whole suite, so
  // another test here that uploads could break this exact count.
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& u : uploads) EXPECT_EQ(u["query"], Json::object());
  // A plain download answers the stored bytes undecrypted, so they must differ from the original.
  EXPECT_NE(run(ctx_, a->download(content["file"]["url"].get<std::string>())).bytes, data);

  // A cap equal to the size still passes: 200,000 bytes under a cap of 200,000.
  EXPECT_EQ(run(ctx_, client::download_encrypted(*a, content["file"], data.size())), data);
  EXPECT_EQ(run(ctx_, client::download_encrypted(*a, content["info"]["thumbnail_file"], 5000)),
            pattern(5000));
  // One byte over the cap ends the transfer.
  EXPECT_EQ(error_of([&] {
              run(ctx_, client::download_encrypted(*a, content["file"], data.size() - 1));
            }),
            "response too large");

  // The hash is changed in a copy and the cap still fits, so the hash check is what ends this
  // download.
  Json tampered = content["file"];
  tampered["hashes"]["sha256"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  EXPECT_EQ(error_of([&] { run(ctx_, client::download_encrypted(*a, tampered, data.size())); }),
            "attachment hash mismatch");
}

TEST_F(AttachmentTest, EncryptedFileObjectsNeedEveryField) {
  // One-letter values for the key, iv and hash pass, so this check looks at the shape of the
  // object and not at the length of its values.
  const Json good = {{"url", "mxc://localhost/abc"},
                     {"key", {{"alg", "A256CTR"}, {"k", "x"}, {"kty", "oct"}}},
                     {"iv", "y"},
                     {"hashes", {{"sha256", "z"}}},
                     {"v", "v2"}};
  EXPECT_TRUE(client::is_encrypted_file(good));
  for (const auto& pointer : {"/url", "/key/alg", "/key/k", "/iv", "/hashes/sha256", "/v"}) {
    Json bad = good;
    // Writing a number over the string keeps the field present but gives it the wrong type, which
    // must be refused as well.
    bad[Json::json_pointer(pointer)] = 1;
    EXPECT_FALSE(client::is_encrypted_file(bad)) << pointer;
  }
  Json v1 = good;
  v1["v"] = "v1";
  EXPECT_FALSE(client::is_encrypted_file(v1));
  Json https = good;
  https["url"] = "https://localhost/abc";
  EXPECT_EQ(error_of([&] {
              // The temporary client lives until the end of the full expression, and run returns
              // before that, so the reference held by the coroutine stays valid.
              run(ctx_, client::download_encrypted(*signed_in(make_user("ed")), https, 10));
            }),
            "invalid mxc uri");
  EXPECT_EQ(client::attachment_msgtype("video/mp4"), "m.video");
  EXPECT_EQ(client::attachment_msgtype("audio/wav"), "m.audio");
  EXPECT_EQ(client::attachment_msgtype("application/octet-stream"), "m.file");
  // The slash is part of the match: "imagery" begins with "image" but is no image type.
  EXPECT_EQ(client::attachment_msgtype("imagery"), "m.file");
}

}  // namespace
}  // namespace kiv::matrix::testing
