// Megolm through the crypto machine beside raw libolm on the same data:
// decrypt of 20,000 timeline events from one session, and encrypt of 1,000
// messages to a room of 50 devices with key sharing (a new session every 100
// messages, as the default rotation does; five rounds, their medians). The
// stores live in /dev/shm when it exists, so the figures are the machine's
// work, not the disk's. In the same run matrix-js-sdk's Rust crypto
// (testing/peer/megolm-bench.mjs, in Node) decrypts the same events and does
// the same encryption work.
#include <olm/inbound_group_session.h>
#include <olm/olm.h>
#include <olm/outbound_group_session.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "crypto_machine_fixture.hpp"
#include "secret/random.hpp"
#if defined(KIV_NODE) && defined(KIV_PEER_MEGOLM_BENCH)
#include "process/child_process.hpp"
#endif

using namespace kiv::matrix;
using namespace kiv::matrix::testing;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The js-sdk side's figures for these arguments, or nothing when it cannot run.
std::optional<Json> js_side(const std::vector<std::string>& args) {
#if defined(KIV_NODE) && defined(KIV_PEER_MEGOLM_BENCH)
  // The script comes first, as Node expects, and the caller's arguments follow it.
  std::vector<std::string> all = {KIV_PEER_MEGOLM_BENCH};
  all.insert(all.end(), args.begin(), args.end());
  kiv::testing::ChildProcess peer(KIV_NODE, all);
  const auto line = peer.read_line(std::chrono::seconds(300));
  // No line in time, text that is not JSON and JSON that is not an object are treated alike: the
  // peer's error output is printed and the caller leaves out the comparison.
  auto figures = line ? util::try_parse_json(*line) : std::nullopt;
  if (!figures || !figures->is_object()) {
    std::fprintf(stderr, "matrix-js-sdk gave no figures: %s\n", peer.stderr_text().c_str());
    return std::nullopt;
  }
  peer.wait();
  return figures;
#else
  (void)args;
  return std::nullopt;
#endif
}

// A length of zero is allowed and gives an empty buffer, as olm_encrypt_random_length() returns
// zero when a message needs no new ratchet key.
std::vector<std::uint8_t> rnd(std::size_t n) {
  std::vector<std::uint8_t> r(n);
  if (n) secret::fill_random(r);
  return r;
}

double bench_decrypt() {
  constexpr int kEvents = 20000;
  MachinePair p;
  const std::string room = "!bench:localhost";
  crypto::RoomSettings s;
  // One more than the number of events, 20,001, so the session is not rotated on the way. The raw
  // half imports a single session and could not open events from a second one.
  s.rotation_period_msgs = kEvents + 1;
  deliver(p.a.machine->share_room_key(room, {uid(p.a), uid(p.b)}, s), p.a, p.b);
  std::vector<Json> events;
  for (int i = 0; i < kEvents; ++i) {
    Json content = p.a.machine->encrypt_room_event(
        room, "m.room.message",
        {{"msgtype", "m.text"}, {"body", "сообщение номер " + std::to_string(i)}});
    events.push_back({{"type", "m.room.encrypted"},
                      {"sender", uid(p.a)},
                      {"event_id", "$e" + std::to_string(i)},
                      {"origin_server_ts", i},
                      {"content", std::move(content)}});
  }
  // Raw: the same ciphertexts through an imported inbound session.
  std::string key = p.b.machine->export_room_keys()[0]["session_key"];
  // libolm builds its objects in memory the caller provides, so this buffer has to live as long as
  // the session pointer into it.
  std::vector<std::uint8_t> mem(olm_inbound_group_session_size());
  OlmInboundGroupSession* in = olm_inbound_group_session(mem.data());
  olm_import_inbound_group_session(in, reinterpret_cast<const std::uint8_t*>(key.data()),
                                   key.size());
  std::vector<std::string> cts;
  for (const auto& e : events) cts.push_back(e["content"]["ciphertext"]);
  std::vector<std::uint8_t> buf, plain(4096);
  auto t0 = Clock::now();
  std::size_t total = 0;
  for (const auto& ct : cts) {
    // libolm decodes the message inside the buffer it is given, both when asked for the length and
    // when decrypting. The ciphertext is therefore copied in afresh before each of the two calls,
    // and the raw figure includes those copies.
    buf.assign(ct.begin(), ct.end());
    std::size_t max = olm_group_decrypt_max_plaintext_length(in, buf.data(), buf.size());
    buf.assign(ct.begin(), ct.end());
    std::uint32_t index = 0;
    total += olm_group_decrypt(in, buf.data(), buf.size(), plain.data(),
                               std::max<std::size_t>(max, 1), &index);
  }
  double raw = ms_since(t0);
  auto t1 = Clock::now();
  std::size_t ok = 0;
  for (const auto& e : events)
    ok += p.b.machine->decrypt_room_event(room, e).event.contains("content");
  // Inside the measured time, so that work the machine has put off is counted as its own.
  p.b.machine->flush();
  double ours = ms_since(t1);
  olm_clear_inbound_group_session(in);
  std::printf(
      "megolm decrypt of %d events: raw libolm %.1f ms, machine %.1f ms (%zu ok, %zu bytes)\n",
      kEvents, raw, ours, ok, total);
  std::printf("megolm decrypt overhead: %.2f x\n", ours / raw);
  // The same events and their key for the js-sdk.
  const auto file = p.dir.path() / "megolm-events.json";
  {
    std::ofstream out(file);
    out << util::dump_json(
        Json{{"room_id", room}, {"keys", p.b.machine->export_room_keys()}, {"events", events}});
  }
  if (auto js = js_side({"--decrypt", file.string()})) {
    const double js_ms = (*js)["decrypt_ms"].get<double>();
    std::printf("matrix-js-sdk decrypt of the same %d events: %.1f ms (%d ok)\n", kEvents, js_ms,
                (*js)["decrypted"].get<int>());
    std::printf("megolm decrypt against matrix-js-sdk: %.2f x its time\n", ours / js_ms);
  }
  return ours / raw;
}

