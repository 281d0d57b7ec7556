#pragma once
// What a session needs from its client connection: queue one message as one text frame.
#include <string>

#include "common/asio.hpp"
#include "common/json.hpp"

namespace tavio {

class Connection {
 public:
  virtual ~Connection() = default;
  // Queues `message` for sending; messages go out in the order they were queued.
  // A closed connection drops it. Event-loop thread only.
  virtual void send(const json& message) = 0;
  // Queues a message already written as its text (`file_tree`: it is a file_tree message, which
  // a newer one replaces while it waits).
  virtual void send_text(std::string text, bool file_tree) = 0;
  virtual bool is_open() const = 0;
  virtual asio::any_io_executor executor() const = 0;
};

}  // namespace tavio
