// Confirmation by code through the real worker against the homeserver
// double: the partner publishes really signed keys over the client API.
#include "session/device_code.hpp"
#include "workerharness/worker_harness.hpp"

#include "trust_keys.hpp"

#include "http/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

namespace kiv::worker::testing {
namespace {

using kiv::testing::WorkerHarness;

const std::string kAnna = "@anna:localhost";
const std::string kBob = "@bob:localhost";

class VerifyThroughTheWorker : public ::testing::Test {
protected:
    void SetUp() override {
        harness.control("POST", "users", {{"username", "anna"}, {"password", "pw-anna"}});
        bob_token = harness.control("POST", "users", {{"username", "bob"}, {"password", "pw-bob"}, {"device_id", "BOBA"}})
                        ["access_token"].get<std::string>();
        const json signed_in = harness.request({{"op", "login"},
                                                {"directory", (harness.data_dir() / "kiv-worker-v1").string()},
                                                {"server", harness.server_url()},
                                                {"username", "anna"},
                                                {"password", "pw-anna"}});
        ASSERT_TRUE(signed_in.contains("value")) << signed_in;
    }

    void as_bob(const std::string& path, const json& body) {
        asio::io_context io;
        matrix::http::ClientOptions options;
        options.extra_ca_file = harness.server().ca_file();
        matrix::http::Client http(io.get_executor(), options);
        matrix::http::Request request;
        request.method = "POST";
        request.url = harness.server().base_url() + path;
        request.headers.emplace_back("Authorization", "Bearer " + bob_token);
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = body.dump();
        long status = 0;
        asio::co_spawn(io, http.send(std::move(request)),
                       [&](std::exception_ptr e, matrix::http::Response r) { status = e ? -1 : r.status; });
        io.run();
        ASSERT_EQ(status, 200) << path;
    }
    void publish() { as_bob("/_matrix/client/v3/keys/upload", {{"device_keys", device_entry(kBob, "BOBA", key, curve)}}); }
    // New master and self-signing keys; BOBA is cross-signed, and signs the
    // master key when asked.
    void cross_sign(bool device_signs_master) {
        master = SigningKey::make();
        const SigningKey ssk_key = SigningKey::make();
        json ssk = cross_signing_key(kBob, "self_signing", ssk_key);
        master.sign(ssk, kBob, master.pub);
        as_bob("/_matrix/client/v3/keys/device_signing/upload",
               {{"master_key", cross_signing_key(kBob, "master", master)},
                {"self_signing_key", ssk},
                {"auth",
                 {{"type", "m.login.password"},
                  {"identifier", {{"type", "m.id.user"}, {"user", "bob"}}},
                  {"password", "pw-bob"}}}});
        json entry = device_entry(kBob, "BOBA", key, curve);
        ssk_key.sign(entry, kBob, ssk_key.pub);
        json body;
        body[kBob]["BOBA"] = entry;
        if (device_signs_master) {
            json m = cross_signing_key(kBob, "master", master);
            key.sign(m, kBob, "BOBA");
            body[kBob][master.pub] = m;
        }
        as_bob("/_matrix/client/v3/keys/signatures/upload", body);
    }
    std::string direct_room() {
        const std::string room =
            harness.control("POST", "rooms",
                            {{"creator", kBob},
                             {"invite", {kAnna}},
                             {"is_direct", true},
                             {"initial_state",
                              {{{"type", "m.room.encryption"},
                                {"state_key", ""},
                                {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}})["room_id"]
                .get<std::string>();
        harness.control("POST", "rooms/" + room + "/membership", {{"user_id", kAnna}, {"membership", "join"}});
        EXPECT_TRUE(harness.request({{"op", "sync"}}).contains("value"));
        return room;
    }
    json verify(const std::string& room, const json& code) {
        return harness.request({{"op", "verify"}, {"room", room}, {"code", code}});
    }
    std::string code() const { return device_code(kBob, "BOBA", key.pub, curve); }
    static std::string lower_spaced(std::string code) {
        for (auto& c : code) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return "  " + code + "\t\n";
    }

    WorkerHarness harness;
    std::string bob_token;
    SigningKey key = SigningKey::make();
    std::string curve = random_curve_key();
    SigningKey master = SigningKey::make();
};

TEST_F(VerifyThroughTheWorker, TypedCodeConfirmsThePartnersDevice) {
    const std::string room = direct_room();
    EXPECT_EQ(verify(room, code())["error"], "no device keys");
    publish();
    EXPECT_EQ(verify(room, "0000 0000 0000 0000 0000 0000 0000 0000")["error"], "code mismatch");
    EXPECT_EQ(harness.request({{"op", "verify"}, {"room", room}})["error"], "unavailable");
    EXPECT_EQ(verify("!nowhere:localhost", code())["error"], "unavailable");
    const json confirmed = verify(room, lower_spaced(code()));
    EXPECT_EQ(confirmed, json({{"id", confirmed["id"]}, {"value", nullptr}}));
}

TEST_F(VerifyThroughTheWorker, ReplacedMasterKeyNeedsTheDevicesSignature) {
    publish();
    cross_sign(true);
    const std::string room = direct_room();
    EXPECT_TRUE(verify(room, code()).contains("value"));  // pins the master key it signed
    cross_sign(false);
    EXPECT_EQ(verify(room, code())["error"], "device trust changed");
    cross_sign(true);
    EXPECT_TRUE(verify(room, code()).contains("value"));
}

}  // namespace
}  // namespace kiv::worker::testing
