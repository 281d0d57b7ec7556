/*
 * Serves the account, settings, page and chat gateway routes over HTTP from one event loop. listen
 * binds the port and starts accept_loop, which starts a session for each connection; a session
 * reads a request, gets its reply from handle, and writes it or lets a ChatStream do so. Account
 * work goes to accounts_pool_ and the parsing of large gateway bodies to parse_pool_, so neither
 * holds up the loop. saved_ is shared between the loop and a pool under settings_mu_, and a save
 * renews the gateway's configuration along with it. listen must come before run, which drives the
 * coroutines.
 */
#include "service.hpp"

#include "common/strings.hpp"

#include "common/json.hpp"
#include "common/blocking.hpp"
#include "pages.hpp"
#include "request_body.hpp"
#include "service_log.hpp"

#include <array>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavio::service {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::string_view CHAT_PATH = "/q7/v1/chat/completions";
// The gateway takes whole conversations; every other route takes a small JSON body at most.
constexpr std::size_t MAX_CHAT_BODY = 32 * 1024 * 1024;
constexpr std::size_t MAX_SMALL_BODY = 8 * 1024;
// Gateway bodies above this are parsed on a worker thread, not on the event loop.
constexpr std::size_t PARSE_ON_LOOP_MAX = 64 * 1024;
constexpr auto IO_TIMEOUT = std::chrono::seconds(60);
// After refusing an oversized body, what the client still sends is read and dropped for this
// long (up to MAX_CHAT_BODY bytes), so closing does not reset the connection before the client
// has read the refusal.
constexpr auto DRAIN_TIMEOUT = std::chrono::seconds(2);
// Time-outs of the model page's calls and of the upstream model list.
constexpr long TEST_CHAT_TIMEOUT_S = 60;
constexpr long MODEL_LIST_TIMEOUT_S = 15;

// Looked at only after no route matched, to tell a wrong method (405) from an unknown path (404).
// The API key routes are matched by path alone and answer 405 themselves, so they are not listed.
// A new route that tests its method in handle needs an entry here, or a wrong method gives 404.
const std::set<std::string, std::less<>> KNOWN_PATHS = {
    "/api/tavio/auth",       "/api/tavio/validate",        "/api/tavio/users",          "/q7/v1/chat/completions",
    "/q7/v1/models",         "/dashboard/api-keys",        "/dashboard/model",          "/connect/google",
    "/api/tavio/upstream",   "/api/tavio/upstream/test",   "/api/tavio/upstream/models", "/api/tavio/auth/google",
    "/health"};

// The 11 stands for HTTP/1.1; session puts the request's own version in its place. The answers
// built here include ones that carry session tokens and new API keys, so no-store keeps caches
// from holding on to them.
Response make_response(unsigned status, std::string content_type, std::string body) {
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::server, "tavio-server");
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  return res;
}

Response json_response(unsigned status, const json& body) {
  return make_response(status, "application/json", dump_ascii(body));
}

Response error_response(unsigned status, std::string_view message) {
  return json_response(status, json{{"error", std::string(message)}});
}

Response html_response(std::string_view page) {
  return make_response(200, "text/html; charset=utf-8", std::string(page));
}

