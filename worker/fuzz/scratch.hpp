#pragma once
// The folder of one fuzz target's files: in memory (/dev/shm) where the
// system has it, since on a disk every store commit and truncated file waits
// for the disk and a run would mostly wait.
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

inline std::filesystem::path fuzz_scratch(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  return base / ("kiv-fuzz-" + name + "-" + std::to_string(::getpid()));
}
