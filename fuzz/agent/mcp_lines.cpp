// Lines on an MCP server's standard output, each read as what it is to an exchange waiting for
// an answer (skipped, the answer, or a request of the server's own), and an answer's tools and
// call text as the agent takes them.
#include "mcp/jsonrpc.hpp"
#include "support.hpp"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int id = static_cast<int>(in.byte() % 4);
  while (!in.rest().empty()) {
    const mcp::LineVerdict verdict = mcp::read_line(in.until('\n'), id);
    if (verdict.kind == mcp::LineVerdict::Answer) {
      const json tools = mcp::listed_tools(verdict.message);
      TAVIO_FUZZ_CHECK(tools.is_array());
      mcp::tool_definitions("server", tools);
      mcp::call_text(verdict.message);
    } else if (verdict.kind == mcp::LineVerdict::ServerRequest) {
      TAVIO_FUZZ_CHECK(verdict.reply.has_value());
    }
  }
  return 0;
}
