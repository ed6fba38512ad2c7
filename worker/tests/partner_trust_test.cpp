// The trust check before sending, on anna's real
// encrypted store against the homeserver double, with bob's devices and
// cross-signing keys really published and signed.
#include "device_trust/enforce.hpp"
#include "device_trust/key_query.hpp"
#include "device_trust/own_account.hpp"

#include "device_trust/link_account.hpp"

#include "partner_trust_fixture.hpp"

namespace kiv::worker::testing {
namespace {

using matrix::crypto::LocalTrust;

class PartnerTrust : public PartnerTrustTest {
protected:
    std::string enforce() {
        const std::vector<std::string> users{kBob};
        return failure_of_task(enforce_device_trust(session, users));
    }
};

TEST_F(PartnerTrust, FirstContactPinsTheDevicesSeenAndANewDeviceIsNotTrusted) {
    // An empty list asks nothing.
    server.control("DELETE", "requests");
    const std::vector<std::string> nobody;
    EXPECT_EQ(failure_of_task(enforce_device_trust(session, nobody)), "");
    EXPECT_EQ(key_queries(), 0u);

    publish("BOBA");
    EXPECT_EQ(enforce(), "");
    EXPECT_EQ(serialize_device_trust(*stored_map()),
              serialize_device_trust({{"BOBA", {code_of("BOBA"), false}}}));
    EXPECT_FALSE(stored_account_key());
    EXPECT_EQ(library_trust("BOBA"), LocalTrust::verified);

    // A device added later stays out; the pinned one still carries the send.
    add_device("BOBB");
    EXPECT_EQ(enforce(), "");
    EXPECT_EQ(library_trust("BOBA"), LocalTrust::verified);
    EXPECT_EQ(library_trust("BOBB"), LocalTrust::blacklisted);
    EXPECT_EQ(stored_map()->size(), 1u);

    // The pinned device gone: nothing is trusted.
    log_out("BOBA");
    EXPECT_EQ(enforce(), "device trust changed");
    EXPECT_EQ(library_trust("BOBB"), LocalTrust::blacklisted);
}

TEST_F(PartnerTrust, FirstContactPrefersDevicesTheLibraryVerified) {
    publish("BOBA");
    add_device("BOBB");
    run(session.e2ee->query_keys({kBob}));
    session.e2ee->machine().set_local_trust(kBob, "BOBB", LocalTrust::verified);
    EXPECT_EQ(enforce(), "");
    EXPECT_EQ(serialize_device_trust(*stored_map()),
              serialize_device_trust({{"BOBB", {code_of("BOBB"), true}}}));
    EXPECT_EQ(library_trust("BOBA"), LocalTrust::blacklisted);
    EXPECT_EQ(library_trust("BOBB"), LocalTrust::verified);

    // A device whose keys changed under the same id is blacklisted.
    new_keys("BOBB");
    EXPECT_EQ(enforce(), "device trust changed");
    EXPECT_EQ(library_trust("BOBB"), LocalTrust::blacklisted);
}

TEST_F(PartnerTrust, CrossSignedPartnerPinsTheAccountKey) {
    publish("BOBA");
    cross_sign({"BOBA"}, "BOBA");
    EXPECT_EQ(enforce(), "");
    EXPECT_EQ(stored_account_key(), master.pub);
    EXPECT_FALSE(stored_map());
    EXPECT_EQ(library_trust("BOBA"), LocalTrust::verified);

    // New devices follow cross-signing under the pinned key.
    add_device("BOBB");
    add_device("BOBC");
    cross_sign({"BOBA", "BOBB"}, "BOBA", /*keep_master=*/true);
    EXPECT_EQ(enforce(), "");
    EXPECT_EQ(library_trust("BOBB"), LocalTrust::verified);
    EXPECT_EQ(library_trust("BOBC"), LocalTrust::blacklisted);

    // No device cross-signed by the current self-signing key.
    cross_sign({}, std::nullopt, /*keep_master=*/true);
    EXPECT_EQ(enforce(), "peer device pending");
    for (const char* d : {"BOBA", "BOBB", "BOBC"}) {
        EXPECT_EQ(library_trust(d), LocalTrust::blacklisted) << d;
    }

    // A replaced master key stops everything before any state changes.
    cross_sign({"BOBA", "BOBB"}, "BOBA");
    const std::string replaced = master.pub;
    EXPECT_EQ(enforce(), "account trust changed");
    EXPECT_NE(stored_account_key(), replaced);
    EXPECT_EQ(library_trust("BOBA"), LocalTrust::blacklisted);
}

TEST_F(PartnerTrust, OnlyTheOwnServersLinkAccountIsPassedOver) {
    EXPECT_TRUE(is_link_account(session, "@kiv-link-service-bot:localhost"));
    for (const char* other : {"@kiv-link-service-bot:other.example", "@kiv-link-service-bot", "kiv-link-service-bot",
                              "@Kiv-link-service-bot:localhost", "@kiv-link-service-bot:localhost.evil", kBob.c_str()}) {
        EXPECT_FALSE(is_link_account(session, other)) << other;
    }
}

TEST_F(PartnerTrust, OwnCodeIsWhatAPartnerComputesFromTheKeyQuery) {
    run(session.e2ee->send_outgoing());
    const json account = own_sync_account(session);
    EXPECT_EQ(account["user"], kAnna);
    std::vector<std::string> users{kAnna};
    const QueriedKeys queried = run(query_device_keys(session, users));
    EXPECT_EQ(queried.at(kAnna).devices.at(*session.client->device_id()), account["code"]);

    // Without the library's encryption state the code is empty.
    session.client->set_crypto(nullptr);
    EXPECT_EQ(own_sync_account(session)["code"], "");
}

}  // namespace
}  // namespace kiv::worker::testing
