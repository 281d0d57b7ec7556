#pragma once
// Parsing of the client's frames into native messages. Each parser checks the member types
// and returns either the message or the text of the `error` to answer.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavio::protocol {

struct ChatInput {  // "message"
  std::string content;
  std::string project_path;
};
struct BrowseFiles {  // "browse_files"; no path = refresh the current folder
  std::optional<std::string> path;
};
struct ViewFile {
  std::string path;
};
struct AddContext {
  std::vector<std::string> paths;
};
struct RemoveContext {
  std::vector<std::string> paths;
};
struct SaveFile {
  std::string path;
  std::string content;
};
struct ApproveEdit {
  std::string call_id;
  bool approved = false;
};
struct Cancel {};
struct UnknownType {
  std::string type;
};

using ClientMessage = std::variant<ChatInput, BrowseFiles, ViewFile, AddContext, RemoveContext, SaveFile,
                                   ApproveEdit, Cancel, UnknownType>;

struct ParseError {
  std::string message;  // the text of the `error` answer
};

// Parses one text frame. Bad JSON gives "Invalid JSON".
std::variant<ClientMessage, ParseError> parse_client_message(std::string_view frame);

}  // namespace tavio::protocol
