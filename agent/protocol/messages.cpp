/*
 * Builds the agent's outgoing messages. Every json builder starts from typed(), so `type` comes
 * first, and then assigns its members one by one. Members are dumped in the order they were
 * assigned, so reordering the statements changes the text sent, which protocol_test.cpp compares
 * exactly. The file tree is the exception: file_tree_text() and its recursive helper append the
 * JSON text by hand and have to keep to the same form as a dumped value.
 */
#include "protocol/messages.hpp"

#include <cmath>

namespace tavio::protocol {
namespace {

json typed(const char* type) {
  json j = json::object();
  j["type"] = type;
  return j;
}

}  // namespace

json status_msg(const std::string& status) {
  json j = typed("status");
  j["status"] = status;
  return j;
}

json content_delta_msg(const std::string& content) {
  json j = typed("content_delta");
  j["content"] = content;
  return j;
}

json reasoning_delta_msg(const std::string& content) {
  json j = typed("reasoning_delta");
  j["content"] = content;
  return j;
}

json tool_call_start_msg(const std::string& tool, const std::string& call_id, const json& args) {
  json j = typed("tool_call_start");
  j["tool"] = tool;
  j["call_id"] = call_id;
  j["args"] = args;
  return j;
}

json tool_call_result_msg(const std::string& tool, const std::string& call_id, const std::string& result) {
  json j = typed("tool_call_result");
  j["tool"] = tool;
  j["call_id"] = call_id;
  j["result"] = result;
  return j;
}

// Passes on both full texts as well as the diff and its line counts; nothing is computed here, so
// the members agree only as far as `diff` itself does.
json file_edit_msg(const std::string& call_id, const tools::FileDiff& diff) {
  json j = typed("file_edit");
  j["call_id"] = call_id;
  j["path"] = diff.relative_path;
  j["is_new"] = diff.is_new;
  j["original"] = diff.original;
  j["modified"] = diff.modified;
  j["diff"] = diff.diff;
  j["additions"] = diff.additions;
  j["deletions"] = diff.deletions;
  return j;
}

json context_update_msg(const std::set<std::string>& files) {
  json j = typed("context_update");
  // Set before the loop, so that an empty set is sent as [] and the member is never missing.
  j["files"] = json::array();
  for (const auto& f : files) j["files"].push_back(f);  // std::set iterates in sorted order
  return j;
}

json context_status_msg(double percentage, long long tokens_used, long long tokens_total) {
  json j = typed("context_status");
  j["percentage"] = percentage;
  j["tokens_used"] = tokens_used;
  j["tokens_total"] = tokens_total;
  return j;
}

json context_warning_msg(double percentage, const std::string& message, bool auto_compact) {
  json j = typed("context_warning");
  j["percentage"] = percentage;
  j["message"] = message;
  j["auto_compact"] = auto_compact;
  return j;
}

namespace {

// Writes one level of the tree as an array and calls itself for each directory, so the recursion
// goes as deep as the directories do. An empty level gives [].
void append_tree_text(std::string& out, const std::vector<tools::FileTreeNode>& tree) {
  out += '[';
  bool first = true;
  for (const auto& node : tree) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    // Names may hold quotes, backslashes or control characters, so they go through the escaping
    // writer; the fixed parts around them need none.
    append_json_string_ascii(out, node.name);
    out += ",\"path\":";
    append_json_string_ascii(out, node.path);
    // A directory gets `children` and no size, even when it is empty; a file gets `size` and no
    // children.
    if (node.is_directory) {
      out += ",\"type\":\"directory\",\"children\":";
      append_tree_text(out, node.children);
    } else {
      out += ",\"type\":\"file\",\"size\":";
      out += std::to_string(node.size);
    }
    out += '}';
  }
  out += ']';
}

}  // namespace

std::string file_tree_text(const std::vector<tools::FileTreeNode>& tree, const std::optional<std::string>& root) {
  std::string out = "{\"type\":\"file_tree\",\"tree\":";
  append_tree_text(out, tree);
  // Without a root the member is left out, not sent as null.
  if (root) {
    out += ",\"root\":";
    append_json_string_ascii(out, *root);
  }
  out += '}';
  return out;
}

// `size` is sent as given and not taken from `content`, as the two differ when the text was cut.
json file_content_msg(const std::string& path, const std::string& content, std::uintmax_t size, bool read_only) {
  json j = typed("file_content");
  j["path"] = path;
  j["content"] = content;
  j["size"] = size;
  j["read_only"] = read_only;
  return j;
}

json file_saved_ok_msg(const std::string& path) {
  json j = typed("file_saved");
  j["path"] = path;
  j["success"] = true;
  return j;
}

// Shares the type `file_saved` with the success message: `success` tells them apart, and only this
// one carries `error`.
json file_saved_failed_msg(const std::string& path, const std::string& error) {
  json j = typed("file_saved");
  j["path"] = path;
  j["success"] = false;
  j["error"] = error;
  return j;
}

json edit_applied_msg(const std::string& call_id, const std::string& result) {
  json j = typed("edit_applied");
  j["call_id"] = call_id;
  j["result"] = result;
  return j;
}

json edit_rejected_msg(const std::string& call_id) {
  json j = typed("edit_rejected");
  j["call_id"] = call_id;
  return j;
}

json command_result_msg(const std::string& command, const std::string& message) {
  json j = typed("command_result");
  j["command"] = command;
  j["message"] = message;
  return j;
}

json clipboard_copy_msg(const std::string& content) {
  json j = typed("clipboard_copy");
  j["content"] = content;
  return j;
}

json app_exit_msg() { return typed("app_exit"); }

json sandbox_msg(std::string_view mode) {
  json j = typed("sandbox");
  j["mode"] = std::string(mode);
  return j;
}

json done_msg(std::optional<int> rounds) {
  json j = typed("done");
  // Tests whether a count was given, not its value: 0 rounds still sends `usage` with rounds 0.
  if (rounds) j["usage"] = json{{"rounds", *rounds}};
  return j;
}

json error_msg(const std::string& message) {
  json j = typed("error");
  j["message"] = message;
  return j;
}

}  // namespace tavio::protocol
