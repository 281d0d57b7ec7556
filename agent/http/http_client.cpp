#include "http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tavio::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Hands a finished response back to the coroutine that asked for it.
struct Completion {
  virtual ~Completion() = default;
  virtual void complete(HttpResponse response) noexcept = 0;
};

template <class Handler>
struct HandlerCompletion final : Completion {
  // The executor keeps its context from running out of work while the transfer is pending.
  using Work = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                  asio::execution::outstanding_work.tracked))>;

  explicit HandlerCompletion(Handler h)
      : work(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
        handler(std::move(h)) {}

  void complete(HttpResponse response) noexcept override {
    try {
      asio::post(work, [h = std::move(handler), r = std::move(response)]() mutable { std::move(h)(std::move(r)); });
    } catch (...) {
      // Posting only fails when memory runs out; the coroutine then never resumes.
    }
  }

  Work work;
  Handler handler;
};

struct Transfer {
  HttpRequest request;
  HttpResponse response;
  std::unique_ptr<Completion> completion;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response.body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // A status line starts a new response (redirects, 100 Continue): only the last one's fields stay.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

// Sets up the easy handle; returns an error text when libcurl refuses an option.
std::string configure(Transfer& t) {
  CURL* e = t.easy;
  const HttpRequest& r = t.request;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, t.error_buffer);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  if (!r.ca_file.empty()) set(CURLOPT_CAINFO, r.ca_file.c_str());

  if (iequals(r.method, "GET") && r.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (iequals(r.method, "HEAD")) {
    set(CURLOPT_NOBODY, 1L);
  } else {
    // POST keeps curl's own redirect rules (303 turns into GET); other verbs are sent as given.
    if (iequals(r.method, "POST")) {
      set(CURLOPT_POST, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (iequals(r.method, "POST") || !r.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      set(CURLOPT_POSTFIELDS, r.body.data());
    }
  }

  bool has_expect = false;
  for (const auto& [name, value] : r.headers) {
    if (iequals(name, "Expect")) has_expect = true;
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (next == nullptr) return "out of memory";
    t.header_list = next;
  }
  // Large bodies go out at once instead of waiting for a "100 Continue" most servers never send.
  if (!has_expect) {
    curl_slist* next = curl_slist_append(t.header_list, "Expect:");
    if (next == nullptr) return "out of memory";
    t.header_list = next;
  }
  set(CURLOPT_HTTPHEADER, t.header_list);
  if (rc != CURLE_OK) return curl_easy_strerror(rc);
  return {};
}

// One curl multi handle served by one thread for the whole process.
class Engine {
 public:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    if (multi_ != nullptr) thread_ = std::thread([this] { run(); });
  }

  ~Engine() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_ && thread_.joinable()) queue_.push_back(std::move(t));
    }
    if (t) {
      t->response.error = "HTTP client is not available";
      finish(std::move(t));
      return;
    }
    curl_multi_wakeup(multi_);
  }

 private:
  static void finish(std::unique_ptr<Transfer> t) {
    auto completion = std::move(t->completion);
    HttpResponse response = std::move(t->response);
    t.reset();
    if (completion) completion->complete(std::move(response));
  }

  void start(std::unique_ptr<Transfer> t) {
    t->easy = curl_easy_init();
    std::string error = t->easy == nullptr ? "cannot create a transfer" : configure(*t);
    if (error.empty() && curl_multi_add_handle(multi_, t->easy) != CURLM_OK) error = "cannot start the transfer";
    if (!error.empty()) {
      t->response.error = error;
      finish(std::move(t));
      return;
    }
    CURL* key = t->easy;
    active_.emplace(key, std::move(t));
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode result = msg->data.result;
      curl_multi_remove_handle(multi_, easy);
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      std::unique_ptr<Transfer> t = std::move(it->second);
      active_.erase(it);
      if (result == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        t->response.status = status;
      } else {
        const std::string detail = t->error_buffer;
        t->response.error = detail.empty() ? curl_easy_strerror(result) : detail;
        t->response.timed_out = result == CURLE_OPERATION_TIMEDOUT;
        t->response.status = 0;
        t->response.headers.clear();
        t->response.body.clear();
      }
      finish(std::move(t));
    }
  }

  void run() noexcept {
    try {
      while (true) {
        std::deque<std::unique_ptr<Transfer>> incoming;
        {
          std::lock_guard lock(mutex_);
          if (stopping_) break;
          incoming.swap(queue_);
        }
        for (auto& t : incoming) start(std::move(t));
        int running = 0;
        curl_multi_perform(multi_, &running);
        collect();
        curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      }
    } catch (...) {
      // Only allocation failures can land here; the loop ends and pending requests stay pending.
    }
    // Shutting down with requests in flight: their coroutines' executors may already be gone,
    // so their completions are dropped without being run or destroyed.
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      (void)t->completion.release();
    }
    active_.clear();
    std::lock_guard lock(mutex_);
    for (auto& t : queue_) (void)t->completion.release();
    queue_.clear();
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  bool stopping_ = false;
  std::deque<std::unique_ptr<Transfer>> queue_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;  // engine thread only
  std::thread thread_;
};

Engine& engine() {
  static Engine instance;
  return instance;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

asio::awaitable<HttpResponse> http_request(HttpRequest request) {
  auto initiate = [request = std::move(request)](auto handler) mutable {
    using Handler = decltype(handler);
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->completion = std::make_unique<HandlerCompletion<Handler>>(std::move(handler));
    engine().submit(std::move(t));
  };
  HttpResponse response =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpResponse)>(std::move(initiate),
                                                                                      asio::use_awaitable);
  co_return response;
}

}  // namespace tavio::http
