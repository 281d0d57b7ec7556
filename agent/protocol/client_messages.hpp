#pragma once
// Parsing of the client's frames into native messages. Each parser checks the member types
// and returns either the message or the text of the `error` to answer.
#include <cstddef>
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
struct ListConversations {};  // "list_conversations": the open project's kept conversations
struct UnknownType {
  std::string type;
};

using ClientMessage = std::variant<ChatInput, BrowseFiles, ViewFile, AddContext, RemoveContext, SaveFile,
                                   ApproveEdit, Cancel, ListConversations, UnknownType>;

struct ParseError {
  std::string message;  // the text of the `error` answer
};

using ParsedFrame = std::variant<ClientMessage, ParseError>;

// Deepest nesting of arrays and objects a frame may have; deeper ones are refused before they
// are parsed (a frame of nothing but "[" would otherwise take seconds and gigabytes).
inline constexpr std::size_t MAX_NESTING = 512;

// Parses one text frame. Bad JSON gives "Invalid JSON"; nesting deeper than MAX_NESTING gives
// "Invalid JSON: nested deeper than 512 levels".
ParsedFrame parse_client_message(std::string_view frame);

// True when no array or object in `text` lies deeper than `limit` (strings are skipped; the
// text need not be valid JSON).
bool nesting_within(std::string_view text, std::size_t limit);

}  // namespace tavio::protocol
