#pragma once
// Test helpers: a blocking HTTP client for loopback, a temporary folder, the service running
// on a thread of its own, a capture of the service's log, and a fixture with the service in
// front of the scripted chat-completions server.
#include "common/json.hpp"
#include "service.hpp"
#include "testing/scripted_chat_server.hpp"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavio::service::test {

struct HttpReply {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case

  json js() const { return json::parse(body, nullptr, false); }
  std::string header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first account the tests sign in with, which makes it the owner.
inline const json OWNER = {{"email", "owner@example.com"}, {"password", "owner-password"}};

HttpReply http_request(unsigned short port, const std::string& method, const std::string& target,
                       const std::string& body = {}, const Headers& headers = {});

// POST of a JSON value.
HttpReply post_json(unsigned short port, const std::string& target, const json& body, Headers headers = {});

// Sends `bytes` as they are (a request written by hand) and reads one response.
HttpReply raw_request(unsigned short port, const std::string& bytes);

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The service on a free loopback port, serving from its own thread until destroyed.
class RunningService {
 public:
  explicit RunningService(ServiceOptions options);
  ~RunningService();
  unsigned short port() const { return port_; }
  Service& service() { return *service_; }

 private:
  std::unique_ptr<Service> service_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// Every line the service logs while it lives (the message only, without time and level).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

inline constexpr std::int64_t T0 = 1'700'000'000'000;

// The service (started by start(), with cheap password hashing and a clock the test sets) whose
// upstream is a scripted chat-completions server mapping "q7-pro" to "up-pro" and every other
// offered name to "up-default".
class ServiceTest : public ::testing::Test {
 protected:
  void start(const std::function<void(ServiceOptions&)>& adjust = {}) {
    ServiceOptions o;
    o.data_dir = dir.path();
    o.upstream_url = upstream.url();
    o.upstream_api_key = "sk-upstream";
    o.models = ModelMap("up-default", {{"q7-pro", "up-pro"}});
    o.failure_floor_ms = 0;
    o.accounts.cost = PasswordCost::minimal();
    o.accounts.token_ttl_ms = 3600 * 1000;
    o.accounts.clock = [n = now] { return n->load(); };
    if (adjust) adjust(o);
    svc = std::make_unique<RunningService>(std::move(o));
  }
  unsigned short port() const { return svc->port(); }
  HttpReply sign_in(const json& body) { return post_json(port(), "/api/tavio/auth", body); }
  std::string owner_token() {
    const auto r = sign_in(OWNER);
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.js().value("token", "");
  }
  static Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  HttpReply validate(const std::string& token) {
    return http_request(port(), "POST", "/api/tavio/validate", "", bearer(token));
  }
  HttpReply chat(const json& body, Headers headers = {}) {
    return post_json(port(), "/q7/v1/chat/completions", body, std::move(headers));
  }

  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(T0);
  TempDir dir;
  tavio::testing::ScriptedChatServer upstream;
  std::unique_ptr<RunningService> svc;
};

}  // namespace tavio::service::test