// The Google sign-in routes' answer for the app: 501, with the heading and the first paragraph
// of the browser page as `error` and `message`.
Response google_unavailable() {
  return json_response(501, json{{"error", GOOGLE_UNAVAILABLE_HEADING}, {"message", GOOGLE_UNAVAILABLE_TEXT}});
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because std::tolower is undefined for negative values, which bytes above
  // 127 become where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A caller that asks for JSON rather than a page (the app, not a browser window).
bool prefers_json(const Request& req) {
  const auto it = req.find(http::field::accept);
  if (it == req.end()) return false;
  const std::string accept = lower(it->value());
  // A caller that accepts both forms gets the page, because browsers name text/html when they load
  // one. A missing header counts as no wish for JSON.
  return accept.find("application/json") != std::string::npos && accept.find("text/html") == std::string::npos;
}

bool is_json_request(const Request& req) {
  const auto it = req.find(http::field::content_type);
  // rfind from position 0 is a starts-with test, so "Application/JSON; charset=utf-8" passes once
  // it is lowered.
  return it != req.end() && lower(it->value()).rfind("application/json", 0) == 0;
}

// Without a '?' find gives npos, and substr then takes the whole target.
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// Cuts the target at '?' just as handle does, so the limit and the route agree: the chat path with
// "?x=1" behind it still gets 32 MiB, and any other path 8 KiB.
std::size_t body_limit_for(std::string_view target) {
  return path_of(target) == CHAT_PATH ? MAX_CHAT_BODY : MAX_SMALL_BODY;
}

json user_json(const User& u) {
  return json{{"id", u.id}, {"name", u.name}, {"email", u.email}, {"owner", u.owner}};
}

json key_json(const KeyInfo& k) {
  // The shown prefix is "tav_" and the key's public id, enough to recognise a key in a list
  // without its secret part.
  json j{{"id", k.id}, {"prefix", std::string(API_KEY_PREFIX) + k.id}, {"label", k.label}, {"created_at", k.created_at}};
  // A key with no recorded use has null here, so the member is present either way.
  j["last_used_at"] = k.last_used_at ? json(*k.last_used_at) : json(nullptr);
  return j;
}

// The token of an "Authorization: Bearer <token>" header (empty when there is none).
std::string bearer_token(const Request& req) {
  const auto it = req.find(http::field::authorization);
  if (it == req.end()) return {};
  std::string_view v = it->value();
  // Seven is the length of "Bearer " with its space, and the size is tested before the cut. The
  // scheme may be in any case: "bearer  abc " gives "abc".
  if (v.size() < 7 || !beast::iequals(v.substr(0, 7), "Bearer ")) return {};
  v.remove_prefix(7);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return std::string(v);
}

std::string origin_of(const std::string& host, unsigned short port) {
  return "http://" + host + ":" + std::to_string(port);
}

// Upstream address as it may appear in the log: without a query string, which some
// providers use for their key, and without user information.
std::string loggable_url(const std::string& url) {
  std::string out = url.substr(0, url.find('?'));
  const auto scheme = out.find("://");
  const auto at = out.find('@');
  if (scheme != std::string::npos && at != std::string::npos && at < out.find('/', scheme + 3)) {
    out.erase(scheme + 3, at + 1 - (scheme + 3));
  }
  return out;
}

// Applies the model page's fields in `body` to `draft`: "url", "api_key" (empty or absent keeps
// the saved key), "clear_api_key" and "models" (offered name -> upstream model; empty removes).
// The error text when a field is unusable.
std::optional<std::string> apply_settings(const json& body, UpstreamSettings& draft) {
  // An absent or null address leaves the draft's own; an empty text is applied and empties it.
  if (const auto it = body.find("url"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return "The address must be text";
    draft.url = trim(it->get_ref<const std::string&>());
  }
  // The clearing comes before the new key is read, so a body with both "clear_api_key" and
  // "api_key" ends up with the new key.
  if (const auto it = body.find("clear_api_key"); it != body.end() && it->is_boolean() && it->get<bool>()) {
    draft.api_key.clear();
  }
  if (const auto it = body.find("api_key"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return "The API key must be text";
    if (std::string key = trim(it->get_ref<const std::string&>()); !key.empty()) draft.api_key = std::move(key);
  }
  if (const auto it = body.find("models"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) return "The models must be an object of model names";
    // Merges into the draft's map: offered names that the body leaves out keep their upstream
    // model.
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) return "The upstream model for " + name + " must be text";
      std::string model = trim(value.get_ref<const std::string&>());
      if (model.empty()) {
        draft.models.erase(name);
      } else {
        draft.models[name] = std::move(model);
      }
    }
  }
  // The draft is checked as a whole at the end, with the values that came from the saved settings.
  // After an error it may be half changed, so the caller has to drop it, as upstream_settings
  // does.
  return check_upstream_settings(draft);
}

// Where the chat-completions address in force comes from, for the log.
std::string describe_upstream(const UpstreamConfig& c, const ServiceOptions& env) {
  return loggable_url(c.url) + (env.upstream_url.empty() ? " (saved settings)" : " (UPSTREAM_URL)");
}

// `text` from the upstream (an error page, an error message) with the key replaced wherever it
// is quoted, before it is logged or shown.
std::string redact(std::string text, const std::string& key) {
  // An empty key would match at each position and a very short one would blot out ordinary words,
  // so keys under four characters are not looked for.
  if (key.size() < 4) return text;
  // The search goes on behind the four asterisks just written, so it comes to an end even for a
  // key that is made of asterisks itself.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 4)) text.replace(at, key.size(), "****");
  return text;
}

// Notices a client that closes its connection while its answer is being made or streamed, and
// then stops `gone`, so the upstream transfer made for it ends at once. Bytes the client sends
// meanwhile (a next request, pipelined) show it is still there: the watch then ends.
class ClientWatch {
 public:
  // Starts watching at once. The socket has to outlive the watch, or at least the call of end.
  explicit ClientWatch(tcp::socket& socket) : state_(std::make_shared<State>()) {
    state_->socket = &socket;
    arm(state_);
  }
  ~ClientWatch() { end(); }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  std::stop_token token() const { return state_->gone.get_token(); }

  // Stops watching (before the connection reads its next request).
  void end() {
    // A second call does nothing, so the destructor can follow an explicit end. The flag falls
    // before the cancel because a handler that is already queued with success is not cancelled any
    // more; it sees the flag and leaves the socket alone.
    if (!state_->watching) return;
    state_->watching = false;
    boost::system::error_code ec;
    // cancel ends every asynchronous operation on the socket, not just this wait. So end may be
    // called only while no read or write is under way, which is why session calls it after the
    // answer is written.
    state_->socket->cancel(ec);
  }

 private:
  // Owned by the watch and by the pending wait's handler together, so a handler that runs after
  // the watch is gone still finds the flag it must test.
  struct State {
    tcp::socket* socket = nullptr;  // valid while watching: the wait is cancelled before it goes
    std::stop_source gone;
    bool watching = true;
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->socket->async_wait(tcp::socket::wait_read, [state](const boost::system::error_code& ec) {
      if (ec || !state->watching) return;
      char byte = 0;
      // MSG_PEEK leaves the byte in place for the next request's read, and MSG_DONTWAIT keeps the
      // loop from blocking. A positive result means the client sent something, zero that it closed
      // its side. Of the errors, only those that say "nothing yet" or "interrupted" arm the wait
      // again; the others count as a client that is gone.
      const ssize_t n = ::recv(state->socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        arm(state);
        return;
      }
      state->gone.request_stop();
    });
  }

  std::shared_ptr<State> state_;
};

// Reads what the client still sends, for at most DRAIN_TIMEOUT, and drops it.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
  std::array<char, 64 * 1024> scratch;
  std::size_t total = 0;
  boost::system::error_code ec;
  // Set once, before the loop, so a client that sends a few bytes now and then cannot stretch the
  // time. The loop also ends when the client closes or the byte limit is reached.
  stream.expires_after(DRAIN_TIMEOUT);
  while (total < MAX_CHAT_BODY) {
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
}

}  // namespace

