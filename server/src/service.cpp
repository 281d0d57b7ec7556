#include "service.hpp"

#include "common/json.hpp"
#include "common/blocking.hpp"
#include "pages.hpp"
#include "service_log.hpp"

#include <boost/beast/core.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tavio::service {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::size_t MAX_BODY = 32 * 1024 * 1024;
constexpr auto IO_TIMEOUT = std::chrono::seconds(60);

const std::set<std::string, std::less<>> KNOWN_PATHS = {
    "/api/tavio/auth", "/api/tavio/validate", "/api/tavio/users", "/q7/v1/chat/completions",
    "/q7/v1/models",   "/dashboard/api-keys", "/connect/google",  "/health"};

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

json user_json(const User& u) {
  return json{{"id", u.id}, {"name", u.name}, {"email", u.email}, {"owner", u.owner}};
}

json key_json(const KeyInfo& k) {
  json j{{"id", k.id}, {"prefix", std::string(API_KEY_PREFIX) + k.id}, {"label", k.label}, {"created_at", k.created_at}};
  j["last_used_at"] = k.last_used_at ? json(*k.last_used_at) : json(nullptr);
  return j;
}

// The token of an "Authorization: Bearer <token>" header (empty when there is none).
std::string bearer_token(const Request& req) {
  const auto it = req.find(http::field::authorization);
  if (it == req.end()) return {};
  std::string_view v = it->value();
  if (v.size() < 7 || !beast::iequals(v.substr(0, 7), "Bearer ")) return {};
  v.remove_prefix(7);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return std::string(v);
}

