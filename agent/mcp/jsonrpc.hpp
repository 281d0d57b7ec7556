#pragma once
// The JSON-RPC side of talking to an MCP server, without any transport: the messages the agent
// sends, how a line or an HTTP body from the server is read, the text of a tool call's result,
// the tool definitions offered to the model and the routing of a full tool name.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tavio::mcp {

inline constexpr int INITIALIZE_ID = 1;
inline constexpr int LIST_ID = 2;
inline constexpr int CALL_ID = 3;
inline constexpr std::size_t CALL_TEXT_MAX_CHARS = 5000;

// Members in the order jsonrpc, method, id, params.
json initialize_request();
json initialized_notification();  // no id: nothing answers it
json tools_list_request();
json tools_call_request(const std::string& tool, const json& arguments);

// What a line on a server's standard output is to an exchange waiting for the answer `id`.
struct LineVerdict {
  enum Kind { Skip, Answer, ServerRequest } kind = Skip;
  json message;                // Answer: the whole answer
  std::optional<json> reply;   // ServerRequest: what to send back (ping: an empty result;
                               // anything else: error -32601)
};
// Lines that are not JSON objects, notifications and answers to other ids are skipped.
LineVerdict read_line(std::string_view line, int id);

// The JSON-RPC answer `id` in an HTTP body: a JSON body, or an event stream whose `data:`
// events carry messages (the answer is the one with that id). None when there is no such answer;
// throws when a JSON body does not parse.
std::optional<json> answer_from_body(std::string_view body, std::string_view content_type, int id);

// The tools of a listing's answer: its `result.tools` when that is a list, else an empty list.
json listed_tools(const json& answer);

// A tool call's text from its answer: each `result.content` item's `text`, or the item as
// compact JSON when it has none, joined by line feeds; empty without `result` or `content`.
std::string call_text(const json& answer);

// The model's definitions of a server's tools: "mcp_" + server + "_" + tool, the description or
// "", and the input schema or an empty object schema.
json tool_definitions(const std::string& server, const json& tools);

// A full tool name taken apart: the longest held server name that fits between "mcp_" and "_",
// else the part between the first two "_"; `error` set when the name cannot be routed.
struct RoutedName {
  std::string server;
  std::string tool;
  std::string error;  // "Invalid MCP tool name: <name>", or empty
};
RoutedName route_tool_name(const std::string& full, const std::vector<std::string>& held);

}  // namespace tavio::mcp
