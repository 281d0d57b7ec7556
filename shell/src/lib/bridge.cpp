/*
 * Takes a page's command message through to its answer. handle_message parses the JSON and passes
 * name and arguments to invoke, which finds the command, checks the grant and the argument shape,
 * and runs the handler. Handlers read their arguments with the *_arg functions, which throw
 * CommandFailure on bad input; invoke turns that into an error outcome, and reply_json puts an
 * outcome in the form sent to the page. A handler may answer after invoke has returned, by keeping
 * a copy of the respond callback.
 */
#include "lib/bridge.hpp"

#include <cmath>
#include <memory>

namespace tavio::shell {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::NotAllowed: return "not_allowed";
    case ErrorKind::InvalidArgs: return "invalid_args";
    case ErrorKind::Failed: return "failed";
  }
  return "failed";
}

void fail(ErrorKind kind, std::string message) { throw CommandFailure{{kind, std::move(message)}}; }

namespace {

// Does not return, so the readers may dereference their pointer right after the check. A sample
// message: "invalid args for command path:join: paths is required".
[[noreturn]] void bad_arg(const Call& call, std::string_view key, std::string_view what) {
  fail(ErrorKind::InvalidArgs,
       "invalid args for command " + std::string(call.command) + ": " + std::string(key) + " " + std::string(what));
}

}  // namespace

const Json* optional_arg(const Call& call, std::string_view key) {
  const auto it = call.args.find(key);
  // An explicit null counts as absent. The pointer leads into call.args and is valid only as long
  // as those are.
  if (it == call.args.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string string_arg(const Call& call, std::string_view key) {
  const Json* v = optional_arg(call, key);
  if (v == nullptr) bad_arg(call, key, "is required");
  if (!v->is_string()) bad_arg(call, key, "must be a string");
  return v->get<std::string>();
}

std::optional<std::string> optional_string_arg(const Call& call, std::string_view key) {
  const Json* v = optional_arg(call, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) bad_arg(call, key, "must be a string");
  return v->get<std::string>();
}

bool bool_arg(const Call& call, std::string_view key, bool fallback) {
  const Json* v = optional_arg(call, key);
  if (v == nullptr) return fallback;
  // No coercion: 0 or "false" is refused rather than read as false.
  if (!v->is_boolean()) bad_arg(call, key, "must be true or false");
  return v->get<bool>();
}

std::optional<long long> optional_int_arg(const Call& call, std::string_view key, long long min, long long max) {
  const Json* v = optional_arg(call, key);
  if (v == nullptr) return std::nullopt;
  long long n = 0;
  if (v->is_number_integer()) {
    // Checked before the signed conversion, which would wrap: 18446744073709551615 would turn into
    // -1 and could pass the range test below.
    if (v->is_number_unsigned() && v->get<unsigned long long>() > static_cast<unsigned long long>(max)) {
      bad_arg(call, key, "is out of range");
    }
    n = v->get<long long>();
  } else if (v->is_number_float()) {
    const double d = v->get<double>();
    // 3.0 is taken as 3, while 3.5 is refused.
    if (!std::isfinite(d) || d != std::trunc(d)) bad_arg(call, key, "must be a whole number");
    // Past what a long long holds a double has no conversion to one.
    if (d < -0x1p63 || d >= 0x1p63) bad_arg(call, key, "is out of range");
    n = static_cast<long long>(d);
  } else {
    bad_arg(call, key, "must be a whole number");
  }
  if (n < min || n > max) bad_arg(call, key, "is out of range");
  return n;
}

std::vector<std::string> string_list_arg(const Call& call, std::string_view key) {
  const Json* v = optional_arg(call, key);
  if (v == nullptr) bad_arg(call, key, "is required");
  if (!v->is_array()) bad_arg(call, key, "must be a list of strings");
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) bad_arg(call, key, "must be a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

void Bridge::add(std::string name, Handler handler, bool needs_grant) {
  // Adding a name again replaces the earlier handler and its grant setting.
  commands_[std::move(name)] = Entry{std::move(handler), needs_grant};
}

void Bridge::invoke(std::string_view window, std::string_view command, const Json& args, Host& host,
                    Respond respond) const {
  // The page gets exactly one answer, whatever the handler does.
  auto answered = std::make_shared<bool>(false);
  // The flag is shared, so all copies of once, including one kept by a dialog callback, see the
  // first answer and drop later ones.
  Respond once = [answered, respond = std::move(respond)](Outcome outcome) {
    if (*answered) return;
    *answered = true;
    respond(std::move(outcome));
  };

  const auto it = commands_.find(command);
  if (it == commands_.end()) {
    once(CommandError{ErrorKind::NotFound, "command " + std::string(command) + " not found"});
    return;
  }
  if (it->second.needs_grant && !permissions_.allows(window, command)) {
    once(CommandError{ErrorKind::NotAllowed,
                      "command " + std::string(command) + " not allowed for window " + std::string(window)});
    return;
  }
  if (!args.is_object() && !args.is_null()) {
    once(CommandError{ErrorKind::InvalidArgs,
                      "invalid args for command " + std::string(command) + ": arguments must be an object"});
    return;
  }
  const Json object_args = args.is_null() ? Json::object() : args;
  // call holds references and views to things that may end with this function, so a handler that
  // answers later must copy respond and whatever else it needs.
  Call call{command, window, object_args, host, once};
  try {
    it->second.handler(call);
  } catch (const CommandFailure& f) {
    // CommandFailure does not derive from std::exception, so it needs its own clause. If the
    // handler had already answered, once drops this error.
    once(f.error);
  } catch (const std::exception& e) {
    once(CommandError{ErrorKind::Failed, std::string(command) + " failed: " + e.what()});
  }
}

void Bridge::handle_message(std::string_view window, std::string_view message, Host& host, Respond respond) const {
  // The false turns exceptions off, so malformed text gives a discarded value instead of a throw.
  Json parsed = Json::parse(message.begin(), message.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    respond(CommandError{ErrorKind::InvalidArgs, "a command message must be a JSON object"});
    return;
  }
  const auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) {
    respond(CommandError{ErrorKind::InvalidArgs, "a command message needs the command name in \"cmd\""});
    return;
  }
  const auto args = parsed.find("args");
  // Missing args become null, which invoke treats as {}.
  invoke(window, cmd->get<std::string>(), args == parsed.end() ? Json() : *args, host, std::move(respond));
}

Json reply_json(const Outcome& outcome) {
  if (const auto* value = std::get_if<Json>(&outcome)) return Json{{"ok", true}, {"value", *value}};
  const auto& error = std::get<CommandError>(outcome);
  return Json{{"ok", false}, {"kind", error_kind_name(error.kind)}, {"message", error.message}};
}

}  // namespace tavio::shell
