/*
 * Holds the fixed instructions and appends what varies by turn: the project root, then the context
 * files and retrieved text when there are any.
 */
#include "conversation/system_prompt.hpp"

namespace tavio::conversation {

// The file format asked for here is the one parse_file_listings reads: a bare path line ending in
// an extension, then the fence at a line start. Change both together, or listed files are no
// longer found.
const char* const SYSTEM_PROMPT =
    "Act as an expert software developer.\n"
    "Always use best practices when coding. Respect and use the existing conventions, libraries and patterns "
    "that are already present in the code base.\n"
    "\n"
    "You have tools to explore the project: list_directory, read_file, grep_search and glob. Use them to "
    "understand the project structure and to read every file before you change it. Explore first, then "
    "generate code.\n"
    "\n"
    "When you change or create files, output each file in this format: a line holding the file's path, then "
    "a block fenced by lines of three backticks holding the entire file content, for example:\n"
    "\n"
    "path/to/file.ext\n"
    "```\n"
    "entire file content\n"
    "```\n"
    "\n"
    "Never leave out content with an ellipsis or a comment such as \"rest of the code unchanged\": always "
    "write the complete file.\n"
    "Output ALL files in a single response. Do not stop until every file is written.";

std::string build_system_message(const std::string& project_root, const std::set<std::string>& context_files,
                                 const std::string& retrieved) {
  std::string text = SYSTEM_PROMPT;
  text += "\n\nProject root: " + project_root;
  if (!context_files.empty()) {
    text += "\n\nFiles in user's context:";
    // The set iterates in sorted order, so b.py and a.py are listed as a.py, b.py however they
    // were added.
    for (const auto& f : context_files) text += "\n- " + f;
  }
  if (!retrieved.empty()) text += "\n\n" + retrieved;
  return text;
}

}  // namespace tavio::conversation
