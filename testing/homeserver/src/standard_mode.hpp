#pragma once
// The double as a standard homeserver: without the service's own endpoints
// and login types, and without the authenticated media of Matrix 1.11.
#include "router.hpp"

#include <optional>

namespace kiv::testserver {

// The answer a standard homeserver gives instead of this endpoint, if any.
std::optional<Reply> standard_server_refusal(const State& state, const httplib::Request& req);
// Leaves out of an answer what a standard homeserver would not offer.
void standard_server_answer(const State& state, const httplib::Request& req, Reply& reply);
// Control: PUT server_mode {service_endpoints?, authenticated_media?}.
void register_server_mode(Router& router);

}  // namespace kiv::testserver
