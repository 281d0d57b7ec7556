#pragma once
// The chat-completions gateway: takes an OpenAI-style request, maps its model to the
// upstream name, sends it to the configured upstream service and hands the answer back
// unchanged. Failures are answered with a status and a JSON `error` object.
#include "common/json.hpp"
#include "models.hpp"
#include "upstream.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace tavio::service {

inline constexpr std::string_view NO_UPSTREAM_TEXT = "no upstream model configured: set UPSTREAM_URL";

struct GatewayReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// {"error": {"message": ..., "type": ...}} as an answer with the given status.
GatewayReply gateway_error(unsigned status, std::string_view type, std::string_view message);

struct PreparedRequest {
  UpstreamRequest upstream;
  std::string requested_model;
  std::string upstream_model;
};

class Gateway {
 public:
  Gateway(std::string upstream_url, std::string upstream_api_key, long timeout_s, ModelMap models);

  bool configured() const { return !url_.empty(); }

  // The upstream request for a client's request body, or the answer that refuses it.
  std::variant<PreparedRequest, GatewayReply> prepare(std::string_view request_body) const;

  // The client's answer for what the upstream service did.
  GatewayReply finish(const UpstreamReply& reply) const;

  // GET /models: the offered models in the OpenAI list form.
  json models_list() const;

 private:
  std::string url_;
  std::string api_key_;
  long timeout_s_;
  ModelMap models_;
};

}  // namespace tavio::service
