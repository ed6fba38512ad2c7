#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::worker {

// The Matrix session the client reports after signing in.
struct StoredSession {
  std::string user_id;
  std::string device_id;
  std::string access_token;
  std::optional<std::string> refresh_token;
};

// What "account.dpapi" holds: enough to sign in again after a restart.
struct SavedAccount {
  std::string server;      // the accepted homeserver address, normal form
  std::string passphrase;  // the store passphrase
  StoredSession session;
};

// Compact JSON, keys in field order; "refresh_token" only when there is one.
std::string serialize_saved_account(const SavedAccount& account);

// Keys in any order, unknown keys ignored; a missing or repeated key or a
// value of the wrong type fails with "unreadable saved account".
SavedAccount deserialize_saved_account(const std::string& text);

// The account directory's files.
inline constexpr const char* kAccountFile = "account.dpapi";
inline constexpr const char* kAccountTempFile = "account.tmp";
inline constexpr const char* kStorePassphraseFile = "store.dpapi";
inline constexpr const char* kStorePassphraseTempFile = "store.tmp";
inline constexpr const char* kStoreFolder = "store";

// The whole file, or nothing when it does not exist; other read failures throw.
std::optional<std::vector<std::uint8_t>> read_file_if_exists(const std::filesystem::path& path);

// Writes `temp` (0600, fsync) and renames it over `target`, so `target` is
// always either the old file or the complete new one.
void replace_file(const std::filesystem::path& temp, const std::filesystem::path& target,
                  const std::vector<std::uint8_t>& bytes);

// The account directory, created 0700 when missing.
void ensure_account_directory(const std::filesystem::path& directory);

// The store passphrase of the directory, made and saved at the first call.
std::string load_store_passphrase(const std::filesystem::path& directory);

// Protects and writes "account.dpapi" by way of "account.tmp".
void write_saved_account(const std::filesystem::path& directory, const SavedAccount& account);

// Reads and unprotects "account.dpapi"; nothing when the file does not exist.
std::optional<SavedAccount> read_saved_account(const std::filesystem::path& directory);

}  // namespace kiv::worker
