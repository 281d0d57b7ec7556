/*
 * Builds the JSON-RPC messages sent to an MCP server and takes the useful part out of what comes
 * back. A reply arrives either as one line or as an HTTP body; both paths look for the id of the
 * request, and the answer found is then reduced to a tool list or a text. Nothing is kept between
 * calls and the ids are constants, so two calls under way on one connection could not be told
 * apart by id. Tool names offered to the model join server and tool as "mcp_server_tool", and
 * routing splits them again.
 */
#include "mcp/jsonrpc.hpp"

#include <algorithm>

namespace tavio::mcp {
namespace {

json request(const char* method, int id, json params) {
  return json{{"jsonrpc", "2.0"}, {"method", method}, {"id", id}, {"params", std::move(params)}};
}

// The result points into the argument's buffer. For "  {}\n" the first kept index is 2 and the
// last 3, so the length is 3 - 2 + 1 = 2.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Only an integer matches: "3" as a string or 3.0 does not count as id 3.
bool has_id(const json& m, int id) {
  const auto it = m.find("id");
  return it != m.end() && it->is_number_integer() && it->get<long long>() == id;
}

bool is_json_media(std::string_view content_type) { return content_type.find("application/json") != std::string_view::npos; }

}  // namespace

json initialize_request() {
  return request("initialize", INITIALIZE_ID,
                 json{{"protocolVersion", "2024-11-05"},
                      {"capabilities", json::object()},
                      {"clientInfo", json{{"name", "tavio-code"}, {"version", "1.0.0"}}}});
}

json initialized_notification() { return json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}; }

json tools_list_request() { return request("tools/list", LIST_ID, json::object()); }

json tools_call_request(const std::string& tool, const json& arguments) {
  return request("tools/call", CALL_ID, json{{"name", tool}, {"arguments", arguments}});
}

// Text that does not parse, a notification or an answer to another id leaves the verdict at its
// defaults. `method` is checked before the id, because a server numbers its own requests and may
// use the very id being waited for.
LineVerdict read_line(std::string_view line, int id) {
  LineVerdict v;
  const json m = json::parse(trim(line), nullptr, /*allow_exceptions=*/false);
  if (!m.is_object()) return v;
  const auto method = m.find("method");
  if (method != m.end()) {
    const auto rid = m.find("id");
    if (rid == m.end() || rid->is_null()) return v;  // a notification
    v.kind = LineVerdict::ServerRequest;
    if (method->is_string() && method->get<std::string>() == "ping") {
      v.reply = json{{"jsonrpc", "2.0"}, {"id", *rid}, {"result", json::object()}};
    } else {
      // The server's id goes back as it came, whether number or string, so the server can match
      // the refusal to its request.
      v.reply = json{{"jsonrpc", "2.0"}, {"id", *rid}, {"error", json{{"code", -32601}, {"message", "Method not found"}}}};
    }
    return v;
  }
  if (!has_id(m, id)) return v;
  v.kind = LineVerdict::Answer;
  v.message = m;
  return v;
}

// A broken JSON body throws json::parse_error, which the caller must handle; a broken event in a
// stream is just skipped. A content type that names neither form, or both, is read as JSON.
std::optional<json> answer_from_body(std::string_view body, std::string_view content_type, int id) {
  if (content_type.find("text/event-stream") == std::string_view::npos || is_json_media(content_type)) {
    json m = json::parse(body);
    if (m.is_array()) {  // a batch
      for (auto& item : m) {
        if (item.is_object() && has_id(item, id)) return item;
      }
      return std::nullopt;
    }
    // A single value is returned without comparing its id.
    return m;
  }
  // An event stream: events end at a blank line; an event's data is its "data:" lines joined.
  std::string data;
  auto finish_event = [&]() -> std::optional<json> {
    if (data.empty()) return std::nullopt;
    json m = json::parse(data, nullptr, /*allow_exceptions=*/false);
    // Cleared before the checks, so a rejected event leaves nothing behind for the next one.
    data.clear();
    if (m.is_object() && has_id(m, id) && !m.contains("method")) return m;
    return std::nullopt;
  };
  std::size_t pos = 0;
  // `<=` allows a last pass over the empty line after a final newline: with "data: x\n", of size
  // 8, the pass at position 8 ends the event.
  while (pos <= body.size()) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (auto m = finish_event()) return m;
    } else if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      // Only one space after the colon belongs to the format; further ones are data.
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (!data.empty()) data += '\n';
      data += value;
    }
    if (end == body.size()) break;
    pos = end + 1;
  }
  // A stream that stops without a blank line still has its last event considered.
  return finish_event();
}