const std::string* string_member(const json& body, const char* name) {
  const auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::string origin_of(const std::string& host, unsigned short port) {
  return "http://" + host + ":" + std::to_string(port);
}

// Upstream address as it may appear in the log: without a query string, which some
// providers use for their key.
std::string loggable_url(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace

std::string open_database_path(const std::string& data_dir) {
  namespace fs = std::filesystem;
  const fs::path dir(data_dir);
  if (!fs::exists(dir)) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  }
  const fs::path db = dir / "accounts.db";
  // Created private before SQLite opens it; SQLite gives its journal files the same mode.
  const int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw StoreError("cannot create " + db.string() + ": " + std::strerror(errno));
  ::close(fd);
  return db.string();
}

Service::Service(ServiceOptions options) : options_(std::move(options)) {
  init_upstream_client();
  store_ = std::make_unique<Store>(open_database_path(options_.data_dir));
  accounts_ = std::make_unique<Accounts>(*store_, options_.accounts);
  gateway_ = std::make_unique<Gateway>(options_.upstream_url, options_.upstream_api_key, options_.upstream_timeout_s,
                                       options_.models);
  origins_.insert(SHELL_PAGE_ORIGIN);
  origins_.insert(options_.allowed_origins.begin(), options_.allowed_origins.end());
}

Service::~Service() {
  stop();
  upstream_pool_.join();
  accounts_pool_.join();
}

unsigned short Service::listen() {
  const std::string host = options_.host == "localhost" ? "127.0.0.1" : options_.host;
  const tcp::endpoint endpoint(asio::ip::make_address(host), options_.port);
  acceptor_ = std::make_unique<tcp::acceptor>(ioc_);
  try {
    acceptor_->open(endpoint.protocol());
    acceptor_->set_option(asio::socket_base::reuse_address(true));
    acceptor_->bind(endpoint);
    acceptor_->listen();
  } catch (const boost::system::system_error& e) {
    std::string why = "cannot listen on " + host + " port " + std::to_string(options_.port) + ": " + e.code().message();
    if (e.code() == asio::error::address_in_use) why += " (is tavio-server already running?)";
    throw std::runtime_error(why);
  }
  const unsigned short port = acceptor_->local_endpoint().port();
  // Pages served by the service itself (the API-key dashboard) call it from these origins.
  for (const char* h : {"127.0.0.1", "localhost", "[::1]"}) origins_.insert(origin_of(h, port));

  asio::co_spawn(ioc_, accept_loop(), asio::detached);
  const int users = static_cast<int>(accounts_->user_count());
  log().info("listening on http://{}:{} (data folder {}, {} account(s){})", endpoint.address().to_string(), port,
             options_.data_dir, users, users == 0 ? ": the first sign-in creates the owner" : "");
  if (gateway_->configured()) {
    log().info("upstream: {}", loggable_url(options_.upstream_url));
    for (auto name : OFFERED_MODELS) log().info("  model {} -> {}", name, options_.models.upstream_for(name));
  } else {
    log().warn("{}", NO_UPSTREAM_TEXT);
  }
  return port;
}

void Service::run() { ioc_.run(); }

void Service::stop() {
  stopping_ = true;
  ioc_.stop();
}

void Service::stop_on_signals() {
  signals_ = std::make_unique<asio::signal_set>(ioc_, SIGINT, SIGTERM);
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
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
      continue;
    }
    asio::co_spawn(ioc_, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Service::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  const tcp::endpoint peer = stream.socket().remote_endpoint(ec);
  if (ec) co_return;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(MAX_BODY);
    stream.expires_after(IO_TIMEOUT);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) {
      Response res = error_response(413, "request body too large");
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    if (ec) break;
    const Request req = parser.release();
    stream.expires_never();
    Response res = co_await handle(req, peer);
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    stream.expires_after(IO_TIMEOUT);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

bool Service::origin_allowed(const std::string& origin) const { return origins_.count(origin) > 0; }

asio::awaitable<Response> Service::handle(const Request& req, const tcp::endpoint& peer) {
  std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));
  const auto method = req.method();

  // Browsers name the calling page's origin: only the desktop shell's page, the service's
  // own pages and configured origins may use the service from a browser.
  std::string origin;
  if (const auto it = req.find(http::field::origin); it != req.end()) origin = std::string(it->value());
  if (!origin.empty() && !origin_allowed(origin)) {
    co_return error_response(403, "origin not allowed: " + origin);
  }

  Response res;
  bool failed = false;
  try {
    if (method == http::verb::options) {
      res = make_response(204, "text/plain", "");
      res.set(http::field::access_control_allow_methods, "GET, POST, DELETE, OPTIONS");
      res.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
      res.set(http::field::access_control_max_age, "600");
    } else if (path == "/api/tavio/auth" && method == http::verb::post) {
      res = co_await auth(req, peer.address().to_string());
    } else if (path == "/api/tavio/validate" && method == http::verb::post) {
      res = co_await validate(req);
    } else if (path == "/api/tavio/keys" || path.rfind("/api/tavio/keys/", 0) == 0) {
      res = co_await keys(req, path);
    } else if (path == "/api/tavio/users" && method == http::verb::post) {
      res = co_await add_user(req);
    } else if (path == "/q7/v1/chat/completions" && method == http::verb::post) {
      res = co_await chat_completions(req, peer);
    } else if (path == "/q7/v1/models" && method == http::verb::get) {
      res = json_response(200, gateway_->models_list());
    } else if (path == "/dashboard/api-keys" && method == http::verb::get) {
      res = html_response(dashboard_page());
    } else if (path == "/connect/google" && method == http::verb::get) {
      res = html_response(google_page());
    } else if (path == "/health" && method == http::verb::get) {
      res = json_response(200, json{{"status", "ok"}});
    } else if (KNOWN_PATHS.count(path) > 0) {
      res = error_response(405, "method not allowed");
    } else {
      res = error_response(404, "not found");
    }
  } catch (const std::exception& e) {
    log().error("{} {}: {}", std::string(req.method_string()), path, e.what());
    failed = true;
  }
  if (failed) res = error_response(500, "internal error");
  if (!origin.empty()) {
    res.set(http::field::access_control_allow_origin, origin);
    res.set(http::field::vary, "Origin");
  }
  co_return res;
}