std::string open_database_path(const std::string& data_dir) {
  namespace fs = std::filesystem;
  const fs::path dir(data_dir);
  // Permissions are set only on a folder made here; one that already exists keeps its own.
  if (!fs::exists(dir)) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  }
  const fs::path db = dir / "accounts.db";
  // Created private before SQLite opens it; SQLite gives its journal files the same mode.
  const int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // The flags have no O_TRUNC, so the accounts of an earlier run stay: the open only makes sure
  // that the file is there.
  if (fd < 0) throw StoreError("cannot create " + db.string() + ": " + std::strerror(errno));
  ::close(fd);
  return db.string();
}

// The order counts: the store comes before the accounts that work on it, and the saved settings
// before the gateway, whose configuration is made from them and the options. A problem with the
// saved settings is only logged, so the dashboard can still be reached to enter them again.
Service::Service(ServiceOptions options) : options_(std::move(options)) {
  store_ = std::make_unique<Store>(open_database_path(options_.data_dir));
  accounts_ = std::make_unique<Accounts>(*store_, options_.accounts);
  settings_path_ = upstream_settings_path(options_.data_dir);
  LoadedSettings loaded = load_upstream_settings(settings_path_);
  if (!loaded.problem.empty()) log().warn("ignoring the saved upstream settings: {}", loaded.problem);
  saved_ = std::move(loaded.settings);
  gateway_ = std::make_unique<Gateway>(effective_upstream(options_, saved_), options_.upstream_timeout_s);
  origins_.insert(SHELL_PAGE_ORIGIN);
  origins_.insert(options_.allowed_origins.begin(), options_.allowed_origins.end());
}

// The loop is stopped first, then the joins wait for pool work that is still running. That work
// uses this object and the request bodies held by suspended coroutines, so both have to stay until
// it is done; the members are destroyed only after this body.
Service::~Service() {
  stop();
  parse_pool_.join();
  accounts_pool_.join();
}

unsigned short Service::listen() {
  // make_address takes numeric addresses only and throws for a name, so "localhost" is translated
  // here and is the one name that can be configured.
  const std::string host = options_.host == "localhost" ? "127.0.0.1" : options_.host;
  const tcp::endpoint endpoint(asio::ip::make_address(host), options_.port);
  acceptor_ = std::make_unique<tcp::acceptor>(ioc_);
  try {
    acceptor_->open(endpoint.protocol());
    // Lets a restarted server bind its port while old connections of the previous run are still in
    // the TIME_WAIT state.
    acceptor_->set_option(asio::socket_base::reuse_address(true));
    acceptor_->bind(endpoint);
    acceptor_->listen();
  } catch (const boost::system::system_error& e) {
    std::string why = "cannot listen on " + host + " port " + std::to_string(options_.port) + ": " + e.code().message();
    if (e.code() == asio::error::address_in_use) why += " (is tavio-server already running?)";
    throw std::runtime_error(why);
  }
  // Asked of the acceptor, because a configured port of 0 lets the system choose one. The origins,
  // the settings page's address and the returned value all need the real number.
  const unsigned short port = acceptor_->local_endpoint().port();
  // Pages served by the service itself (the dashboard) call it from these origins.
  for (const char* h : {"127.0.0.1", "localhost", "[::1]"}) origins_.insert(origin_of(h, port));
  const std::string shown_host = endpoint.address().is_v6() ? "[" + host + "]" : host;
  gateway_->set_settings_page(origin_of(shown_host, port) + "/dashboard/model");

  // Only queued here: accepting begins when run drives the loop. Clients that connect before that
  // wait in the system's backlog.
  asio::co_spawn(ioc_, accept_loop(), asio::detached);
  const int users = static_cast<int>(accounts_->user_count());
  log().info("listening on http://{}:{} (data folder {}, {} account(s){})", endpoint.address().to_string(), port,
             options_.data_dir, users, users == 0 ? ": the first sign-in creates the owner" : "");
  const auto upstream = gateway_->config();
  if (upstream->configured()) {
    log().info("upstream: {}", describe_upstream(*upstream, options_));
    for (auto name : OFFERED_MODELS) log().info("  model {} -> {}", name, upstream->models.upstream_for(name));
  } else {
    log().warn("{}", gateway_->no_upstream_text());
  }
  return port;
}

