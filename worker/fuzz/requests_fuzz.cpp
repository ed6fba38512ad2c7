// A request line through handle_request, as the request loop runs it (its
// failures turned into codes, a time limit ending it by cancellation), with a
// signed-in session whose homeserver cannot be reached, so every operation's
// parameter checks run and its first homeserver call fails. Paths the line
// names ("directory", "file", "path") are moved into a sandbox folder that
// holds a picture, a key file and an account folder. A "close" is skipped:
// it only drops the session. Any line must end in an answer, never a crash.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "protocol/error_code.hpp"
#include "protocol/line_writer.hpp"
#include "session/client_build.hpp"
#include "session/handle_request.hpp"
#include "servers/channel_ids.hpp"
#include "util/json.hpp"

#include <fcntl.h>
#include "scratch.hpp"

namespace {

using namespace kiv::worker;
namespace fs = std::filesystem;

constexpr auto kLimit = std::chrono::seconds(2);

fs::path folder() { return fuzz_scratch("requests"); }
// Beside the session's own account folder and key file, not above them, so a confined name cannot
// reach them.
fs::path sandbox() { return folder() / "sandbox"; }

json state(const std::string& type, const std::string& key, json content) {
  return {{"type", type},
          {"state_key", key},
          {"content", std::move(content)},
          {"sender", "@bob:localhost"},
          {"event_id", "$" + type + key},
          {"origin_server_ts", 1}};
}
json member(const std::string& user) {
  return state("m.room.member", user, {{"membership", "join"}});
}
json joined_room(json events, json timeline = json::array()) {
  return {{"state", {{"events", std::move(events)}}},
          {"timeline", {{"events", std::move(timeline)}}}};
}

// A name inside the sandbox: the text's safe characters, or "x".
std::string confined(const std::string& text) {
  // Path separators are dropped, so the result is one component: "../../etc/passwd" becomes
  // "....etcpasswd". "a.png", "keys.txt" and "account" pass unchanged and so still reach what the
  // Fixture puts there.
  std::string name;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') {
      name += c;
    }
    if (name.size() == 24) break;
  }
  // "." and ".." would mean the sandbox itself and its parent; longer runs of dots are ordinary
  // names.
  if (name.empty() || name == "." || name == "..") name = "x";
  return (sandbox() / name).string();
}

// One session serves input after input. Requests may change it and its store, so an input can meet
// what an earlier one left.
struct Fixture {
  Fixture() : writer(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    fs::remove_all(folder());
    fs::create_directories(sandbox() / "account");
    ::setenv("KIV_SECRET_KEY_FILE", (folder() / "secret.key").c_str(), 1);
    ::setenv("KIV_HOMESERVER_URL", "https://127.0.0.1:9/", 1);
    // The length is given because the text holds zero bytes: without it the string would end after
    // the 8-byte signature. The 29 bytes are that signature, the chunk's length and name (4 + 4)
    // and the 13 header bytes of a 1 x 1 picture.
    std::ofstream(sandbox() / "a.png", std::ios::binary)
        << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 29);
    std::ofstream(sandbox() / "keys.txt") << "-----BEGIN MEGOLM SESSION DATA-----\nAQ==\n"
                                             "-----END MEGOLM SESSION DATA-----\n";
    sign_in();
  }
  ~Fixture() { fs::remove_all(folder()); }

  // Also called after a request has emptied the slot. The folder is not cleared in between, so the
  // new client is built on the account folder the former one used.
  void sign_in() {
    session.emplace(build_client(io.get_executor(), folder() / "account",
                                 kiv::matrix::util::Url::parse("https://127.0.0.1:9/"),
                                 "passphrase", nullptr));
    auto& client = *session->client;
    client.restore({"@anna:localhost", "ANNADEV", "token", std::nullopt});
    attach_encryption(*session);
    const json encryption = state("m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}});
    const json message = {{"type", "m.room.message"},
                          {"sender", "@bob:localhost"},
                          {"event_id", "$m1"},
                          {"origin_server_ts", 2},
                          {"content", {{"msgtype", "m.text"}, {"body", "привет"}}}};
    json joined = json::object();
    joined["!direct:localhost"] =
        joined_room({state("m.room.create", "", json::object()), encryption,
                     member("@anna:localhost"), member("@bob:localhost")},
                    json::array({message}));
    // Anna is given level 100 only here; bob, who is not listed, falls to the default of 0.
    joined["!group:localhost"] =
        joined_room({state("m.room.create", "", {{"type", kGroupRoomType}}), encryption,
                     member("@anna:localhost"), member("@bob:localhost"),
                     state("m.room.power_levels", "", {{"users", {{"@anna:localhost", 100}}}})});
    joined["!server:localhost"] =
        joined_room({state("m.room.create", "", {{"type", kServerRoomType}}), encryption,
                     member("@anna:localhost"), member("@bob:localhost"),
                     state("app.kiv.text_channel", "t-abcdefghij0123456789", {{"name", "чат"}})});
    client.process_sync(json{{"next_batch", "s1"}, {"rooms", {{"join", joined}}}});
    session->since_token = "s1";
  }

  // The coroutine works on ctx and done by reference, so this must not return while it is still
  // running: either done is set or the process aborts.
  void run(const json& line) {
    const json id = line.is_object() && line.contains("id") ? line["id"] : json(1);
    RequestContext ctx{line, id, session, writer, nullptr};
    asio::cancellation_signal stop;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          try {
            Reply reply = co_await handle_request(ctx);
            if (reply.failure) (void)error_code(*reply.failure);
          } catch (const std::exception& failure) {
            (void)error_code(failure);
          }
        },
        asio::bind_cancellation_slot(stop.slot(), [&](const std::exception_ptr& failure) {
          // Set before the rethrow. A failure the coroutine did not catch leaves through the io
          // call that ran this handler and ends the run.
          done = true;
          if (failure) std::rethrow_exception(failure);
        }));
    // The context stopped when the work before this request ran out; without a restart run_for
    // would return at once.
    io.restart();
    io.run_for(kLimit);
    if (!done) {
      // emit only asks for the end; the coroutine's handlers must still run to reach it. The 30
      // seconds below are for each handler, not for all together, and a result of 0 means none
      // ran.
      stop.emit(asio::cancellation_type::terminal);
      io.restart();
      while (!done && io.run_one_for(std::chrono::seconds(30)) > 0) {
      }
    }
    if (!done) std::abort();  // a request the time limit cannot end
  }

  asio::io_context io;
  LineWriter writer;
  SessionSlot session;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The pointer is never deleted, so ~Fixture does not run; the exit handler removes the folder
  // instead.
  static auto* fixture = [] {
    auto* f = new Fixture();
    std::atexit([] { fs::remove_all(folder()); });
    return f;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto line = kiv::json_util::try_parse_json(text);
  if (!line) return 0;
  if (line->is_object()) {
    const auto op = line->find("op");
    if (op != line->end() && op->is_string() && op->get_ref<const std::string&>() == "close") {
      return 0;
    }
    // Only top-level strings are replaced; a number or list under these keys goes in as it is, to
    // meet the request's own type checks.
    for (const char* key : {"directory", "file", "path"}) {
      const auto it = line->find(key);
      if (it != line->end() && it->is_string()) *it = confined(it->get<std::string>());
    }
  }
  fixture->run(*line);
  // A request can leave the slot empty; the next input needs a signed-in session again.
  if (!fixture->session) fixture->sign_in();
  return 0;
}
