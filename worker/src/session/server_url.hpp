#pragma once

#include "util/url.hpp"

#include <string_view>

namespace kiv::worker {

// The "server" of a request, accepted only when its normal form is the one
// configured homeserver address; otherwise "invalid server". A text that is no
// URL at all fails with the URL parser's own text.
matrix::util::Url parse_server_url(std::string_view text);

}  // namespace kiv::worker
