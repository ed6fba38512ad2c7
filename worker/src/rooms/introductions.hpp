#pragma once
// Introductions that come with one-to-one invitations, kept per room in
// "introductions.sqlite" of the account directory, protected per user.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::worker {

inline constexpr const char* kIntroductionsFile = "introductions.sqlite";
// Received introductions beyond this many rows are dropped, so peers cannot
// grow the store without end.
inline constexpr std::size_t kMaxIntroductions = 10'000;

struct Introduction {
  std::string sender;
  std::string body;
};

// Not empty after trimming white space, at most 500 characters in all.
bool valid_introduction_text(std::string_view text);

std::string serialize_introduction(const Introduction& introduction);
Introduction parse_introduction(std::string_view text);

// Keeps the first introduction of a room; later ones change nothing. A
// received one (`bounded`) is dropped once the store is full.
void store_introduction(const std::filesystem::path& directory, const std::string& room_id,
                        const Introduction& introduction, bool bounded = false);
std::optional<Introduction> load_introduction(const std::filesystem::path& directory,
                                              const std::string& room_id);

}  // namespace kiv::worker
