// Attachment encryption of 10 MiB: AES-256-CTR and SHA-256 of the ciphertext.
#include <chrono>
#include <cstdio>
#include <string>

#include "crypto/attachment.hpp"

// Times ten rounds each way and reports the fastest, since other load on the machine can only make
// a round slower. A round whose decrypted size differs from the input ends the run with 1.
int main() {
  using Clock = std::chrono::steady_clock;
  std::string data(std::size_t{10} << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 24);
  constexpr int kRounds = 10;
  double best_enc = 1e9, best_dec = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    auto enc = kiv::matrix::crypto::encrypt_attachment(data);
    double e = std::chrono::duration<double>(Clock::now() - t0).count();
    auto t1 = Clock::now();
    std::string back = kiv::matrix::crypto::decrypt_attachment(enc.ciphertext, enc.file);
    double d = std::chrono::duration<double>(Clock::now() - t1).count();
    if (back.size() != data.size()) return 1;
    best_enc = std::min(best_enc, e);
    best_dec = std::min(best_dec, d);
  }
  // Rates are in decimal megabytes: 10 MiB is 10,485,760 bytes, so about 10.49 MB, divided by the
  // best time.
  double mb = static_cast<double>(data.size()) / 1e6;
  std::printf("attachment decrypt of 10 MiB (hash check included): %.0f MB/s\n", mb / best_dec);
  std::printf("attachment encrypt of 10 MiB: %.0f MB/s\n", mb / best_enc);
  return 0;
}
