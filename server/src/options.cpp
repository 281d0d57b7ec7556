/*
 * Turns environment variables and command-line flags into one ServiceOptions. The caller runs
 * options_from_env(), then apply_flags(), then finish_options(), so that flags overwrite the
 * environment and the final host is the one checked. Functions that return an optional string
 * report failure through it: nullopt means success, a text is the message for the user. After a
 * failure the options may be partly filled and should not be used.
 */
#include "options.hpp"

#include "common/asio.hpp"
#include "common/strings.hpp"

#include <cstdlib>

namespace tavio::service {
namespace {

// Accepts digits with blanks around them and a value within lo and hi, both included. Signs,
// decimals and trailing text give nullopt.
std::optional<long long> parse_whole(const std::string& text, long long lo, long long hi) {
  const std::string s = trim(text);
  // Eighteen digits fit in a long long, so std::stoll below cannot go out of range.
  if (s.empty() || s.size() > 18) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const long long v = std::stoll(s);
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// Returns the error text and leaves `out` unchanged on failure. Port 0 is accepted.
std::optional<std::string> parse_port(const std::string& text, unsigned short& out) {
  const auto v = parse_whole(text, 0, 65535);
  if (!v) return "port must be a number from 0 to 65535, got '" + text + "'";
  out = static_cast<unsigned short>(*v);
  return std::nullopt;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

EnvGet process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string default_data_dir(const EnvGet& env) {
  // A relative XDG_DATA_HOME is ignored and HOME is used instead; without HOME the path starts at
  // the current folder.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') return *xdg + "/tavio-code";
  const auto home = env("HOME");
  return (home && !home->empty() ? *home : std::string(".")) + "/.local/share/tavio-code";
}

std::optional<std::string> chat_completions_url(std::string_view setting, std::string& out) {
  std::string url = trim(setting);
  if (!starts_with_ci(url, "http://") && !starts_with_ci(url, "https://")) {
    return "UPSTREAM_URL must start with http:// or https://, got '" + url + "'";
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  // A setting ending in "/v1/" becomes "/v1/chat/completions", while one that already ends in the
  // suffix gets nothing added.
  constexpr std::string_view suffix = "/chat/completions";
  if (url.size() < suffix.size() || url.compare(url.size() - suffix.size(), suffix.size(), suffix) != 0) {
    url += suffix;
  }
  out = url;
  return std::nullopt;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  // Parses a literal address and makes no name lookup, so a host name other than "localhost" sets
  // `ec` and is refused.
  const auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

std::optional<std::string> options_from_env(const EnvGet& env, ServiceOptions& out) {
  if (auto v = env("TAVIO_SERVER_HOST"); v && !v->empty()) out.host = trim(*v);
  if (auto v = env("TAVIO_SERVER_PORT"); v && !v->empty()) {
    if (auto err = parse_port(*v, out.port)) return "TAVIO_SERVER_PORT: " + *err;
  }
  if (auto v = env("TAVIO_SERVER_DATA_DIR"); v && !v->empty()) out.data_dir = *v;
  // Gives a default before the flags are read; --data-dir can still replace it.
  if (out.data_dir.empty()) out.data_dir = default_data_dir(env);

  // A blank address counts as unset, so it is not reported as a wrong scheme.
  if (auto v = env("UPSTREAM_URL"); v && !trim(*v).empty()) {
    if (auto err = chat_completions_url(*v, out.upstream_url)) return err;
  }
  if (auto v = env("UPSTREAM_API_KEY")) out.upstream_api_key = trim(*v);
  if (auto v = env("UPSTREAM_TIMEOUT"); v && !v->empty()) {
    const auto n = parse_whole(*v, 1, 24 * 3600);
    if (!n) return "UPSTREAM_TIMEOUT must be a number of seconds, got '" + *v + "'";
    out.upstream_timeout_s = static_cast<long>(*n);
  }
  out.models = ModelMap::from_env(env);

  if (auto v = env("TAVIO_WS_URL")) out.ws_url = trim(*v);
  if (auto v = env("TAVIO_SERVER_ALLOWED_ORIGINS")) {
    // Splits at commas, dropping blanks, trailing slashes and empty items: "a/, ,b" adds "a" and
    // "b". A browser's Origin header has no trailing slash, so an entry that kept one would not
    // equal it.
    std::string_view rest = *v;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string item = trim(rest.substr(0, comma));
      while (!item.empty() && item.back() == '/') item.pop_back();
      if (!item.empty()) out.allowed_origins.push_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (auto v = env("TAVIO_TOKEN_TTL_DAYS"); v && !v->empty()) {
    const auto n = parse_whole(*v, 1, 3650);
    if (!n) return "TAVIO_TOKEN_TTL_DAYS must be a number of days from 1 to 3650, got '" + *v + "'";
    // *n is a long long, so the product is computed in 64 bits: 30 days give 2,592,000,000 ms, too
    // many for 32 bits.
    out.accounts.token_ttl_ms = *n * 24 * 3600 * 1000;
  }
  return std::nullopt;
}

// Accepts both "--port 9000" and "--port=9000". `args` is replaced only on success, by the
// arguments not consumed here.
std::optional<std::string> apply_flags(std::vector<std::string>& args, ServiceOptions& out) {
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string name = a, value;
    bool has_value = false;
    // Splits at the first "=", so a value may itself contain "=".
    if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (name != "--host" && name != "--port" && name != "--data-dir") {
      rest.push_back(a);
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return name + " needs a value";
      // The next argument is taken as the value whatever it looks like, and the loop then skips
      // it.
      value = args[++i];
    }
    if (name == "--host") {
      out.host = value;
    } else if (name == "--port") {
      if (auto err = parse_port(value, out.port)) return "--port: " + *err;
    } else {
      if (value.empty()) return "--data-dir needs a value";
      out.data_dir = value;
    }
  }
  args = std::move(rest);
  return std::nullopt;
}

std::optional<std::string> finish_options(ServiceOptions& out) {
  if (!is_loopback_host(out.host)) {
    return "tavio-server listens on loopback only (127.0.0.1, ::1 or localhost), got '" + out.host + "'";
  }
  if (out.data_dir.empty()) return "no data folder: set TAVIO_SERVER_DATA_DIR or --data-dir";
  return std::nullopt;
}

}  // namespace tavio::service
