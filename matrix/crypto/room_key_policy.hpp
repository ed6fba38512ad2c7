#pragma once
// Which devices a room key may go to, and which change of the recipients'
// trust starts a new room key. The caller decides trust and writes it as
// each device's local trust; sharing follows it.
#include <set>
#include <string>
#include <utility>

#include "crypto/machine.hpp"

namespace kiv::matrix::crypto {

// (user id, device id)
using DeviceRef = std::pair<std::string, std::string>;

// A current device (listed by the server, keys unchanged) that is not blacklisted.
bool may_receive_room_key(const Device& device);

// A recipient the caller verified. The room key changes whenever the set of
// such recipients changes, so after a device is verified (or loses that
// trust) the next message starts a new session.
bool counts_as_trusted_recipient(const Device& device);

}  // namespace kiv::matrix::crypto
