#pragma once

#include <QString>

namespace kiv {

// A new transaction id: "kiv-", microseconds since the epoch, "-" and a
// secure random number below 2^30. Names queued texts and uploads, forwards,
// folders and organizer revisions.
QString newTransaction();

}  // namespace kiv
