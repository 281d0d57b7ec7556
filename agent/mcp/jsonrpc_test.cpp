// Talking JSON-RPC to MCP servers without a transport: the messages sent, lines and bodies
// read, call texts, tool definitions and name routing.
#include "mcp/jsonrpc.hpp"

#include <gtest/gtest.h>

namespace tavio::mcp {
namespace {

// Whole strings are compared, so member order is checked along with the values: jsonrpc, method,
// id, params is not alphabetical, and a json type that sorted its keys would fail here.
TEST(McpJsonRpc, MessagesHaveTheirFixedIdsAndMemberOrder) {
  EXPECT_EQ(dump_ascii(initialize_request()),
            R"({"jsonrpc":"2.0","method":"initialize","id":1,"params":{"protocolVersion":"2024-11-05",)"
            R"("capabilities":{},"clientInfo":{"name":"tavio-code","version":"1.0.0"}}})");
  // The notification has neither an id nor a params member, not even an empty one.
  EXPECT_EQ(dump_ascii(initialized_notification()), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(dump_ascii(tools_list_request()), R"({"jsonrpc":"2.0","method":"tools/list","id":2,"params":{}})");
  EXPECT_EQ(dump_ascii(tools_call_request("read_file", json{{"path", "a"}})),
            R"({"jsonrpc":"2.0","method":"tools/call","id":3,"params":{"name":"read_file","arguments":{"path":"a"}}})");
}

TEST(McpJsonRpc, LinesFromAServer) {
  struct Case {
    std::string line;
    LineVerdict::Kind kind;
    std::string reply;  // ServerRequest: the reply as sent
  };
  // All rows are read while waiting for id 2. An object with that id is the answer whether it
  // carries a result or an error, but the string "2" does not match the number 2. A method
  // together with an id makes a server request, and its id goes back with its type kept: 7 as a
  // number, "r1" as a string.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})", LineVerdict::Answer, ""},
      {"  {\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-1}}\r", LineVerdict::Answer, ""},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", LineVerdict::Skip, ""},  // another exchange's id
      {R"({"jsonrpc":"2.0","id":"2","result":{}})", LineVerdict::Skip, ""},
      {"Server listening on stdio", LineVerdict::Skip, ""},
      {"", LineVerdict::Skip, ""},
      {"[1,2]", LineVerdict::Skip, ""},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})", LineVerdict::Skip, ""},
      {R"({"jsonrpc":"2.0","method":"ping","id":7})", LineVerdict::ServerRequest,
       R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"roots/list","id":"r1"})", LineVerdict::ServerRequest,
       R"({"jsonrpc":"2.0","id":"r1","error":{"code":-32601,"message":"Method not found"}})"},
  };
  for (const Case& c : cases) {
    const LineVerdict v = read_line(c.line, LIST_ID);
    EXPECT_EQ(v.kind, c.kind) << c.line;
    if (c.kind == LineVerdict::Answer) {
      EXPECT_EQ(v.message["id"], LIST_ID) << c.line;
    }
    if (c.kind == LineVerdict::ServerRequest) {
      // ASSERT ends the test here when there is no reply, because the next line dereferences the
      // optional.
      ASSERT_TRUE(v.reply) << c.line;
      EXPECT_EQ(dump_ascii(*v.reply), c.reply);
    }
  }
}

TEST(McpJsonRpc, AnswerFromAJsonBodyOrAnEventStream) {
  const std::string answer = R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"hi"}]}})";
  struct Case {
    std::string name, body, content_type;
    std::optional<std::string> expected;
  };
  // A batch yields the matching element, not the array around it. In the streams, an event may end
  // its lines with LF or CRLF, several data lines of one event are joined before parsing, and the
  // end of the body closes an event that has no blank line after it.
  const Case cases[] = {
      {"json", answer, "application/json; charset=utf-8", answer},
      {"json without a content type", answer, "", answer},
      {"batch", "[" + answer + "]", "application/json", answer},
      {"stream: a notification first, then the answer",
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
       "event: message\r\ndata: " + answer + "\r\n\r\n",
       "text/event-stream", answer},
      {"stream: data over two lines, no closing blank line", "data: {\"jsonrpc\":\"2.0\",\ndata: \"id\":3,\"result\":{}}",
       "text/event-stream", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {"stream without the answer", "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n\n", "text/event-stream",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = answer_from_body(c.body, c.content_type, CALL_ID);
    // Both sides must agree on having an answer before either is dereferenced; a mismatch ends the
    // test with the row's name.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(dump_ascii(*got), *c.expected) << c.name;
    }
  }
  // A body that is neither JSON nor an event stream has to throw, so that a gateway's error page
  // is not mistaken for a missing answer, which is nullopt.
  EXPECT_THROW(answer_from_body("<html>bad gateway</html>", "text/html", CALL_ID), json::exception);
}

