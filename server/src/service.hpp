#pragma once
// The HTTP service on loopback: the account endpoints of the sign-in screen, the dashboard
// (API keys; the model service, for the owner) and the chat-completions gateway, on one
// event-loop thread. Upstream calls run on that loop too, without a thread each (the agent's
// HTTP client), and streamed chats are relayed as their events come. Password hashing, settings
// writes and the parsing of large gateway bodies run on thread pools of their own, so the loop
// keeps serving sign-ins.
#include "accounts.hpp"
#include "chat_stream.hpp"
#include "common/asio.hpp"
#include "gateway.hpp"
#include "options.hpp"
#include "store.hpp"
#include "upstream_settings.hpp"

#include <boost/beast/http.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

namespace tavio::service {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What a route answers: a whole response, or the head of an event stream whose body `stream`
// writes as it comes.
struct Reply {
  Response res;
  std::unique_ptr<ChatStream> stream;
};

// The account database inside the data folder (the folder is created, private, when missing).
std::string open_database_path(const std::string& data_dir);

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds the listening socket and starts accepting; returns the bound port. Throws when
  // the address cannot be bound.
  unsigned short listen();
  // Runs the event loop on the calling thread until stop().
  void run();
  // Stops serving (upstream calls in progress end with the event loop); callable from any thread.
  void stop();
  // Makes SIGINT and SIGTERM call stop().
  void stop_on_signals();

  Accounts& accounts() { return *accounts_; }
  const ServiceOptions& options() const { return options_; }
  // The upstream settings the gateway works with now.
  std::shared_ptr<const UpstreamConfig> upstream() const { return gateway_->config(); }

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(asio::ip::tcp::socket socket);
  // `client_gone` is stopped when the client closes its connection while its answer is made.
  asio::awaitable<Reply> handle(const Request& req, const asio::ip::tcp::endpoint& peer, std::stop_token client_gone);
  asio::awaitable<Response> auth(const Request& req, const std::string& client);
  asio::awaitable<Response> validate(const Request& req);
  asio::awaitable<Response> keys(const Request& req, const std::string& path);
  asio::awaitable<Response> add_user(const Request& req);
  asio::awaitable<Reply> chat_completions(const Request& req, const asio::ip::tcp::endpoint& peer,
                                          std::stop_token client_gone);
  asio::awaitable<Response> models(std::stop_token client_gone);
  asio::awaitable<Response> upstream_settings(const Request& req, const std::string& path, std::stop_token client_gone);
  asio::awaitable<std::optional<User>> bearer_user(const Request& req);
  asio::awaitable<void> pad_failure(std::chrono::steady_clock::time_point started);

  bool origin_allowed(const std::string& origin) const;
  json settings_json();

  ServiceOptions options_;
  asio::io_context ioc_{1};
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<asio::signal_set> signals_;
  std::set<std::string> origins_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<Gateway> gateway_;
  std::string settings_path_;
  std::mutex settings_mu_;     // guards saved_ and the settings file
  UpstreamSettings saved_;     // the settings file's content
  // Declared after the event loop: destroyed (stopped and joined) before it.
  asio::thread_pool accounts_pool_{2};
  asio::thread_pool parse_pool_{4};  // large gateway bodies, asked and answered
};

}  // namespace tavio::service
