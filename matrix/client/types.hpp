#pragma once
// Values the client hands in and out: sessions, logins, sync results, rooms,
// members, timeline events and pages, and the failures of homeserver calls.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace kiv::matrix::client {

using util::Json;

// A failure of the client that is not a homeserver answer: "not logged in",
// "already joined", "unknown room", "invalid homeserver answer", ...
struct ClientError : Error {
  using Error::Error;
};

// The homeserver answered outside 200..299. what() is "<errcode> (<status>)"
// or "HTTP <status>" without an errcode; the server's own "error" text is not
// kept, as it is outside input.
struct ApiError : ClientError {
  ApiError(long status, std::string errcode, std::optional<std::int64_t> retry_after_ms);
  long status;
  std::string errcode;  // empty when the body had none
  std::optional<std::int64_t> retry_after_ms;
  bool rate_limited() const { return status == 429 || errcode == "M_LIMIT_EXCEEDED"; }
};

// What a login yields and a restore takes back.
struct Session {
  std::string user_id;
  std::string device_id;
  std::string access_token;
  std::optional<std::string> refresh_token;
};

// A login: "type" and its fields; the client adds "type" and
// "initial_device_display_name" and never sends a device id.
struct LoginRequest {
  std::string type = "m.login.password";
  Json fields = Json::object();
  std::string device_display_name;

  // m.login.password with an m.id.user identifier.
  static LoginRequest password_for_user(const std::string& user, const std::string& password);
  // m.login.password with an m.id.thirdparty identifier, medium "email".
  static LoginRequest password_for_email(const std::string& address, const std::string& password);
};

// How a room event reached the client.
enum class Arrival { plain, decrypted, undecryptable };

struct TimelineEvent {
  Json event;  // the decrypted event for `decrypted`, else as received
  Arrival arrival = Arrival::plain;
  // The encrypted original of a decrypted event.
  std::optional<Json> encrypted;
};

struct JoinedRoomUpdate {
  std::string room_id;
  std::vector<TimelineEvent> timeline;  // in the order of the answer
  bool limited = false;
  std::optional<std::string> prev_batch;
  std::vector<Json> ephemeral;     // typing, receipts, as received
  std::vector<Json> account_data;  // room account data of this sync
};

struct DeviceListChanges {
  std::vector<std::string> changed;
  std::vector<std::string> left;
};

struct SyncSettings {
  std::optional<std::string> since;  // none: the token the store kept (none: initial sync)
  std::int64_t timeout_ms = 0;
  bool full_state = false;
  std::optional<std::string> filter;  // a filter id or JSON text
  std::optional<std::string> set_presence;
  // The whole request's limit (none: the client's limit plus the long poll)
  // and answer-size cap (none: the client's sync cap).
  std::optional<std::chrono::milliseconds> http_limit;
  std::optional<std::size_t> max_bytes;
};

struct SyncResult {
  std::string next_batch;
  std::vector<Json> account_data;  // global account data events, in order
  std::vector<Json> to_device;     // as received (decrypted ones once encryption is in)
  DeviceListChanges device_lists;
  std::map<std::string, std::int64_t> one_time_key_counts;
  std::optional<std::vector<std::string>> unused_fallback_key_types;
  std::vector<JoinedRoomUpdate> joined;  // ascending room id
  std::vector<std::string> invited;      // ascending room id
  std::vector<std::string> left;         // ascending room id (left and banned)
  // Timeline events of earlier syncs that did not decrypt then and do now
  // (their key came later: forwarded, withheld no more, restored), in the
  // order they first arrived: (room id, event).
  std::vector<std::pair<std::string, TimelineEvent>> decrypted_later;
};

enum class Membership { joined, invited, left, knocked, banned };
const char* membership_name(Membership m);  // "join", "invite", "leave", "knock", "ban"

// Whether the client knows the room to be encrypted.
enum class EncryptionState { on, off, unknown };

struct RoomInfo {
  std::string room_id;
  Membership membership = Membership::joined;
  // As the server's summary gave them (0 and empty without one); the
  // client's joined_member_count() and invited_member_count() count instead.
  std::int64_t joined_member_count = 0;
  std::int64_t invited_member_count = 0;
  std::vector<std::string> heroes;
  std::int64_t notification_count = 0;
  std::int64_t highlight_count = 0;
  std::optional<std::string> prev_batch;  // of the last timeline seen
};

struct Member {
  std::string user_id;
  std::string membership;  // as the event says, unknown values kept ("join", "invite", "xyz")
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  // display_name when set and not empty, else the user id
  const std::string& name() const {
    return display_name && !display_name->empty() ? *display_name : user_id;
  }
};

struct StoredState {
  Json event;     // the event as stored
  bool stripped;  // from an invite's stripped state, not the full room state
};

struct Receipt {
  std::string event_id;
  std::optional<std::int64_t> ts;
};

struct MessagesPage {
  std::vector<TimelineEvent> chunk;  // server order (newest first for a backward page)
  std::string start;
  std::optional<std::string> end;
  std::vector<Json> state;
};

struct RelationsPage {
  std::vector<TimelineEvent> chunk;
  std::optional<std::string> next_batch;
  std::optional<std::string> prev_batch;
};

struct Download {
  std::string bytes;
  std::string content_type;
};

}  // namespace kiv::matrix::client
