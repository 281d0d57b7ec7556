/*
 * Drives the HTTP client against servers on the loopback interface: a test scripts a handler,
 * sends requests through http_request and compares the response fields with what the handler did.
 * Single requests go through fetch, which gives each its own event loop; tests that need requests
 * to overlap, share a connection or be stopped put their coroutines on one loop. Handlers run on
 * the server's thread, so what both sides touch is atomic or reached by posting to the server's
 * executor. Polling loops have a bounded number of turns, so a missing event shows as a failed
 * check rather than a hang. The HTTPS test brings its own TLS server and a certificate signed on
 * the spot.
 */
#include "http/http_client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/http_server.hpp"
#include "testing/temp_project.hpp"

namespace tavio::http {
namespace {

using testing::make_response;
using testing::Request;
using testing::Response;
using testing::TestHttpServer;
namespace bhttp = boost::beast::http;

// Runs `body` as a coroutine on a fresh event loop until everything on it has finished.
void run_loop(std::function<asio::awaitable<void>()> body) {
  asio::io_context io;
  // A lambda coroutine reads its captures through the closure object, so `body` has to outlive it.
  // It does: run() returns only when the loop has no work left, and that includes coroutines that
  // `body` itself has spawned here.
  asio::co_spawn(io, body(), asio::detached);
  io.run();
}

// Leaves the other fields at their defaults; tests about limits, readers, valves or trust set
// those on the result.
HttpRequest req(std::string method, std::string url, std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// Takes and returns the request by value, so it can wrap req() inside one call expression.
HttpRequest with_timeout(HttpRequest r, std::chrono::milliseconds timeout) {
  r.timeout = timeout;
  return r;
}

// Blocks the calling thread until the request and everything else on its loop is done, so
// capturing the two locals by reference is enough. Each call has a fresh loop; a test about two
// requests on one loop uses run_loop directly.
HttpResponse fetch(HttpRequest request) {
  HttpResponse out;
  run_loop([&]() -> asio::awaitable<void> { out = co_await http_request(request); });
  return out;
}

// Answers with a JSON-free description of what arrived: "<method> <target>\n<x-test header>\n<body>".
asio::awaitable<Response> echo(Request request) {
  // The middle line is the content type, a bar, then X-Test. A field that did not arrive reads as
  // an empty string, so a bare HEAD of /h is described as "HEAD /h", then "|", then an empty body.
  std::string text = std::string(request.method_string()) + " " + std::string(request.target()) + "\n" +
                     std::string(request[bhttp::field::content_type]) + "|" + std::string(request["X-Test"]) +
                     "\n" + request.body();
  Response r = make_response(200, std::move(text), "text/plain");
  r.set("X-Reply", "yes");
  co_return r;
}

TEST(HttpClient, MethodsHeadersAndBodiesRoundTrip) {
  TestHttpServer server(echo);
  struct Case {
    std::string method;
    std::string body;
    std::string expected;
  };
  // The expected text pins all parts of the request at once: for the PUT, "PUT /p" from the
  // request line, "text/x|v1" from the two header fields and "put body" from the body. POST
  // appears with and without a body because an empty one must not change the method.
  const std::vector<Case> cases = {
      {"GET", "", "GET /p\ntext/x|v1\n"},
      {"POST", "{\"a\":1}", "POST /p\ntext/x|v1\n{\"a\":1}"},
      {"POST", "", "POST /p\ntext/x|v1\n"},
      {"PUT", "put body", "PUT /p\ntext/x|v1\nput body"},
      {"DELETE", "", "DELETE /p\ntext/x|v1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    HttpRequest request;
    request.method = c.method;
    request.url = server.url("/p");
    request.headers = {{"Content-Type", "text/x"}, {"X-Test", "v1"}};
    request.body = c.body;
    const HttpResponse r = fetch(request);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.expected);
    // The server set "X-Reply"; asking in another case shows that lookup ignores case, as HTTP
    // field names do. A field that is absent gives no value instead of an empty string.
    EXPECT_EQ(r.header("x-reply"), "yes");
    EXPECT_EQ(r.header("CONTENT-TYPE"), "text/plain");
    EXPECT_FALSE(r.header("X-Missing").has_value());
  }

  // An answer to HEAD may announce a length but carries no body, so a client that waited for the
  // announced bytes would not finish.
  HttpRequest head;
  head.method = "HEAD";
  head.url = server.url("/h");
  const HttpResponse r = fetch(head);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
}

// ok() tells whether an answer arrived, not whether the server liked the request: a 503 still
// counts as ok, with its status and body kept for the caller to read.
TEST(HttpClient, ErrorStatusIsAResponseNotAFailure) {
  TestHttpServer server([](Request) -> asio::awaitable<Response> {
    co_return make_response(503, "{\"error\":\"busy\"}");
  });
  const HttpResponse r = fetch(req("POST", server.url("/x"), "{}"));
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"busy\"}");
}

// A slow request must not hold up a fast one started after it: the slow answer is only
// released once the fast one has come back to the client.
TEST(HttpClient, ConcurrentRequestsCompleteIndependently) {
  // Server-thread state: the slow answer waits on `gate` until the test releases it.
  asio::steady_timer* gate = nullptr;
  // A plain bool is enough, since only the handler and the function posted by `release` touch it,
  // both on the server's executor. `slow_waiting` is atomic because the client's loop polls it.
  bool released = false;
  std::atomic<bool> slow_waiting{false};
  TestHttpServer server([&](Request request) -> asio::awaitable<Response> {
    if (request.target() == "/slow") {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // The 30 seconds are only a way out: if no release comes, the answer reads "expired" and the
      // check on the body fails.
      timer.expires_after(std::chrono::seconds(30));
      gate = &timer;
      slow_waiting = true;
      boost::system::error_code ec;
      // Cancelling the timer completes the wait with an error, which would be thrown without
      // redirect_error. Testing `released` first skips the wait if the release has already run.
      if (!released) co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // `gate` points into this coroutine's frame, so it is cleared before the frame goes; a later
      // release then finds null and cancels nothing.
      gate = nullptr;
      co_return make_response(200, released ? "released" : "expired", "text/plain");
    }
    co_return make_response(200, std::string(request.target()), "text/plain");
  });
  auto release = [&] {
    // Called from the client's thread, so it posts: the timer and the two plain variables belong
    // to the server's thread and must not be touched from here.
    asio::post(server.executor(), [&] {
      released = true;
      if (gate) gate->cancel();
    });
  };

  std::vector<std::string> finished;
  // Sized up front, so each coroutine writes its own slot and the order of completion does not
  // matter.
  std::vector<std::string> bodies(20);
  asio::io_context io;
  // Spawning only queues the coroutines; none of them runs before io.run() below. They then share
  // one thread, which is why `finished` needs no lock and its order is the order of completion.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    const HttpResponse r = co_await http_request(req("GET", server.url("/slow")));
    finished.push_back("slow:" + r.body);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Starts only after the slow one is waiting on the server.
    asio::steady_timer wait(co_await asio::this_coro::executor);
    // Waits at most 500 times 10 ms, about 5 seconds, and then goes on regardless, leaving the
    // checks at the end to report the failure.
    for (int i = 0; i < 500 && !slow_waiting; ++i) {
      wait.expires_after(std::chrono::milliseconds(10));
      co_await wait.async_wait(asio::use_awaitable);
    }
    const HttpResponse r = co_await http_request(req("GET", server.url("/fast")));
    finished.push_back("fast:" + r.body);
    release();
  }, asio::detached);
  // Many at once: each answer reaches the coroutine that asked for it.
  for (int i = 0; i < 20; ++i) {
    // `i` is captured by value because the loop has moved on by the time the coroutine runs.
    // Passing the lambda itself, not its result, lets co_spawn keep the closure alive as long as
    // the coroutine.
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      const HttpResponse r = co_await http_request(req("GET", server.url("/n" + std::to_string(i))));
      bodies[i] = r.body;
    }, asio::detached);
  }
  io.run();

  ASSERT_EQ(finished.size(), 2u);
  // The slow answer is released only after "fast" has been recorded, so a client that handled
  // requests one by one would get "slow:expired" first.
  EXPECT_EQ(finished[0], "fast:/fast");
  EXPECT_EQ(finished[1], "slow:released");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(bodies[i], "/n" + std::to_string(i));
}

