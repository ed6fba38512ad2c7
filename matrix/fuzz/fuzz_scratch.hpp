#pragma once
// Set-up shared by the crypto machine targets.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "crypto/machine.hpp"

// The machines' stores go to memory (/dev/shm) where the system has it: on a
// disk every commit waits for it.
inline void fuzz_stores_in_memory() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) ::setenv("TMPDIR", "/dev/shm", 1);
}

// What a server's sync reports with a full stock of one-time keys: a sync
// without it means none are left, and the machine would make and sign a new
// stock for every input.
inline const std::map<std::string, std::int64_t> kFullStock = {{"signed_curve25519", 50}};

// Answers what the machine wants to send as a server that takes nothing but
// the key upload: a refused upload would leave its one-time keys unpublished,
// and every later call would sign them all again.
inline void answer_outgoing(kiv::matrix::crypto::Machine& machine) {
  for (auto& r : machine.outgoing_requests()) {
    if (r.kind == kiv::matrix::crypto::OutgoingRequest::Kind::keys_upload)
      machine.mark_sent(r.id, {{"one_time_key_counts", {{"signed_curve25519", 50}}}});
    else
      machine.mark_failed(r.id);
  }
}
