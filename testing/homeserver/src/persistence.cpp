/*
 * Saves a State to a data folder as one JSON snapshot plus one file for each uploaded medium, and
 * reads both back. A timer thread calls flush(), which compares State::revision with the revision
 * last taken, copies what it needs under the state's mutex and does the disk work after releasing
 * it. Call load() before start(), since it fills the write bookkeeping without taking
 * write_mutex_. flush() locks write_mutex_ first and the state's mutex second; keep that order in
 * new code.
 */
#include "persistence.hpp"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kiv::testserver {

// Field lists of what a restart keeps. Request logs, faults and unfinished
// user-interactive auth sessions are left out on purpose.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ToDeviceMessage, pos, event)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Device, id, display_name, access_token,
                                                last_seen_ts, last_seen_ip, keys, one_time_keys,
                                                fallback_keys, used_fallback, txns, inbox)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(AccountDataEntry, content, pos)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ThreePid, medium, address, added_at)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(User, id, localpart, password, factors,
                                                display_name, avatar_url, devices, account_data,
                                                room_account_data, threepids, master_key,
                                                self_signing_key, user_signing_key,
                                                keys_changed_pos, presence, filters, deactivated)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(StoredEvent, event, pos, txn_id, txn_device,
                                                redacted_because, unsigned_extra)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Receipt, event_id, ts, thread_id, pos)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Room, id, version, events, by_id, state, receipts,
                                                visibility)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(EmailValidation, sid, client_secret, email, token,
                                                purpose, send_attempt, validated)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(EmailLoginChallenge, challenge, email, code, used)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(State::BackupVersion, version, algorithm, auth_data,
                                                keys, etag, deleted)

namespace {

// restore_state refuses any other number. A new field in the lists above needs no new number,
// since a missing one takes its default, but a new top-level key read with at() makes older
// snapshots fail to load.
constexpr int kFormat = 1;
// The wait between two checks of the revision, so a change starts its way to disk within about 300
// ms when no write is under way.
constexpr auto kInterval = std::chrono::milliseconds(300);

// Media ids are made by the server; anything else never becomes a file name.
bool plain_media_id(const std::string& id) {
  // Neither '/' nor '.' is among the accepted characters, so an id such as "../port" fails at its
  // first character and cannot point outside the media folder.
  if (id.empty() || id.size() > 255) return false;
  for (unsigned char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// Writes and syncs a temporary file in the same folder, then renames it over `path`: a crash
// leaves the old content or the new, not a mixture. Throws std::runtime_error on failure. Callers
// must not write the same path at once, as they would share the temporary name.
void write_file_atomically(const std::filesystem::path& path, const std::string& bytes) {
  const std::string tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp);
  size_t done = 0;
  // write() may take fewer bytes than offered: if 4 of 10 are taken, the next round offers 6 from
  // offset 4.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + tmp);
    }
    done += static_cast<size_t>(n);
  }
  bool ok = ::fsync(fd) == 0;
  // close() comes first so that the descriptor is released even when fsync failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot replace " + path.string());
  // The rename is an entry in the folder, so the folder is synced too for it to outlast a power
  // cut.
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mode is set on each call, so a folder that already existed with wider access is narrowed as
// well.
void private_folder(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
}

}  // namespace

// The caller holds the state's mutex, as flush() does. Media bytes stay out, which keeps the
// document small enough to rewrite on each change.
json state_snapshot(const State& s) {
  json media = json::object();
  for (const auto& [id, m] : s.media)
    media[id] = {{"content_type", m.content_type}, {"filename", m.filename}, {"owner", m.owner}};
  return {{"format", kFormat},
          {"server_name", s.server_name},
          {"pos", s.pos},
          {"users", s.users},
          {"tokens", s.tokens},
          {"refresh_tokens", s.refresh_tokens},
          {"rooms", s.rooms},
          {"aliases", s.aliases},
          {"email_validations", s.email_validations},
          {"email_logins", s.email_logins},
          {"mails", s.mails},
          {"media", media},
          {"backups", s.backups},
          {"next_backup_version", s.next_backup_version},
          {"registration_flows", s.registration_flows},
          {"registration_tokens", s.registration_tokens},
          {"min_password_length", s.min_password_length},
          {"service", s.service}};
}

// Leaves `media` to load(), which has the files. Keys read with at() must be present, or the JSON
// library throws.
void restore_state(State& s, const json& j) {
  // The object test comes first because value() throws on any other JSON type. A missing format
  // reads as 0 and is refused.
  if (!j.is_object() || j.value("format", 0) != kFormat)
    throw std::runtime_error("unknown snapshot format");
  // Matrix user ids contain the server name, so kept accounts would not fit a server with another
  // one. The name must be set in the State before load().
  if (j.value("server_name", "") != s.server_name)
    throw std::runtime_error("the data folder belongs to server name \"" +
                             j.value("server_name", "") + "\"");
  s.pos = j.at("pos").get<int64_t>();
  j.at("users").get_to(s.users);
  j.at("tokens").get_to(s.tokens);
  j.at("refresh_tokens").get_to(s.refresh_tokens);
  j.at("rooms").get_to(s.rooms);
  j.at("aliases").get_to(s.aliases);
  j.at("email_validations").get_to(s.email_validations);
  j.at("email_logins").get_to(s.email_logins);
  j.at("mails").get_to(s.mails);
  j.at("backups").get_to(s.backups);
  s.next_backup_version = j.at("next_backup_version").get<int64_t>();
  s.registration_flows = j.at("registration_flows");
  j.at("registration_tokens").get_to(s.registration_tokens);
  s.min_password_length = j.at("min_password_length").get<size_t>();
  s.service = j.at("service");
}

