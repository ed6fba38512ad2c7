#pragma once
// The homeserver's in-memory state. Every field is guarded by State::mutex;
// handlers hold the lock for the whole of one request.
#include "kiv/json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kiv::testserver {

using json = nlohmann::json;

// A request body or filter through the shared reader, with no nesting limit
// as before; none when the text is not exactly one JSON value.
inline std::optional<json> read_json(std::string_view text) {
  return json_util::try_parse_json(text, {.max_depth = json_util::kNoDepthLimit});
}

// An error answered in the Matrix error shape {"errcode", "error", ...}.
struct MatrixError {
  int status;
  std::string errcode;
  std::string message;
  json extra = json::object();
};

[[noreturn]] void fail(int status, const std::string& errcode, const std::string& message,
                       json extra = json::object());

struct ToDeviceMessage {
  int64_t pos = 0;
  json event;  // {"sender", "type", "content"}
};

struct Device {
  std::string id;
  std::string display_name;
  std::string access_token;
  int64_t last_seen_ts = 0;
  std::string last_seen_ip;
  json keys;                                  // signed device keys, or null
  std::map<std::string, json> one_time_keys;  // "algorithm:key id" -> key
  std::map<std::string, json> fallback_keys;  // "algorithm:key id" -> key
  std::set<std::string> used_fallback;        // algorithms whose fallback was claimed
  std::map<std::string, json> txns;           // endpoint + txn id -> answer
  std::deque<ToDeviceMessage> inbox;
};

struct AccountDataEntry {
  json content;
  int64_t pos = 0;
};

struct ThreePid {
  std::string medium;
  std::string address;
  int64_t added_at = 0;
};

struct User {
  std::string id;
  std::string localpart;
  std::string password;
  std::vector<std::string> factors;  // valid second-factor codes; empty: none required
  std::string display_name;
  std::string avatar_url;
  std::map<std::string, Device> devices;
  std::map<std::string, AccountDataEntry> account_data;
  std::map<std::string, std::map<std::string, AccountDataEntry>> room_account_data;
  std::vector<ThreePid> threepids;
  json master_key, self_signing_key, user_signing_key;
  int64_t keys_changed_pos = 0;
  json presence = json::object();
  std::vector<json> filters;
  bool deactivated = false;
};

struct StoredEvent {
  json event;  // client format, without "unsigned"
  int64_t pos = 0;
  std::string txn_id;  // set when sent with a transaction id
  std::string txn_device;
  json redacted_because;                 // null unless redacted
  json unsigned_extra = json::object();  // e.g. prev_content
};

struct Receipt {
  std::string event_id;
  int64_t ts = 0;
  std::string thread_id;
  int64_t pos = 0;
};

struct Room {
  std::string id;
  std::string version;
  std::vector<StoredEvent> events;
  std::map<std::string, size_t> by_id;                              // event id -> index
  std::map<std::pair<std::string, std::string>, size_t> state;      // (type, key) -> index
  std::map<std::pair<std::string, std::string>, Receipt> receipts;  // (user, type) -> receipt
  std::string visibility = "private";
};

struct UiaSession {
  std::string id;
  std::string kind;     // "register", "device_signing", "delete_devices", ...
  std::string user_id;  // empty for registration
  std::vector<std::string> completed;
  json data = json::object();  // stage results, e.g. the validated e-mail address
};

struct EmailValidation {
  std::string sid;
  std::string client_secret;
  std::string email;
  std::string token;
  std::string purpose;  // "register" or "add"
  int send_attempt = 0;
  bool validated = false;
};

struct EmailLoginChallenge {
  std::string challenge;
  std::string email;
  std::string code;
  bool used = false;
};

struct Media {
  std::string content_type;
  std::string filename;
  std::string bytes;
  std::string owner;
};

struct Fault {
  std::string method;  // empty: any
  std::string path_regex;
  int remaining = 1;
  int status = 0;  // 0: no error answer (delay only)
  json body;       // null: the Matrix error shape for status
  int delay_ms = 0;
  json headers = json::object();  // extra answer headers, e.g. Retry-After
};

struct LoggedRequest {
  std::string method;
  std::string path;
  json query = json::object();
  std::string body;
  std::string user_id;
  int status = 0;
  std::int64_t micros = 0;  // the double's own time for the answer, waits included
};

struct State {
  std::mutex mutex;
  std::condition_variable changed;  // notified on every new stream position
  bool shutting_down = false;

  std::string server_name;
  std::string base_url;   // "https://127.0.0.1:port"
  int64_t pos = 1;        // the one stream every change is ordered on
  uint64_t revision = 0;  // moves on every request that may change anything

  // A standard homeserver has neither the service's own endpoints nor, before
  // Matrix 1.11, the authenticated media ones.
  bool service_endpoints = true;
  bool authenticated_media = true;

  std::map<std::string, User> users;                                  // user id -> user
  std::map<std::string, std::pair<std::string, std::string>> tokens;  // token -> (user, device)
  std::map<std::string, std::pair<std::string, std::string>> refresh_tokens;  // same, for refresh
  std::map<std::string, Room> rooms;
  std::map<std::string, std::string> aliases;  // alias -> room id
  std::map<std::string, UiaSession> uia;
  std::map<std::string, EmailValidation> email_validations;  // sid -> validation
  std::map<std::string, EmailLoginChallenge> email_logins;   // challenge -> entry
  std::vector<json> mails;                                   // what the service "sent"
  std::map<std::string, Media> media;

  struct BackupVersion {
    std::string version;
    json algorithm;
    json auth_data;
    std::map<std::string, std::map<std::string, json>> keys;  // room -> session -> data
    int64_t etag = 0;
    bool deleted = false;
  };
  std::map<std::string, std::vector<BackupVersion>> backups;  // user -> versions
  int64_t next_backup_version = 1;

  // Registration: flows offered and tokens accepted (token -> uses left, -1 unlimited).
  json registration_flows;
  std::map<std::string, int> registration_tokens;
  size_t min_password_length = 0;

  // Canned answers and settings of the service's own endpoints, by area.
  json service = json::object();

  std::vector<Fault> faults;
  std::vector<LoggedRequest> requests;

  // How far the double behaves like a slow or caching production server
  // (server_behaviour.cpp).
  struct Behaviour {
    int sync_ms_per_room = 0;     // an answer's build time per joined room it carries
    int empty_sync_cache_ms = 0;  // an empty timeout=0 answer is reused this long
    struct Cached {
      json answer;
      std::chrono::steady_clock::time_point until;
    };
    std::map<std::string, Cached> empty_syncs;  // by token, since and filter
  } behaviour;

  int64_t last_event_ts = 0;  // events are stamped in the order they arrive

  // Helpers. All expect the mutex to be held.
  int64_t next_pos();
  // Now in milliseconds, after every earlier event's time.
  int64_t next_event_ts();
  void notify();
  std::string random_id(size_t bytes = 12) const;
  std::string user_id_for(const std::string& localpart) const;
  User* find_user(const std::string& user_id);
  User& require_user(const std::string& user_id);
  Device& add_device(User& user, const std::string& device_id, const std::string& display_name);
  void remove_device(User& user, const std::string& device_id);
  User& create_user(const std::string& localpart, const std::string& password);
  void set_account_data(User& user, const std::string& room_id, const std::string& type,
                        const json& content);
};

int64_t now_ms();
bool valid_email(const std::string& text);
std::string lower_ascii(std::string text);

}  // namespace kiv::testserver
