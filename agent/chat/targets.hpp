#pragma once
// Request targets made from the agent's settings. The chat client itself never reads them.
#include "chat/chat_client.hpp"

namespace tavio::chat {

// The agent's own service: PROXY_URL, PROXY_API_KEY and the MODEL in force now (no sampling
// members, the default time-out). Callers add what their request asks for.
ChatTarget proxy_target();

}  // namespace tavio::chat
