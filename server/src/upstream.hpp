#pragma once
// One blocking request to the upstream service (libcurl): a JSON POST to its chat-completions
// address, or a GET of its model list. Run it off the event loop.
#include <atomic>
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
};

// Call once before any thread uses libcurl.
void init_upstream_client();

// `cancel` set to true aborts a transfer in progress (used when the service stops).
UpstreamReply send_upstream(const UpstreamRequest& request, const std::atomic<bool>* cancel = nullptr);

}  // namespace tavio::service
