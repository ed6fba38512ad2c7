/*
 * Takes a non-blocking flock on a file it creates if needed and holds it through the open
 * descriptor; the file stays on disk afterwards.
 */
#include "store/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "store/cipher.hpp"

namespace kiv::matrix::store {

LockFile::LockFile(const std::filesystem::path& file) {
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw StoreError("store lock unavailable");
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is read before close, which may overwrite it.
    bool busy = errno == EWOULDBLOCK;
    ::close(fd_);
    fd_ = -1;
    throw StoreError(busy ? "store is in use by another process" : "store lock unavailable");
  }
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace kiv::matrix::store