// After listen, blocks the calling thread until stop is called: the pending accept keeps the loop
// from running out of work.
void Service::run() { ioc_.run(); }

void Service::stop() { ioc_.stop(); }

void Service::stop_on_signals() {
  signals_ = std::make_unique<asio::signal_set>(ioc_, SIGINT, SIGTERM);
  // The signal set is a member so that the wait outlives this call. A wait that is cancelled
  // arrives with an error and stops nothing.
  signals_->async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) {
      log().info("stopping");
      stop();
    }
  });
}

asio::awaitable<void> Service::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A cancelled accept or a closed acceptor ends the loop. Other errors, such as a connection
      // that was reset before it was accepted, leave the server accepting.
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
      continue;
    }
    // The session takes over the socket and runs on its own, so a slow client does not hold up the
    // next accept.
    asio::co_spawn(ioc_, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Service::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read may already take in the start of the next request; the
  // next turn's parser has to find those bytes here.
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  // Fails when the client has gone before the session began, and then there is nobody to answer.
  const tcp::endpoint peer = stream.socket().remote_endpoint(ec);
  if (ec) co_return;
  for (;;) {
    // The head first: the route decides how large a body may be, and an oversized one is
    // refused before it is read.
    http::request_parser<http::string_body> parser;
    // Beast compares Content-Length with the limit while it parses the head, and its default for
    // requests is 1 MiB. Without the wide limit a 5 MiB chat body would be refused before its
    // route is known.
    parser.body_limit(MAX_CHAT_BODY);
    stream.expires_after(IO_TIMEOUT);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    bool too_large = ec == http::error::body_limit;
    if (!ec) {
      const std::size_t limit = body_limit_for(parser.get().target());
      const auto length = parser.content_length();
      // For /api/tavio/auth, a declared length of 10000 is over 8 * 1024 = 8192 and is refused
      // here, while the chat route would take it. Without a declared length this stays false, and
      // the parser's limit decides during the read.
      too_large = length && *length > limit;
      if (!too_large && !parser.is_done()) {
        parser.body_limit(limit);  // for a chunked body, whose length is not known yet
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        too_large = ec == http::error::body_limit;
      }
    }
    if (too_large) {
      Response res = error_response(413, "request body too large");
      // The rest of the body is still on its way and would be taken for the next request, so this
      // connection cannot be used again.
      res.keep_alive(false);
      res.prepare_payload();
      stream.expires_after(IO_TIMEOUT);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        // Closes the sending side only: the client sees the end of the answer, while drain can go
        // on reading.
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_await drain(stream);
      }
      co_return;
    }
    // The client closed between two requests, was silent for too long or sent something that is
    // not HTTP; no answer is written.
    if (ec) break;
    // Stays in this coroutine until the reply is written, so handle and the routes below it can
    // work with references and views into it.
    const Request req = parser.release();
    // No deadline while the answer is made, since a model may need longer than IO_TIMEOUT. The
    // watch notices a client that leaves in the meantime.
    stream.expires_never();
    // Begun only after the request is read and ended before the next one is, so that its wait does
    // not mix with the session's own reads.
    ClientWatch watch(stream.socket());
    Reply reply = co_await handle(req, peer, watch.token());
    Response& res = reply.res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (reply.stream) {
      // prepare_payload is left out on this path, because the length of a stream is not known when
      // its head goes out. A false result means that the connection cannot carry another request.
      const bool go_on = co_await reply.stream->write_to(stream, std::move(res));
      watch.end();
      if (!go_on || !req.keep_alive()) break;
      continue;
    }
    res.prepare_payload();
    stream.expires_after(IO_TIMEOUT);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    watch.end();
    if (ec || !res.keep_alive()) break;
  }
  // Tells the client that nothing more comes; the socket itself closes when the stream is
  // destroyed.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

bool Service::origin_allowed(const std::string& origin) const { return origins_.count(origin) > 0; }

