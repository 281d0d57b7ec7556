#pragma once
// One blocking JSON POST to the upstream chat-completions service (libcurl). Run it off the
// event loop.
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
};

struct UpstreamRequest {
  std::string url;
  std::string api_key;  // bearer token, when not empty
  std::string body;
  long timeout_s = 300;
};

// Call once before any thread uses libcurl.
void init_upstream_client();

// `cancel` set to true aborts a transfer in progress (used when the service stops).
UpstreamReply post_upstream(const UpstreamRequest& request, const std::atomic<bool>* cancel = nullptr);

}  // namespace tavio::service
