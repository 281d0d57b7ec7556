#pragma once
// The system message of a turn: the fixed instructions, the project root, the names of the
// files in context and retrieved project text.
#include <set>
#include <string>

namespace tavio::conversation {

extern const char* const SYSTEM_PROMPT;

std::string build_system_message(const std::string& project_root, const std::set<std::string>& context_files,
                                 const std::string& retrieved);

}  // namespace tavio::conversation