TEST(HttpClient, TimeOutEndsTheRequest) {
  TestHttpServer server([](Request) -> asio::awaitable<Response> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::seconds(30));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return make_response(200, "late", "text/plain");
  });
  // 200 ms against an answer that takes 30 seconds, so it is the client's limit that ends the
  // request. No header had arrived by then, which is why the status stays 0 and the body empty.
  const HttpResponse r = fetch(with_timeout(req("GET", server.url("/hang")), std::chrono::milliseconds(200)));
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.body.empty());
  EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
}

// A stop lets go of the transfer at once: the coroutine resumes with a cancelled response, the
// server sees its client close the connection, and the client goes on working. A stop before
// the call sends nothing.
TEST(HttpClient, StopAbortsTheTransfer) {
  // Counts requests that reached the handler. It is incremented on the server's thread and read on
  // the client's.
  std::atomic<int> arrived{0};
  TestHttpServer server([&](Request request) -> asio::awaitable<Response> {
    ++arrived;
    if (request.target() == "/hang") {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::seconds(60));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return make_response(200, std::string(request.target()), "text/plain");
  });

  HttpResponse stopped, after, before;
  run_loop([&]() -> asio::awaitable<void> {
    std::stop_source stop;
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      asio::steady_timer wait(co_await asio::this_coro::executor);
      // Holds the stop back until the handler has the request, for up to about 10 seconds, so that
      // it hits a transfer under way and not one still being set up.
      for (int i = 0; i < 1000 && arrived == 0; ++i) {
        wait.expires_after(std::chrono::milliseconds(10));
        co_await wait.async_wait(asio::use_awaitable);
      }
      stop.request_stop();
    }, asio::detached);
    stopped = co_await http_request(req("GET", server.url("/hang")), stop.get_token());
    // Sent without a token, so the earlier stop does not concern it; it shows that the aborted
    // transfer left the client usable.
    after = co_await http_request(req("GET", server.url("/after")));
    // A stop source stays stopped once asked, so this token is already in that state when the call
    // begins.
    before = co_await http_request(req("GET", server.url("/never")), stop.get_token());
  });

  EXPECT_TRUE(stopped.cancelled);
  EXPECT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error, "cancelled");
  EXPECT_EQ(stopped.status, 0);
  // The server notices the closed connection on its own thread some time after the client has
  // resumed, so the count is polled for up to about 10 seconds before it is compared.
  for (int i = 0; i < 1000 && server.abandoned_requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.abandoned_requests(), 1u);

  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "/after");
  EXPECT_TRUE(before.cancelled);
  EXPECT_EQ(arrived.load(), 2);  // "/never" was not sent
}

