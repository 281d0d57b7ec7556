#pragma once
// Requests to the upstream service: a JSON POST to its chat-completions address, or a GET of
// its model list. They run on the service's event loop through the agent's HTTP client (libcurl
// driven by the loop), so no thread waits while the upstream thinks; a stop requested on the
// token given (the client went away, the service stops) lets go of the transfer at once.
#include "common/asio.hpp"
#include "http/http_client.hpp"

#include <stop_token>
#include <string>

namespace tavio::service {

struct UpstreamReply {
  bool delivered = false;   // an HTTP answer came back (whatever its status)
  bool timed_out = false;
  long status = 0;
  std::string content_type;
  std::string body;
  std::string error;  // transport failure, when not delivered
  long timeout_s = 0;  // the request's time-out
};

struct UpstreamRequest {
  enum class Method { post, get };
  std::string url;
  std::string api_key;  // bearer token, when not empty
  std::string body;     // POST only
  long timeout_s = 300;
  Method method = Method::post;
  // The body asks for an event stream: the answer is awaited as one, and the time-out is the
  // longest silence (before the first byte and between two) instead of a limit on the whole.
  bool stream = false;
};

// The HTTP request for `request` as the agent's client takes it (headers and time-outs).
tavio::http::HttpRequest upstream_http_request(const UpstreamRequest& request);

// The reply of a finished transfer; `body` is the answer's when it was not read piece by piece.
UpstreamReply upstream_reply(const tavio::http::HttpResponse& response, long timeout_s, std::string body);

// Sends `request` and waits for the whole answer. Call it on the service's event loop.
asio::awaitable<UpstreamReply> fetch_upstream(UpstreamRequest request, std::stop_token stop = {});

}  // namespace tavio::service
