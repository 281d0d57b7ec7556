#pragma once
// The service's HTML pages. The dashboard pages sign in with an account in the page and then
// work against the JSON API with the session token as a bearer token.
#include <string_view>

namespace tavio::service {

// GET /dashboard/api-keys: sign in, then create and revoke API keys (and, for the owner,
// add accounts).
std::string_view dashboard_page();

// GET /dashboard/model: for the owner, the upstream service's address, API key and models:
// save them, test them with a one-word chat, list the upstream's models to choose from.
std::string_view model_page();

// GET /connect/google: explains that this service has no Google sign-in; its heading and first
// paragraph are these two texts.
std::string_view google_page();
inline constexpr std::string_view GOOGLE_UNAVAILABLE_HEADING = "Google sign-in is not available";
inline constexpr std::string_view GOOGLE_UNAVAILABLE_TEXT =
    "This Tavio Code server runs on your own machine and has no Google sign-in.";

}  // namespace tavio::service
