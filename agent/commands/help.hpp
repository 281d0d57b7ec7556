#pragma once
// The text of /help.
#include <string>

namespace tavio::commands {

std::string help_text();

}  // namespace tavio::commands