// A body handed over as it comes: the pieces reach the reader while the server still holds
// the rest, with the status and header fields already known, and the response keeps no body.
TEST(HttpClient, PiecesReachTheReaderAsTheyCome) {
  // Shared by the handler, the piece's wait and the reader: the first two hold copies of the
  // pointer, so the flag lives as long as any of them.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  TestHttpServer server(testing::StreamingHandler([gate](Request) -> asio::awaitable<testing::Reply> {
    testing::StreamedResponse reply;
    reply.content_type = "text/event-stream";
    reply.pieces.push_back({"first,", {}, nullptr});
    // The coroutine in the third member runs before its piece is written, so "first," goes out
    // alone and "second," waits for the gate. The wait gives up after 2000 turns of 5 ms, about 10
    // seconds.
    reply.pieces.push_back({"second,", {}, [gate]() -> asio::awaitable<void> {
                              asio::steady_timer t(co_await asio::this_coro::executor);
                              for (int i = 0; i < 2000 && !*gate; ++i) {
                                t.expires_after(std::chrono::milliseconds(5));
                                co_await t.async_wait(asio::use_awaitable);
                              }
                            }});
    reply.pieces.push_back({"third", {}, nullptr});
    co_return reply;
  }));
  std::vector<std::string> pieces;
  std::string while_held;
  long status = 0;
  std::string type;
  HttpResponse r;
  run_loop([&]() -> asio::awaitable<void> {
    HttpRequest request = req("GET", server.url("/stream"));
    request.on_data = [&](const HttpResponse& head, std::string_view piece) {
      status = head.status;
      type = head.header("Content-Type").value_or("");
      pieces.emplace_back(piece);
      // Only what came before the gate opened is collected here. A client that gathered the whole
      // body first would deliver it after the server's wait had run out, and `while_held` would
      // then read "first,second,third".
      if (!*gate) {
        for (const auto& p : pieces) while_held += p;
        *gate = true;  // the server sends the rest only now
      }
    };
    r = co_await http_request(std::move(request));
  });
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(while_held, "first,");
  std::string all;
  // Compared as one joined string, because a reader may get the same bytes cut at other places
  // than the server wrote them.
  for (const auto& p : pieces) all += p;
  EXPECT_EQ(all, "first,second,third");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(type, "text/event-stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
}

