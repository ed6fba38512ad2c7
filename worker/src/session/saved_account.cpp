/*
 * Turns a saved account into JSON text and back, and keeps it and the store passphrase as
 * protected files in the account directory. On the way out the record goes through
 * serialize_saved_account, bytes_of and dpapi_protect to replace_file; reading takes the same path
 * backwards. A file that does not exist is an ordinary empty answer, while a failed system call or
 * a record of the wrong shape throws. ensure_account_directory has to run before the first write,
 * because replace_file does not create the folder.
 */
#include "session/saved_account.hpp"

#include "protocol/failure.hpp"
#include "protocol/line_codec.hpp"

#include "secret/dpapi.hpp"
#include "secret/random.hpp"
#include "util/unicode.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::worker {
namespace {

[[noreturn]] void fail_unreadable() { fail("unreadable saved account"); }

// Reads errno, so nothing that may change it can run between the failed call and this one; callers
// that close a descriptor first save errno and put it back.
[[noreturn]] void fail_system(const char* what) {
  fail(std::string(what) + ": " + std::strerror(errno));
}

const std::string& required_text(const json& object, const char* key) {
  const std::string* text = string_member(object, key);
  if (!text) {
    fail_unreadable();
  }
  return *text;
}

// Parses a JSON object refusing any key given twice at its top level.
json parse_unique_keys(const std::string& text) {
  auto value =
      json_util::try_parse_json(text, {.reject_duplicate_keys = true, .duplicate_key_level = 1});
  // Valid JSON that is no object, such as [] or "x", is refused here, so the caller can look up
  // members straight away.
  if (!value || !value->is_object()) {
    fail_unreadable();
  }
  return std::move(*value);
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

std::string serialize_saved_account(const SavedAccount& account) {
  // ordered_json keeps the order in which keys are put in; plain json would sort them.
  nlohmann::ordered_json session = {
      {"user_id", account.session.user_id},
      {"device_id", account.session.device_id},
      {"access_token", account.session.access_token},
  };
  if (account.session.refresh_token) {
    session["refresh_token"] = *account.session.refresh_token;
  }
  const nlohmann::ordered_json record = {
      {"server", account.server},
      {"passphrase", account.passphrase},
      {"session", session},
  };
  // Indent -1 gives a single line. The replace handler writes U+FFFD for bytes that are not UTF-8,
  // where the default handler would throw.
  return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

SavedAccount deserialize_saved_account(const std::string& text) {
  // Checked before parsing, so unprotected bytes that are no text fail with the same message as a
  // broken record.
  if (!matrix::util::is_valid_utf8(text)) {
    fail_unreadable();
  }
  const json record = parse_unique_keys(text);
  SavedAccount account;
  account.server = required_text(record, "server");
  account.passphrase = required_text(record, "passphrase");
  const json* session = object_member(record, "session");
  if (!session) {
    fail_unreadable();
  }
  account.session.user_id = required_text(*session, "user_id");
  account.session.device_id = required_text(*session, "device_id");
  account.session.access_token = required_text(*session, "access_token");
  // An absent key leaves the optional empty, which is how serialize_saved_account writes an
  // account without one; a key that is there with null or a number is refused.
  if (const auto refresh = session->find("refresh_token"); refresh != session->end()) {
    if (!refresh->is_string()) {
      fail_unreadable();
    }
    account.session.refresh_token = refresh->get<std::string>();
  }
  return account;
}

std::optional<std::vector<std::uint8_t>> read_file_if_exists(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT means "no file". If a permission error were answered the same way,
    // load_store_passphrase would make a new passphrase and replace the one the existing store
    // needs.
    if (errno == ENOENT) {
      return std::nullopt;
    }
    fail_system("cannot read account file");
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // close may set errno itself, which would make the message name the wrong error.
      const int saved = errno;
      ::close(fd);
      errno = saved;
      fail_system("cannot read account file");
    }
    // Zero bytes mean end of file. An empty file therefore gives an empty vector, not nullopt.
    if (n == 0) {
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return bytes;
}

void replace_file(const std::filesystem::path& temp, const std::filesystem::path& target,
                  const std::vector<std::uint8_t>& bytes) {
  // Both paths must be on one file system, since rename does not cross them; the callers pass two
  // names in the same directory. O_TRUNC drops what an interrupted run left in the temp file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail_system("cannot write account file");
  }
  ::fchmod(fd, 0600);  // a file left by an older run keeps no wider mode
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      fail_system("cannot write account file");
    }
    // write may take less than it was offered: of 5000 bytes with 4096 taken, the next round
    // starts at offset 4096 and offers 904.
    written += static_cast<std::size_t>(n);
  }
  // The contents must be on disk before the rename, or a power loss could leave the target's name
  // on an incomplete file. A failure up to here leaves the target untouched.
  if (::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fail_system("cannot write account file");
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    fail_system("cannot replace account file");
  }
  // Make the rename itself durable.
  const int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the target is already replaced, so an error from here would report a failed write
  // that did take place.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void ensure_account_directory(const std::filesystem::path& directory) {
  std::error_code ec;
  // An error while looking counts as "no directory"; create_directories then sets ec anew and
  // decides whether the call fails.
  if (!std::filesystem::is_directory(directory, ec)) {
    std::filesystem::create_directories(directory, ec);
    if (ec) {
      fail("cannot create account directory: " + ec.message());
    }
  }
  // Also a folder that was there before: it holds the account's secrets.
  ::chmod(directory.c_str(), 0700);
}

std::string load_store_passphrase(const std::filesystem::path& directory) {
  if (auto stored = read_file_if_exists(directory / kStorePassphraseFile)) {
    const auto plain = matrix::secret::dpapi_unprotect(*stored);
    std::string text(plain.begin(), plain.end());
    if (!matrix::util::is_valid_utf8(text)) {
      fail("store passphrase is not UTF-8");
    }
    return text;
  }
  // Reached only when the file does not exist. The passphrase is written before it is returned, so
  // no caller can encrypt a store with one that was never saved.
  const std::string passphrase = matrix::secret::random_hex_secret();
  replace_file(directory / kStorePassphraseTempFile, directory / kStorePassphraseFile,
               matrix::secret::dpapi_protect(bytes_of(passphrase)));
  return passphrase;
}

void write_saved_account(const std::filesystem::path& directory, const SavedAccount& account) {
  // Protection comes before replace_file opens anything, so a failure in it leaves both the temp
  // file and the old account as they were.
  const auto protected_bytes =
      matrix::secret::dpapi_protect(bytes_of(serialize_saved_account(account)));
  replace_file(directory / kAccountTempFile, directory / kAccountFile, protected_bytes);
}

std::optional<SavedAccount> read_saved_account(const std::filesystem::path& directory) {
  auto stored = read_file_if_exists(directory / kAccountFile);
  if (!stored) {
    return std::nullopt;
  }
  // A file that is there but cannot be decoded throws instead of giving nullopt, which lets
  // callers tell a damaged profile from none.
  const auto plain = matrix::secret::dpapi_unprotect(*stored);
  return deserialize_saved_account(std::string(plain.begin(), plain.end()));
}

}  // namespace kiv::worker
