/*
 * Fills a request target from the settings, read anew on each call.
 */
#include "chat/targets.hpp"

#include "common/settings.hpp"

namespace tavio::chat {

ChatTarget proxy_target() {
  ChatTarget target;
  target.url = settings().proxy_url;
  target.api_key = settings().proxy_api_key;
  target.model = settings().model;
  return target;
}

}  // namespace tavio::chat