// The silence limit: a stream that keeps coming lasts longer than the limit; a pause longer
// than the limit (before the first byte or between two) ends the transfer as timed out; a
// reader that throws ends it with its error.
TEST(HttpClient, SilenceLimitAndFailingReaders) {
  TestHttpServer server(testing::StreamingHandler([](Request request) -> asio::awaitable<testing::Reply> {
    const std::string target(request.target());
    testing::StreamedResponse reply;
    // Sleeping before the reply is returned delays the status line itself, which covers silence
    // before the first byte.
    if (target == "/late-head") {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::seconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    // With 60 ms gaps no silence comes near the 300 ms limit. With 5000 ms, "/pause" sends its
    // first "x" at once and then falls silent in the middle of the body.
    const auto gap = std::chrono::milliseconds(target == "/pause" ? 5000 : 60);
    for (int i = 0; i < 8; ++i) reply.pieces.push_back({"x", i == 0 ? std::chrono::milliseconds(0) : gap, nullptr});
    co_return reply;
  }));
  struct Case {
    std::string target;
    bool ok;
    bool throws;
  };
  // The last case uses the steady stream again, so the only thing that can end it early is the
  // exception from the reader.
  const Case cases[] = {{"/steady", true, false}, {"/pause", false, false}, {"/late-head", false, false},
                        {"/steady", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string body;
    HttpRequest request = req("GET", server.url(c.target));
    // Zero does not end a request at once: "/steady" runs for 420 ms with it. The silence limit is
    // thus left to end "/pause" and "/late-head".
    request.timeout = std::chrono::milliseconds(0);
    request.idle_timeout = std::chrono::milliseconds(300);
    request.on_data = [&](const HttpResponse&, std::string_view piece) {
      // Thrown inside the client's callback; the client catches it and its what() text comes back
      // as the response's error.
      if (c.throws) throw std::runtime_error("the reader gave up");
      body.append(piece);
    };
    const HttpResponse r = fetch(std::move(request));
    EXPECT_EQ(r.ok(), c.ok) << r.error;
    if (c.ok) {
      EXPECT_EQ(body, "xxxxxxxx");  // 420 ms of pieces under a 300 ms limit
    } else if (c.throws) {
      EXPECT_EQ(r.error, "the reader gave up");
    } else {
      EXPECT_TRUE(r.timed_out);
      // The limit of 300 ms is reported in seconds, hence 0.3.
      EXPECT_EQ(r.error, "no data from the server for 0.3 s");
    }
  }
}

// A paused valve holds a streamed body back: once the server has sent everything, nothing more
// is handed over while the valve stays paused, not even past the silence limit, and after
// resume the rest comes whole and in order.
TEST(HttpClient, PausedValveHoldsTheBodyBack) {
  std::atomic<bool> all_sent{false};
  std::string expected;
  testing::StreamedResponse answer;
  answer.content_type = "text/plain";
  for (int i = 0; i < 20; ++i) {
    // Twenty pieces of 100 bytes, each filled with its own letter from 'a' to 't', so a lost,
    // repeated or swapped piece among the 2000 bytes changes the joined text.
    answer.pieces.push_back({std::string(100, static_cast<char>('a' + i)), std::chrono::milliseconds(0), nullptr});
    expected += answer.pieces.back().bytes;
  }
  // Runs once every piece before it has been written.
  answer.pieces.push_back({"", std::chrono::milliseconds(0), [&]() -> asio::awaitable<void> {
                             all_sent = true;
                             co_return;
                           }});
  TestHttpServer server(testing::StreamingHandler([&](Request) -> asio::awaitable<testing::Reply> {
    // Hands out a copy, so `answer` stays intact for the life of the server.
    co_return testing::Reply(answer);
  }));

  auto valve = std::make_shared<BodyValve>();
  // While true, the reader closes the valve on each piece it gets. It lives on the client's loop
  // along with `pieces`, so neither needs to be atomic.
  bool hold = true;
  std::vector<std::string> pieces;
  std::size_t while_paused = 0;
  HttpResponse done;
  run_loop([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    HttpRequest r = req("GET", server.url("/stream"));
    // With the overall limit set to zero, the 100 ms silence limit is what could wrongly end the
    // paused transfer.
    r.timeout = std::chrono::milliseconds(0);
    r.idle_timeout = std::chrono::milliseconds(100);
    r.valve = valve;
    r.on_data = [&](const HttpResponse&, std::string_view piece) {
      pieces.emplace_back(piece);
      if (hold) valve->pause();
    };
    asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
      asio::steady_timer wait(executor);
      // Both conditions matter: a piece must have arrived for the valve to be closed, and the
      // server must have written everything, or a quiet reader would prove nothing.
      for (int i = 0; i < 1000 && (pieces.empty() || !all_sent); ++i) {
        wait.expires_after(std::chrono::milliseconds(10));
        co_await wait.async_wait(asio::use_awaitable);
      }
      // Three silence limits with the valve closed.
      wait.expires_after(std::chrono::milliseconds(300));
      co_await wait.async_wait(asio::use_awaitable);
      // Taken before the resume, so it counts only what was handed over while the valve was
      // closed; one call is expected, the one that closed it.
      while_paused = pieces.size();
      // Must come before the resume: pieces that follow would otherwise find `hold` still set and
      // close the valve again, with nobody left to open it.
      hold = false;
      valve->resume();
    }, asio::detached);
    done = co_await http_request(std::move(r));
  });

  ASSERT_TRUE(all_sent.load());
  EXPECT_TRUE(done.ok()) << done.error;
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(while_paused, 1u);
  std::string body;
  for (const auto& p : pieces) body += p;
  EXPECT_EQ(body, expected);
  EXPECT_FALSE(valve->paused());
}

