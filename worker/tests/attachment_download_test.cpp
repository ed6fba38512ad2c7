// Attachments that a matrix-js-sdk peer sent, downloaded and decrypted by the
// real worker: files, thumbnails, the limits, foreign media, plain events, and
// the end of the input while a download waits.
#include "attachments_fixture.hpp"

#include "util/base64.hpp"

namespace kiv::worker::testing {
namespace {

// Checks that bytes sent by the peer come back unchanged through the worker, and that unsuitable
// events are refused with the right code. `pattern` makes the bytes, `upload` has the peer store
// them and returns the file description, and `send` puts that into a room event and returns its
// id. `download` only builds the request line; the test sends it and compares the answer with the
// base64 text of the original bytes. The worker has to sync between `send` and the download,
// because it needs the event and the room key.
std::string b64(const std::string& bytes) {
  // Answers are compared as text, so alphabet and padding must match the worker's: the single byte
  // 0xFF has to read "/w==".
  return matrix::util::base64_encode(bytes, matrix::util::Base64Alphabet::standard,
                                     matrix::util::Base64Padding::required);
}

std::string pattern(std::size_t n, int seed) {
  std::string data(n, '\0');
  // The first term repeats after 256 bytes, so the shift adds one more every 2048 bytes and a
  // misplaced block shows up. With seed 1, byte 0 is 1, byte 1 is 32 and byte 2048 is 2.
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 31 + seed + (i >> 11));
  return data;
}

class AttachmentDownload : public WorkerWithPeer {
 protected:
  json upload(const std::string& bytes) {
    // No event is sent yet. The returned object includes the "url" and "iv" that the tests alter
    // in copies to build bad events.
    return bob->call({{"op", "uploadFile"}, {"base64", b64(bytes)}})["file"];
  }
  std::string send(const std::string& room, const json& content) {
    return bob->call({{"op", "send"}, {"room", room}, {"content", content}})["event_id"]
        .get<std::string>();
  }
  json download(const std::string& room, const std::string& event, json preview = nullptr) {
    json line = {{"op", "downloadAttachment"}, {"room", room}, {"event", event}};
    // A null preview leaves the key out of the line. Other values pass through unchanged, so a
    // case can send one of the wrong type.
    if (!preview.is_null()) line["preview"] = preview;
    return line;
  }
};

TEST_F(AttachmentDownload, FilesThumbnailsAndRefusals) {
  const std::string room = shared_room();
  const std::string photo = pattern(300'000, 1);
  const std::string thumb = pattern(9'000, 2);
  const json photo_file = upload(photo);
  const json thumb_file = upload(thumb);
  const std::string image =
      send(room, {{"msgtype", "m.image"},
                  {"body", "photo.jpg"},
                  {"file", photo_file},
                  {"info",
                   {{"mimetype", "image/jpeg"},
                    {"size", photo.size()},
                    {"thumbnail_file", thumb_file},
                    {"thumbnail_info", {{"mimetype", "image/png"}, {"size", thumb.size()}}}}}});
  // The first answer waits for the room key to arrive with a sync.
  const json first = after_sync(download(room, image));
  // The message is cut short because 300'000 bytes become 400'000 characters of base64.
  EXPECT_EQ(first.value("value", json()), b64(photo)) << first.dump().substr(0, 200);

  const std::string pdf = pattern(1000, 3);
  const std::string file = send(room, {{"msgtype", "m.file"},
                                       {"body", "a.pdf"},
                                       {"file", upload(pdf)},
                                       {"info", {{"size", pdf.size()}}}});
  // A file of no bytes is valid: its answer is an empty string, not null and not an error.
  const std::string empty = send(
      room,
      {{"msgtype", "m.file"}, {"body", "empty"}, {"file", upload("")}, {"info", {{"size", 0}}}});
  json foreign_file = photo_file;
  // Only the server part and media id change; the keys stay valid, so the refusal comes from where
  // the file is stored.
  foreign_file["url"] = "mxc://elsewhere.example/abcdef";
  const std::string foreign = send(room, {{"msgtype", "m.image"},
                                          {"body", "x.jpg"},
                                          {"file", foreign_file},
                                          {"info", {{"size", 10}}}});
  // The stored file has just 300'000 bytes. The declared size, 10 * 1024 * 1024 + 1, is enough to
  // have it refused.
  const std::string oversized = send(room, {{"msgtype", "m.file"},
                                            {"body", "big"},
                                            {"file", photo_file},
                                            {"info", {{"size", 10'485'761}}}});
  // Here the photo itself is acceptable and only the declared thumbnail size is too large, so
  // asking for the preview gives null rather than an error.
  const std::string big_thumb = send(room, {{"msgtype", "m.image"},
                                            {"body", "p.jpg"},
                                            {"file", photo_file},
                                            {"info",
                                             {{"size", photo.size()},
                                              {"thumbnail_file", thumb_file},
                                              {"thumbnail_info", {{"size", 552'961}}}}}});
  json broken_file = photo_file;
  broken_file.erase("iv");
  const std::string broken = send(
      room, {{"msgtype", "m.file"}, {"body", "b"}, {"file", broken_file}, {"info", {{"size", 5}}}});
  const std::string text = send(room, {{"msgtype", "m.text"}, {"body", "hi"}});
  // Posted straight to the homeserver in bob's name, which bypasses the peer's encryption and
  // leaves a plain event in an encrypted room.
  const std::string plain = harness
                                .control("POST", "rooms/" + room + "/events",
                                         {{"sender", kBob},
                                          {"type", "m.room.message"},
                                          {"content",
                                           {{"msgtype", "m.file"},
                                            {"body", "p"},
                                            {"file", photo_file},
                                            {"info", {{"size", photo.size()}}}}}})["event_id"]
                                .get<std::string>();
  // One sync brings in the events sent since the first download, so the cases below need none of
  // their own.
  value({{"op", "sync"}});

  struct Case {
    json line;
    json answer;  // a value, or {"error": code}
  };
  const json null_value = nullptr;
  // Only a JSON true asks for the thumbnail; "true" and 1 give the full photo. A file without a
  // thumbnail answers null. A malformed event id is "invalid attachment", while a well-formed but
  // unknown one is "unavailable".
  const std::vector<Case> cases = {
      {download(room, image, true), b64(thumb)},
      {download(room, image, "true"), b64(photo)},
      {download(room, image, 1), b64(photo)},
      {download(room, file), b64(pdf)},
      {download(room, file, true), null_value},
      {download(room, empty), ""},
      {download(room, big_thumb, true), null_value},
      {download(room, foreign), {{"error", "invalid attachment"}}},
      {download(room, oversized), {{"error", "invalid attachment"}}},
      {download(room, oversized, true), {{"error", "invalid attachment"}}},
      {download(room, broken), {{"error", "invalid attachment"}}},
      {download(room, text), {{"error", "invalid attachment"}}},
      {download(room, plain), {{"error", "unencrypted"}}},
      {download(room, "not-an-event-id"), {{"error", "invalid attachment"}}},
      {download(room, "$missing:localhost"), {{"error", "unavailable"}}},
      {{{"op", "downloadAttachment"}, {"room", room}}, {{"error", "unavailable"}}},
  };
  for (const auto& c : cases) {
    const json answer = op(c.line);
    // Expected values are strings or null, so an object can only mean an expected error.
    if (c.answer.is_object()) {
      EXPECT_EQ(answer.value("error", json()), c.answer["error"]) << c.line;
    } else {
      EXPECT_EQ(answer.value("value", json("<none>")), c.answer)
          << c.line << " -> " << answer.dump().substr(0, 200);
    }
  }

  // A server copy larger than the limit is cut off while it arrives.
  const std::string huge = send(room, {{"msgtype", "m.file"},
                                       {"body", "huge"},
                                       {"file", upload(pattern(10'485'761, 4))},
                                       {"info", {{"size", 100}}}});
  value({{"op", "sync"}});
  // The declared size of 100 passes the earlier check, so the limit has to act on the bytes
  // received. That gives a different error from the oversized event above.
  EXPECT_EQ(op(download(room, huge))["error"], "attachment too large");

  // A room that is not encrypted gives nothing.
  const std::string open_room = shared_room({{"initial_state", json::array()}});
  // The event belongs to the other room, yet the answer is about encryption: the state of the room
  // is judged first.
  EXPECT_EQ(op(download(open_room, image))["error"], "unencrypted");
}

TEST_F(AttachmentDownload, EndOfInputCancelsAWaitingDownload) {
  const std::string room = shared_room();
  const std::string bytes = pattern(4096, 5);
  const std::string event = send(room, {{"msgtype", "m.file"},
                                        {"body", "f"},
                                        {"file", upload(bytes)},
                                        {"info", {{"size", bytes.size()}}}});
  // This download succeeds first, which shows that the event and its key are in place. The failure
  // below can then be put down to the closed input.
  ASSERT_EQ(after_sync(download(room, event)).value("value", json()), b64(bytes));

  // The delay of 20 seconds outlasts the 10-second reads below, so a finished download cannot be
  // what they receive.
  harness.control("POST", "faults", {{"path", "/media/download/"}, {"delay_ms", 20000}});
  auto& worker = harness.worker();
  // Written directly so that the test does not wait for an answer. The line has no id, hence the
  // null id in the reply.
  ASSERT_TRUE(worker.write(download(room, event).dump() + "\n"));
  ASSERT_TRUE(worker.write(json({{"id", 2}, {"op", "sync"}}).dump() + "\n"));
  // Gives the worker time to begin the download, so that the input ends while it is waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  worker.close_stdin();
  const auto first = worker.read_line(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(*first), json({{"error", "attachment cancelled"}, {"id", nullptr}}));
  // The line set aside behind it is still answered, then the worker ends.
  const auto second = worker.read_line(std::chrono::seconds(10));
  ASSERT_TRUE(second);
  EXPECT_EQ(json::parse(*second)["id"], 2);
  EXPECT_EQ(worker.wait(std::chrono::seconds(10)), 0);
  // Cancelling, answering the sync and exiting together stay far below the 20-second delay, so the
  // worker did not sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kiv::worker::testing
