/*
 * Seals and opens byte blobs with XChaCha20-Poly1305 under one key kept in a file. Protecting
 * reads that key, or creates it on first use, and returns header, nonce, ciphertext and tag in one
 * buffer. Opening checks the header, needs an existing key and verifies the tag before giving
 * anything back.
 */
#include "secret/dpapi.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "secret/random.hpp"

namespace kiv::matrix::secret {
namespace {

// Also passed as additional data, so the tag covers these bytes as well as the ciphertext.
constexpr std::array<std::uint8_t, 5> kHeader = {'K', 'I', 'V', 'P', 1};  // magic and version
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// Zeroes the key when it goes out of scope.
struct Key {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// False means just that no file exists. Other failures throw, so the caller does not go on to make
// a new key while an old one is merely unreadable.
bool read_key(const std::filesystem::path& file, Key& key) {
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return false;
    throw DpapiError();
  }
  std::size_t got = 0;
  std::uint8_t extra;
  while (got < kKeyBytes) {
    ssize_t n = ::read(f.fd, key.bytes.data() + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw DpapiError();  // short key file: refuse rather than replace it
    got += static_cast<std::size_t>(n);
  }
  // One more read must find the end of the file: a file of 33 bytes is refused, not cut to 32.
  ssize_t n;
  do {
    n = ::read(f.fd, &extra, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 0) throw DpapiError();
  return true;
}

// A write may take part of the data, so the loop goes on from where it stopped.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Makes the key: written to a private temporary file, then linked into place
// so that a racing process either wins or reads the winner's key.
void create_key(const std::filesystem::path& file, Key& key) {
  std::error_code ec;
  const auto dir = file.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) throw DpapiError();
  }
  fill_random(key.bytes);
  std::string tmp_template =
      (dir.empty() ? std::string(".") : dir.string()) + "/.secret.key.XXXXXX";
  // The call fills in the XXXXXX in place, so the string then names the real file. It sits in the
  // target directory because a hard link cannot cross file systems.
  Fd f{::mkostemp(tmp_template.data(), O_CLOEXEC)};
  if (f.fd < 0) throw DpapiError();
  // Synced before the link, so the final name does not appear ahead of the key's bytes on disk.
  bool ok = ::fchmod(f.fd, 0600) == 0 && write_all(f.fd, key.bytes.data(), key.bytes.size()) &&
            ::fsync(f.fd) == 0;
  // Unlike a rename, link fails when the name exists, so a key made meanwhile by another process
  // is not replaced.
  if (ok && ::link(tmp_template.c_str(), file.c_str()) != 0) {
    ok = false;
    if (errno == EEXIST) {
      ::unlink(tmp_template.c_str());
      // Overwrites the random bytes made above with the winner's key.
      if (read_key(file, key)) return;
      throw DpapiError();
    }
  }
  ::unlink(tmp_template.c_str());
  if (!ok) throw DpapiError();
  if (!dir.empty()) {
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd >= 0) ::fsync(d.fd);
  }
}

void init_sodium() {
  // A repeated call returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) throw DpapiError();
}

}  // namespace

std::filesystem::path default_secret_key_file() {
  if (const char* v = std::getenv("KIV_SECRET_KEY_FILE"); v && *v) return v;
  // Relative or empty values are passed over here and for HOME; the explicit variable above is
  // taken as given.
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v == '/')
    return std::filesystem::path(v) / "KIV" / "secret.key";
  if (const char* v = std::getenv("HOME"); v && *v == '/')
    return std::filesystem::path(v) / ".config" / "KIV" / "secret.key";
  throw DpapiError();
}

std::vector<std::uint8_t> dpapi_transform(std::span<const std::uint8_t> data, bool protect,
                                          const std::filesystem::path& key_file) {
  if (data.size() >= (std::uint64_t{1} << 32)) throw SizeRangeError();
  init_sodium();
  const std::filesystem::path file = key_file.empty() ? default_secret_key_file() : key_file;
  Key key;

  if (protect) {
    if (!read_key(file, key)) create_key(file, key);
    // Sealing 10 bytes gives 5 + 24 + 10 + 16 = 55.
    std::vector<std::uint8_t> out(kHeader.size() + kNonceBytes + data.size() + kTagBytes);
    std::memcpy(out.data(), kHeader.data(), kHeader.size());
    std::uint8_t* nonce = out.data() + kHeader.size();
    fill_random(std::span(nonce, kNonceBytes));
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &written, data.data(),
                                               data.size(), kHeader.data(), kHeader.size(), nullptr,
                                               nonce, key.bytes.data());
    out.resize(kHeader.size() + kNonceBytes + written);
    return out;
  }

  if (data.size() < kHeader.size() + kNonceBytes + kTagBytes ||
      std::memcmp(data.data(), kHeader.data(), kHeader.size()) != 0)
    throw DpapiError();
  // No key is created here, since a fresh one could not open existing data.
  if (!read_key(file, key)) throw DpapiError();
  const std::uint8_t* nonce = data.data() + kHeader.size();
  const std::uint8_t* sealed = nonce + kNonceBytes;
  const std::size_t sealed_size = data.size() - kHeader.size() - kNonceBytes;
  std::vector<std::uint8_t> out(sealed_size - kTagBytes);
  unsigned long long opened = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &opened, nullptr, sealed, sealed_size,
                                                 kHeader.data(), kHeader.size(), nonce,
                                                 key.bytes.data()) != 0)
    throw DpapiError();
  out.resize(opened);
  return out;
}

}  // namespace kiv::matrix::secret
