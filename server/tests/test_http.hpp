#pragma once
// Test helpers: a blocking HTTP client for loopback, a temporary folder, the service running
// on a thread of its own and a capture of the service's log.
#include "common/json.hpp"
#include "service.hpp"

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

}  // namespace tavio::service::test
