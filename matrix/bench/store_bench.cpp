// Store throughput: sealed custom-value writes and reads for 1 KiB and 1 MiB
// values, and raw sealing speed. Prints figures; the last line is the
// headline (1 KiB writes per second in batches of 100 per transaction).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "secret/random.hpp"
#include "store/store.hpp"

using namespace kiv::matrix;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures {
  double per_second;
  double mb_per_second;
};

// All values hold the same random bytes, under keys built from size and index. With count 20000
// and batch 100 this makes 200 transactions.
Figures writes(store::Store& s, std::size_t count, std::size_t size, std::size_t batch) {
  std::vector<std::uint8_t> value(size);
  secret::fill_random(value);
  auto start = Clock::now();
  for (std::size_t i = 0; i < count; i += batch) {
    s.transaction([&] {
      // The second bound cuts the last batch short: 250 values in batches of 100 are written as
      // 100, 100 and 50.
      for (std::size_t j = i; j < i + batch && j < count; ++j)
        s.set_custom_value("kiv.bench." + std::to_string(size) + "." + std::to_string(j), value);
    });
  }
  double t = seconds_since(start);
  // MB here means 1e6 bytes, so 20000 values of 1024 bytes are 20.48 MB.
  return {count / t, count * size / t / 1e6};
}

// Needs an earlier writes() on the same store with the same size and at least this count, because
// the keys are rebuilt from both and each result is dereferenced directly.
Figures reads(store::Store& s, std::size_t count, std::size_t size) {
  auto start = Clock::now();
  std::size_t total = 0;
  for (std::size_t j = 0; j < count; ++j)
    total +=
        s.get_custom_value("kiv.bench." + std::to_string(size) + "." + std::to_string(j))->size();
  double t = seconds_since(start);
  // A mismatch is only reported; the figures are still returned.
  if (total != count * size) std::printf("unexpected read size\n");
  return {count / t, count * size / t / 1e6};
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-bench-store-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  std::filesystem::path dir = tmpl;
  // Declared outside the block so that the headline can be printed after the store is closed and
  // its directory removed.
  Figures small_writes{};
  {
    auto open_start = Clock::now();
    store::Store s = store::Store::open(dir / "bench.sqlite3", secret::random_hex_secret());
    std::printf("store open with key derivation: %.0f ms\n", seconds_since(open_start) * 1e3);

    small_writes = writes(s, 20000, 1024, 100);
    Figures small_reads = reads(s, 20000, 1024);
    // The size is part of the key, so these values do not replace the 1 KiB ones. Each transaction
    // carries 10 MiB.
    Figures big_writes = writes(s, 100, 1 << 20, 10);
    Figures big_reads = reads(s, 100, 1 << 20);
    std::printf("1 KiB sealed writes: %.0f writes/s, %.1f MB/s\n", small_writes.per_second,
                small_writes.mb_per_second);
    std::printf("1 KiB reads: %.0f reads/s, %.1f MB/s\n", small_reads.per_second,
                small_reads.mb_per_second);
    std::printf("1 MiB sealed writes: %.1f writes/s, %.1f MB/s\n", big_writes.per_second,
                big_writes.mb_per_second);
    std::printf("1 MiB reads: %.1f reads/s, %.1f MB/s\n", big_reads.per_second,
                big_reads.mb_per_second);

    // The context is 40 bytes, each of value 7; the parentheses matter, as braces would make a
    // list of two bytes.
    std::vector<std::uint8_t> value(1 << 20), context(40, 7);
    secret::fill_random(value);
    auto start = Clock::now();
    // Summing the sizes uses each sealed result, and the check below makes the sum matter to the
    // program.
    std::size_t sealed = 0;
    for (int i = 0; i < 300; ++i) sealed += s.cipher().seal(value, context).size();
    double t = seconds_since(start);
    std::printf("sealing 1 MiB values: %.0f MB/s\n", 300.0 * value.size() / t / 1e6);
    if (sealed == 0) return 1;
  }
  // The store went out of scope with the block above, so its directory is removed only after it.
  std::filesystem::remove_all(dir);
  std::printf("1 KiB sealed writes in batches of 100: %.0f writes/s\n", small_writes.per_second);
  return 0;
}
