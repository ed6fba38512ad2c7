// Uploads through the real worker into an encrypted chat with a matrix-js-sdk
// peer, which decrypts what arrives: progress lines, the content by media
// type, the limits, refusals that never block, and a cancel mid-upload.
#include "attachments_fixture.hpp"

#include "util/base64.hpp"

#include <fstream>
#include <sys/stat.h>

namespace kiv::worker::testing {
namespace {

namespace fs = std::filesystem;

std::string b64(const std::string& bytes) {
  return matrix::util::base64_encode(bytes, matrix::util::Base64Alphabet::standard,
                                     matrix::util::Base64Padding::required);
}

// i * 29 alone repeats every 256 bytes, so i >> 12 shifts the sequence by one every 4096 bytes.
// Blocks that are swapped, lost or sent twice therefore change the content. The seed keeps the
// files of different cases apart.
std::string pattern(std::size_t n, int seed) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 29 + seed + (i >> 12));
  return data;
}

// Only the signature and the dimensions are real; 400 filler bytes follow, 424 in all. That is
// enough for code that reads the header, but it is not a picture that can be decoded.
std::string png(std::uint32_t w, std::uint32_t h) {
  std::string p("\x89PNG\r\n\x1a\n\0\0\0\x0DIHDR", 16);
  for (std::uint32_t v : {w, h}) {
    p += {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
  }
  return p + pattern(400, 9);
}

class AttachmentUpload : public WorkerWithPeer {
 protected:
  // The file lands in the harness's data directory, and its name becomes the body of the message,
  // which is how bob finds it later.
  std::string file(const std::string& name, const std::string& bytes) {
    const fs::path p = harness.data_dir() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // What bob sees of anna's message with this file name.
  json seen_by_bob(const std::string& room, const std::string& name) {
    // The event is matched by sender and body only, so a file name may be used for just one
    // message in a room.
    return bob->call(
        {{"op", "waitEvent"}, {"room", room}, {"sender", kAnna}, {"body", name}})["content"];
  }
  // Bob gets the file object from the message, with its keys, and returns the decrypted bytes as
  // base64. Comparing them with the original checks encryption, upload and the keys in the message
  // together.
  std::string decrypted_by_bob(const json& file) {
    const std::string text =
        bob->call({{"op", "downloadFile"}, {"file", file}})["base64"].get<std::string>();
    const auto bytes = matrix::util::base64_decode(text);
    return std::string(bytes.begin(), bytes.end());
  }
  // Reads the homeserver double's request log, which keeps growing during a test. A caller who
  // wants only the uploads of one step must clear the log first.
  std::vector<std::string> uploads_seen() {
    std::vector<std::string> paths;
    for (const auto& r : harness.requests_seen("^/_matrix/media/v3/upload$"))
      paths.push_back(r["path"]);
    return paths;
  }
  // The transaction id is the last part of the send path, so a message can be found in the log
  // although its content is encrypted.
  bool message_sent(const std::string& txn) {
    return !harness.requests_seen("/send/m.room.encrypted/" + txn + "$").empty();
  }
};

TEST_F(AttachmentUpload, ImageWithProgressLinesReachesThePeerByteForByte) {
  const std::string room = shared_room();
  // The four signature bytes are counted in, so the file is exactly 1 MiB. The filler holds no
  // picture size.
  std::string photo = "\xFF\xD8\xFF\xE0" + pattern(1'048'576 - 4, 1);
  const std::string thumb = png(360, 240);
  // The server answers the file upload late, so the ticker runs a while.
  harness.control("POST", "faults",
                  {{"path", "^/_matrix/media/v3/upload$"}, {"delay_ms", 500}, {"count", 2}});
  // The duration is valid in itself but has no place on an image; the content checked below must
  // not carry it.
  const json line = {{"id", 41},
                     {"op", "sendAttachment"},
                     {"room", room},
                     {"path", file("photo.jpg", photo)},
                     {"txn", "kiv-up-1"},
                     {"caption", "Вид из окна"},
                     {"album", {{"id", "trip-1"}, {"index", 2}}},
                     {"preview", {{"png", b64(thumb)}, {"durationMs", 1000}}}};
  auto& worker = harness.worker();
  const auto started = std::chrono::steady_clock::now();
  // The line is written directly because op returns a single answer, and here the progress lines
  // before it have to be read one by one.
  ASSERT_TRUE(worker.write(line.dump() + "\n"));
  std::vector<json> progress;
  json answer;
  // The first line without progress is the answer and ends the loop. Progress lines must carry the
  // request's id too, and 30 seconds of silence fail the test.
  while (answer.is_null()) {
    const auto out = worker.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(out);
    const json j = json::parse(*out);
    ASSERT_EQ(j["id"], 41) << j;
    if (j.contains("progress")) {
      progress.push_back(j["progress"]);
    } else {
      answer = j;
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answer.contains("value")) << answer;
  // Progress counts both uploads as one total: 1'048'576 bytes of photo and 424 of preview make
  // 1'049'000.
  const std::uint64_t total = photo.size() + thumb.size();
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back(), json({{"sent", total}, {"total", total}}));
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["total"], total);
    // The last line is left out because it may repeat the one before, when the ticker has already
    // reported the full count. Between the others each line must differ, and sent may not go down.
    if (i > 0 && i + 1 < progress.size()) {
      EXPECT_NE(progress[i], progress[i - 1]) << "a repeated line before the last";
      EXPECT_GE(progress[i]["sent"], progress[i - 1]["sent"]);
    }
  }
  // At most one line per 120 ms, plus two. The division drops the fraction, so 650 ms allow 5 + 2
  // = 7 lines.
  EXPECT_LE(progress.size(),
            static_cast<std::size_t>(elapsed / std::chrono::milliseconds(120)) + 2);

  const json content = seen_by_bob(room, "photo.jpg");
  EXPECT_EQ(content["msgtype"], "m.image");
  EXPECT_EQ(content["app.kiv.caption"], "Вид из окна");
  EXPECT_EQ(content["app.kiv.album"], json({{"id", "trip-1"}, {"index", 2}}));
  EXPECT_FALSE(content.contains("app.kiv.channel"));
  EXPECT_EQ(content["info"]["mimetype"], "image/jpeg");
  EXPECT_EQ(content["info"]["size"], photo.size());
  // Width and height come from the preview picture, since the photo has none to read. Without a
  // usable preview they are missing, as the wide.png case of the next test shows.
  EXPECT_EQ(content["info"]["w"], 360);
  EXPECT_EQ(content["info"]["h"], 240);
  EXPECT_FALSE(content["info"].contains("duration"));
  EXPECT_EQ(content["info"]["thumbnail_info"],
            json({{"mimetype", "image/png"}, {"size", thumb.size()}, {"w", 360}, {"h", 240}}));
  EXPECT_EQ(decrypted_by_bob(content["file"]), photo);
  EXPECT_EQ(decrypted_by_bob(content["info"]["thumbnail_file"]), thumb);
}

