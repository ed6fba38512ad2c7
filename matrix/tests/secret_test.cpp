#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "secret/dpapi.hpp"
#include "secret/random.hpp"
#include "test_dir.hpp"

using namespace kiv::matrix::secret;
using kiv::matrix::testing::TempDir;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Expects unprotecting (the `false` argument) to fail with one fixed message, whatever the cause,
// so the text does not tell a wrong key from a damaged blob.
void expect_dpapi_failure(std::span<const std::uint8_t> blob, const std::filesystem::path& key) {
  try {
    dpapi_transform(blob, false, key);
    ADD_FAILURE() << "unprotect succeeded";
  } catch (const DpapiError& e) {
    EXPECT_STREQ(e.what(), "Windows DPAPI failed");
  }
}

}  // namespace

TEST(Randomness, HexSecretsAreFreshLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string s = random_hex_secret();
    // Two digits per byte, so 64 characters carry 32 random bytes.
    ASSERT_EQ(s.size(), 64u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 50u);
  for (int i = 0; i < 100; ++i) EXPECT_LT(random_below(3), 3u);
  std::vector<std::uint8_t> big(1 << 20);
  fill_random(big);  // more than one getrandom call's worth
  // A buffer left unfilled would be all zeros; in random data only about one byte in 256 is.
  EXPECT_NE(std::count(big.begin(), big.end(), 0), static_cast<long>(big.size()));
}

TEST(Dpapi, RoundTripCreatesPrivateKeyFile) {
  TempDir dir;
  // Neither config nor KIV exists yet, so protecting has to create the directories too.
  auto key = dir / "config/KIV/secret.key";
  for (std::string_view plain :
       {std::string_view(""), std::string_view("passphrase"), std::string_view("ключ\0x", 9)}) {
    auto blob = dpapi_transform(bytes(plain), true, key);
    // The overhead is a constant 45 bytes, even for empty input.
    EXPECT_EQ(blob.size(), plain.size() + 45);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size())
                  .find("passphrase"),
              std::string_view::npos);
    EXPECT_EQ(dpapi_transform(blob, false, key), bytes(plain));
  }
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // Only the owner may read or write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Two protections of the same text differ (fresh nonce).
  EXPECT_NE(dpapi_protect(bytes("x"), key), dpapi_protect(bytes("x"), key));
}

TEST(Dpapi, TamperedTruncatedAndForeignBlobsFail) {
  TempDir dir;
  auto key = dir / "secret.key";
  auto blob = dpapi_protect(bytes("store passphrase"), key);
  // Flips one bit in each byte position in turn, so no part of the blob, header included, may go
  // unchecked.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    auto bad = blob;
    bad[i] ^= 0x01;
    expect_dpapi_failure(bad, key);
  }
  for (std::size_t n : {std::size_t{0}, std::size_t{4}, std::size_t{20}, blob.size() - 1})
    expect_dpapi_failure(std::span(blob.data(), n), key);
  auto longer = blob;
  longer.push_back(0);
  expect_dpapi_failure(longer, key);
  expect_dpapi_failure(bytes("not a protected blob at all, just text........"), key);
  // Another user's key (another key file) cannot open it.
  expect_dpapi_failure(blob, dir / "other.key");
  EXPECT_FALSE(std::filesystem::exists(dir / "other.key"));  // unprotect never makes a key
  // Now the other key file does exist, so the next failure comes from a wrong key and not from a
  // missing one.
  dpapi_protect(bytes("x"), dir / "other.key");
  expect_dpapi_failure(blob, dir / "other.key");
}

TEST(Dpapi, DamagedKeyFileIsNotReplaced) {
  TempDir dir;
  auto key = dir / "secret.key";
  { std::ofstream(key) << "short"; }
  // A key file of the wrong size is an error. Writing a new key over it would make every blob
  // sealed under the old one unreadable.
  EXPECT_THROW(dpapi_protect(bytes("x"), key), DpapiError);
  EXPECT_EQ(std::filesystem::file_size(key), 5u);
}

TEST(Dpapi, KeyLocationFromEnvironment) {
  TempDir dir;
  ::setenv("KIV_SECRET_KEY_FILE", (dir / "env.key").c_str(), 1);
  EXPECT_EQ(default_secret_key_file(), dir / "env.key");
  // With no path given, the key goes to the file named by the environment variable, as the
  // explicit path two lines on confirms.
  auto blob = dpapi_protect(bytes("x"));
  EXPECT_TRUE(std::filesystem::exists(dir / "env.key"));
  EXPECT_EQ(dpapi_unprotect(blob, dir / "env.key"), bytes("x"));
  ::unsetenv("KIV_SECRET_KEY_FILE");
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  // With KIV_SECRET_KEY_FILE unset, the path is built from XDG_CONFIG_HOME.
  EXPECT_EQ(default_secret_key_file(), dir / "KIV/secret.key");
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(Dpapi, InputOf4GiBFailsBeforeReading) {
  // Address space only: the transform must refuse by size without touching it.
  const std::size_t size = std::size_t{1} << 32;
  // PROT_NONE makes any read of the region crash the test, so a pass proves that the size was
  // checked first.
  void* region =
      ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  TempDir dir;
  EXPECT_THROW(
      dpapi_transform(std::span(static_cast<const std::uint8_t*>(region), size), true, dir / "k"),
      SizeRangeError);
  ::munmap(region, size);
}

TEST(Dpapi, RacingFirstUsesAgreeOnOneKey) {
  TempDir dir;
  auto key = dir / "cfg/secret.key";
  // Several processes protect at once while no key exists; every blob must
  // open afterwards, so they all used the one key that won.
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    pid_t pid = ::fork();
    // The child must leave through _exit: returning would run the rest of the test a second time
    // and let its copy of `dir` delete the directory while the others still use it.
    if (pid == 0) {
      int code = 1;
      try {
        auto blob = dpapi_protect(bytes("secret " + std::to_string(i)), key);
        // The stream is a temporary, closed at the end of this statement, so the blob is on disk
        // before the code turns to 0.
        std::ofstream(dir / ("blob" + std::to_string(i)), std::ios::binary)
            .write(reinterpret_cast<const char*>(blob.data()),
                   static_cast<std::streamsize>(blob.size()));
        code = 0;
      } catch (...) {
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  // Waits for every child before any blob is read, as a file may be incomplete until its writer
  // has exited.
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < 6; ++i) {
    std::ifstream in(dir / ("blob" + std::to_string(i)), std::ios::binary);
    std::vector<std::uint8_t> blob((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(dpapi_unprotect(blob, key), bytes("secret " + std::to_string(i)));
  }
  // No temporary key files are left behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "cfg")) ++files;
  EXPECT_EQ(files, 1);
}
