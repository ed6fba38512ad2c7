// The first frame of a 10 MiB 1080p H.264 MP4 (made with ffmpeg here):
// time per decode and the process's peak memory.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "video_frame.h"

namespace {

// On Linux ru_maxrss is in KiB. It is a high-water mark that never falls, so a later reading
// includes everything before it.
long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char folder[] = "/tmp/kiv-bench-frame-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string path = std::string(folder) + "/clip.mp4";
  // About 10 MiB: 10 seconds of busy 1080p at 8 Mbit/s.
  const std::string make =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=10 "
      "-c:v libx264 -preset veryfast -b:v 8400k -maxrate 8400k -bufsize 16M -pix_fmt yuv420p '" +
      path + "'";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg failed\n");
    return 1;
  }
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  // The clip is in memory by now, so the decodes below involve no reading of this file.
  std::remove(path.c_str());
  rmdir(folder);
  // Taken after the clip is loaded, so the input buffer counts in this figure too.
  const long before = peakRssKiB();
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto frame = kiv::host::platform::decodeFirstVideoFrame(bytes.data(), bytes.size());
    const auto end = std::chrono::steady_clock::now();
    // The frame is expected scaled down to a width of 360: 1080 * 360 / 1920 is 202.5, and the
    // height must be 202.
    if (!frame || frame->width != 360 || frame->height != 202) {
      std::fprintf(stderr, "no frame\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("input: %.1f MiB, 1920x1080 H.264\n", bytes.size() / 1048576.0);
  std::printf("decode: fastest %.1f ms, slowest %.1f ms over %zu decodes\n", ms.front(), ms.back(),
              ms.size());
  std::printf("peak memory: %.1f MiB process (%.1f MiB before decoding, input included)\n",
              peakRssKiB() / 1024.0, before / 1024.0);
  // With 20 sorted times, index 10 is the upper of the two middle values.
  std::printf("first frame: %.1f ms median (goal <= 150 ms), peak %.1f MiB (goal <= 80 MiB)\n",
              ms[ms.size() / 2], peakRssKiB() / 1024.0);
  return 0;
}
