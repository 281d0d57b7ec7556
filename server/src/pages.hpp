#pragma once
// The service's HTML pages.
#include <string_view>

namespace tavio::service {

// GET /dashboard/api-keys: sign in, then create and revoke API keys (and, for the owner,
// add accounts). Everything runs in the page against the JSON API.
std::string_view dashboard_page();

// GET /connect/google: explains that this service has no Google sign-in.
std::string_view google_page();

}  // namespace tavio::service