json listed_tools(const json& answer) {
  if (!answer.is_object()) return json::array();
  const auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return json::array();
  const auto tools = result->find("tools");
  if (tools == result->end() || !tools->is_array()) return json::array();
  return *tools;
}

// An answer without a `content` list, such as an error, gives an empty text. Items are joined by
// newlines, and one without a string `text` appears as its JSON, so no item is lost.
std::string call_text(const json& answer) {
  if (!answer.is_object()) return {};
  const auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return {};
  const auto content = result->find("content");
  if (content == result->end() || !content->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& item : *content) {
    if (!first) out += '\n';
    first = false;
    const auto text = item.is_object() ? item.find("text") : item.end();
    if (item.is_object() && text != item.end() && text->is_string()) {
      out += text->get<std::string>();
    } else {
      out += dump_ascii(item);
    }
  }
  return out;
}

json tool_definitions(const std::string& server, const json& tools) {
  json defs = json::array();
  if (!tools.is_array()) return defs;
  for (const auto& t : tools) {
    // The order matters: operator[] on a const object requires the key to exist.
    if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
    const auto desc = t.find("description");
    const auto schema = t.find("inputSchema");
    defs.push_back(json{
        {"type", "function"},
        {"function",
         json{{"name", "mcp_" + server + "_" + t["name"].get<std::string>()},
              {"description", desc != t.end() && desc->is_string() ? desc->get<std::string>() : std::string()},
              {"parameters", schema != t.end() && schema->is_object()
                                 ? *schema
                                 : json{{"type", "object"}, {"properties", json::object()}}}}},
    });
  }
  return defs;
}

// With "a" and "a_b" held, "mcp_a_b_read" leaves "a_b_read"; both names fit, the longer wins, and
// the tool is "read".
RoutedName route_tool_name(const std::string& full, const std::vector<std::string>& held) {
  RoutedName r;
  const std::string prefix = "mcp_";
  const auto first = full.find('_');
  const auto second = first == std::string::npos ? std::string::npos : full.find('_', first + 1);
  // Equal to "mcp" only if the first "_" is at index 3, so the full name has the 4 characters cut
  // off below.
  if (second == std::string::npos || full.compare(0, first, "mcp") != 0) {
    r.error = "Invalid MCP tool name: " + full;
    return r;
  }
  // A held name may itself hold "_": the longest one that fits wins.
  const std::string_view rest = std::string_view(full).substr(prefix.size());
  std::size_t best = 0;
  for (const std::string& name : held) {
    // The size check demands at least one character of tool name and keeps the index after the
    // server name in range.
    if (name.size() > best && rest.size() > name.size() + 1 && rest.starts_with(name) && rest[name.size()] == '_') {
      best = name.size();
    }
  }
  if (best > 0) {
    r.server = std::string(rest.substr(0, best));
    r.tool = std::string(rest.substr(best + 1));
  } else {
    // No held name fits, so the split falls at the second "_": "mcp_x_read_file" gives "x" and
    // "read_file". `error` stays empty, which leaves an unknown server for the caller to notice.
    r.server = full.substr(first + 1, second - first - 1);
    r.tool = full.substr(second + 1);
  }
  return r;
}

}  // namespace tavio::mcp
