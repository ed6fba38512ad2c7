#pragma once

#include <array>
#include <exception>
#include <string_view>

namespace kiv::worker {

// The codes a handler failure may carry to the app unchanged.
inline constexpr std::array<std::string_view, 69> kWhitelistedCodes = {
    "registration",
    "invalid username",
    "missing password",
    "missing invite",
    "short password",
    "username taken",
    "invite rejected",
    "rate limited",
    "invalid invitation verification",
    "invitation requires email",
    "invitation unavailable",
    "invalid sign-in code",
    "email sign-in unavailable",
    "SMS unavailable",
    "phone unavailable",
    "invalid factor",
    "invalid factor password",
    "factor unavailable",
    "invalid peer",
    "verify peer",
    "wait for peer",
    "invalid introduction",
    "code mismatch",
    "invalid server",
    "unencrypted",
    "history migration",
    "invalid edit target",
    "invalid attachment",
    "attachment too large",
    "forward protected",
    "invalid group name",
    "group permission",
    "group unavailable",
    "server muted",
    "group membership changed",
    "verify group",
    "not a group member",
    "device trust changed",
    "no device keys",
    "account trust changed",
    "peer device pending",
    "voice unavailable",
    "invalid voice channel",
    "voice channel limit",
    "invalid email",
    "email already linked",
    "email unavailable",
    "registration email unavailable",
    "invalid email verification",
    "registration email unverified",
    "history sync pending",
    "history own setup",
    "history peer setup",
    "confirm own device",
    "security password",
    "recovery key rejected",
    "recovery already set",
    "account security unavailable",
    "invalid pinned message",
    "pin limit",
    "klipy unconfigured",
    "klipy unavailable",
    "server link invalid",
    "community service unavailable",
    "saved room unavailable",
    "session revocation failed",
    // Added: the homeserver ended this session (M_UNKNOWN_TOKEN), or asks for
    // the sign-in to be renewed (soft logout), and a login it refused (403).
    "session ended",
    "session expired",
    "invalid login",
};

inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kAttachmentCancelled = "attachment cancelled";

// The answer code for a failure message: the message itself when it is exactly
// a whitelisted code, otherwise "unavailable".
std::string_view error_code(std::string_view message);

// The same for a caught exception; only the exception's own message counts,
// never the messages of nested causes.
std::string_view error_code(const std::exception& failure);

}  // namespace kiv::worker
