// The gateway: a client's request body as prepare() reads it (limits, nesting, value count), and
// the upstream's answer as finish(), finish_stream(), the model list and the test chat read it.
// The input is the request body, a zero byte, the upstream's answer. Every refusal and every
// failed answer is an error object.
#include "gateway.hpp"
#include "support.hpp"

using namespace tavio;
using namespace tavio::service;

namespace {

void check_reply(const GatewayReply& reply) {
  if (reply.status >= 400) {
    const json body = json::parse(reply.body, nullptr, false);
    TAVIO_FUZZ_CHECK(body.is_object() && body.contains("error") && body["error"].is_object());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Gateway gateway(
      UpstreamConfig{"http://127.0.0.1:9/v1/chat/completions", "key", ModelMap("upstream-model", {{"q7-pro", "big"}})}, 30);
  fuzz::Input in(data, size);
  const unsigned flags = in.byte();
  const std::string_view request = in.until('\0');

  const auto prepared = gateway.prepare(request);
  PreparedRequest call;
  if (const auto* refused = std::get_if<GatewayReply>(&prepared)) {
    TAVIO_FUZZ_CHECK(refused->status >= 400);
    check_reply(*refused);
  } else {
    call = std::get<PreparedRequest>(prepared);
  }

  UpstreamReply reply;
  reply.delivered = (flags & 1) == 0;
  reply.timed_out = (flags & 2) != 0;
  reply.status = (flags & 4) ? 200 : 400 + (flags >> 4);
  reply.content_type = (flags & 8) ? "text/event-stream" : "application/json";
  reply.body = in.rest();
  if (!reply.delivered) reply.error = "connection refused";
  check_reply(gateway.finish(reply, call.requested_model));
  check_reply(gateway.finish_stream(reply, call));
  gateway.read_models(reply);
  gateway.read_test_chat(reply, "q7-flash");
  return 0;
}