TEST(HttpClient, ConnectionRefusedAndBadUrlsAreFailures) {
  unsigned short closed_port = 0;
  {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of this scope, so
    // nothing listens there when the client connects and the connection is refused.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  struct Case {
    std::string url;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/v1/chat/completions"},
      {"not a url"},
      {"file:///etc/hostname"},  // only http and https are spoken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const HttpResponse r = fetch(req("POST", c.url, "{}"));
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error.empty());
    // Keeps these failures apart from a limit that ran out: the caller sees an error text, no
    // status and no timeout.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(HttpClient, LargeBodiesBothWays) {
  TestHttpServer server([](Request request) -> asio::awaitable<Response> {
    // Answers the body reversed, so a truncated or reordered transfer shows.
    std::string body = request.body();
    std::reverse(body.begin(), body.end());
    co_return make_response(200, std::move(body), "application/octet-stream");
  });
  std::string payload(12 * 1024 * 1024, '\0');
  // The first term alone repeats every 256 bytes, which would hide blocks swapped at such
  // distances; adding i / 7 shifts the pattern. For example, index 1 gives 131 and index 7 gives
  // 918 & 0xff = 150.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  const HttpResponse r = fetch(req("POST", server.url("/big"), payload));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), payload.size());
  std::reverse(payload.begin(), payload.end());
  // Compares with == inside EXPECT_TRUE so that a mismatch does not print two strings of 12 MiB.
  EXPECT_TRUE(r.body == payload);
}

