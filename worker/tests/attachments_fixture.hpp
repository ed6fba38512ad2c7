#pragma once
// The real worker signed in as anna against the homeserver double, and bob as
// a matrix-js-sdk peer (testing/peer/peer-cli.mjs) in an encrypted chat with her.

#include "workerharness/worker_harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace kiv::worker::testing {

using json = nlohmann::json;
using kiv::testing::ChildProcess;
using kiv::testing::WorkerHarness;

inline const std::string kAnna = "@anna:localhost";
inline const std::string kBob = "@bob:localhost";

// One peer-cli process: a line in, its answer out.
class Peer {
public:
    explicit Peer(WorkerHarness& harness)
        : child_(KIV_NODE, {KIV_PEER_CLI, "--base-url", harness.server().base_url()},
                 ChildProcess::Env{{"NODE_EXTRA_CA_CERTS", harness.server().ca_file()}}) {}
    ~Peer() {
        child_.close_stdin();
        child_.wait(std::chrono::seconds(5));
    }

    json call(json line) {
        line["id"] = ++next_id_;
        child_.write(line.dump() + "\n");
        for (;;) {
            auto out = child_.read_line(std::chrono::seconds(40));
            if (!out) {
                throw std::runtime_error("peer gave no answer to " + line.dump().substr(0, 200) + "\n" +
                                         child_.stderr_text());
            }
            const json answer = json::parse(*out, nullptr, false);
            if (!answer.is_object() || answer.value("id", json()) != line["id"]) {
                continue;
            }
            if (answer.contains("error")) {
                throw std::runtime_error("peer: " + answer["error"].dump());
            }
            return answer["value"];
        }
    }

private:
    ChildProcess child_;
    long next_id_ = 0;
};

inline bool peer_available() {
    return std::filesystem::exists(std::filesystem::path(KIV_PEER_CLI).parent_path() / "node_modules/matrix-js-sdk");
}

class WorkerWithPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peer_available()) {
            GTEST_SKIP() << "testing/peer/node_modules is missing (run scripts/setup)";
        }
        dir = (harness.data_dir() / "kiv-worker-v1").string();
        harness.control("POST", "users", {{"username", "anna"}, {"password", "pw-anna"}});
        harness.control("POST", "users", {{"username", "bob"}, {"password", "pw-bob"}});
        const json signed_in = harness.request({{"op", "login"}, {"directory", dir}, {"server", harness.server_url()},
                                                {"username", "anna"}, {"password", "pw-anna"}});
        ASSERT_TRUE(signed_in.contains("value")) << signed_in;
        bob = std::make_unique<Peer>(harness);
        bob->call({{"op", "login"}, {"username", "bob"}, {"password", "pw-bob"}, {"autoJoin", true}});
    }

    json op(json line, std::chrono::milliseconds timeout = std::chrono::seconds(40)) {
        return harness.request(std::move(line), timeout);
    }
    json value(json line) {
        const json answer = op(line);
        EXPECT_TRUE(answer.contains("value")) << line.dump().substr(0, 300) << " -> " << answer;
        return answer.value("value", json());
    }
    std::string error(json line) {
        const json answer = op(line);
        EXPECT_TRUE(answer.contains("error")) << line.dump().substr(0, 300) << " -> " << answer.dump().substr(0, 300);
        return answer.value("error", "");
    }

    static json encrypted_state() {
        return json::array({{{"type", "m.room.encryption"},
                             {"state_key", ""},
                             {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}});
    }

    // An encrypted room made by bob with anna joined; both have seen it.
    std::string shared_room(json body = json::object()) {
        body["creator"] = kBob;
        if (!body.contains("initial_state")) {
            body["initial_state"] = encrypted_state();
        }
        const std::string id = harness.control("POST", "rooms", body)["room_id"].get<std::string>();
        harness.control("POST", "rooms/" + id + "/membership", {{"user_id", kAnna}, {"membership", "join"}});
        bob->call({{"op", "waitEvent"}, {"room", id}, {"type", "m.room.member"}, {"sender", kAnna}});
        value({{"op", "sync"}});
        return id;
    }

    // Syncs the worker until the request no longer fails with `pending`.
    json after_sync(const json& line, const std::string& pending = "unencrypted") {
        json answer;
        for (int i = 0; i < 40; ++i) {
            value({{"op", "sync"}});
            answer = op(line);
            if (answer.value("error", "") != pending) {
                break;
            }
        }
        return answer;
    }

    WorkerHarness harness;
    std::string dir;
    std::unique_ptr<Peer> bob;
};

}  // namespace kiv::worker::testing
