#include "gateway.hpp"

#include "common/utf8.hpp"

namespace tavio::service {

GatewayReply gateway_error(unsigned status, std::string_view type, std::string_view message) {
  json body = {{"error", {{"message", std::string(message)}, {"type", std::string(type)}}}};
  return GatewayReply{status, "application/json", dump_ascii(body)};
}

Gateway::Gateway(std::string upstream_url, std::string upstream_api_key, long timeout_s, ModelMap models)
    : url_(std::move(upstream_url)),
      api_key_(std::move(upstream_api_key)),
      timeout_s_(timeout_s),
      models_(std::move(models)) {}

std::variant<PreparedRequest, GatewayReply> Gateway::prepare(std::string_view request_body) const {
  if (!configured()) return gateway_error(503, "no_upstream", NO_UPSTREAM_TEXT);
  json body = json::parse(request_body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return gateway_error(400, "invalid_request_error", "request body must be a JSON object");
  }
  PreparedRequest out;
  if (const auto it = body.find("model"); it != body.end()) {
    if (!it->is_string()) return gateway_error(400, "invalid_request_error", "model must be a string");
    out.requested_model = it->get<std::string>();
  }
  out.upstream_model = models_.upstream_for(out.requested_model);
  body["model"] = out.upstream_model;
  out.upstream = UpstreamRequest{url_, api_key_, dump_ascii(body), timeout_s_};
  return out;
}

GatewayReply Gateway::finish(const UpstreamReply& reply) const {
  if (!reply.delivered) {
    if (reply.timed_out) {
      return gateway_error(504, "upstream_timeout",
                           "upstream did not answer within " + std::to_string(timeout_s_) + " s");
    }
    return gateway_error(502, "upstream_unreachable", "upstream unreachable: " + reply.error);
  }
  const unsigned status = reply.status >= 100 && reply.status <= 599 ? static_cast<unsigned>(reply.status) : 502;
  if (status < 400) {
    return GatewayReply{status, reply.content_type.empty() ? "application/json" : reply.content_type, reply.body};
  }
  // Upstream errors that already carry a JSON `error` go back as they are; anything else
  // (an HTML error page, an empty body) is wrapped so the client always finds `error`.
  const json parsed = json::parse(reply.body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("error")) {
    return GatewayReply{status, "application/json", reply.body};
  }
  std::string text = cp_prefix(sanitize_utf8(reply.body), 500);
  std::string message = "upstream answered HTTP " + std::to_string(status);
  if (!text.empty()) message += ": " + text;
  return gateway_error(status, "upstream_error", message);
}

json Gateway::models_list() const {
  json data = json::array();
  for (auto name : OFFERED_MODELS) {
    data.push_back({{"id", std::string(name)},
                    {"object", "model"},
                    {"owned_by", "tavio"},
                    {"upstream_model", models_.upstream_for(name)}});
  }
  return json{{"object", "list"}, {"data", data}};
}

}  // namespace tavio::service
