// The room entries of the snapshot: every joined or invited room.
#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "rooms/introductions.hpp"
#include "servers/room_kinds.hpp"
#include "session/params.hpp"
#include "sync/sync_chats.hpp"
#include "util/json.hpp"

#include <algorithm>
#include <chrono>

namespace kiv::worker {
namespace {

using matrix::client::Membership;

constexpr std::size_t kMaxAvatarBytes = 45'000;

struct Peer {
  std::string user_id;
  std::string name;
};

std::optional<Peer> peer_of(const std::string& own, const std::string& user_id,
                            const std::optional<std::string>& display_name);

// With exactly two members: the first one who is not the own user.
std::optional<Peer> peer_among(const std::vector<matrix::client::Member>& members,
                               const std::string& own) {
  if (members.size() != 2) {
    return std::nullopt;
  }
  const auto& candidate = members[0].user_id != own ? members[0] : members[1];
  if (candidate.user_id == own) {
    return std::nullopt;
  }
  return peer_of(own, candidate.user_id, candidate.display_name);
}

std::optional<Peer> peer_of(const std::string& own, const std::string& user_id,
                            const std::optional<std::string>& display_name) {
  try {
    const std::string id = peer_user_id(own, user_id);
    return Peer{id, member_name(id, display_name)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The partner from what the store holds. `fetch` is set when the stored
// member list is too short for a room whose counts say two.
std::optional<Peer> stored_peer(WorkerSession& session, const matrix::client::RoomInfo& info,
                                const std::string& own, bool& fetch) {
  auto& client = *session.client;
  fetch = false;
  if (info.membership == Membership::invited) {
    std::optional<matrix::client::Member> inviter;
    try {
      inviter = client.inviter(info.room_id);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!inviter) {
      return std::nullopt;
    }
    return peer_of(own, inviter->user_id, inviter->display_name);
  }
  std::vector<matrix::client::Member> members;
  try {
    for (auto& m : client.members(info.room_id)) {
      if (m.membership == "join" || m.membership == "invite") {
        members.push_back(std::move(m));
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (members.size() <= 1 && info.joined_member_count + info.invited_member_count == 2) {
    fetch = true;
    return std::nullopt;
  }
  return peer_among(members, own);
}

// The partner among the fetched members, bounded by 3 seconds.
asio::awaitable<std::optional<Peer>> fetched_peer(WorkerSession& session,
                                                  const matrix::client::RoomInfo& info,
                                                  const std::string& own) {
  std::vector<matrix::client::Member> members;
  try {
    members = co_await session.client->fetch_members(info.room_id, std::chrono::seconds(3));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  co_return peer_among(members, own);
}

json pinned_of(matrix::client::Client& client, const std::string& room_id) {
  try {
    const auto stored = client.state_event(room_id, "m.room.pinned_events", "");
    if (stored && !stored->stripped) {
      return json(active_pinned_events(path(stored->event, {"content"}), now_millis()));
    }
  } catch (const std::exception&) {
    // An unreadable pin list falls back to the client's own record.
  }
  try {
    return json(client.pinned_events(room_id));
  } catch (const std::exception&) {
    return json::array();
  }
}

// Whether the room is one whose partner the entry names.
bool wants_peer(WorkerSession& session, const matrix::client::RoomInfo& info,
                const std::optional<std::string>& type) {
  const bool joined = info.membership == Membership::joined;
  const bool saved = joined && session.saved_room_id && *session.saved_room_id == info.room_id;
  return !is_group_room_type(type) && !saved;
}

// The entry of a joined or invited room; none for a deleted community.
std::optional<json> room_entry(WorkerSession& session, const matrix::client::RoomInfo& info,
                               const std::optional<std::string>& type,
                               const std::optional<Peer>& peer) {
  auto& client = *session.client;
  const std::optional<std::string> own_id = client.user_id();
  const std::string& id = info.room_id;
  const bool joined = info.membership == Membership::joined;
  if (!joined && info.membership != Membership::invited) {
    return std::nullopt;
  }
  // The room's type is read once; the kinds follow from it.
  const bool group = is_group_room_type(type);
  if (group && joined && community_deleted(client, id)) {
    return std::nullopt;
  }
  const bool server = type && *type == kServerRoomType;
  const bool private_text = type && *type == kPrivateTextRoomType;

  json parent = nullptr;
  json server_channel = nullptr;
  if (private_text) {
    if (const auto create = room_create_content(client, id)) {
      const json& p = path(*create, {"app.kiv.parent"});
      const json& c = path(*create, {"app.kiv.channel"});
      parent = p.is_string() ? p : json(nullptr);
      server_channel = c.is_string() ? c : json(nullptr);
    }
  }
  bool legacy_voice = false;
  if (group && joined && !server && !private_text) {
    legacy_voice = !client.state_event(id, "app.kiv.chat_only", "").has_value();
  }
  const bool saved = joined && session.saved_room_id && *session.saved_room_id == id;

  const std::string name = peer ? peer->name : client.display_name(id);

  bool can_post = true;
  if (joined && private_text) {
    if (!own_id) {
      fail("missing account");
    }
    can_post = client.power_levels(id).can_send_message(*own_id, "m.room.encrypted");
  }
  json members = nullptr;
  json avatar = nullptr;
  if (joined && group) {
    try {
      std::int64_t count = 0;
      for (const auto& m : client.members(id)) {
        count += m.membership == "join" ? 1 : 0;
      }
      members = count;
    } catch (const std::exception&) {
      members = nullptr;
    }
    const auto stored = client.state_event(id, "app.kiv.community_avatar", "");
    if (stored && !stored->stripped) {
      const json& png = path(stored->event, {"content", "png"});
      if (png.is_string() && png.get_ref<const std::string&>().size() <= kMaxAvatarBytes) {
        avatar = png;
      }
    }
  }
  json introduction = nullptr;
  if (!joined) {
    if (const auto intro = load_introduction(session.directory, id)) {
      introduction = intro->body;
    }
  }

  json entry = json::object();
  entry["avatar"] = std::move(avatar);
  entry["canPost"] = can_post;
  entry["encrypted"] = client.encryption_state(id) == matrix::client::EncryptionState::on;
  entry["group"] = group;
  entry["id"] = id;
  entry["introduction"] = std::move(introduction);
  entry["legacyVoice"] = legacy_voice;
  entry["members"] = std::move(members);
  entry["membership"] = joined ? "join" : "invite";
  entry["name"] = name;
  entry["parent"] = std::move(parent);
  entry["peer"] = peer ? json(peer->user_id) : json(nullptr);
  entry["pinned"] = group ? pinned_of(client, id) : json::array();
  entry["saved"] = saved;
  entry["server"] = server;
  entry["serverChannel"] = std::move(server_channel);
  return entry;
}

// Whether an entry stays right until its room changes: invitations read their
// introduction from a file, and active pins expire with time.
bool keepable(const json& entry) {
  return entry["membership"] == "join" && entry["pinned"].empty();
}

}  // namespace

asio::awaitable<RoomEntryList> room_entry_list(WorkerSession& session) {
  auto& client = *session.client;
  const std::string own = client.user_id().value_or("");
  auto& cache = session.room_entry_cache;
  // Without a last list (or with another saved-messages room) every room is
  // built; otherwise only the rooms written since and those never kept.
  const bool whole = !cache.built || cache.saved_room_id != session.saved_room_id;
  struct Slot {
    std::string id;
    std::optional<matrix::client::RoomInfo> info;  // none: the room is gone from the store
    std::optional<std::string> type;
    std::optional<json> entry;
    bool fetch = false;
  };
  std::vector<Slot> slots;
  // The walk below only reads: what it reads is as of this revision.
  const std::uint64_t revision = client.store_revision();
  const auto build = [&](const matrix::client::RoomInfo& info) {
    Slot slot{info.room_id, info, std::nullopt, std::nullopt, false};
    if (info.membership == Membership::joined || info.membership == Membership::invited) {
      slot.type = client.room_type(info.room_id);
      std::optional<Peer> peer;
      if (wants_peer(session, info, slot.type)) {
        peer = stored_peer(session, info, own, slot.fetch);
      }
      if (!slot.fetch) {
        slot.entry = room_entry(session, info, slot.type, peer);
      }
    }
    slots.push_back(std::move(slot));
  };
  // One read transaction for the whole walk instead of one per store read.
  client.store().transaction([&] {
    if (whole) {
      client.for_each_room([&](const matrix::client::RoomInfo& info) {
        if (info.membership == Membership::joined || info.membership == Membership::invited) {
          build(info);
        }
      });
      return;
    }
    std::vector<std::string> ids = cache.rebuilt;
    client.for_each_room_written_since(cache.revision,
                                       [&](const std::string& id) { ids.push_back(id); });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const std::string& id : ids) {
      if (const auto info = client.room(id)) {
        build(*info);
      } else {
        slots.push_back(Slot{id, std::nullopt, std::nullopt, std::nullopt, false});
      }
    }
  });
  std::vector<std::string> rebuilt;
  for (auto& slot : slots) {
    if (slot.fetch) {
      // Read over the network: built again next time.
      const std::optional<Peer> peer = co_await fetched_peer(session, *slot.info, own);
      slot.entry = room_entry(session, *slot.info, slot.type, peer);
      rebuilt.push_back(slot.id);
    } else if (slot.entry && !keepable(*slot.entry)) {
      rebuilt.push_back(slot.id);
    }
  }
  // The last list with the built rooms put in their places: both run in
  // the order of the store, which is the rooms' id order.
  RoomEntryList rooms;
  rooms.reserve(whole ? slots.size() : cache.entries.size() + slots.size());
  const auto put = [&](Slot& slot) {
    if (slot.entry) {
      rooms.push_back(std::make_shared<const json>(std::move(*slot.entry)));
    }
  };
  std::size_t kept = 0;
  const std::size_t kept_end = whole ? 0 : cache.entries.size();
  for (auto& slot : slots) {
    while (kept < kept_end &&
           (*cache.entries[kept])["id"].get_ref<const std::string&>() < slot.id) {
      rooms.push_back(std::move(cache.entries[kept++]));
    }
    if (kept < kept_end && (*cache.entries[kept])["id"].get_ref<const std::string&>() == slot.id) {
      ++kept;
    }
    put(slot);
  }
  while (kept < kept_end) {
    rooms.push_back(std::move(cache.entries[kept++]));
  }
  // A write meanwhile (while a member list was fetched) is above `revision`,
  // so its room is built again next time.
  cache.entries = rooms;
  cache.revision = revision;
  cache.rebuilt = std::move(rebuilt);
  cache.saved_room_id = session.saved_room_id;
  cache.built = true;
  co_return rooms;
}

asio::awaitable<json> room_entries(WorkerSession& session) {
  const RoomEntryList list = co_await room_entry_list(session);
  json rooms = json::array();
  for (const auto& entry : list) {
    rooms.push_back(*entry);
  }
  co_return rooms;
}

}  // namespace kiv::worker
