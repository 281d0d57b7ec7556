/*
 * Turns an UpstreamRequest into the HTTP client's request and the client's response into an
 * UpstreamReply. fetch_upstream chains the two around one awaited transfer; the conversions stand
 * alone so that a caller reading a stream piece by piece can use them too.
 */
#include "upstream.hpp"

namespace tavio::service {

tavio::http::HttpRequest upstream_http_request(const UpstreamRequest& request) {
  tavio::http::HttpRequest out;
  const bool post = request.method == UpstreamRequest::Method::post;
  out.method = post ? "POST" : "GET";
  out.url = request.url;
  if (post) {
    out.headers.emplace_back("Content-Type", "application/json");
    out.body = request.body;
  }
  out.headers.emplace_back("Accept", request.stream ? "text/event-stream, application/json" : "application/json");
  if (!request.api_key.empty()) out.headers.emplace_back("Authorization", "Bearer " + request.api_key);
  const std::chrono::milliseconds limit = std::chrono::seconds(request.timeout_s);
  // A long stream must not be cut off while data still flows, so the total limit is set to zero
  // and the same seconds bound the silence instead.
  if (request.stream) {
    out.timeout = std::chrono::milliseconds(0);
    out.idle_timeout = limit;
  } else {
    out.timeout = limit;
  }
  return out;
}

UpstreamReply upstream_reply(const tavio::http::HttpResponse& response, long timeout_s, std::string body) {
  UpstreamReply reply;
  reply.timeout_s = timeout_s;
  // On a transport failure the status stays 0 and `body` is dropped, even if part of it had
  // arrived.
  if (!response.ok()) {
    reply.timed_out = response.timed_out;
    reply.error = response.error;
    return reply;
  }
  reply.delivered = true;
  reply.status = response.status;
  reply.content_type = response.header("Content-Type").value_or("");
  reply.body = std::move(body);
  return reply;
}

// `request` is taken by value so that it lives in the coroutine frame across the await; its
// timeout_s is read afterwards.
asio::awaitable<UpstreamReply> fetch_upstream(UpstreamRequest request, std::stop_token stop) {
  tavio::http::HttpResponse response = co_await tavio::http::http_request(upstream_http_request(request), std::move(stop));
  std::string body = std::move(response.body);
  co_return upstream_reply(response, request.timeout_s, std::move(body));
}

}  // namespace tavio::service