asio::awaitable<void> Service::pad_failure(std::chrono::steady_clock::time_point started) {
  asio::steady_timer timer(ioc_, started + std::chrono::milliseconds(options_.failure_floor_ms));
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<Response> Service::auth(const Request& req, const std::string& client) {
  const auto started = std::chrono::steady_clock::now();
  const json body = json::parse(req.body(), nullptr, false);
  SignInResult result;
  if (body.is_discarded() || !body.is_object()) {
    result = SignInResult::failure(SignIn::invalid, "Invalid request body: send JSON with email and password, or api_key");
  } else if (body.contains("api_key")) {
    const std::string* key = string_member(body, "api_key");
    if (key == nullptr || key->empty()) {
      result = SignInResult::failure(SignIn::invalid, "API key required");
    } else {
      auto work = [this, k = *key, client] { return accounts_->sign_in_key(k, client); };
      result = co_await run_on(accounts_pool_, std::move(work));
    }
  } else {
    const std::string* email = string_member(body, "email");
    const std::string* password = string_member(body, "password");
    if (email == nullptr || password == nullptr || email->empty() || password->empty()) {
      result = SignInResult::failure(SignIn::invalid, "Email and password required");
    } else {
      auto work = [this, e = *email, p = *password, client] { return accounts_->sign_in_password(e, p, client); };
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
    const json body = req.body().empty() ? json::object() : json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) co_return error_response(400, "Invalid request body");
    const std::string* label = string_member(body, "label");
    auto work = [this, u, l = label != nullptr ? *label : std::string()] { return accounts_->create_key(u, l); };
    const Accounts::NewKey made = co_await run_on(accounts_pool_, std::move(work));
    log().info("account {} created API key {}{}", u.id, API_KEY_PREFIX, made.info.id);
    json out = key_json(made.info);
    out["key"] = made.key;
    co_return json_response(201, out);
  }
  constexpr std::string_view prefix = "/api/tavio/keys/";
  if (path.size() > prefix.size() && path.rfind(prefix, 0) == 0 && method == http::verb::delete_) {
    std::string id = path.substr(prefix.size());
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
  const json body = json::parse(req.body(), nullptr, false);
  const std::string* email = body.is_object() ? string_member(body, "email") : nullptr;
  const std::string* password = body.is_object() ? string_member(body, "password") : nullptr;
  if (email == nullptr || password == nullptr) co_return error_response(400, "Email and password required");
  const std::string* name = string_member(body, "name");
  auto work = [this, e = *email, n = name != nullptr ? *name : std::string(), p = *password] {
    return accounts_->add_user(e, n, p);
  };
  const std::variant<User, std::string> added = co_await run_on(accounts_pool_, std::move(work));
  if (const auto* err = std::get_if<std::string>(&added)) co_return error_response(400, *err);
  const User& created = std::get<User>(added);
  log().info("account {} added account {}", user->id, created.id);
  co_return json_response(201, json{{"user", user_json(created)}});
}

asio::awaitable<Response> Service::chat_completions(const Request& req, const tcp::endpoint& peer) {
  // The agent sends no authorization: only callers on this machine are served.
  if (!peer.address().is_loopback()) co_return error_response(403, "the gateway serves loopback clients only");
  auto prepared = gateway_->prepare(req.body());
  if (auto* refused = std::get_if<GatewayReply>(&prepared)) {
    co_return make_response(refused->status, refused->content_type, std::move(refused->body));
  }
  PreparedRequest call = std::move(std::get<PreparedRequest>(prepared));
  const auto started = std::chrono::steady_clock::now();
  auto work = [this, up = std::move(call.upstream)] { return post_upstream(up, &stopping_); };
  const UpstreamReply reply = co_await run_on(upstream_pool_, std::move(work));
  GatewayReply out = gateway_->finish(reply);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (reply.delivered) {
    log().info("chat completion: model {} -> {}: HTTP {} in {} ms", call.requested_model, call.upstream_model,
               out.status, ms);
  } else {
    log().warn("chat completion: model {} -> {}: {}", call.requested_model, call.upstream_model, reply.error);
  }
  co_return make_response(out.status, out.content_type, std::move(out.body));
}

}  // namespace tavio::service
