#pragma once
// The service's settings: command-line flags over environment variables over defaults.
#include "accounts.hpp"
#include "models.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavio::service {

// Looks up one environment variable (nullopt when unset).
using EnvGet = std::function<std::optional<std::string>(const std::string&)>;
EnvGet process_env();

struct ServiceOptions {
  std::string host = "127.0.0.1";  // TAVIO_SERVER_HOST, --host: loopback addresses only
  unsigned short port = 8082;      // TAVIO_SERVER_PORT, --port (0 picks a free port)
  std::string data_dir;            // TAVIO_SERVER_DATA_DIR, --data-dir: holds the account database

  // The upstream settings of the environment; each one that is set wins over the one saved on
  // the dashboard's model page (see upstream_settings.hpp).
  std::string upstream_url;      // UPSTREAM_URL as a full chat-completions address; empty: unset
  std::string upstream_api_key;  // UPSTREAM_API_KEY: sent upstream as a bearer token; empty: unset
  long upstream_timeout_s = 300;  // UPSTREAM_TIMEOUT
  ModelMap models;                // UPSTREAM_MODEL, UPSTREAM_MODEL_<NAME>

  std::string ws_url;                        // TAVIO_WS_URL: agent address handed to the UI at sign-in
  std::vector<std::string> allowed_origins;  // browser origins allowed to call the service
  std::int64_t failure_floor_ms = 1000;      // every failed sign-in is answered after this long
  AccountsOptions accounts;                  // TAVIO_TOKEN_TTL_DAYS sets the token lifetime

  // Tests only: runs on the worker thread that parses a large gateway body, before it does.
  std::function<void()> before_large_body_parse;
};

// `$XDG_DATA_HOME/tavio-code`, else `$HOME/.local/share/tavio-code`.
std::string default_data_dir(const EnvGet& env);

// Fills `out` from the environment; the error text when a value is unusable.
std::optional<std::string> options_from_env(const EnvGet& env, ServiceOptions& out);

// Applies `--host`, `--port` and `--data-dir` from `args` (other arguments are returned in
// order); the error text when a flag is malformed.
std::optional<std::string> apply_flags(std::vector<std::string>& args, ServiceOptions& out);

// Checks the assembled settings: the host must be a loopback address, since the gateway
// takes requests without authorization and the first sign-in creates the owner account.
std::optional<std::string> finish_options(ServiceOptions& out);

// An upstream setting as the chat-completions address: a base address ("…/v1") gets
// "/chat/completions" appended; only http and https are accepted.
std::optional<std::string> chat_completions_url(std::string_view setting, std::string& out);

bool is_loopback_host(const std::string& host);

// The desktop shell's page origin: the sign-in screen calls the service from it.
inline constexpr const char* SHELL_PAGE_ORIGIN = "tavio://localhost";

}  // namespace tavio::service
