#pragma once
// Builders of every message the agent sends. Member order is decided here, once.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "tools/tools.hpp"

namespace tavio::protocol {

json status_msg(const std::string& status);
json content_delta_msg(const std::string& content);
json reasoning_delta_msg(const std::string& content);
json tool_call_start_msg(const std::string& tool, const std::string& call_id, const json& args);
json tool_call_result_msg(const std::string& tool, const std::string& call_id, const std::string& result);
json file_edit_msg(const std::string& call_id, const tools::FileDiff& diff);
json context_update_msg(const std::set<std::string>& files);
json context_status_msg(double percentage, long long tokens_used, long long tokens_total);
json context_warning_msg(double percentage, const std::string& message, bool auto_compact);
// The `file_tree` message, written straight to its text: the tree of a big project is never
// built as a json value.
std::string file_tree_text(const std::vector<tools::FileTreeNode>& tree, const std::optional<std::string>& root);
// `read_only`: saving the shown text would not give the file back (its bytes are not UTF-8
// text, hold a NUL byte, or the text was cut).
json file_content_msg(const std::string& path, const std::string& content, std::uintmax_t size, bool read_only);
json file_saved_ok_msg(const std::string& path);
json file_saved_failed_msg(const std::string& path, const std::string& error);
json edit_applied_msg(const std::string& call_id, const std::string& result);
json edit_rejected_msg(const std::string& call_id);
json command_result_msg(const std::string& command, const std::string& message);
json clipboard_copy_msg(const std::string& content);
json app_exit_msg();
// The session's sandbox mode ("project", "offline", "off"): sent when a project opens and when
// /sandbox changes it.
json sandbox_msg(std::string_view mode);
// `done` with `usage.rounds` when rounds is given, bare otherwise.
json done_msg(std::optional<int> rounds);
json error_msg(const std::string& message);

}  // namespace tavio::protocol
