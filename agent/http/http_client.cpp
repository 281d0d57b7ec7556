#include "http/http_client.hpp"

#include "common/strings.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <unordered_map>

namespace tavio::http {

// The client's side of a BodyValve: how a resume reaches the transfer it holds back.
struct ValveLink {
  static void attach(BodyValve& valve, std::function<void()> on_resume) { valve.on_resume_ = std::move(on_resume); }
  static void detach(BodyValve& valve) { valve.on_resume_ = nullptr; }
};

void BodyValve::resume() {
  if (!std::exchange(paused_, false)) return;
  if (on_resume_) on_resume_();
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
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
  std::uint64_t id = 0;
  HttpRequest request;
  HttpResponse response;
  std::unique_ptr<Completion> completion;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // Silence limit (idle_timeout): when the last byte came, and the timer that checks it.
  std::chrono::steady_clock::time_point last_byte;
  std::optional<asio::steady_timer> idle_timer;
  std::string handler_error;  // what on_data threw

  ~Transfer() {
    if (request.valve) ValveLink::detach(*request.valve);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl keeps the piece and hands it over again once the valve's resume lets the transfer go on.
  if (t->request.on_data && t->request.valve && t->request.valve->paused()) return CURL_WRITEFUNC_PAUSE;
  if (t->idle_timer) t->last_byte = std::chrono::steady_clock::now();
  if (!t->request.on_data) {
    t->response.body.append(data, size * count);
    return size * count;
  }
  if (t->response.status == 0) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
  try {
    t->request.on_data(t->response, std::string_view(data, size * count));
  } catch (const std::exception& e) {
    t->handler_error = e.what();
    return 0;  // ends the transfer with a write error
  } catch (...) {
    t->handler_error = "the reader of the answer failed";
    return 0;
  }
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->idle_timer) t->last_byte = std::chrono::steady_clock::now();
  const std::string_view line(data, size * count);
  // A status line starts a new response (redirects, 100 Continue): only the last one's fields stay.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    t->response.status = 0;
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

void finish(std::unique_ptr<Transfer> t) {
  auto completion = std::move(t->completion);
  HttpResponse response = std::move(t->response);
  t.reset();
  if (completion) completion->complete(std::move(response));
}

// One curl multi handle per event loop, driven by that loop: libcurl says which sockets to
// watch and when to wake it, the loop waits on them with its own reactor and hands readiness
// back. Transfers therefore start, progress and finish on the loop's thread without any
// hand-over between threads. The agent runs each event loop on a single thread.
class CurlService : public asio::execution_context::service {
 public:
  using key_type = CurlService;
  static inline asio::execution_context::id id;

  explicit CurlService(asio::io_context& io) : service(io), io_(io), timer_(io) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlService::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlService::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~CurlService() override { shutdown(); }

  void shutdown() override {
    if (multi_ == nullptr) return;
    timer_.cancel();
    // The loop is going away with requests in flight: their coroutines go with it, so the
    // completions are dropped without being run.
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      (void)t->completion.release();
    }
    active_.clear();
    for (auto& [fd, watch] : watches_) watch->close();
    watches_.clear();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  std::uint64_t next_id() { return ++last_id_; }

  // Lets go of a transfer under way: libcurl closes its connection, and its coroutine resumes
  // with a cancelled response. Nothing happens when it has already finished.
  void cancel(std::uint64_t id) {
    std::unique_ptr<Transfer> t = take(id);
    if (!t) return;
    t->response = HttpResponse{};
    t->response.error = "cancelled";
    t->response.cancelled = true;
    finish(std::move(t));
  }

  // Removes a transfer under way from libcurl (which closes its connection); null when it has
  // already finished.
  std::unique_ptr<Transfer> take(std::uint64_t id) {
    if (multi_ == nullptr) return nullptr;
    const auto it = std::find_if(active_.begin(), active_.end(), [id](const auto& entry) { return entry.second->id == id; });
    if (it == active_.end()) return nullptr;
    CURL* easy = it->first;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    return t;
  }

  // Lets a transfer whose valve was paused go on: libcurl hands over what it held back (from
  // within this call) and reads the socket again.
  void resume(std::uint64_t id) {
    if (multi_ == nullptr) return;
    const auto it = std::find_if(active_.begin(), active_.end(), [id](const auto& entry) { return entry.second->id == id; });
    if (it == active_.end()) return;
    Transfer& t = *it->second;
    if (t.request.valve && t.request.valve->paused()) return;  // paused again before this ran
    t.last_byte = std::chrono::steady_clock::now();
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
    collect();
  }

  // Wakes at `deadline`; a transfer that received nothing since then ends as timed out, one
  // that did is watched again from its last byte. Bytes only note their time: no timer is reset
  // per piece of a fast stream.
  void watch_silence(std::uint64_t id, asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline) {
    timer.expires_at(deadline);
    timer.async_wait([this, id](boost::system::error_code ec) {
      if (ec || multi_ == nullptr) return;
      const auto it = std::find_if(active_.begin(), active_.end(), [id](const auto& entry) { return entry.second->id == id; });
      if (it == active_.end()) return;
      Transfer& t = *it->second;
      // A body held back by its reader is no silence of the server's: the count starts again.
      if (t.request.valve && t.request.valve->paused()) t.last_byte = std::chrono::steady_clock::now();
      const auto next = t.last_byte + t.request.idle_timeout;
      if (next > std::chrono::steady_clock::now()) {
        watch_silence(id, *t.idle_timer, next);
        return;
      }
      std::unique_ptr<Transfer> stale = take(id);
      const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(stale->request.idle_timeout).count() / 1000.0;
      stale->response.error = "no data from the server for " + format_seconds(seconds);
      stale->response.timed_out = true;
      finish(std::move(stale));
    });
  }

  static std::string format_seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
  }

  void submit(std::unique_ptr<Transfer> t) {
    if (multi_ == nullptr) {
      t->response.error = "HTTP client is not available";
      finish(std::move(t));
      return;
    }
    t->easy = curl_easy_init();
    std::string error = t->easy == nullptr ? "cannot create a transfer" : configure(*t);
    if (error.empty()) {
      curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlService::on_close_socket);
      curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    }
    if (error.empty() && t->request.valve) {
      ValveLink::attach(*t->request.valve, [this, id = t->id] { asio::post(io_, [this, id] { resume(id); }); });
    }
    if (error.empty() && t->request.idle_timeout.count() > 0) {
      t->last_byte = std::chrono::steady_clock::now();
      t->idle_timer.emplace(io_);
      watch_silence(t->id, *t->idle_timer, t->last_byte + t->request.idle_timeout);
    }
    if (error.empty()) {
      CURL* key = t->easy;
      active_.emplace(key, std::move(t));
      if (curl_multi_add_handle(multi_, key) != CURLM_OK) {
        t = std::move(active_[key]);
        active_.erase(key);
        error = "cannot start the transfer";
      }
    }
    if (!error.empty()) {
      t->response.error = error;
      finish(std::move(t));
    }
    // Adding the handle asked for a time-out of 0 through on_timer, which starts the transfer.
  }