// Requests one after another on one event loop reuse the kept-alive connection, and a server
// that closes the connection after an answer gets a new one for the next request: a socket
// watched across requests must neither miss an answer nor hold a closed connection open.
TEST(HttpClient, SequentialRequestsReuseOrReplaceTheConnection) {
  TestHttpServer server([](Request request) -> asio::awaitable<Response> {
    const std::string target(request.target());
    Response r = make_response(200, target + " " + request.body(), "text/plain");
    // Announces that the server will close the connection after this answer, so the client must
    // not send the next request on it.
    if (target.ends_with("/close")) r.keep_alive(false);
    co_return r;
  });
  // By connection: "/a", "/b" and "/c/close" share the first, "/d" and "/e/close" the second,
  // "/f/close" has the third to itself, and "/g" and "/h" use the fourth.
  const std::vector<std::string> paths = {"/a", "/b", "/c/close", "/d", "/e/close", "/f/close", "/g", "/h"};
  std::vector<HttpResponse> answers;
  run_loop([&]() -> asio::awaitable<void> {
    for (const std::string& path : paths) {
      HttpResponse r = co_await http_request(req("POST", server.url(path), std::string(70000, 'x') + path));
      answers.push_back(std::move(r));
    }
  });
  ASSERT_EQ(answers.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    ASSERT_TRUE(answers[i].ok()) << answers[i].error;
    EXPECT_EQ(answers[i].body, paths[i] + " " + std::string(70000, 'x') + paths[i]);
  }
  // One connection to start, and one after each of the three the server closed.
  EXPECT_EQ(server.connections(), 4u);
}

TEST(HttpClient, FollowsRedirects) {
  TestHttpServer server([](Request request) -> asio::awaitable<Response> {
    const std::string target(request.target());
    if (target == "/moved") {
      Response r = make_response(302, "", "text/plain");
      r.set(bhttp::field::location, "/final");
      co_return r;
    }
    if (target == "/temporary") {
      Response r = make_response(307, "", "text/plain");
      r.set(bhttp::field::location, "/final");
      co_return r;
    }
    // Reports the method, target and body of the request that finally arrived, so the text shows
    // what the client changed on its way through the redirect. An empty body leaves the trailing
    // space seen in "GET /final ".
    co_return make_response(200, std::string(request.method_string()) + " " + target + " " + request.body(),
                            "text/plain");
  });
  struct Case {
    std::string method;
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"GET", "/moved", "GET /final "},
      {"POST", "/temporary", "POST /final payload"},  // 307 keeps the method and the body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpResponse r = fetch(req(c.method, server.url(c.path), c.method == "POST" ? "payload" : ""));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.expected);
  }
}

// Sets environment variables for one scope and restores them afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    // Saved before the change, since afterwards the old value is gone.
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  ~ScopedEnv() {
    // Goes backwards so that the oldest entry is applied last. If a name is set twice, the second
    // entry holds the first new value, and only the first entry holds what was there before the
    // scope.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    const char* old = std::getenv(name);
    // Copies the text, because the pointer from getenv may not survive a later setenv. No value
    // means the variable was absent, and it is then removed on restore, not set to an empty
    // string.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClient, ProxyFromEnvironmentAndNoProxy) {
  TestHttpServer proxy([](Request request) -> asio::awaitable<Response> {
    // A request sent to a proxy carries the whole URL as its target, while one sent straight to
    // the server carries only the path. The answer therefore tells which route was taken and what
    // was asked for.
    co_return make_response(200, "via proxy " + std::string(request.target()), "text/plain");
  });
  TestHttpServer target([](Request request) -> asio::awaitable<Response> {
    co_return make_response(200, "direct " + std::string(request.target()), "text/plain");
  });
  const std::string url = target.url("/v1/chat/completions");

  struct Case {
    const char* no_proxy;  // nullptr: unset
    std::string expected;
  };
  // A host is exempt when it equals an entry of the comma-separated list or the list is "*"; an
  // entry for another host leaves the proxy in use.
  const std::vector<Case> cases = {
      {nullptr, "via proxy " + url},
      {"127.0.0.1", "direct /v1/chat/completions"},
      {"example.org,127.0.0.1", "direct /v1/chat/completions"},
      {"*", "direct /v1/chat/completions"},
      {"example.org", "via proxy " + url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_proxy ? c.no_proxy : "(no no_proxy)");
    ScopedEnv env;
    env.set("http_proxy", proxy.url(""));
    // Both spellings are controlled, so a value from the environment the tests run in cannot
    // decide the route.
    env.unset("NO_PROXY");
    if (c.no_proxy) {
      env.set("no_proxy", c.no_proxy);
    } else {
      env.unset("no_proxy");
    }
    const HttpResponse r = fetch(req("POST", url, "{}"));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.body, c.expected);
  }
}

