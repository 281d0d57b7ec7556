#pragma once
// Who may open the WebSocket: checks of the handshake's Origin header and access token.
#include <string>
#include <string_view>
#include <vector>

namespace tavio::server {

// True when the handshake may proceed: no Origin header (a local program), or an Origin equal
// to one of `allowed` (trailing "/" ignored).
bool origin_allowed(std::string_view origin, bool has_origin, const std::vector<std::string>& allowed);

// Value of `name` in the query string of `target` ("/ws?token=x"), percent-decoded; empty when absent.
std::string query_param(std::string_view target, std::string_view name);

// Path part of a request target, without the query.
std::string_view target_path(std::string_view target);

// Constant-time comparison of a presented token with the expected one.
bool token_matches(std::string_view presented, std::string_view expected);

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);

}  // namespace tavio::server
