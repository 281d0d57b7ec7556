#pragma once
// Dispatch of one client's messages to the session operations.
#include <memory>
#include <stop_token>
#include <string_view>

#include "common/asio.hpp"
#include "protocol/client_messages.hpp"
#include "session/session_state.hpp"

namespace tavio::server {

class ClientHandler {
 public:
  explicit ClientHandler(std::shared_ptr<Connection> connection);

  // Handles one parsed frame to its end (a whole conversation turn included). A stop requested
  // on `stop` ends every long wait at once; the handling then throws Cancelled.
  asio::awaitable<void> handle(const protocol::ParsedFrame& frame, std::stop_token stop);

  // Stops the session's watcher; the rest of the session is left to go with the handler.
  void disconnected();

  const std::shared_ptr<SessionState>& session() const { return session_; }

 private:
  asio::awaitable<void> on(const protocol::ChatInput& m, std::stop_token stop);
  asio::awaitable<void> on(const protocol::BrowseFiles& m, std::stop_token stop);
  asio::awaitable<void> on(const protocol::ViewFile& m, std::stop_token stop);
  asio::awaitable<void> on(const protocol::SaveFile& m, std::stop_token stop);
  void on(const protocol::AddContext& m);
  void on(const protocol::RemoveContext& m);
  asio::awaitable<void> on(const protocol::ApproveEdit& m, std::stop_token stop);
  asio::awaitable<void> on(const protocol::ListConversations& m, std::stop_token stop);

  // Project switch by chat message: a whole new session for `path`.
  // The project's retrieval cache is restored as part of it.
  asio::awaitable<void> replace_session(const std::string& path, std::stop_token stop);

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<SessionState> session_;
};

}  // namespace tavio::server
