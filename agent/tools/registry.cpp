// The built-in tools' table and the dispatcher that runs a call through it.
#include "tools/registry.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <sys/stat.h>

#include "common/utf8.hpp"
#include "tools/internal.hpp"
#include "tools/tools.hpp"

namespace tavio::tools {
namespace {

// One argument's entry in a tool's parameter schema; `type` is a schema type name such as "string"
// or "number".
json param(const char* type, const char* description) { return json{{"type", type}, {"description", description}}; }

// Wraps a name and its schema in the two nested objects of a function tool. In the table below, a
// braced list of pairs that start with a string becomes a JSON object, so `properties` maps
// argument names to schemas, while a list such as {"path"} becomes the array that `required`
// needs.
json definition(const char* name, const char* description, json properties, json required) {
  json parameters = {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
  json function = {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}};
  return json{{"type", "function"}, {"function", std::move(function)}};
}

// Only a guess at the size of a look at one folder or file, so the path is not resolved here:
// the tool resolves and checks it. A path that leaves the project on its face, a missing path
// and an argument of the wrong kind all fail at once.
bool quick_look(const json& args, const std::string& root, bool listing) {
  try {
    const std::optional<std::string> given = detail::string_arg(args, listing ? "path" : "absolute_path");
    // A listing without a path looks at the root; a read without one goes on with an empty name.
    const std::string asked = given.value_or(listing ? root : std::string());
    // stat() below stops at the first NUL, so it would measure a different path from the one asked
    // for.
    if (asked.find('\0') != std::string::npos) return true;
    std::string path;
    if (root.empty() || root[0] != '/') {
      path = validate_path(asked, root);  // a root relative to the working folder: the tool's own way
    } else {
      path = !asked.empty() && asked[0] == '/' ? asked : detail::join_path(root, asked);
      // The comparison needs both sides normalized: with root /p/proj, "../x" joins to
      // /p/proj/../x, which starts with the root as text but normalizes to /p/x and is refused.
      if (!detail::is_inside(detail::normalize(path), detail::normalize(root))) return true;
    }
    struct stat st {};
    // stat() follows links, so a link is measured by the size of its target.
    if (::stat(path.c_str(), &st) != 0) return true;  // "not found" at once
    // For a folder, st_size covers the directory itself and not the files in it, so it stands in
    // for the number of entries. Something that is not a folder is quick because the listing ends
    // there.
    if (listing) return !S_ISDIR(st.st_mode) || st.st_size <= QUICK_FOLDER_BYTES;
    // The limit is inclusive: 262144 bytes are quick, 262145 are not.
    return !S_ISREG(st.st_mode) || st.st_size <= QUICK_FILE_BYTES;
  } catch (const std::exception&) {
    // An argument of the wrong kind or a refused path throws here; the tool fails on it just as
    // early, so the call counts as quick.
    return true;
  }
}

// The row order is the order of the definitions sent to the model. The lambdas capture nothing,
// which lets them convert to the plain function pointers in ToolEntry. A row that leaves out
// `quick` gets null and is never a quick call.
std::array<ToolEntry, 6> make_table() {
  return {{
      {"list_directory",
       definition("list_directory", "Lists files and subdirectories in a directory path.",
                  {{"path", param("string", "Absolute path to the directory to list.")}}, {"path"}),
       [](const json& a, const std::string& root, std::stop_token, const Caller&) { return detail::tool_list_directory(a, root); },
       [](const json& a, const std::string& root) { return quick_look(a, root, true); }},
      {"read_file",
       definition("read_file", "Reads and returns the content of a file.",
                  {{"absolute_path", param("string", "Absolute path to the file to read.")},
                   {"offset", param("number", "0-based line number to start reading from.")},
                   {"limit", param("number", "Maximum number of lines to read.")}},
                  {"absolute_path"}),
       [](const json& a, const std::string& root, std::stop_token, const Caller&) { return detail::tool_read_file(a, root); },
       [](const json& a, const std::string& root) { return quick_look(a, root, false); }},
      {"grep_search",
       definition("grep_search", "Search file contents using regex pattern (ripgrep style).",
                  {{"pattern", param("string", "Regex pattern to search for.")},
                   {"path", param("string", "File or directory to search in. Defaults to project root.")},
                   {"glob", param("string", "Glob pattern to filter files (e.g. '*.php').")}},
                  {"pattern"}),
       [](const json& a, const std::string& root, std::stop_token, const Caller&) { return detail::tool_grep_search(a, root); }},
      {"glob",
       definition("glob", "Find files matching a glob pattern.",
                  {{"pattern", param("string", "Glob pattern to match files (e.g. '**/*.php').")},
                   {"path", param("string", "Directory to search in. Defaults to project root.")}},
                  {"pattern"}),
       [](const json& a, const std::string& root, std::stop_token, const Caller&) { return detail::tool_glob(a, root); }},
      {"run_shell_command",
       definition("run_shell_command", "Execute a shell command and return output.",
                  {{"command", param("string", "Shell command to execute.")}}, {"command"}),
       [](const json& a, const std::string& root, std::stop_token stop, const Caller& caller) {
         // Only this row passes on the stop token and the caller; the other tools run to their end
         // once started.
         return detail::tool_run_shell(a, root, detail::SHELL_TIME_LIMIT, std::move(stop), caller);
       },
       nullptr, /*runs_program=*/true},
      // Whole files reach the project through the answer's file listings, not through a call;
      // a call of this name is staged for the user's approval and never offered.
      {"write_file", nullptr, [](const json&, const std::string&, std::stop_token, const Caller&) { return std::string("PENDING_APPROVAL"); }},
  }};
}

}  // namespace

// The table is built on the first call and lives until the program exits, so the span, and the
// entry pointers taken from it, stay valid.
std::span<const ToolEntry> builtin_tools() {
  static const std::array<ToolEntry, 6> table = make_table();
  return table;
}

// A linear search by exact, case-sensitive name. The result points into the static table, not into
// the local span.
const ToolEntry* find_builtin(std::string_view name) {
  const auto table = builtin_tools();
  const auto it = std::find_if(table.begin(), table.end(), [&](const ToolEntry& e) { return e.name == name; });
  return it == table.end() ? nullptr : &*it;
}

// The inner try turns a tool's exception into result text, which then takes the same UTF-8 check
// as normal output, since the message may quote a path or an argument. The outer one catches what
// is left, such as an exception that does not derive from std::exception.
std::string run_builtin(std::string_view name, const json& args, const std::string& root, std::stop_token stop,
                        const Caller& caller) {
  const std::string tool(name);
  try {
    const ToolEntry* entry = find_builtin(name);
    std::string out;
    try {
      out = entry ? entry->run(args, root, std::move(stop), caller) : "Unknown tool: " + tool;
    } catch (const std::exception& e) {
      out = "Error executing " + tool + ": " + e.what();
    }
    // Valid output, the usual case, is returned without being rewritten.
    return is_valid_utf8(out) ? out : sanitize_utf8(out);
  } catch (...) {
    return "Error executing " + tool + ": unexpected failure";
  }
}

// Built once, on first use, from the rows that have a definition: six rows give five definitions,
// as write_file has a null one.
const json& agentic_tools() {
  static const json tools = [] {
    json list = json::array();
    for (const ToolEntry& e : builtin_tools()) {
      if (!e.definition.is_null()) list.push_back(e.definition);
    }
    return list;
  }();
  return tools;
}

// False for an unknown name and for a tool without a `quick` test; the arguments are looked at
// only after both checks.
bool is_quick_call(const std::string& name, const json& arguments, const std::string& root) {
  const ToolEntry* entry = find_builtin(name);
  return entry && entry->quick && entry->quick(arguments, root);
}

// Brings the accepted forms of `arguments` to one parsed value before dispatch. Null becomes an
// empty object, so a tool without required arguments can still run.
std::string execute_tool(const std::string& name, const json& arguments, const std::string& root,
                         std::stop_token stop, const Caller& caller) {
  json args = json::object();
  if (arguments.is_string()) {
    const std::string& text = arguments.get_ref<const std::string&>();
    try {
      // Any valid JSON gets through, so the text "[1]" becomes an array, and the tool reports that
      // it needs an object.
      args = json::parse(text);
    } catch (const json::exception&) {
      // This return bypasses run_builtin and its UTF-8 check, so the quoted text is sanitized
      // here.
      return sanitize_utf8("Error: invalid JSON arguments: " + text);
    }
  } else if (!arguments.is_null()) {
    args = arguments;
  }
  return run_builtin(name, args, root, std::move(stop), caller);
}

}  // namespace tavio::tools
