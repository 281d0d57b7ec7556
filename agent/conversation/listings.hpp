#pragma once
// Reading the files a model answer lists in the change format: a line holding the path,
// then a block fenced by lines of three backticks that holds the entire file.
#include <string>
#include <string_view>
#include <vector>

namespace tavio::conversation {

struct FileListing {
  std::string path;  // as written in the answer
  std::string content;
};

// The listings of `text`, searched left to right without overlap. A path listed twice
// keeps its first place and its last content.
std::vector<FileListing> parse_file_listings(std::string_view text);

}  // namespace tavio::conversation