// A self-signed certificate for 127.0.0.1, made afresh for the test.
struct SelfSigned {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};

  SelfSigned() {
    key.reset(EVP_EC_gen("P-256"));
    cert.reset(X509_new());
    X509* x = cert.get();
    // The field counts from zero, so 2 means version 3, the version that allows the extensions
    // added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from a minute ago until an hour from now, so it is already in force when the test
    // connects.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // A client that connects to an IP address checks it against the address entries of the
    // alternative name, not only the common name. CA:TRUE lets the same certificate stand as its
    // own authority in the bundle.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      // X509_add_ext stores a copy, so this one is still ours to free.
      X509_EXTENSION_free(ext);
    }
    // Comes last because the signature covers all fields set above; a change after it would make
    // the certificate invalid.
    X509_sign(x, key.get(), EVP_sha256());
  }

  void write_pem(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert.get());
    std::fclose(f);
  }
};

// Serves TLS connections on a loopback port, answering each request with "secure <target>".
class TlsServer {
 public:
  explicit TlsServer(const SelfSigned& identity) : ssl_(asio::ssl::context::tls_server) {
    // The context takes its own references to the certificate and key, so `identity` need not
    // outlive the server.
    SSL_CTX_use_certificate(ssl_.native_handle(), identity.cert.get());
    SSL_CTX_use_PrivateKey(ssl_.native_handle(), identity.key.get());
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // Read before the thread starts and not changed afterwards, so url() can use it without a
    // lock.
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts, because run() returns at once on a loop without work.
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsServer() {
    // Closes the acceptor on the loop's own thread. stop() drops connections still being served,
    // and the join makes sure that the thread has left the loop before the members are destroyed.
    asio::post(io_, [this] {
      acceptor_.close();
      io_.stop();
    });
    thread_.join();
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow handshake does not keep the next client
      // from being accepted.
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream(boost::beast::tcp_stream(std::move(socket)), ssl_);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    boost::beast::flat_buffer buffer;
    Request request;
    co_await bhttp::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Response response = make_response(200, "secure " + std::string(request.target()), "text/plain");
    // One request per connection: the answer says so, and the stream is shut down after it.
    response.keep_alive(false);
    response.prepare_payload();
    co_await bhttp::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Declared before the acceptor, which is built from it and has to be destroyed first.
  asio::io_context io_;
  asio::ssl::context ssl_;
  asio::ip::tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::thread thread_;
};

HttpRequest trusting(HttpRequest r, std::string ca_file) {
  r.ca_file = std::move(ca_file);
  return r;
}

TEST(HttpClient, HttpsVerifiesTheServer) {
  const SelfSigned identity;
  testing::TempProject dir;
  const std::string ca = dir.path("ca.pem");
  identity.write_pem(ca);
  TlsServer server(identity);

  // Trusted through the given bundle: the request goes through.
  const HttpResponse trusted = fetch(trusting(req("POST", server.url("/v1/x"), "{}"), ca));
  ASSERT_TRUE(trusted.ok()) << trusted.error;
  EXPECT_EQ(trusted.status, 200);
  EXPECT_EQ(trusted.body, "secure /v1/x");

  // The system store does not know the certificate: refused.
  const HttpResponse untrusted = fetch(req("POST", server.url("/v1/x"), "{}"));
  // The request differs from the one above only in lacking the bundle, so the refusal comes from
  // checking the certificate. The status is 0 because the handshake fails before a request is
  // sent.
  EXPECT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.status, 0);
}

}  // namespace
}  // namespace tavio::http