TEST(McpJsonRpc, CallTextJoinsTheContentItems) {
  const struct {
    std::string answer, text;
  } cases[] = {
      {R"({"result":{"content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]}})", "one\ntwo"},
      {R"({"result":{"content":[{"type":"image","data":"AA==","mimeType":"image/png"},{"text":"caf\u00e9"}]}})",
       "{\"type\":\"image\",\"data\":\"AA==\",\"mimeType\":\"image/png\"}\ncaf\u00e9"},
      {R"({"result":{"content":[]}})", ""},
      {R"({"error":{"code":-32602,"message":"bad"}})", ""},
      {R"({"result":{"isError":true}})", ""},
  };
  // An item counts as text by its `text` member, even without a type; the image has none and
  // appears as compact JSON. An error answer has no result and gives an empty string, so the
  // server's error message does not show in the text.
  for (const auto& c : cases) EXPECT_EQ(call_text(json::parse(c.answer)), c.text) << c.answer;
}

TEST(McpJsonRpc, ToolsOfAListingAnswer) {
  const json tools = json::array({json{{"name", "a"}}, json{{"name", "b"}}});
  EXPECT_EQ(listed_tools(json{{"id", 2}, {"result", json{{"tools", tools}}}}), tools);
  // The shapes go wrong at different depths: no tools, tools that are a string, an error instead
  // of a result, an answer that is no object, a result that is a number. Each must give an empty
  // list and not throw.
  for (const json& none : {json{{"id", 2}, {"result", json::object()}}, json{{"id", 2}, {"result", json{{"tools", "x"}}}},
                           json{{"id", 2}, {"error", json{{"code", -1}}}}, json("text"), json{{"result", 5}}}) {
    EXPECT_EQ(listed_tools(none), json::array()) << none.dump();
  }
}

TEST(McpJsonRpc, ToolDefinitionsForTheModel) {
  // The second tool has only a name and gets the defaults; the third has no name and is left out,
  // so three tools give two definitions.
  const json tools = json::parse(R"([
    {"name":"read_file","description":"Reads","inputSchema":{"type":"object","properties":{"path":{"type":"string"}}}},
    {"name":"ping"},
    {"description":"no name"}
  ])");
  EXPECT_EQ(dump_ascii(tool_definitions("fs", tools)),
            R"([{"type":"function","function":{"name":"mcp_fs_read_file","description":"Reads",)"
            R"("parameters":{"type":"object","properties":{"path":{"type":"string"}}}}},)"
            R"({"type":"function","function":{"name":"mcp_fs_ping","description":"",)"
            R"("parameters":{"type":"object","properties":{}}}}])");
}

TEST(McpJsonRpc, RoutingAFullToolName) {
  // "mcp_my_db_query" fits "my" with the tool "db_query" as well as "my_db" with "query"; the
  // longer name wins. "mcp_fs" has no "_" after the server, so no tool can be split off.
  const std::vector<std::string> held{"fs", "my_db", "my"};
  const struct {
    std::string full, server, tool, error;
  } cases[] = {
      {"mcp_fs_read_file", "fs", "read_file", ""},
      {"mcp_my_db_query", "my_db", "query", ""},   // the longest held name that fits
      {"mcp_my_other", "my", "other", ""},
      {"mcp_gone_tool_x", "gone", "tool_x", ""},   // not held: the part between the first "_"s
      {"mcp_fs", "", "", "Invalid MCP tool name: mcp_fs"},
      {"tool_fs_x", "", "", "Invalid MCP tool name: tool_fs_x"},
  };
  for (const auto& c : cases) {
    const RoutedName r = route_tool_name(c.full, held);
    EXPECT_EQ(r.error, c.error) << c.full;
    // Server and tool are compared only for names that could be routed; for the others the error
    // alone counts.
    if (c.error.empty()) {
      EXPECT_EQ(r.server, c.server) << c.full;
      EXPECT_EQ(r.tool, c.tool) << c.full;
    }
  }
}

}  // namespace
}  // namespace tavio::mcp
