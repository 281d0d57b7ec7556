/*
 * Turns one text frame from the client into a typed message or the error text to answer with. The
 * raw text is first scanned for nesting depth, then parsed as JSON, and the `type` member then
 * decides which fields are read. The field readers signal a wrong member type by throwing
 * FieldError, which parse_client_message() catches and returns as a ParseError.
 */
#include "protocol/client_messages.hpp"

#include "common/json.hpp"

namespace tavio::protocol {
namespace {

struct FieldError {
  std::string message;
};

// A missing member and a null one both give the fallback; only a present value of another type
// throws.
std::string string_field(const json& obj, const char* name, const std::string& fallback = {}) {
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw FieldError{std::string("Invalid field '") + name + "': expected a string"};
  return it->get<std::string>();
}

// One element that is not a string rejects the whole list, so a caller gets no partial result.
std::vector<std::string> string_list_field(const json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  const std::string err = std::string("Invalid field '") + name + "': expected a list of strings";
  if (!it->is_array()) throw FieldError{err};
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_string()) throw FieldError{err};
    out.push_back(v.get<std::string>());
  }
  return out;
}

bool bool_field(const json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw FieldError{std::string("Invalid field '") + name + "': expected true or false"};
  return it->get<bool>();
}

ClientMessage parse_typed(const std::string& type, const json& obj) {
  if (type == "message") return ChatInput{string_field(obj, "content"), string_field(obj, "project_path")};
  if (type == "browse_files") {
    BrowseFiles m;
    // Only a missing path leaves the optional unset; a null one counts as present and is read as
    // "".
    if (obj.contains("path")) m.path = string_field(obj, "path");
    return m;
  }
  if (type == "view_file") return ViewFile{string_field(obj, "path")};
  if (type == "add_context") return AddContext{string_list_field(obj, "paths")};
  if (type == "remove_context") return RemoveContext{string_list_field(obj, "paths")};
  if (type == "save_file") return SaveFile{string_field(obj, "path"), string_field(obj, "content")};
  if (type == "approve_edit") return ApproveEdit{string_field(obj, "call_id"), bool_field(obj, "approved")};
  if (type == "cancel") return Cancel{};
  if (type == "list_conversations") return ListConversations{};
  // A type not known here is still a successful parse, and its name is handed on for the caller to
  // answer.
  return UnknownType{type};
}

}  // namespace

bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned count
      // round.
      --depth;
    }
  }
  return true;
}

ParsedFrame parse_client_message(std::string_view frame) {
  // Must come before json::parse, since the limit is there to spare the parser deep input.
  if (!nesting_within(frame, MAX_NESTING)) {
    return ParseError{"Invalid JSON: nested deeper than " + std::to_string(MAX_NESTING) + " levels"};
  }
  json obj;
  try {
    obj = json::parse(frame.begin(), frame.end());
  } catch (const json::exception&) {
    return ParseError{"Invalid JSON"};
  }
  if (!obj.is_object()) return ParseError{"Invalid message: expected a JSON object"};
  const auto it = obj.find("type");
  if (it == obj.end() || it->is_null()) return ParseError{"Unknown message type: (missing)"};
  if (!it->is_string()) return ParseError{"Invalid field 'type': expected a string"};
  try {
    return parse_typed(it->get<std::string>(), obj);
  } catch (const FieldError& e) {
    return ParseError{e.message};
  }
}

}  // namespace tavio::protocol