bool kept_certificates_usable(const std::filesystem::path& dir, int hours) {
  for (const char* name : {"ca.pem", "server.pem", "server.key"})
    if (!std::filesystem::exists(dir / name)) return false;
  FILE* file = std::fopen((dir / "server.pem").c_str(), "r");
  if (!file) return false;
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (!cert) return false;
  // The moment the certificate must outlast: with 2 hours, now plus 7200 seconds.
  time_t until = std::time(nullptr) + static_cast<time_t>(hours) * 3600;
  // X509_cmp_time gives 0 on an error, so a date it cannot read counts as not usable.
  const bool usable = X509_cmp_time(X509_get0_notAfter(cert), &until) > 0;
  X509_free(cert);
  return usable;
}

// Keeps a reference, so the State must outlive this object; Homeserver::Impl declares it after
// `state` and so destroys it first.
Persistence::Persistence(State& state, std::filesystem::path dir)
    : state_(state), dir_(std::move(dir)) {}

// A std::thread destroyed while still joinable would end the program.
Persistence::~Persistence() { stop(); }

void Persistence::load() {
  private_folder(dir_);
  private_folder(dir_ / "media");
  if (!std::filesystem::exists(snapshot_file())) return;
  // Stored events sit several levels down in the snapshot, so a depth limit could refuse a file
  // the server wrote itself.
  const json snapshot =
      json_util::parse_json(read_file(snapshot_file()), {.max_depth = json_util::kNoDepthLimit});
  std::lock_guard<std::mutex> lock(state_.mutex);
  restore_state(state_, snapshot);
  state_.media.clear();
  written_media_.clear();
  for (const auto& [id, meta] : snapshot.at("media").items()) {
    if (!plain_media_id(id)) continue;
    const auto file = dir_ / "media" / id;
    if (!std::filesystem::exists(file)) continue;  // a crash between the two writes
    Media m;
    m.content_type = meta.value("content_type", "application/octet-stream");
    m.filename = meta.value("filename", "");
    m.owner = meta.value("owner", "");
    m.bytes = read_file(file);
    state_.media[id] = std::move(m);
    // Its file is already on disk, so flush() need not write it again.
    written_media_.insert(id);
  }
  // Memory now matches the disk, so flush() returns early until the revision moves. Without a
  // snapshot written_once_ stays false, and the first flush writes even an unchanged state.
  written_revision_ = state_.revision;
  written_once_ = true;
}

// A missing file, text that is no number or a value outside 1 to 65535 gives 0: "8448" comes back
// as 8448, "70000" as 0.
int Persistence::saved_port() const {
  try {
    const int port = std::stoi(read_file(dir_ / "port"));
    return port > 0 && port < 65536 ? port : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// A failure is only reported, since the server can run without a remembered port.
void Persistence::save_port(int port) {
  try {
    write_file_atomically(dir_ / "port", std::to_string(port) + "\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kiv-testserver: %s\n", e.what());
  }
}

void Persistence::flush() {
  std::lock_guard<std::mutex> writing(write_mutex_);
  std::string text;
  std::vector<std::pair<std::string, std::string>> new_media;
  {
    std::lock_guard<std::mutex> lock(state_.mutex);
    if (written_once_ && state_.revision == written_revision_) return;
    // Read under the same lock as the copy, so a change made while the files are written moves the
    // revision past this one and is seen by a later tick.
    written_revision_ = state_.revision;
    // The bytes are copied because the lock is gone by the time they are written.
    for (const auto& [id, m] : state_.media)
      if (plain_media_id(id) && !written_media_.count(id)) new_media.emplace_back(id, m.bytes);
    json snapshot = state_snapshot(state_);
    // Drops entries that get no file; erase() returns the next iterator, so the loop does not
    // advance twice.
    for (auto it = snapshot["media"].begin(); it != snapshot["media"].end();)
      it = plain_media_id(it.key()) ? std::next(it) : snapshot["media"].erase(it);
    text = snapshot.dump();
  }
  private_folder(dir_ / "media");
  // Media first: a snapshot never names a file that is not there yet.
  for (const auto& [id, bytes] : new_media) {
    write_file_atomically(dir_ / "media" / id, bytes);
    written_media_.insert(id);
  }
  write_file_atomically(snapshot_file(), text + "\n");
  written_once_ = true;
}

void Persistence::start() {
  // A second call while the timer runs does nothing; after stop() the thread can be started again.
  if (thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(timer_mutex_);
    while (!stopping_) {
      timer_.wait_for(lock, kInterval, [this] { return stopping_; });
      // Released during the write so that stop() can set its flag without waiting for the disk.
      lock.unlock();
      try {
        flush();
      } catch (const std::exception& e) {
        // A full disk or a removed folder: the next tick tries again.
        std::fprintf(stderr, "kiv-testserver: %s\n", e.what());
      }
      lock.lock();
    }
  });
}

void Persistence::stop() {
  if (!thread_.joinable()) return;
  {
    // Set under the mutex so that the thread cannot miss the change between testing the flag and
    // going to sleep.
    std::lock_guard<std::mutex> lock(timer_mutex_);
    stopping_ = true;
  }
  timer_.notify_all();
  // Joined first, so the last flush runs alone and picks up changes made after the thread's final
  // one.
  thread_.join();
  try {
    flush();
  } catch (const std::exception&) {
  }
}

}  // namespace kiv::testserver