 private:
  // One socket libcurl wants watched. The descriptor is a duplicate of libcurl's, so libcurl
  // may close its own at any time without the reactor watching a number reused elsewhere.
  struct Watch {
    explicit Watch(asio::io_context& io) : descriptor(io) {}
    void close() {
      closed = true;
      boost::system::error_code ec;
      descriptor.close(ec);
    }
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd = CURL_SOCKET_BAD;
    int want = 0;  // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT; 0 while idle
    bool reading = false;
    bool writing = false;
    bool acting = false;  // a call into libcurl for this socket is posted
    bool closed = false;
  };

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<CurlService*>(self)->set_watch(fd, what);
    return 0;
  }

  // libcurl closes a socket: the watch on its duplicate goes first, so that the connection
  // really closes (the duplicate would keep it open) and the number is free for reuse.
  static int on_close_socket(void* self, curl_socket_t fd) {
    static_cast<CurlService*>(self)->forget_watch(fd);
    return ::close(fd);
  }

  void forget_watch(curl_socket_t fd) {
    const auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    it->second->close();
    watches_.erase(it);
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<CurlService*>(self)->set_timer(timeout_ms);
    return 0;
  }

  // A socket libcurl stops watching usually stays open in its connection cache for the next
  // transfer: its watch stays registered with the reactor, idle, until libcurl closes the socket.
  void set_watch(curl_socket_t fd, int what) {
    auto it = watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != watches_.end()) it->second->want = 0;
      return;
    }
    if (it == watches_.end()) {
      auto watch = std::make_shared<Watch>(io_);
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      boost::system::error_code ec;
      if (copy >= 0) watch->descriptor.assign(copy, ec);
      if (copy < 0 || ec) {
        if (copy >= 0) ::close(copy);
        return;  // unwatchable: libcurl's own time-outs still end the transfer
      }
      watch->fd = fd;
      it = watches_.emplace(fd, std::move(watch)).first;
    }
    it->second->want = what;
    arm(it->second);
  }

  // Waits for the directions libcurl wants and nothing waits for yet. The reactor reports
  // edges, and an edge that came while nothing waited in that direction (an idle kept-alive
  // socket, a direction libcurl did not want then) is gone: the socket is asked first, and when
  // it is ready already libcurl is told at once instead.
  void arm(const std::shared_ptr<Watch>& watch) {
    if (watch->acting) return;  // re-armed after that call
    const bool read = (watch->want & CURL_POLL_IN) && !watch->reading;
    const bool write = (watch->want & CURL_POLL_OUT) && !watch->writing;
    if (!read && !write) return;
    pollfd p{watch->descriptor.native_handle(), 0, 0};
    if (read) p.events |= POLLIN;
    if (write) p.events |= POLLOUT;
    if (::poll(&p, 1, 0) > 0 && p.revents != 0) {
      int event = 0;
      if (p.revents & (POLLIN | POLLHUP)) event |= CURL_CSELECT_IN;
      if (p.revents & POLLOUT) event |= CURL_CSELECT_OUT;
      if (p.revents & (POLLERR | POLLNVAL)) event |= CURL_CSELECT_ERR;
      watch->acting = true;
      asio::post(io_, [this, watch, event] {
        watch->acting = false;
        if (watch->closed || multi_ == nullptr) return;
        if (watch->want != 0) {
          int running = 0;
          curl_multi_socket_action(multi_, watch->fd, event, &running);
          collect();
        }
        if (!watch->closed) arm(watch);
      });
      return;
    }
    if (read) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read, [this, watch](boost::system::error_code ec) {
        watch->reading = false;
        ready(watch, ec, CURL_CSELECT_IN, CURL_POLL_IN);
      });
    }
    if (write) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write, [this, watch](boost::system::error_code ec) {
        watch->writing = false;
        ready(watch, ec, CURL_CSELECT_OUT, CURL_POLL_OUT);
      });
    }
  }

  void ready(const std::shared_ptr<Watch>& watch, boost::system::error_code ec, int event, int interest) {
    if (watch->closed || multi_ == nullptr) return;
    if (ec == asio::error::operation_aborted) return;
    // Only act while libcurl still wants this direction; a stale wake-up is dropped.
    if (watch->want & interest) {
      int running = 0;
      curl_multi_socket_action(multi_, watch->fd, ec ? CURL_CSELECT_ERR : event, &running);
      collect();
    }
    if (!watch->closed) arm(watch);
  }

  // libcurl replaces its single time-out with each call; -1 removes it. A time-out of 0 (every
  // new transfer asks for one) is a posted call rather than an expired timer, which would set
  // the loop's timer descriptor twice for nothing.
  void set_timer(long timeout_ms) {
    ++timer_generation_;
    timer_.cancel();
    if (timeout_ms < 0) return;
    if (timeout_ms == 0) {
      asio::post(io_, [this, generation = timer_generation_] {
        if (generation == timer_generation_) on_timeout();
      });
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) on_timeout();
    });
  }

  void on_timeout() {
    if (multi_ == nullptr) return;
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    collect();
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
        t->response.error = !t->handler_error.empty() ? t->handler_error
                            : detail.empty()          ? curl_easy_strerror(result)
                                                      : detail;
        t->response.timed_out = result == CURLE_OPERATION_TIMEDOUT;
        t->response.status = 0;
        t->response.headers.clear();
        t->response.body.clear();
      }
      finish(std::move(t));
    }
  }

  asio::io_context& io_;
  asio::steady_timer timer_;
  std::uint64_t last_id_ = 0;
  std::uint64_t timer_generation_ = 0;  // a posted time-out runs only if no later call replaced it
  CURLM* multi_ = nullptr;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

