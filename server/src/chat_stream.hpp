#pragma once
// A streamed chat request on its way through the gateway. The upstream transfer runs on the
// service's event loop from the moment the stream is made. Until the upstream's answer begins,
// opening() waits for it: an event stream is then relayed to the client by write_to(), event by
// event as it arrives, while anything else (a failure, an error status, one JSON answer) comes
// back whole for the gateway to answer. A client that reads slowly holds the upstream back
// through the transfer's body valve instead of piling its events up here, and the transfer is
// let go of at once when the client goes away or the stream is dropped.
#include "common/asio.hpp"
#include "upstream.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace tavio::service {

class ChatStream {
 public:
  // The client's bytes waiting to be written above which the upstream is held back.
  static constexpr std::size_t HIGH_WATER = 64 * 1024;

  // Starts the transfer on `executor` (the service's event loop). `model`: the name the client
  // asked for, which every event is given; `label` begins the line logged when the stream ends.
  // A stop requested on `client_gone` ends the transfer.
  ChatStream(asio::any_io_executor executor, const UpstreamRequest& request, std::string model, std::string label,
             std::stop_token client_gone);
  ~ChatStream();  // lets go of the transfer if it still runs
  ChatStream(const ChatStream&) = delete;
  ChatStream& operator=(const ChatStream&) = delete;

  // Waits until the upstream's answer has begun: nothing when it is an event stream (to be
  // relayed with write_to), else the whole reply once the transfer has ended.
  asio::awaitable<std::optional<UpstreamReply>> opening();

  // Writes `head` and relays the events as they come until the upstream's stream ends: chunked
  // (close-delimited for an HTTP/1.0 client). True when the stream ended whole, so the
  // connection may serve another request; false when the upstream's transfer broke off (the
  // client's answer then stops short too: its connection is to be closed without the end of the
  // body) or the client could not be written to.
  asio::awaitable<bool> write_to(boost::beast::tcp_stream& client, boost::beast::http::response<boost::beast::http::string_body> head);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavio::service