asio::awaitable<Reply> Service::handle(const Request& req, const tcp::endpoint& peer, std::stop_token client_gone) {
  std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));
  const auto method = req.method();

  // Browsers name the calling page's origin: only the desktop shell's page, the service's
  // own pages and configured origins may use the service from a browser.
  std::string origin;
  if (const auto it = req.find(http::field::origin); it != req.end()) origin = std::string(it->value());
  // A request without an Origin header, as programs other than browsers usually send, goes on. A
  // refused one returns before the CORS headers are set, so the calling page's script cannot read
  // the answer.
  if (!origin.empty() && !origin_allowed(origin)) {
    co_return Reply{error_response(403, "origin not allowed: " + origin), nullptr};
  }

  Response res;
  // Filled by the chat route only; when it is null, session writes `res` as an ordinary answer.
  std::unique_ptr<ChatStream> stream;
  bool failed = false;
  try {
    // Browsers send their preflight request without the Authorization header, so it is answered
    // before any route asks for a token.
    if (method == http::verb::options) {
      res = make_response(204, "text/plain", "");
      res.set(http::field::access_control_allow_methods, "GET, POST, PUT, DELETE, OPTIONS");
      res.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
      res.set(http::field::access_control_max_age, "600");
    } else if (path == "/api/tavio/auth" && method == http::verb::post) {
      res = co_await auth(req, peer.address().to_string());
    } else if (path == "/api/tavio/validate" && method == http::verb::post) {
      res = co_await validate(req);
    } else if (path == "/api/tavio/keys" || path.rfind("/api/tavio/keys/", 0) == 0) {
      // Reached with any method, so keys has to sort out the methods itself.
      res = co_await keys(req, path);
    } else if (path == "/api/tavio/users" && method == http::verb::post) {
      res = co_await add_user(req);
    } else if (path == "/q7/v1/chat/completions" && method == http::verb::post) {
      Reply chat = co_await chat_completions(req, peer, client_gone);
      res = std::move(chat.res);
      stream = std::move(chat.stream);
    } else if (path == "/q7/v1/models" && method == http::verb::get) {
      res = co_await models(client_gone);
    } else if (path == "/api/tavio/upstream" || path.rfind("/api/tavio/upstream/", 0) == 0) {
      res = co_await upstream_settings(req, path, client_gone);
    } else if (path == "/dashboard/api-keys" && method == http::verb::get) {
      res = html_response(dashboard_page());
    } else if (path == "/dashboard/model" && method == http::verb::get) {
      res = html_response(model_page());
    } else if (path == "/api/tavio/auth/google" && method == http::verb::get) {
      res = google_unavailable();
    } else if (path == "/connect/google" && method == http::verb::get) {
      res = prefers_json(req) ? google_unavailable() : html_response(google_page());
    } else if (path == "/health" && method == http::verb::get) {
      res = json_response(200, json{{"status", "ok"}});
    } else if (KNOWN_PATHS.count(path) > 0) {
      res = error_response(405, "method not allowed");
    } else {
      res = error_response(404, "not found");
    }
  } catch (const std::exception& e) {
    // The exception's text goes to the log only; the client gets the fixed text below.
    log().error("{} {}: {}", std::string(req.method_string()), path, e.what());
    failed = true;
  }
  if (failed) {
    res = error_response(500, "internal error");
    // A stream that is left here would make session write it in place of the 500 answer.
    stream.reset();
  }
  // The allowed origin is echoed, and Vary tells caches that the answer depends on it. This comes
  // after the error handling so that a 401 or 500 carries the headers too; without them the
  // browser would hide the error text from the page.
  if (!origin.empty()) {
    res.set(http::field::access_control_allow_origin, origin);
    res.set(http::field::vary, "Origin");
  }
  co_return Reply{std::move(res), std::move(stream)};
}

