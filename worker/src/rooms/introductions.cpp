/*
 * Keeps introductions as protected JSON in a SQLite table with one row per room. Storing
 * serializes the record, transforms the bytes with dpapi_transform and inserts them; loading
 * selects the row, reverses the transform and parses the text. Both open the database anew and
 * share no state in memory.
 */
#include "rooms/introductions.hpp"

#include "protocol/failure.hpp"
#include "protocol/line_codec.hpp"
#include "secret/dpapi.hpp"
#include "store/sqlite.hpp"
#include "util/unicode.hpp"

namespace kiv::worker {
namespace {

matrix::store::Database open_introductions(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  auto db = matrix::store::Database::open(directory / kIntroductionsFile);
  db.exec(
      "CREATE TABLE IF NOT EXISTS introduction (room_id TEXT PRIMARY KEY, payload BLOB NOT NULL)");
  return db;
}

}  // namespace

bool valid_introduction_text(std::string_view text) {
  if (matrix::util::trim_white_space(text).empty()) {
    return false;
  }
  // The limit applies to the untrimmed text: 499 letters between two spaces count 501 and are
  // refused. So is text for which no count comes back.
  const auto count = matrix::util::scalar_count(text);
  return count && *count <= 500;
}

std::string serialize_introduction(const Introduction& introduction) {
  // "sender" first, then "body", as the record is defined.
  return "{\"sender\":" + json(introduction.sender).dump() +
         ",\"body\":" + json(introduction.body).dump() + "}";
}

Introduction parse_introduction(std::string_view text) {
  const auto value = json_util::try_parse_json(text);
  // Both pointers refer into value, so the strings are copied out before it is destroyed.
  const std::string* sender = value ? string_member(*value, "sender") : nullptr;
  const std::string* body = value ? string_member(*value, "body") : nullptr;
  if (!sender || !body) {
    fail("unreadable introduction");
  }
  return {*sender, *body};
}

void store_introduction(const std::filesystem::path& directory, const std::string& room_id,
                        const Introduction& introduction, bool bounded) {
  auto db = open_introductions(directory);
  // With 9,999 rows one more bounded record fits; with 10,000 it is dropped without an error. The
  // user's own introductions leave bounded false and are stored past the limit.
  if (bounded) {
    auto count = db.prepare("SELECT COUNT(*) FROM introduction");
    if (count.step() && static_cast<std::size_t>(count.column_int(0)) >= kMaxIntroductions) {
      return;
    }
  }
  const std::string text = serialize_introduction(introduction);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto sealed =
      matrix::secret::dpapi_transform(std::span<const std::uint8_t>(bytes, text.size()), true);
  // The room id is the primary key, so for a known room OR IGNORE keeps the existing row and the
  // statement still succeeds.
  auto insert = db.prepare("INSERT OR IGNORE INTO introduction(room_id,payload) VALUES (?1,?2)");
  insert.bind_text(1, room_id).bind_blob(2, sealed);
  insert.run();
}

std::optional<Introduction> load_introduction(const std::filesystem::path& directory,
                                              const std::string& room_id) {
  // Checked first because opening would create the directory and the table just to find nothing.
  if (!std::filesystem::exists(directory / kIntroductionsFile)) {
    return std::nullopt;
  }
  auto db = open_introductions(directory);
  auto select = db.prepare("SELECT payload FROM introduction WHERE room_id = ?1");
  select.bind_text(1, room_id);
  if (!select.step()) {
    return std::nullopt;
  }
  const auto sealed = select.column_blob(0);
  const auto plain = matrix::secret::dpapi_transform(sealed, false);
  return parse_introduction(
      std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

}  // namespace kiv::worker
