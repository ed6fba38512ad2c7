// The worker's local files as a user's disk may hold them: the saved account
// ("account.dpapi"), the store passphrase ("store.dpapi"), a partner's trusted
// devices and the interface state, each sealed and as foreign bytes. What a
// reader accepts must come back the same after it is written again, or the
// next start could not read what this one stored. Each input goes to one
// reader, picked by its first byte ('a' + index in kReaders); the rest is
// the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "device_trust/trust_store.hpp"
#include "protocol/line_codec.hpp"
#include "router/chat_state.hpp"
#include "secret/dpapi.hpp"
#include "session/saved_account.hpp"

#include "scratch.hpp"

using namespace kiv::worker;
namespace fs = std::filesystem;

namespace {

fs::path folder() { return fuzz_scratch("files"); }

std::vector<std::uint8_t> sealed(std::span<const std::uint8_t> bytes) {
  return kiv::matrix::secret::dpapi_protect(bytes);
}

// Written as a user's disk would hold it (no fsync: the readers are fuzzed,
// not the writer), with plain calls: a stream's open and close cost more than
// the reader.
void put(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

template <typename F>
void quietly(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
    // Refused: the caller's failure ("unreadable saved account", ...).
  }
}

void check(bool same) {
  if (!same) std::abort();
}

// The saved account, through the file as a restart reads it.
void saved_account(std::span<const std::uint8_t> bytes) {
  quietly([&] {
    const fs::path account = folder() / "account";
    put(account / kAccountFile, sealed(bytes));
    if (const auto read = read_saved_account(account)) {
      const SavedAccount again = deserialize_saved_account(serialize_saved_account(*read));
      check(again.server == read->server && again.passphrase == read->passphrase &&
            again.session.user_id == read->session.user_id &&
            again.session.device_id == read->session.device_id &&
            again.session.access_token == read->session.access_token &&
            again.session.refresh_token == read->session.refresh_token);
    }
  });
}
void foreign_saved_account(std::span<const std::uint8_t> bytes) {
  quietly([&] {
    const fs::path account = folder() / "account";
    put(account / kAccountFile, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    (void)read_saved_account(account);
  });
}
void store_passphrase(std::span<const std::uint8_t> bytes) {
  quietly([&] {
    const fs::path account = folder() / "account";
    put(account / kStorePassphraseFile, sealed(bytes));
    (void)load_store_passphrase(account);
  });
}
// A partner's trusted devices.
void trusted_devices(std::span<const std::uint8_t> bytes) {
  quietly([&] {
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const TrustedDeviceMap map = parse_device_trust(text);
    const TrustedDeviceMap again = parse_device_trust(serialize_device_trust(map));
    check(again.size() == map.size());
    for (const auto& [device, record] : map) {
      const auto it = again.find(device);
      check(it != again.end() && it->second.fingerprint == record.fingerprint &&
            it->second.manual == record.manual);
    }
  });
}
// The interface state, sealed as the worker stores it and as foreign bytes.
void chat_state(std::span<const std::uint8_t> bytes) {
  quietly([&] {
    if (const auto state = read_chat_state(sealed(bytes))) {
      const std::string line = encode_line(*state);
      const auto again = parse_line(std::string_view(line).substr(0, line.size() - 1));
      check(again && *again == *state);
    }
  });
}
void foreign_chat_state(std::span<const std::uint8_t> bytes) {
  quietly([&] { (void)read_chat_state(std::vector<std::uint8_t>(bytes.begin(), bytes.end())); });
}

using Reader = void (*)(std::span<const std::uint8_t>);
constexpr Reader kReaders[] = {saved_account,    foreign_saved_account,
                               store_passphrase, trusted_devices,
                               chat_state,       foreign_chat_state};
constexpr std::size_t kReaderCount = sizeof(kReaders) / sizeof(kReaders[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    fs::remove_all(folder());
    fs::create_directories(folder() / "account");
    ::setenv("KIV_SECRET_KEY_FILE", (folder() / "secret.key").c_str(), 1);
    std::atexit([] { fs::remove_all(folder()); });
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  // 'a' picks the first reader; every byte picks one.
  const Reader reader = kReaders[static_cast<std::uint8_t>(data[0] - 'a') % kReaderCount];
  reader(std::span<const std::uint8_t>(data + 1, size - 1));
  return 0;
}