asio::awaitable<void> Service::pad_failure(std::chrono::steady_clock::time_point started) {
  // The deadline counts from the start of the request, not from now. With a floor of 500 ms and
  // 120 ms of work it waits another 380 ms; when the work took longer than the floor, the timer
  // has already expired and the wait ends at once.
  asio::steady_timer timer(ioc_, started + std::chrono::milliseconds(options_.failure_floor_ms));
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<Response> Service::auth(const Request& req, const std::string& client) {
  // Taken before the body is parsed, so the floor covers the parse and the account work alike.
  const auto started = std::chrono::steady_clock::now();
  const json body = parse_request_body(req.body());
  SignInResult result;
  if (body.is_discarded() || !body.is_object()) {
    result = SignInResult::failure(SignIn::invalid, "Invalid request body: send JSON with email and password, or api_key");
  } else if (body.contains("api_key")) {
    // The mere presence of "api_key" picks this way in: a body that has an email and password too
    // is signed in by its key, and a key that is not text is refused rather than passed over.
    const std::string* key = string_member(body, "api_key");
    if (key == nullptr || key->empty()) {
      result = SignInResult::failure(SignIn::invalid, "API key required");
    } else {
      auto work = [this, k = *key] { return accounts_->sign_in_key(k); };
      result = co_await run_on(accounts_pool_, std::move(work));
    }
  } else {
    const std::string* email = string_member(body, "email");
    const std::string* password = string_member(body, "password");
    if (email == nullptr || password == nullptr || email->empty() || password->empty()) {
      result = SignInResult::failure(SignIn::invalid, "Email and password required");
    } else {
      auto work = [this, e = *email, p = *password] { return accounts_->sign_in_password(e, p); };
      // Account work can block, and a password check with Argon2id is slow by design, so it runs
      // on the pool while the loop serves other connections.
      result = co_await run_on(accounts_pool_, std::move(work));
    }
  }

  if (result.status == SignIn::ok) {
    if (result.created_owner) log().info("created the owner account (first sign-in)");
    log().info("signed in: account {}", result.user.id);
    json out{{"token", result.token}, {"user", user_json(result.user)}};
    if (!options_.ws_url.empty()) out["config"] = json{{"ws_url", options_.ws_url}};
    co_return json_response(200, out);
  }

  // Every failure leaves at the same moment after the request came in.
  co_await pad_failure(started);
  switch (result.status) {
    case SignIn::throttled: {
      log().warn("sign-in refused from {}: too many failures", client);
      Response res = error_response(429, result.error);
      // Rounded up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2. Rounding down would
      // send the client back too early.
      res.set(http::field::retry_after, std::to_string((result.retry_after_ms + 999) / 1000));
      co_return res;
    }
    case SignIn::denied:
      log().warn("sign-in failed from {}", client);
      co_return error_response(401, result.error);
    default:
      co_return error_response(400, result.error);
  }
}

// The routes that need an account begin here. A missing header and a token that is not accepted
// both give nullopt, so the caller's 401 does not tell them apart.
asio::awaitable<std::optional<User>> Service::bearer_user(const Request& req) {
  std::string token = bearer_token(req);
  if (token.empty()) co_return std::nullopt;
  auto work = [this, t = std::move(token)] { return accounts_->validate_token(t); };
  std::optional<User> user = co_await run_on(accounts_pool_, std::move(work));
  co_return user;
}

asio::awaitable<Response> Service::validate(const Request& req) {
  const auto started = std::chrono::steady_clock::now();
  const std::optional<User> user = co_await bearer_user(req);
  // A good token is answered at once; only the refusal waits for the floor.
  if (user) co_return json_response(200, json{{"valid", true}, {"user", user_json(*user)}});
  co_await pad_failure(started);
  co_return json_response(401, json{{"valid", false}, {"error", "Invalid or expired token"}});
}

asio::awaitable<Response> Service::keys(const Request& req, const std::string& path) {
  const std::optional<User> user = co_await bearer_user(req);
  if (!user) co_return error_response(401, "Invalid or expired token");
  const User u = *user;
  const auto method = req.method();
  if (path == "/api/tavio/keys" && method == http::verb::get) {
    auto work = [this, u] { return accounts_->list_keys(u); };
    const std::vector<KeyInfo> list = co_await run_on(accounts_pool_, std::move(work));
    json arr = json::array();
    for (const auto& k : list) arr.push_back(key_json(k));
    co_return json_response(200, json{{"keys", arr}});
  }
  if (path == "/api/tavio/keys" && method == http::verb::post) {
    // An empty body counts as an empty object, so a key can be made without sending any JSON. A
    // label that is missing or not text becomes an empty one.
    const json body = req.body().empty() ? json::object() : parse_request_body(req.body());
    if (body.is_discarded() || !body.is_object()) co_return error_response(400, "Invalid request body");
    const std::string* label = string_member(body, "label");
    auto work = [this, u, l = label != nullptr ? *label : std::string()] { return accounts_->create_key(u, l); };
    const Accounts::NewKey made = co_await run_on(accounts_pool_, std::move(work));
    log().info("account {} created API key {}{}", u.id, API_KEY_PREFIX, made.info.id);
    json out = key_json(made.info);
    // The full key is added to this one answer; the list is built from key_json alone, which has
    // only the public prefix, and the log line above names just the id.
    out["key"] = made.key;
    co_return json_response(201, out);
  }
  constexpr std::string_view prefix = "/api/tavio/keys/";
  // The size test asks for at least one character of id: a DELETE on "/api/tavio/keys/" alone
  // falls through to the 405.
  if (path.size() > prefix.size() && path.rfind(prefix, 0) == 0 && method == http::verb::delete_) {
    std::string id = path.substr(prefix.size());
    // Takes the bare id as well as the "tav_" form that key_json shows as "prefix", so either can
    // be pasted into the path.
    if (id.rfind(API_KEY_PREFIX, 0) == 0) id.erase(0, API_KEY_PREFIX.size());
    auto work = [this, u, id] { return accounts_->revoke_key(u, id); };
    const bool revoked = co_await run_on(accounts_pool_, std::move(work));
    if (!revoked) co_return error_response(404, "No such API key");
    log().info("account {} revoked API key {}{}", u.id, API_KEY_PREFIX, id);
    co_return json_response(200, json{{"revoked", true}, {"id", id}});
  }
  co_return error_response(405, "method not allowed");
}

asio::awaitable<Response> Service::add_user(const Request& req) {
  const std::optional<User> user = co_await bearer_user(req);
  if (!user) co_return error_response(401, "Invalid or expired token");
  if (!user->owner) co_return error_response(403, "Only the owner account can add accounts");
  const json body = parse_request_body(req.body());
  // A discarded body is not an object either, so text that is no JSON ends in the same 400.
  const std::string* email = body.is_object() ? string_member(body, "email") : nullptr;
  const std::string* password = body.is_object() ? string_member(body, "password") : nullptr;
  if (email == nullptr || password == nullptr) co_return error_response(400, "Email and password required");
  // The body is known to be an object by now, since both pointers above were found in one.
  const std::string* name = string_member(body, "name");
  auto work = [this, e = *email, n = name != nullptr ? *name : std::string(), p = *password] {
    return accounts_->add_user(e, n, p);
  };
  const std::variant<User, std::string> added = co_await run_on(accounts_pool_, std::move(work));
  // The pool's work gives either the new account or the reason against it, and the reason goes to
  // the client word for word.
  if (const auto* err = std::get_if<std::string>(&added)) co_return error_response(400, *err);
  const User& created = std::get<User>(added);
  log().info("account {} added account {}", user->id, created.id);
  co_return json_response(201, json{{"user", user_json(created)}});
}

asio::awaitable<Reply> Service::chat_completions(const Request& req, const tcp::endpoint& peer,
                                                 std::stop_token client_gone) {
  // The agent sends no authorization: only callers on this machine are served.
  if (!peer.address().is_loopback()) co_return Reply{error_response(403, "the gateway serves loopback clients only"), nullptr};
  // Holds either a request that is ready for the upstream or the finished refusal to send in its
  // place.
  std::variant<PreparedRequest, GatewayReply> prepared;
  if (req.body().size() <= PARSE_ON_LOOP_MAX) {
    prepared = gateway_->prepare(req.body());
  } else {
    // `req` outlives the work: the pools are joined before the event loop's coroutines go.
    auto work = [this, body = std::string_view(req.body())] {
      if (options_.before_large_body_parse) options_.before_large_body_parse();
      return gateway_->prepare(body);
    };
    prepared = co_await run_on(parse_pool_, std::move(work));
  }
  if (auto* refused = std::get_if<GatewayReply>(&prepared)) {
    co_return Reply{make_response(refused->status, refused->content_type, std::move(refused->body)), nullptr};
  }
  const PreparedRequest call = std::move(std::get<PreparedRequest>(prepared));
  const std::string label = "chat completion: model " + call.requested_model + " -> " + call.upstream_model;
  const auto started = std::chrono::steady_clock::now();

  UpstreamReply reply;
  if (call.stream) {
    auto stream = std::make_unique<ChatStream>(ioc_.get_executor(), call.upstream, call.requested_model, label, client_gone);
    // No value means that events are coming: the stream then goes to session, which lets it write
    // them. A value is one whole answer to a streamed request, and it takes the same way as an
    // unstreamed one from here on.
    std::optional<UpstreamReply> whole = co_await stream->opening();
    if (!whole) co_return Reply{make_response(200, "text/event-stream", ""), std::move(stream)};
    reply = std::move(*whole);
  } else {
    reply = co_await fetch_upstream(call.upstream, client_gone);
  }

  // Renaming the model in a large answer means parsing it: off the loop, like a large request.
  auto answer = [this, &reply, &call] {
    return call.stream ? gateway_->finish_stream(reply, call) : gateway_->finish(reply, call.requested_model);
  };
  GatewayReply out;
  if (reply.body.size() <= PARSE_ON_LOOP_MAX) {
    out = answer();
  } else {
    out = co_await run_on(parse_pool_, answer);
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Asked first, because a client that leaves also ends the upstream transfer; the broken reply
  // would otherwise be logged as a failure of the upstream.
  if (client_gone.stop_requested()) {
    log().info("{}: the client went away after {} ms", label, ms);
  } else if (reply.delivered) {
    log().info("{}: HTTP {} in {} ms{}", label, out.status, ms, call.stream ? " (one answer, sent as a stream)" : "");
  } else {
    log().warn("{}: {}", label, reply.error);
  }
  co_return Reply{make_response(out.status, out.content_type, std::move(out.body)), nullptr};
}

asio::awaitable<Response> Service::models(std::stop_token client_gone) {
  const auto cfg = gateway_->config();
  std::vector<json> listed;
  // An upstream that is not configured or cannot list its models is no error for the caller:
  // `listed` stays empty and the answer is still a 200.
  if (cfg->configured()) {
    const UpstreamReply reply = co_await fetch_upstream(Gateway::models_request(*cfg, MODEL_LIST_TIMEOUT_S), client_gone);
    auto read = Gateway::read_models(reply);
    if (auto* list = std::get_if<std::vector<json>>(&read)) {
      listed = std::move(*list);
    } else {
      log().warn("the upstream's models could not be listed: {}", redact(std::get<std::string>(read), cfg->api_key));
    }
  }
  co_return json_response(200, gateway_->models_list(listed));
}

json Service::settings_json() {
  UpstreamSettings saved;
  {
    // Held for the copy only; the rest of the answer is built from the copy.
    std::lock_guard lock(settings_mu_);
    saved = saved_;
  }
  const auto in_force = gateway_->config();
  json models = json::array();
  for (auto name : OFFERED_MODELS) {
    const auto it = saved.models.find(name);
    // "model" is the name in the saved settings and "upstream" the one in force. They can differ
    // when the environment sets the model, which "from_env" tells the page.
    models.push_back({{"name", std::string(name)},
                      {"model", it != saved.models.end() ? it->second : std::string()},
                      {"from_env", options_.models.sets(name)},
                      {"upstream", in_force->models.upstream_for(name)}});
  }
  const bool url_env = !options_.upstream_url.empty();
  const bool key_env = !options_.upstream_api_key.empty();
  // The key from the environment goes before the saved one, as the address does below, so the hint
  // belongs to the same key that "api_key_from_env" speaks of.
  const std::string& key = key_env ? options_.upstream_api_key : saved.api_key;
  // The key itself never leaves the service: only whether one is set and its hint.
  return json{{"url", url_env ? options_.upstream_url : saved.url},
              {"url_from_env", url_env},
              {"api_key_set", !key.empty()},
              {"api_key_hint", key.empty() ? std::string() : key_hint(key)},
              {"api_key_from_env", key_env},
              {"models", models},
              {"configured", in_force->configured()}};
}

asio::awaitable<Response> Service::upstream_settings(const Request& req, const std::string& path,
                                                     std::stop_token client_gone) {
  const std::optional<User> user = co_await bearer_user(req);
  if (!user) co_return error_response(401, "Invalid or expired token");
  if (!user->owner) co_return error_response(403, "Only the owner account can change the model service");
  const auto method = req.method();
  const bool settings = path == "/api/tavio/upstream";
  const bool test = path == "/api/tavio/upstream/test";
  const bool list = path == "/api/tavio/upstream/models";
  // Leaves before the content type and body checks, since a GET brings no body.
  if (settings && method == http::verb::get) co_return json_response(200, settings_json());
  // Lets through PUT on the settings and POST on the test and the model list. Another method on
  // these three paths gives 405, and any other path under the prefix gives 404.
  if (!(settings && method == http::verb::put) && !((test || list) && method == http::verb::post)) {
    co_return error_response(settings || test || list ? 405 : 404, settings || test || list ? "method not allowed" : "not found");
  }
  // The session token travels in a header that pages of other sites cannot set, and scripts of
  // other origins are turned away before this; a JSON body is required besides, which a plain
  // cross-site form cannot send.
  if (!is_json_request(req)) co_return error_response(415, "Send JSON (Content-Type: application/json)");
  const json body = parse_request_body(req.body());
  if (body.is_discarded() || !body.is_object()) co_return error_response(400, "Invalid request body");

  UpstreamSettings draft;
  {
    std::lock_guard lock(settings_mu_);
    // The body's fields go onto a copy, so those left out keep their saved values, and a test or a
    // listing can try new values without storing them.
    draft = saved_;
  }
  if (auto why = apply_settings(body, draft)) co_return error_response(400, *why);

  if (settings) {
    auto work = [this, draft] {
      // The file, saved_ and the gateway change under one lock, the file first. When the write
      // fails, the other two keep their old values and the service goes on as before.
      std::lock_guard lock(settings_mu_);
      const std::error_code ec = save_upstream_settings(settings_path_, draft);
      if (!ec) {
        saved_ = draft;
        gateway_->configure(effective_upstream(options_, saved_));
      }
      return ec;
    };
    const std::error_code ec = co_await run_on(accounts_pool_, std::move(work));
    if (ec) {
      log().error("saving the upstream settings to {} failed: {}", settings_path_, ec.message());
      co_return error_response(500, "The settings could not be saved: " + ec.message());
    }
    // Read back from the gateway, since the log line is about the upstream in force, and the
    // environment's address may stand in front of the one just saved.
    const auto in_force = gateway_->config();
    log().info("account {} saved the upstream settings; upstream: {}", user->id,
               in_force->configured() ? describe_upstream(*in_force, options_) : std::string("none"));
    co_return json_response(200, settings_json());
  }

  // Made by the same function as the gateway's own configuration, so a test tries what a save of
  // this draft would put in force.
  const UpstreamConfig config = effective_upstream(options_, draft);
  if (!config.configured()) co_return error_response(400, "Set the upstream address first");
  if (test) {
    // Used when the body names no model or gives one that is not text. The offered check below
    // applies to this name as well.
    std::string model = "q7-flash";
    if (const auto it = body.find("model"); it != body.end() && it->is_string()) model = it->get<std::string>();
    if (!config.models.is_offered(model)) co_return error_response(400, "Unknown model name: " + model);
    const UpstreamReply reply =
        co_await fetch_upstream(Gateway::test_chat_request(config, model, TEST_CHAT_TIMEOUT_S), client_gone);
    const TestChatOutcome outcome = gateway_->read_test_chat(reply, config.models.upstream_for(model));
    log().info("account {} tested the upstream ({} -> {}): {}", user->id, model, outcome.model,
               outcome.ok ? "answered" : "failed");
    // A failed test is still a 200: "ok" tells how it went, and the text comes as "answer" or as
    // "error" accordingly.
    json out{{"ok", outcome.ok}, {"model", outcome.model}};
    out[outcome.ok ? "answer" : "error"] = redact(outcome.text, config.api_key);
    co_return json_response(200, out);
  }
  const UpstreamReply reply = co_await fetch_upstream(Gateway::models_request(config, MODEL_LIST_TIMEOUT_S), client_gone);
  auto read = Gateway::read_models(reply);
  // Unlike in models, a failed listing is reported as an error here, because the list is all that
  // this caller asked for.
  if (const auto* why = std::get_if<std::string>(&read)) co_return error_response(502, redact(*why, config.api_key));
  json ids = json::array();
  for (const auto& m : std::get<std::vector<json>>(read)) ids.push_back(m["id"]);
  co_return json_response(200, json{{"models", ids}});
}

}  // namespace tavio::service