TEST_F(AttachmentUpload, ContentByMediaTypeAndTheLimits) {
  const std::string room = shared_room();
  const std::string ftyp = std::string("\0\0\0\x18", 4) + "ftypisom";
  std::string long_caption;
  // 1001 characters, one more than a caption may have.
  for (int i = 0; i < 1001; ++i) long_caption += "я";
  // The members in expect are compared one by one, so others may be present without failing. A key
  // in absent must be missing from both the content and its info.
  struct Case {
    std::string name;
    std::string bytes;
    json extra;
    json expect;  // members of the content ("info" members under "info")
    std::vector<std::string> absent;
  };
  // Optional parts that do not fit are dropped and the file is still sent. Audio keeps nothing of
  // a valid preview, and a plain file loses its album. Album index 19 is kept but 20 is not.
  // wide.png has 2000 by 1000 in its own header, yet gets no w because its preview, at 361 pixels,
  // is too wide.
  const std::vector<Case> cases = {
      {"clip.MP4",
       ftyp + pattern(5000, 2),
       {{"preview", {{"png", b64(png(320, 180))}, {"durationMs", 5000}}},
        {"album", {{"id", "a"}, {"index", 19}}}},
       {{"msgtype", "m.video"},
        {"info", {{"mimetype", "video/mp4"}, {"duration", 5000}, {"w", 320}, {"h", 180}}},
        {"app.kiv.album", {{"id", "a"}, {"index", 19}}}},
       {}},
      {"clip.mov",
       ftyp + pattern(100, 3),
       json::object(),
       {{"msgtype", "m.file"}, {"info", {{"mimetype", "application/octet-stream"}}}},
       {}},
      {"voice.wav",
       std::string("RIFF\x10\0\0\0WAVEfmt ", 16) + pattern(2000, 4),
       {{"preview", {{"png", b64(png(10, 10))}, {"durationMs", 5000}}}},
       {{"msgtype", "m.audio"}, {"info", {{"mimetype", "audio/wav"}}}},
       {"duration", "thumbnail_file", "w"}},
      {"doc.pdf",
       "%PDF-1.7" + pattern(3000, 5),
       {{"album", {{"id", "a"}, {"index", 1}}}, {"caption", long_caption}},
       {{"msgtype", "m.file"}},
       {"app.kiv.album", "app.kiv.caption"}},
      {"wide.png",
       png(2000, 1000),
       {{"preview", {{"png", b64(png(361, 10))}}},
        {"album", {{"id", "a"}, {"index", 20}}},
        {"caption", ""}},
       {{"msgtype", "m.image"}, {"info", {{"mimetype", "image/png"}}}},
       {"w", "thumbnail_file", "app.kiv.album", "app.kiv.caption"}},
      {"square.gif",
       std::string("GIF89a\xD0\x07\xD0\x07", 10) + pattern(50, 6),
       json::object(),
       {{"msgtype", "m.image"}, {"info", {{"mimetype", "image/gif"}}}},
       {}},
      {"full.bin", pattern(10'485'760, 7), json::object(), {{"info", {{"size", 10'485'760}}}}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    json line = c.extra;
    // The fixed members go in last and would replace any of the same name in extra. Each case has
    // its own transaction id, because Matrix treats a repeated one as a retry of the same message.
    line.update({{"op", "sendAttachment"},
                 {"room", room},
                 {"path", file(c.name, c.bytes)},
                 {"txn", "kiv-case-" + std::to_string(++n)}});
    const json answer = op(line);
    ASSERT_TRUE(answer.contains("value")) << c.name << " " << answer;
    const json content = seen_by_bob(room, c.name);
    EXPECT_EQ(content["body"], c.name);
    EXPECT_EQ(content["info"]["size"], c.bytes.size()) << c.name;
    for (auto it = c.expect.begin(); it != c.expect.end(); ++it) {
      if (it.key() == "info") {
        for (auto i = it->begin(); i != it->end(); ++i)
          EXPECT_EQ(content["info"][i.key()], *i) << c.name << " " << i.key();
      } else {
        EXPECT_EQ(content[it.key()], *it) << c.name << " " << it.key();
      }
    }
    for (const auto& key : c.absent) {
      EXPECT_FALSE(content.contains(key) || content["info"].contains(key)) << c.name << " " << key;
    }
  }

  // Refusals: nothing is uploaded or sent, and nothing that is not a file blocks.
  const std::string fifo = (harness.data_dir() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The cases above have uploaded files, so the log is emptied here; otherwise the check for no
  // uploads at the end would see theirs.
  harness.control("DELETE", "requests");
  struct Refusal {
    json line;
    const char* code;
  };
  // Three kinds of refusal: a file that cannot be taken, a line with a missing or wrong member or
  // an unknown room, and a channel that is not available. over.bin is one byte over the limit, and
  // tall.gif is 2000 by 2001 (D1 07 is 0x07D1).
  const std::vector<Refusal> refusals = {
      {{{"path", fifo}}, "invalid attachment"},
      {{{"path", "/dev/zero"}}, "invalid attachment"},
      {{{"path", harness.data_dir().string()}}, "invalid attachment"},
      {{{"path", harness.data_dir().string() + "/"}}, "invalid attachment"},
      {{{"path", (harness.data_dir() / "missing.jpg").string()}}, "invalid attachment"},
      {{{"path", file("over.bin", pattern(10'485'761, 8))}}, "attachment too large"},
      {{{"path", file("tall.gif", std::string("GIF89a\xD0\x07\xD1\x07", 10))}},
       "invalid attachment"},
      {{{"path", 5}}, "unavailable"},
      {{{"path", file("ok.txt", "hello")}, {"txn", nullptr}}, "unavailable"},
      {{{"path", file("ok.txt", "hello")}, {"channel", "t-0123456789abcdefghij"}},
       "group unavailable"},
      {{{"path", file("ok.txt", "hello")}, {"room", "!nowhere:localhost"}}, "unavailable"},
  };
  for (const auto& r : refusals) {
    // The case's members replace these defaults. A null txn only marks that the member is to be
    // removed, so that the worker sees a line without it.
    json line = {{"op", "sendAttachment"}, {"room", room}, {"txn", "kiv-refused"}};
    line.update(r.line);
    if (line["txn"].is_null()) line.erase("txn");
    // Each refusal has to come within 5 seconds, so a read that waits on the pipe or runs on
    // through /dev/zero fails here.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(op(line, std::chrono::seconds(10))["error"], r.code) << line;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << line;
  }
  EXPECT_TRUE(uploads_seen().empty());
  EXPECT_FALSE(message_sent("kiv-refused"));
}

TEST_F(AttachmentUpload, CancelLineStopsTheUploadAtOnce) {
  const std::string room = shared_room();
  // The upload would be held for 30 seconds, so an answer within the 2 seconds allowed below can
  // only be due to the cancel.
  harness.control("POST", "faults", {{"path", "^/_matrix/media/v3/upload$"}, {"delay_ms", 30000}});
  auto& worker = harness.worker();
  const json line = {{"id", 9},
                     {"op", "sendAttachment"},
                     {"room", room},
                     {"path", file("big.bin", pattern(2'000'000, 3))},
                     {"txn", "kiv-cancel-1"}};
  ASSERT_TRUE(worker.write(line.dump() + "\n"));
  // Wait until the upload is in flight: its first progress line.
  const auto first = worker.read_line(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  ASSERT_TRUE(json::parse(*first).contains("progress")) << *first;
  // A cancel for another request is set aside and dropped later; this one ends it.
  ASSERT_TRUE(worker.write(R"({"op":"cancelAttachment","target":9.0})"
                           "\n"));
  // A cancel line has no id of its own; target names the request to stop. The next line without
  // progress is expected to be the answer to request 9 itself.
  ASSERT_TRUE(worker.write(R"({"op":"cancelAttachment","target":9})"
                           "\n"));
  const auto cancelled_at = std::chrono::steady_clock::now();
  json answer;
  // Progress lines written before the cancel took effect may still be waiting in the pipe, so they
  // are skipped.
  while (answer.is_null()) {
    const auto out = worker.read_line(std::chrono::seconds(10));
    ASSERT_TRUE(out);
    const json j = json::parse(*out);
    if (!j.contains("progress")) answer = j;
  }
  // The whole object is compared, so the answer may hold nothing beyond the error and the id.
  EXPECT_EQ(answer, json({{"error", "attachment cancelled"}, {"id", 9}}));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(2));
  // The worker goes on; nothing more of the upload comes out, nothing was sent.
  const json synced = op({{"op", "sync"}});
  EXPECT_TRUE(synced.contains("value")) << synced;
  EXPECT_FALSE(message_sent("kiv-cancel-1"));
}

}  // namespace
}  // namespace kiv::worker::testing
