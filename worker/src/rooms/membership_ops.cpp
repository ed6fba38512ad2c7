#include "rooms/membership_ops.hpp"

#include "protocol/failure.hpp"
#include "router/session_router.hpp"
#include "servers/communities.hpp"
#include "session/params.hpp"

#include <fstream>
#include <system_error>

namespace kiv::worker {
namespace {

// The file's bytes, refused above the limit before they are read.
std::string read_limited(const std::string& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || !std::filesystem::is_regular_file(file, ec)) {
    fail("unreadable key export");
  }
  if (size > kMaxKeyExportBytes) {
    fail("key export too large");
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) ||
      in.peek() != std::char_traits<char>::eof()) {
    // Grew or shrank while read: not the file that was measured.
    fail("unreadable key export");
  }
  return bytes;
}

}  // namespace

asio::awaitable<json> join_known_room(WorkerSession& session, const json& request) {
  const std::string room_id = room_param(session, request);
  co_await session.client->join(room_id);
  co_return json(nullptr);
}

asio::awaitable<json> leave_known_room(WorkerSession& session, const json& request) {
  const std::string room_id = room_param(session, request);
  const auto own = session.client->user_id();
  if (!own) {
    fail("missing account");
  }
  co_await leave_room(*own, session, room_id);
  co_await session.client->leave(room_id);
  co_return json(nullptr);
}

json import_key_export(WorkerSession& session, const json& request) {
  const std::string& file = str_param(request, "file");
  const std::string& passphrase = str_param(request, "passphrase");
  if (!session.e2ee) {
    fail("encryption unavailable");
  }
  // Sealed with the passphrase: a wrong one or a damaged file fails the
  // check before any key is taken.
  const std::string armoured = read_limited(file);
  return json(session.e2ee->machine().import_key_file(armoured, passphrase).imported);
}

}  // namespace kiv::worker
