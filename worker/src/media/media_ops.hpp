#pragma once
// The handlers of attachments, forwarding, the service directory and GIF
// search, for the router.

#include "media/attachment_download.hpp"
#include "media/gif_search.hpp"
#include "messages/forward.hpp"
#include "session/directory.hpp"
