#pragma once
// An exclusive advisory lock (flock) on a file beside a store, held for the
// life of the object, so one process owns a store at a time.
#include <filesystem>

namespace kiv::matrix::store {

class LockFile {
 public:
  // Fails with StoreError("store is in use by another process") when held
  // elsewhere (also by another LockFile in this process).
  explicit LockFile(const std::filesystem::path& file);
  ~LockFile();
  LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LockFile& operator=(LockFile&&) = delete;
  LockFile(const LockFile&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace kiv::matrix::store
