// The body of an MCP server's HTTP answer: one JSON message, or an event stream whose events
// carry messages. A JSON body that does not parse may throw; nothing else may.
#include <stdexcept>

#include "mcp/jsonrpc.hpp"
#include "support.hpp"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const unsigned flags = in.byte();
  static constexpr std::string_view TYPES[] = {"application/json", "text/event-stream",
                                               "text/event-stream; charset=utf-8", "Application/JSON", ""};
  const std::string_view type = TYPES[flags % std::size(TYPES)];
  const int id = static_cast<int>((flags >> 4) % 4);
  try {
    if (const auto answer = mcp::answer_from_body(in.rest(), type, id)) {
      mcp::listed_tools(*answer);
      mcp::call_text(*answer);
    }
  } catch (const json::exception&) {
  } catch (const std::runtime_error&) {
  }
  return 0;
}