double bench_encrypt() {
  // 1,000 messages with a rotation every 100 make ten sessions a round, each shared with 50
  // devices, so the raw half does 500 Olm encryptions besides its 1,000 group ones.
  constexpr int kDevices = 50, kMessages = 1000, kRotation = 100;
  TempDir dir;
  MachineNode a(dir.path(), "@alice:localhost", "ALICEDEV");
  a.upload();
  std::vector<std::unique_ptr<MachineNode>> peers;
  // The sender is in the list too, ahead of the 50 users with one device each.
  std::vector<std::string> users = {uid(a)};
  for (int i = 0; i < kDevices; ++i) {
    peers.push_back(std::make_unique<MachineNode>(
        dir.path(), "@u" + std::to_string(i) + ":localhost", "DEV" + std::to_string(i)));
    peers.back()->upload();
    introduce(a, *peers.back());
    users.push_back(uid(*peers.back()));
  }
  // Raw: Olm sessions to the same devices' keys and plain libolm calls.
  std::vector<std::vector<std::uint8_t>> account_mem(1,
                                                     std::vector<std::uint8_t>(olm_account_size()));
  OlmAccount* acc = olm_account(account_mem[0].data());
  auto r0 = rnd(olm_create_account_random_length(acc));
  olm_create_account(acc, r0.data(), r0.size());
  std::vector<std::vector<std::uint8_t>> smem;
  std::vector<OlmSession*> sessions;
  // Gives the raw half a real Olm session to each peer, from its identity key and one claimed
  // one-time key. This is setup and lies outside the measured time.
  for (auto& peer : peers) {
    std::string ik = peer->machine->identity_keys().curve25519;
    std::string otk = peer->claim_one().begin().value()["key"];
    // Growing the outer vector moves the inner ones but not their heap memory, so the session
    // pointers collected so far stay valid.
    smem.emplace_back(olm_session_size());
    OlmSession* s = olm_session(smem.back().data());
    auto r = rnd(olm_create_outbound_session_random_length(s));
    olm_create_outbound_session(s, acc, ik.data(), ik.size(), otk.data(), otk.size(), r.data(),
                                r.size());
    sessions.push_back(s);
  }
  std::vector<std::uint8_t> gmem(olm_outbound_group_session_size());
  std::string body =
      R"({"type":"m.room.message","content":{"msgtype":"m.text","body":"сообщение"},"room_id":"!r:localhost"})";
  std::size_t bytes = 0;
  const auto raw_round = [&] {
    auto t0 = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
      // The group session sits at the start of gmem and is kept between messages. The cast is good
      // from the first one on, because i = 0 is a rotation and builds the session there; the
      // following ones fall on 100, 200 and so on up to 900.
      OlmOutboundGroupSession* g = reinterpret_cast<OlmOutboundGroupSession*>(gmem.data());
      if (i % kRotation == 0) {
        g = olm_outbound_group_session(gmem.data());
        auto r = rnd(olm_init_outbound_group_session_random_length(g));
        olm_init_outbound_group_session(g, r.data(), r.size());
        std::string key(olm_outbound_group_session_key_length(g), '\0');
        olm_outbound_group_session_key(g, reinterpret_cast<std::uint8_t*>(key.data()), key.size());
        std::string payload = R"({"type":"m.room_key","content":{"session_key":")" + key + "\"}}";
        // The new session key goes to each device in a separate Olm message, which is the costly
        // part of a rotation.
        for (OlmSession* s : sessions) {
          auto rr = rnd(olm_encrypt_random_length(s));
          std::string out(olm_encrypt_message_length(s, payload.size()), '\0');
          bytes += olm_encrypt(s, payload.data(), payload.size(), rr.data(), rr.size(), out.data(),
                               out.size());
        }
      }
      std::string out(olm_group_encrypt_message_length(g, body.size()), '\0');
      bytes += olm_group_encrypt(g, reinterpret_cast<const std::uint8_t*>(body.data()), body.size(),
                                 reinterpret_cast<std::uint8_t*>(out.data()), out.size());
    }
    return ms_since(t0);
  };

  crypto::RoomSettings settings;
  settings.rotation_period_msgs = kRotation;
  std::size_t shares = 0;
  double tshare = 0, tenc = 0;
  // Each round a room of its own, so each starts with its first key share.
  const auto machine_round = [&](const std::string& room) {
    auto t1 = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
      auto q = Clock::now();
      // Asked before each message, so the machine decides when a new session is due. mark_sent()
      // with an empty object takes the place of the server's answer.
      for (auto& r : a.machine->share_room_key(room, users, settings)) {
        ++shares;
        a.machine->mark_sent(r.id, Json::object());
      }
      // The two sums split a message's cost into the key check with its shares and the encryption
      // itself. They run over all rounds, so they are divided by 5,000 messages below.
      tshare += ms_since(q);
      q = Clock::now();
      a.machine->encrypt_room_event(room, "m.room.message",
                                    {{"msgtype", "m.text"}, {"body", "сообщение"}});
      tenc += ms_since(q);
    }
    return ms_since(t1);
  };
  // Rounds of both in turn, and their medians: a load spike on a shared
  // machine moves one round, not the figure.
  constexpr int kRounds = 5;
  std::vector<double> raws, ourss, ratios;
  for (int round = 0; round < kRounds; ++round) {
    raws.push_back(raw_round());
    ourss.push_back(machine_round("!r" + std::to_string(round) + ":localhost"));
    // Taken from two measurements made one after the other, so load lasting through both largely
    // cancels out.
    ratios.push_back(ourss.back() / raws.back());
  }
  // Takes a copy, because sorting must not disturb the order of the rounds. With five values v[5 /
  // 2] is v[2], the middle one.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // The printed ratio is the median of the rounds' ratios and may differ a little from the ratio
  // of the two median times.
  const double raw = median(raws), ours = median(ourss), ratio = median(ratios);
  std::printf(
      "machine per message: key check and shares %.1f us, encryption with its store write %.1f "
      "us\n",
      1000.0 * tshare / (kMessages * kRounds), 1000.0 * tenc / (kMessages * kRounds));
  std::printf(
      "megolm encrypt of %d messages to %d devices, median of %d rounds: raw libolm %.1f ms, "
      "machine %.1f ms (%zu share requests, %zu bytes)\n",
      kMessages, kDevices, kRounds, raw, ours, shares / kRounds, bytes / kRounds);
  std::printf("megolm encrypt overhead (median of the rounds' ratios): %.2f x\n", ratio);
  // The same constants are passed on, so the other side encrypts as many messages to as many
  // devices with the same rotation.
  if (auto js = js_side({"--encrypt", "--devices", std::to_string(kDevices), "--messages",
                         std::to_string(kMessages), "--rotation", std::to_string(kRotation)})) {
    const double js_ms = (*js)["encrypt_ms"].get<double>();
    std::printf("matrix-js-sdk encrypt of %d messages to %d devices: %.1f ms (%d share requests)\n",
                kMessages, kDevices, js_ms, (*js)["shares"].get<int>());
    std::printf("megolm encrypt against matrix-js-sdk: %.2f x its time\n", ours / js_ms);
  }
  return ratio;
}

}  // namespace

// An argument "decrypt" or "encrypt" runs only that half (for profiling).
int main(int argc, char** argv) {
  // Has to happen before a benchmark creates its temporary directory. The 1 replaces a TMPDIR that
  // is already set.
  if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  const std::string only = argc > 1 ? argv[1] : "";
  // A half that is left out counts as 0, so the maximum printed below is the figure of the one
  // that ran. An argument other than the two names runs both.
  double d = only == "encrypt" ? 0 : bench_decrypt();
  double e = only == "decrypt" ? 0 : bench_encrypt();
  std::printf("megolm overhead, worse of decrypt and encrypt: %.2f x\n", std::max(d, e));
  return 0;
}
