// The tool definitions sent to the model, and the dispatcher that runs a tool call.
#include <cmath>
#include <limits>
#include <optional>
#include <sys/stat.h>

#include "common/utf8.hpp"
#include "tools/internal.hpp"
#include "tools/tools.hpp"

namespace tavio::tools {
namespace detail {
namespace {

// Whole numbers beyond this are held at it, so offset + limit cannot overflow.
constexpr long long INTEGER_BOUND = 1LL << 62;

json param(const char* type, const char* description) { return json{{"type", type}, {"description", description}}; }

// Wraps one function in the nested form of a tool definition. The argument schema is an object
// whose `required` array names the arguments the model must give.
json tool(const char* name, const char* description, json properties, json required) {
  json parameters = {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
  json function = {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}};
  return json{{"type", "function"}, {"function", std::move(function)}};
}

// The JSON library reads a braced list of pairs that start with a string as an object, and a lone
// {"path"} as an array of one string.
json make_tools() {
  json tools = json::array();
  tools.push_back(tool("list_directory", "Lists files and subdirectories in a directory path.",
                       {{"path", param("string", "Absolute path to the directory to list.")}}, {"path"}));
  tools.push_back(tool("read_file", "Reads and returns the content of a file.",
                       {{"absolute_path", param("string", "Absolute path to the file to read.")},
                        {"offset", param("number", "0-based line number to start reading from.")},
                        {"limit", param("number", "Maximum number of lines to read.")}},
                       {"absolute_path"}));
  tools.push_back(tool("grep_search", "Search file contents using regex pattern (ripgrep style).",
                       {{"pattern", param("string", "Regex pattern to search for.")},
                        {"path", param("string", "File or directory to search in. Defaults to project root.")},
                        {"glob", param("string", "Glob pattern to filter files (e.g. '*.php').")}},
                       {"pattern"}));
  tools.push_back(tool("glob", "Find files matching a glob pattern.",
                       {{"pattern", param("string", "Glob pattern to match files (e.g. '**/*.php').")},
                        {"path", param("string", "Directory to search in. Defaults to project root.")}},
                       {"pattern"}));
  tools.push_back(tool("run_shell_command", "Execute a shell command and return output.",
                       {{"command", param("string", "Shell command to execute.")}}, {"command"}));
  return tools;
}

// Gives null for a key that is absent or holds JSON null, so callers treat both alike. Arguments
// of another kind, such as an array, throw before the lookup.
const json* find_arg(const json& args, const char* key) {
  if (!args.is_object()) throw std::runtime_error("arguments must be a JSON object");
  const auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

// An empty optional means the argument was not given, which differs from an empty string. A number
// is refused rather than converted.
std::optional<std::string> string_arg(const json& args, const char* key) {
  const json* v = find_arg(args, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw std::runtime_error(std::string("argument '") + key + "' must be a string");
  return v->get<std::string>();
}

// Accepts a number or its decimal text, as a model may send either. 7, 7.9 and "+7" give 7, and
// -7.9 gives -7; true, "7.5", " 7" and "" throw. Only a missing or null argument gives the
// fallback.
long long integer_arg(const json& args, const char* key, long long fallback) {
  const json* v = find_arg(args, key);
  if (!v) return fallback;
  const auto fail = [&]() -> long long {
    throw std::runtime_error(std::string("argument '") + key + "' must be a whole number, not " + v->dump());
  };
  if (v->is_number_integer()) {
    // Large unsigned values have no long long form, so they are lowered to the bound before the
    // conversion on return.
    if (v->is_number_unsigned()) return std::min<unsigned long long>(v->get<unsigned long long>(), INTEGER_BOUND);
    return std::clamp(v->get<long long>(), -INTEGER_BOUND, INTEGER_BOUND);
  }
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    if (std::isnan(d)) return fail();
    // Clamped while still a double, because converting an out-of-range double to an integer is
    // undefined. The bound is a power of two, so a double holds it exactly: 1e30 gives 2^62.
    return static_cast<long long>(std::clamp(d, -static_cast<double>(INTEGER_BOUND), static_cast<double>(INTEGER_BOUND)));
  }
  if (!v->is_string()) return fail();
  const std::string& s = v->get_ref<const std::string&>();
  std::size_t i = s.empty() || (s[0] != '+' && s[0] != '-') ? 0 : 1;
  if (i == s.size()) return fail();
  long long value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return fail();
    value = std::min(value * 10 + (s[i] - '0'), INTEGER_BOUND);
  }
  // s has at least one digit by now, so s[0] exists.
  return s[0] == '-' ? -value : value;
}

}  // namespace detail

// Built on the first call, which C++ makes once even with several threads. The reference stays
// valid until the program ends.
const json& agentic_tools() {
  static const json tools = detail::make_tools();
  return tools;
}

// Predicts from a single stat whether a call will be short. Tools other than list_directory and
// read_file give false without a look at their arguments. A call expected to fail at once counts
// as quick.
bool is_quick_call(const std::string& name, const json& arguments, const std::string& root) {
  const bool listing = name == "list_directory";
  if (!listing && name != "read_file") return false;
  try {
    const std::optional<std::string> given = detail::string_arg(arguments, listing ? "path" : "absolute_path");
    // Listing without a path means the root; read_file has no such default and goes on with an
    // empty string.
    const std::string asked = given.value_or(listing ? root : std::string());
    // stat takes a C string and would stop at the zero byte, measuring "a" when "a\0b" was asked
    // for.
    if (asked.find('\0') != std::string::npos) return true;
    // Only a guess at the size, so the path is not resolved here: the tool resolves and checks
    // it. A path that leaves the project on its face is refused at once.
    std::string path;
    if (root.empty() || root[0] != '/') {
      path = validate_path(asked, root);  // a root relative to the working folder: the tool's own way
    } else {
      path = !asked.empty() && asked[0] == '/' ? asked : detail::join_path(root, asked);
      // Both sides are normalized before the comparison, so ".." parts are judged by where they
      // lead and not by how the path begins.
      if (!detail::is_inside(detail::normalize(path), detail::normalize(root))) return true;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;  // "not found" at once
    // For a folder, st_size is the size of the directory itself, not of the files in it, so it
    // serves only as a hint of how many entries there are.
    if (listing) return !S_ISDIR(st.st_mode) || st.st_size <= QUICK_FOLDER_BYTES;
    return !S_ISREG(st.st_mode) || st.st_size <= QUICK_FILE_BYTES;
  } catch (const std::exception&) {
    return true;  // a refused path or an argument of the wrong kind fails at once
  }
}

// Runs one call and hands back failures as text, so the model can read them. The inner catch keeps
// the tool's own message; the outer one covers whatever else is thrown, including from the
// clean-up of the text.
std::string execute_tool(const std::string& name, const json& arguments, const std::string& root,
                         std::stop_token stop) {
  try {
    // Null arguments leave this empty object in place, so a tool without required arguments can
    // still run.
    json args = json::object();
    if (arguments.is_string()) {
      const std::string& text = arguments.get_ref<const std::string&>();
      try {
        args = json::parse(text);
      } catch (const json::exception&) {
        // The rejected text is repeated and may hold broken UTF-8, hence the clean-up on this
        // early return too.
        return sanitize_utf8("Error: invalid JSON arguments: " + text);
      }
    } else if (!arguments.is_null()) {
      args = arguments;
    }
    std::string out;
    try {
      // Only the shell command gets the stop token and a time limit. write_file changes nothing on
      // disk here; its result is a fixed marker. An unknown name becomes an ordinary result, not
      // an exception.
      if (name == "list_directory") out = detail::tool_list_directory(args, root);
      else if (name == "read_file") out = detail::tool_read_file(args, root);
      else if (name == "grep_search") out = detail::tool_grep_search(args, root);
      else if (name == "glob") out = detail::tool_glob(args, root);
      else if (name == "run_shell_command") out = detail::tool_run_shell(args, root, detail::SHELL_TIME_LIMIT, std::move(stop));
      else if (name == "write_file") out = "PENDING_APPROVAL";
      else out = "Unknown tool: " + name;
    } catch (const std::exception& e) {
      out = "Error executing " + name + ": " + e.what();
    }
    // File contents and command output can hold any bytes. Error messages set in the catch above
    // pass through here as well.
    return is_valid_utf8(out) ? out : sanitize_utf8(out);
  } catch (...) {
    return "Error executing " + name + ": unexpected failure";
  }
}

}  // namespace tavio::tools
