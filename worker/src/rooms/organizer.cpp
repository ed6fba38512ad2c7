/*
 * Validates organizer entries and pinned-chat lists and stores each as one account-data object on
 * the homeserver. Both operations check the whole request first and then send a single PUT through
 * put_account_data, so a refused request leaves the stored data untouched. Organizer entries pass
 * through organizer_content, which rebuilds the object from its checked members and drops whatever
 * else the entry carries.
 */
#include "rooms/organizer.hpp"

#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "rooms/saved_room.hpp"
#include "session/params.hpp"

#include "util/identifiers.hpp"
#include "util/json.hpp"

#include <set>

namespace kiv::worker {
namespace {

constexpr std::size_t kMaxRevisionBytes = 64;
constexpr std::size_t kMaxFolderIdBytes = 128;
constexpr std::size_t kMaxFolderNameBytes = 512;
constexpr std::size_t kMaxFolderRooms = 1000;
// Applies to the serialized entry, so it can bite before the room count does: 1000 room ids of 45
// bytes take 48 bytes each with quotes and comma, and the brackets push that past 48,000.
constexpr std::size_t kMaxEntryBytes = 48'000;

const std::string& text_member(const json& object, const char* key) {
  const json& value = path(object, {key});
  if (!value.is_string()) {
    fail("invalid request");
  }
  return value.get_ref<const std::string&>();
}

void check_folder(const std::string& id, const json& value) {
  if (id.empty() || id.size() > kMaxFolderIdBytes) {
    fail("invalid request");
  }
  // A null value has no name or rooms to check and is accepted with just a valid id.
  if (value.is_null()) {
    return;
  }
  const json& name = path(value, {"name"});
  const json& rooms = path(value, {"rooms"});
  if (!name.is_string() || !rooms.is_array()) {
    fail("invalid request");
  }
  const std::size_t name_bytes = name.get_ref<const std::string&>().size();
  if (name_bytes == 0 || name_bytes > kMaxFolderNameBytes || rooms.size() > kMaxFolderRooms) {
    fail("invalid request");
  }
  for (const json& room : rooms) {
    if (!room.is_string()) {
      fail("invalid request");
    }
    // Called for its check alone; the parsed id is discarded.
    matrix::util::RoomId::parse(room.get_ref<const std::string&>());
  }
}

// Type and content are borrowed, so the caller must keep them alive until the call finishes; both
// callers await it in the statement that makes it.
asio::awaitable<void> put_account_data(WorkerSession& session, std::string_view type,
                                       const json& content) {
  const auto& stored = session.client->session();
  if (!stored || stored->access_token.empty()) {
    fail("missing session");
  }
  matrix::http::Request put;
  put.method = "PUT";
  put.url = account_data_url(session, type);
  put.headers.emplace_back("Authorization", "Bearer " + stored->access_token);
  put.headers.emplace_back("Content-Type", "application/json");
  put.body = matrix::util::dump_json(content);
  matrix::http::require_success(co_await session.http->send(std::move(put)));
}

}  // namespace

json organizer_content(const json& entry) {
  const std::string& kind = text_member(entry, "kind");
  const std::string& id = text_member(entry, "id");
  const std::string& revision = text_member(entry, "revision");
  if (revision.size() > kMaxRevisionBytes) {
    fail("invalid request");
  }
  const json& value = path(entry, {"value"});
  if (kind == "folder") {
    check_folder(id, value);
  } else if (kind == "archive") {
    matrix::util::RoomId::parse(id);
    if (!value.is_null() && !value.is_boolean()) {
      fail("invalid request");
    }
  } else if (kind == "saved-delete") {
    // The id must be an event id and the value a room id, so null is refused here, unlike for
    // folders and archives.
    matrix::util::EventId::parse(id);
    if (!value.is_string()) {
      fail("invalid request");
    }
    matrix::util::RoomId::parse(value.get_ref<const std::string&>());
  } else {
    fail("invalid request");
  }
  json content = {{"id", id}, {"kind", kind}, {"revision", revision}, {"value", value}};
  if (matrix::util::dump_json(content).size() > kMaxEntryBytes) {
    fail("invalid request");
  }
  return content;
}

asio::awaitable<json> set_pinned_chats(WorkerSession& session, const json& request) {
  const json& rooms = path(request, {"rooms"});
  if (!rooms.is_array()) {
    fail("invalid request");
  }
  if (rooms.size() > kMaxPinnedChats) {
    fail("pin limit");
  }
  // Duplicates are refused, not dropped: insert reports false for an id already in the set. The
  // request's array is stored as it is, so its order is kept and an empty array stores an empty
  // list.
  std::set<std::string> seen;
  for (const json& room : rooms) {
    if (!room.is_string()) {
      fail("invalid request");
    }
    const std::string& id = room.get_ref<const std::string&>();
    matrix::util::RoomId::parse(id);
    if (!seen.insert(id).second) {
      fail("invalid request");
    }
  }
  json content = json::object();
  content["rooms"] = rooms;
  co_await put_account_data(session, "app.kiv.pinned_chats", content);
  co_return json(nullptr);
}

asio::awaitable<json> set_organizer(WorkerSession& session, const json& request) {
  const json& entry = path(request, {"entry"});
  const json content = organizer_content(entry);
  // organizer_content has put both keys there as strings; operator[] on a const json requires the
  // key to exist.
  const std::string type = organizer_type(content["kind"].get_ref<const std::string&>(),
                                          content["id"].get_ref<const std::string&>());
  co_await put_account_data(session, type, content);
  co_return json(nullptr);
}

}  // namespace kiv::worker