asio::awaitable<HttpResponse> http_request(HttpRequest request, std::stop_token stop) {
  if (stop.stop_requested()) {
    HttpResponse refused;
    refused.error = "cancelled";
    refused.cancelled = true;
    co_return refused;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto* loop = executor.target<asio::io_context::executor_type>();
  if (loop == nullptr) {
    HttpResponse refused;
    refused.error = "HTTP requests must be made from an io_context";
    co_return refused;
  }
  asio::io_context& io = loop->context();
  CurlService& service = asio::use_service<CurlService>(io);
  const std::uint64_t id = service.next_id();
  // The stop may be requested from any thread; the transfer is let go of on the loop's own.
  const std::stop_callback on_stop(stop, [&io, &service, id] { asio::post(io, [&service, id] { service.cancel(id); }); });
  auto initiate = [&service, id, request = std::move(request)](auto handler) mutable {
    using Handler = decltype(handler);
    auto t = std::make_unique<Transfer>();
    t->id = id;
    t->request = std::move(request);
    t->completion = std::make_unique<HandlerCompletion<Handler>>(std::move(handler));
    service.submit(std::move(t));
  };
  HttpResponse response =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpResponse)>(std::move(initiate),
                                                                                      asio::use_awaitable);
  co_return response;
}

}  // namespace tavio::http
