#pragma once
// The page's way to native code: a named command with JSON arguments, checked against the
// permission table of the calling window, answered once with a value or an error.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "lib/app_config.hpp"
#include "lib/host.hpp"

namespace tavio::shell {

using Json = nlohmann::json;

enum class ErrorKind { NotFound, NotAllowed, InvalidArgs, Failed };
std::string_view error_kind_name(ErrorKind kind);

struct CommandError {
  ErrorKind kind;
  std::string message;
};

// Thrown by argument readers and handlers; the bridge turns it into the call's answer.
struct CommandFailure {
  CommandError error;
};
[[noreturn]] void fail(ErrorKind kind, std::string message);

using Outcome = std::variant<Json, CommandError>;
using Respond = std::function<void(Outcome)>;

struct Call {
  std::string_view command;
  std::string_view window;  // label of the calling window
  const Json& args;         // always an object
  Host& host;
  Respond respond;  // call exactly once, now or later
};

using Handler = std::function<void(Call&)>;

// Readers of a call's arguments; they throw an InvalidArgs failure naming the command and key.
const Json* optional_arg(const Call& call, std::string_view key);
std::string string_arg(const Call& call, std::string_view key);
std::optional<std::string> optional_string_arg(const Call& call, std::string_view key);
bool bool_arg(const Call& call, std::string_view key, bool fallback);
std::optional<long long> optional_int_arg(const Call& call, std::string_view key, long long min, long long max);
std::vector<std::string> string_list_arg(const Call& call, std::string_view key);

class Bridge {
 public:
  explicit Bridge(Permissions permissions) : permissions_(std::move(permissions)) {}

  // `needs_grant` false: the application's own command, allowed for every window.
  void add(std::string name, Handler handler, bool needs_grant = true);
  bool has(std::string_view name) const { return commands_.find(name) != commands_.end(); }

  // Runs a command for `window`: unknown → NotFound, outside the grant → NotAllowed,
  // arguments that are not an object (or null) → InvalidArgs; otherwise the handler answers.
  void invoke(std::string_view window, std::string_view command, const Json& args, Host& host, Respond respond) const;

  // One message from a page: the JSON text {"cmd": name, "args": {...}}.
  void handle_message(std::string_view window, std::string_view message, Host& host, Respond respond) const;

 private:
  struct Entry {
    Handler handler;
    bool needs_grant;
  };
  Permissions permissions_;
  std::map<std::string, Entry, std::less<>> commands_;
};

// The answer sent back to the page: {"ok":true,"value":...} or {"ok":false,"kind":...,"message":...}.
Json reply_json(const Outcome& outcome);

}  // namespace tavio::shell
