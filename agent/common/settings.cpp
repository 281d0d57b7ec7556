/*
 * Fills a Settings from environment variables and holds the process-wide instance. A variable that
 * is not set leaves the default alone. Loading stops at the first unusable number and returns its
 * message, with the fields read before it already assigned. The loader writes only to the object
 * it is given.
 */
#include "common/settings.hpp"

#include "common/strings.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace tavio {
namespace {

// Keeps unset apart from empty: MODEL set to "" replaces the default with an empty string.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A whole number in decimal with an optional sign and surrounding blanks.
std::optional<long long> parse_whole(const std::string& text) {
  const std::string s = trim(text);
  if (s.empty()) return std::nullopt;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  // strtoll would read "12abc" as 12, so everything after the sign must be a digit.
  for (std::size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  }
  // strtoll does not clear errno on success, so an old ERANGE would look like an overflow.
  errno = 0;
  const long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> load_settings_from_env(Settings& out) {
  if (auto v = env("PROXY_URL")) out.proxy_url = *v;
  if (auto v = env("PROXY_API_KEY")) out.proxy_api_key = *v;
  if (auto v = env("MODEL")) out.model = *v;
  if (auto v = env("CONTEXT_WINDOW")) {
    const auto n = parse_whole(*v);
    if (!n) return "CONTEXT_WINDOW must be a whole number, got '" + *v + "'";
    if (*n <= 0) return "CONTEXT_WINDOW must be greater than zero, got '" + *v + "'";
    out.context_window = *n;
  }
  if (auto v = env("AGENT_HOST")) out.agent_host = *v;
  if (auto v = env("AGENT_PORT")) {
    const auto n = parse_whole(*v);
    if (!n || *n < 0 || *n > 65535) return "AGENT_PORT must be a port number, got '" + *v + "'";
    out.agent_port = static_cast<unsigned short>(*n);
  }
  // Assigned rather than appended, so loading again starts the list afresh.
  out.allowed_origins = {SHELL_ORIGIN};
  if (auto v = env("AGENT_ALLOWED_ORIGINS")) {
    std::string_view rest = *v;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // Without a comma, substr takes all that is left. "x/, ,y" yields "x" and "y".
      std::string item = trim(rest.substr(0, comma));
      while (!item.empty() && item.back() == '/') item.pop_back();
      if (!item.empty()) out.allowed_origins.push_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (auto v = env("AGENT_TOKEN")) out.agent_token = *v;
  for (const std::string id : PROVIDER_URL_IDS) {
    std::string name = "TAVIO_PROVIDER_URL_";
    // Works for ids made of a to z only: "local" gives TAVIO_PROVIDER_URL_LOCAL.
    for (const char c : id) name += static_cast<char>(c - 'a' + 'A');
    auto v = env(name.c_str());
    if (!v) continue;
    std::string url = trim(*v);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!url.empty()) out.provider_urls[id] = url;
  }
  return std::nullopt;
}

Settings& settings() {
  static Settings s;
  return s;
}

}  // namespace tavio
