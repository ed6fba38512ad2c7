// The strict key-query reader on the largest answer a group send may bring:
// 50 partners with 100 cross-signed devices each, every signature checked.
#include "device_trust/key_query.hpp"

#include "trust_keys.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// Builds the answer once, outside the timed part, then reads it in each round and reports the
// fastest, the one least disturbed by other load. The optional arguments are the number of users
// and of rounds.
int main(int argc, char** argv) {
  using namespace kiv::worker;
  const int users = argc > 1 ? std::stoi(argv[1]) : 50;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  json answer;
  std::vector<std::string> ids;
  for (int u = 0; u < users; ++u) {
    const std::string user = "@user" + std::to_string(u) + ":localhost";
    ids.push_back(user);
    const auto master = testing::SigningKey::make();
    const auto ssk = testing::SigningKey::make();
    json ssk_object = testing::cross_signing_key(user, "self_signing", ssk);
    // Trust runs from the master key to the self-signing key and from that to each device. Both
    // objects are signed before they are copied into the answer, since the copy would otherwise
    // lack the signature.
    master.sign(ssk_object, user, master.pub);
    answer["master_keys"][user] = testing::cross_signing_key(user, "master", master);
    answer["self_signing_keys"][user] = ssk_object;
    for (int d = 0; d < static_cast<int>(kMaxQueriedDevices); ++d) {
      const std::string device = "DEV" + std::to_string(d);
      json entry = testing::device_entry(user, device, testing::SigningKey::make(),
                                         testing::random_curve_key());
      ssk.sign(entry, user, ssk.pub);
      answer["device_keys"][user][device] = entry;
    }
  }
  double best = 1e9;
  std::size_t cross_signed = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const QueriedKeys read = read_queried_keys(answer, ids);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ms);
    // Starts again each round so the count covers one answer: 50 users with 100 devices give 5000,
    // not 25000 after five rounds.
    cross_signed = 0;
    for (const auto& [user, keys] : read) {
      cross_signed += keys.cross_signed.size();
    }
  }
  std::printf("users: %d devices each: %zu cross-signed read: %zu\n", users, kMaxQueriedDevices,
              cross_signed);
  std::printf("%.1f ms per answer\n", best);
  // The run fails unless the last round counted every device as cross-signed, so a fast time from
  // a reader that dropped devices does not pass.
  return cross_signed == static_cast<std::size_t>(users) * kMaxQueriedDevices ? 0 : 1;
}
