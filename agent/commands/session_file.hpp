#pragma once
// The session file written by /save and read by /load.
#include <string>

#include "common/json.hpp"
#include "session/session_state.hpp"

namespace tavio::commands {

inline constexpr const char* SESSION_FILE_NAME = ".tavio-session.json";

// Where /save writes and /load reads: the argument as written when given (a relative path is
// taken from the agent's working directory), else the session file in the project folder.
std::string session_file_path(const std::string& argument, const std::string& project_path);

// The session file's text: `project_path`, `messages`, `context_files` (sorted), indented by
// 2 spaces, every character outside ASCII as a \u escape.
std::string session_file_text(const SessionState& session);

// Applies a parsed session file to `session`: the history is replaced by its `messages` (empty
// when missing) and its `context_files` join the context list. Returns the reason when the
// file's shape is wrong; the session is then unchanged.
std::string apply_session_file(const json& data, SessionState& session);

}  // namespace tavio::commands
