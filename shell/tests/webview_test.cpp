// The real GTK window and WebKit view, showing the fixture site from the custom scheme.
// Run on a private X server (with_xvfb.sh).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/commands.hpp"
#include "lib/run.hpp"
#include "lib/sidecar.hpp"
#include "lib/window.hpp"
#include "support.hpp"

namespace tavio::shell {
// Supplies the asset table from which the shared fixture and the last test build their AppContext.
const AssetTable& fixture_assets();
}

namespace tavio::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Iterates the main loop until `done` holds or `limit` passes (a guard against hanging).
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // GTK and WebKit callbacks reach this thread through the main loop, so sleeping alone would
    // never let the condition change. The iteration does not block, which keeps the deadline
    // checked, and the 2 ms pause applies only when no event is pending.
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Written by on_script_done and read by the waiting test on the same thread, so it needs no lock.
// An empty error together with done means the script succeeded.
struct ScriptResult {
  bool done = false;
  Json value;
  std::string error;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<ScriptResult*>(data);
  GError* error = nullptr;
  // A script that throws or whose promise rejects yields a null value and a GError. Otherwise the
  // returned value is owned here and must be unreferenced.
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    out->error = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
  } else {
    // A body without a return statement gives undefined, which has no JSON text, so it is stored
    // as a null Json just like an explicit null.
    if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) {
      out->value = Json();
    } else {
      gchar* json = jsc_value_to_json(value, 0);
      out->value = Json::parse(json != nullptr ? json : "null");
      g_free(json);
    }
    g_object_unref(value);
  }
  // Set last in both branches, because waiting tests read value and error as soon as they see it.
  out->done = true;
}

// Starts an async function body in the page; the result is filled in as the loop runs.
std::shared_ptr<ScriptResult> start_script(WebKitWebView* view, const std::string& body) {
  // WebKit receives only the raw pointer, so the caller must hold the returned shared_ptr until
  // done is true. The -1 below means the body is null-terminated.
  auto result = std::make_shared<ScriptResult>();
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 &on_script_done, result.get());
  return result;
}

// A loopback server that accepts one WebSocket handshake and records its Origin header.
class HandshakeRecorder {
 public:
  HandshakeRecorder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at zero, so the system picks a free one and getsockname reads it back.
    // Listening starts before the thread does, so a page may connect as soon as the constructor
    // returns.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HandshakeRecorder() {
    ::shutdown(client_.load(), SHUT_RDWR);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread may be waiting in accept4 or read, and shutting the sockets down makes those
    // calls return. Joining before that could wait forever, and the members it uses must outlive
    // it.
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy under the lock because the server thread writes the string. It is empty until
  // the headers have been read.
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void serve() {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    // Published so that the destructor can shut down a connection that is still open while the
    // loop at the end of serve() is reading.
    client_ = client;
    std::string req;
    char buf[2048];
    // One read may deliver only part of the headers, so data is collected until the blank line
    // that ends them. If the peer closes early, the partial text is kept.
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    {
      // Stored before the reply is sent, so once the page sees its socket open, request() already
      // returns the full headers.
      std::lock_guard lock(mutex_);
      request_ = req;
    }
    // The WebSocket protocol derives the accept value from the client's key plus a fixed GUID:
    // SHA-1, then base64. The 20-byte digest becomes 28 characters, and a browser fails the
    // handshake if they do not match.
    std::string key = header(req, "sec-websocket-key");
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    GChecksum* sha = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha, reinterpret_cast<const guchar*>(key.data()), static_cast<gssize>(key.size()));
    guint8 digest[20];
    gsize digest_len = sizeof digest;
    g_checksum_get_digest(sha, digest, &digest_len);
    g_checksum_free(sha);
    gchar* accept = g_base64_encode(digest, digest_len);
    const std::string reply = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                              "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n";
    g_free(accept);
    (void)!::write(client, reply.data(), reply.size());
    // Keep the connection until the page is done with it.
    while (::read(client, buf, sizeof buf) > 0) {
    }
    // Cleared before the close, so that a later destructor passes -1 to shutdown instead of a
    // descriptor number the system may have reused.
    client_ = -1;
    ::close(client);
  }

 public:
  static std::string header(const std::string& req, const std::string& name) {
    std::istringstream in(req);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon);
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key != name) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      return value;
    }
    return {};
  }

 private:
  int fd_ = -1;
  // Atomic because the server thread sets it while the destructor may read it; -1 means no open
  // connection. The request text is guarded by the mutex instead.
  std::atomic<int> client_{-1};
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string request_;
};

// All tests of this suite share one window and one page, created once. A test that navigates away
// or relies on recorded URIs must therefore restore or clear that state itself. Scripts go through
// js(), and invoke() builds on it for bridge calls.
class WebviewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display; run the test through with_xvfb.sh";
    data_ = new TempDir();
    context_ = new AppContext(build_context(fixture_assets()));
    bus_ = new std::shared_ptr<EventBus>(std::make_shared<EventBus>());
    bridge_ = new Bridge(app_builder().make_bridge(*context_, *bus_));
    opened_ = new std::vector<std::string>();
    ShellOptions options;
    // Both directories lie inside a fresh temporary one, so each run starts without stored web
    // data and leaves the user's own profile alone.
    options.data_dir = (data_->path() / "data").string();
    options.cache_dir = (data_->path() / "cache").string();
    // Records the URI instead of starting a browser, which lets tests compare exactly what would
    // have been opened.
    options.open_external = [](const std::string& uri) -> std::optional<std::string> {
      opened_->push_back(uri);
      return std::nullopt;
    };
    app_ = new ShellApp(*context_, *bridge_, *bus_, options);
    app_->create_windows();
    // Scripts need the loaded document, and the visibility and size checks need a mapped window,
    // so no test starts before both hold.
    ASSERT_TRUE(pump_until([] { return !webkit_web_view_is_loading(app_->webview("main")); }));
    ASSERT_TRUE(pump_until([] {
      return gtk_widget_get_mapped(GTK_WIDGET(app_->window("main")));
    }));
  }

  static void TearDownTestSuite() {
    // The app goes first because it was built from the context, bridge and bus. The URI list must
    // outlast it, since the open_external callback writes there, and the directory holding its
    // data is removed last.
    delete app_;
    delete bridge_;
    delete bus_;
    delete context_;
    delete opened_;
    delete data_;
  }

  // Runs an async function body in the page and returns its JSON value.
  static Json js(const std::string& body) {
    // The local shared_ptr keeps the result alive while the loop runs. A script error or timeout
    // is recorded as a test failure, and the caller then gets a null Json.
    auto result = start_script(app_->webview("main"), body);
    EXPECT_TRUE(pump_until([&] { return result->done; })) << "script did not finish: " << body;
    EXPECT_EQ(result->error, "") << body;
    return result->value;
  }

  // The reply of a bridge call: {"value": ...} or {"kind": ..., "message": ..., "name": ...}.
  static Json invoke(const std::string& command, const std::string& args_json = "{}") {
    // The command is dumped as a quoted string literal, while the arguments are pasted in as
    // script source, so they may be any expression, such as {pid: 1}. A rejection is caught and
    // returned as a plain object, so js() does not count it as a script error.
    return js("try { return {value: await window.__TAVIO_NATIVE__.invoke(" + Json(command).dump() + ", " + args_json +
              ")}; } catch (e) { return {name: e.name, kind: e.kind, message: e.message}; }");
  }

  static GtkWindow* find_toplevel(GType type) {
    GList* list = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = list; l != nullptr; l = l->next) {
      // Invisible windows are skipped, so a dialog that has been hidden but not yet destroyed is
      // not mistaken for a new one.
      if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
        found = GTK_WINDOW(l->data);
      }
    }
    // Frees the list alone; the windows in it still belong to GTK.
    g_list_free(list);
    return found;
  }

  // These start as null so that teardown can delete them even when setup stopped early.
  static inline TempDir* data_ = nullptr;
  static inline AppContext* context_ = nullptr;
  static inline std::shared_ptr<EventBus>* bus_ = nullptr;
  static inline Bridge* bridge_ = nullptr;
  static inline std::vector<std::string>* opened_ = nullptr;
  static inline ShellApp* app_ = nullptr;
};

TEST_F(WebviewTest, PageComesFromTheSchemeAsASecureContext) {
  const Json page = js(R"(
    return {
      href: location.href,
      origin: location.origin,
      secure: window.isSecureContext,
      ready: window.fixtureReady === true,
      text: document.getElementById('tavio-root').textContent,
      background: getComputedStyle(document.body).backgroundColor,
    };)");
  EXPECT_EQ(page["href"], "tavio://localhost/");
  EXPECT_EQ(page["origin"], "tavio://localhost");
  EXPECT_EQ(page["secure"], true);
  EXPECT_EQ(page["ready"], true);  // the module script ran
  EXPECT_EQ(page["text"], "fixture ready ✓");
  EXPECT_EQ(page["background"], "rgb(32, 36, 44)");  // the style sheet applied
}

TEST_F(WebviewTest, RequestsFollowTheLookupOrderWithContentTypes) {
  // Only the first 60 bytes of each body are decoded, so the text expected below has to appear
  // within them. The full length is returned separately.
  const Json answers = js(R"(
    const out = {};
    for (const path of ['/assets/data.json', '/about', '/docs', '/nowhere/deep', '/assets/glyphs.woff2',
                        '/assets/logo.svg', '/assets/app.js']) {
      const r = await fetch(path);
      const body = new Uint8Array(await r.arrayBuffer());
      out[path] = {status: r.status, type: r.headers.get('content-type'), size: body.length,
                   text: new TextDecoder().decode(body.slice(0, 60))};
    }
    return out;)");
  // "/about" and "/docs" carry no extension yet must come back as HTML. "/nowhere/deep" is
  // expected to answer with an HTML document and status 200, not with an error.
  const struct {
    const char* path;
    const char* type;
    const char* text;
  } cases[] = {
      {"/assets/data.json", "application/json", "{\"fixture\": true}"},
      {"/about", "text/html", "about page"},
      {"/docs", "text/html", "docs index"},
      {"/nowhere/deep", "text/html", "<!doctype html>"},
      {"/assets/logo.svg", "image/svg+xml", "<svg"},
      {"/assets/app.js", "text/javascript", "// Fixture page script"},
  };
  for (const auto& c : cases) {
    const Json& a = answers[c.path];
    EXPECT_EQ(a["status"], 200) << c.path;
    EXPECT_EQ(a["type"], c.type) << c.path;
    EXPECT_NE(a["text"].get<std::string>().find(c.text), std::string::npos) << c.path << ": " << a["text"];
  }
  EXPECT_EQ(answers["/assets/glyphs.woff2"]["type"], "font/woff2");
  // Comparing with the file on disk shows that binary content arrives at its full length.
  EXPECT_EQ(answers["/assets/glyphs.woff2"]["size"], fs::file_size(fs::path(SHELL_FIXTURE_SITE) / "assets/glyphs.woff2"));
}

TEST_F(WebviewTest, BridgeAnswersThePageWithValuesAndErrors) {
  EXPECT_EQ(invoke("get_agent_port"), (Json{{"value", 8083}}));
  // The ".." cancels "u", so the four parts reduce to "/home/p".
  EXPECT_EQ(invoke("path:join", R"({paths: ['/home', 'u', '..', 'p']})"), (Json{{"value", "/home/p"}}));
  EXPECT_EQ(invoke("window:title"), (Json{{"value", "Tavio Code"}}));
  EXPECT_EQ(invoke("window:inner_size"), (Json{{"value", {{"width", 1400}, {"height", 900}}}}));
  EXPECT_EQ(invoke("window:is_visible"), (Json{{"value", true}}));

  // The kinds tell the causes apart: a command that does not exist, one the page may not use, and
  // unusable arguments. For the last, dialog:message gets no fields and dialog:open gets an array
  // instead of an object.
  const struct {
    const char* command;
    const char* args;
    const char* kind;
  } refusals[] = {
      {"no:such_command", "{}", "not_found"},
      {"sidecar:kill", "{pid: 1}", "not_allowed"},
      {"sidecar:spawn", "{program: 'tavio-agent'}", "not_allowed"},
      {"sidecar:execute", "{program: 'sh', args: ['-c', 'id']}", "not_allowed"},
      {"dialog:message", "{}", "invalid_args"},
      {"dialog:open", "[1, 2]", "invalid_args"},
  };
  for (const auto& r : refusals) {
    const Json reply = invoke(r.command, r.args);
    EXPECT_EQ(reply["kind"], r.kind) << r.command << ": " << reply;
    EXPECT_EQ(reply["name"], "NativeCommandError") << r.command;
    EXPECT_FALSE(reply["message"].get<std::string>().empty()) << r.command;
  }

  // Talking to the handler directly with something that is not a command is refused, and the
  // page cannot replace the API.
  const Json raw = js(R"(
    const text = await window.webkit.messageHandlers.tavio.postMessage(5);
    const before = window.__TAVIO_NATIVE__;
    try { window.__TAVIO_NATIVE__ = {invoke: () => 'fake'}; } catch (e) {}
    return {reply: JSON.parse(text), same: window.__TAVIO_NATIVE__ === before,
            frozen: Object.isFrozen(window.__TAVIO_NATIVE__)};)");
  // The raw handler's promise resolves even for a refusal, with JSON text whose ok is false, so
  // the script parses the reply rather than catching an error.
  EXPECT_EQ(raw["reply"]["ok"], false);
  EXPECT_EQ(raw["reply"]["kind"], "invalid_args");
  EXPECT_EQ(raw["same"], true);
  EXPECT_EQ(raw["frozen"], true);
}

TEST_F(WebviewTest, OpenDialogIsAGtkFileChooser) {
  TempDir folder;
  const struct {
    GtkResponseType response;
    Json expected;
  } cases[] = {
      {GTK_RESPONSE_ACCEPT, folder.path().string()},
      {GTK_RESPONSE_CANCEL, Json()},
  };
  for (const auto& c : cases) {
    // js() would wait for the script to finish, but the script waits for the dialog, so it is only
    // started here and awaited after the response is sent.
    auto result = start_script(app_->webview("main"),
                               "return await window.__TAVIO_NATIVE__.invoke('dialog:open', "
                               "{directory: true, multiple: false, title: 'Selecionar pasta do projeto'});");
    GtkWindow* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = find_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(dialog), "Selecionar pasta do projeto");
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_EQ(gtk_window_get_transient_for(dialog), app_->window("main"));
    EXPECT_FALSE(result->done);  // the page waits for the user
    if (c.response == GTK_RESPONSE_ACCEPT) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.path().c_str());
      // The chooser switches folders while the main loop runs. Responding before it reports the
      // new folder could return a different path.
      ASSERT_TRUE(pump_until([&] {
        gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        const bool there = current != nullptr && folder.path() == current;
        g_free(current);
        return there;
      }));
    }
    // Emits the response as a button press would. Accepting yields the folder as a plain string,
    // since multiple is false, and cancelling yields null.
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    ASSERT_TRUE(pump_until([&] { return result->done; }));
    EXPECT_EQ(result->error, "");
    EXPECT_EQ(result->value, c.expected);
  }
}

TEST_F(WebviewTest, AskDialogAnswersTheButton) {
  // Each round opens a new dialog and answers it, so the page's promise must resolve to true for
  // Yes and false for No.
  for (const auto& [response, expected] : {std::pair{GTK_RESPONSE_YES, true}, std::pair{GTK_RESPONSE_NO, false}}) {
    auto result = start_script(app_->webview("main"),
                               "return await window.__TAVIO_NATIVE__.invoke('dialog:ask', "
                               "{message: 'Sair do Tavio Code?', title: 'Sair', kind: 'warning'});");
    GtkWindow* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = find_toplevel(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(dialog), "Sair");
    gchar* text = nullptr;
    // Reading a string property returns a newly allocated copy, hence the g_free below.
    g_object_get(dialog, "text", &text, nullptr);
    EXPECT_STREQ(text, "Sair do Tavio Code?");
    g_free(text);
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    ASSERT_TRUE(pump_until([&] { return result->done; }));
    EXPECT_EQ(result->value, expected);
  }
}

TEST_F(WebviewTest, NewWindowsOpenInTheBrowserOnce) {
  // The list is shared by the suite, so URIs left by other tests are dropped first.
  opened_->clear();
  js(R"(
    const a = document.createElement('a');
    a.href = 'https://accounts.example.com/login?from=tavio';
    a.target = '_blank';
    document.body.appendChild(a);
    a.click();
    a.remove();
    window.open('https://docs.example.com/start');
    window.open('file:///etc/passwd');
    window.open('javascript:void(0)');)");
  // The script makes four attempts, and the file: and javascript: ones must not be recorded.
  // Waiting for at least two avoids hanging on extra entries, which the exact comparison below
  // then catches.
  ASSERT_TRUE(pump_until([] { return opened_->size() >= 2; }));
  // A page-side round trip later, nothing else arrived.
  js("return await window.__TAVIO_NATIVE__.invoke('get_agent_port');");
  EXPECT_EQ(*opened_, (std::vector<std::string>{"https://accounts.example.com/login?from=tavio",
                                                "https://docs.example.com/start"}));
  // Opening a new window must not navigate the application's own page.
  EXPECT_EQ(js("return location.href;"), "tavio://localhost/");
}

TEST_F(WebviewTest, OnlyTheApplicationsPageMayCallCommands) {
  WebKitWebView* view = app_->webview("main");
  // Gives the document a foreign address without any network access.
  webkit_web_view_load_html(view, "<p>elsewhere</p>", "https://elsewhere.example/");
  // Both conditions are needed: right after the call the view may still look idle while showing
  // the previous address.
  ASSERT_TRUE(pump_until([&] {
    return !webkit_web_view_is_loading(view) && std::string_view(webkit_web_view_get_uri(view)) == "https://elsewhere.example/";
  }));
  // Posts straight to the message handler, bypassing the page's API, so the refusal has to come
  // from the native side. The same command succeeds from the application's page, which leaves the
  // address as the difference.
  const Json reply = js(R"(
    const text = await window.webkit.messageHandlers.tavio.postMessage(JSON.stringify({cmd: 'get_agent_port'}));
    return JSON.parse(text);)");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["kind"], "not_allowed");

  // Later tests use this same view, so the application's page is loaded again and shown to work.
  webkit_web_view_load_uri(view, "tavio://localhost/");
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
  EXPECT_EQ(invoke("get_agent_port"), (Json{{"value", 8083}}));
}

TEST_F(WebviewTest, EventsRoundTripThroughTheShell) {
  // Delivery is not immediate, so the script polls up to 500 times at 10 ms, about 5 seconds, for
  // both events. The emit after stop() gets 50 ms to arrive, and its absence from the result shows
  // that the listener is gone.
  const Json got = js(R"(
    const api = window.__TAVIO_NATIVE__;
    const seen = [];
    const stop = await api.listen('project:opened', (e) => seen.push(e.payload));
    await api.emit('project:opened', {path: '/p'});
    await api.emitTo('main', 'project:opened', 2);
    for (let i = 0; i < 500 && seen.length < 2; i++) await new Promise((r) => setTimeout(r, 10));
    await stop();
    await api.emit('project:opened', 'after');
    await new Promise((r) => setTimeout(r, 50));
    return seen;)");
  EXPECT_EQ(got, Json::parse(R"([{"path":"/p"}, 2])"));
}

TEST_F(WebviewTest, WebSocketOriginOfThePage) {
  HandshakeRecorder server;
  // A promise keeps its first outcome, so the close event that follows ws.close() cannot replace
  // "open".
  const Json state = js("const ws = new WebSocket('ws://127.0.0.1:" + std::to_string(server.port()) + "/ws');" + R"(
    const outcome = await new Promise((resolve) => {
      ws.onopen = () => resolve('open');
      ws.onerror = () => resolve('error');
      ws.onclose = () => resolve('close');
    });
    ws.close();
    return outcome;)");
  const std::string origin = HandshakeRecorder::header(server.request(), "origin");
  // Printed and recorded before the check, so the value is available even when the check fails.
  std::cout << "[ origin   ] WebKit sent Origin: " << origin << "\n";
  RecordProperty("websocket_origin", origin);
  EXPECT_EQ(origin, "tavio://localhost");
  EXPECT_EQ(state, "open");
}

// The real agent accepts the page's WebSocket (and, as a check that this means something,
// refuses a handshake from another origin).
TEST_F(WebviewTest, RealAgentAcceptsThePagesWebSocket) {
  const fs::path agent = SHELL_AGENT_PROGRAM;
  if (!fs::exists(agent)) GTEST_SKIP() << "tavio-agent is not built: " << agent;

  const int port = testing::free_loopback_port();

  // Declared before the guard that stops the agent, so on leaving the test the signal is sent
  // first and the directory is removed afterwards.
  TempDir home;
  const std::string own_home = g_get_home_dir();
  ::setenv("AGENT_PORT", std::to_string(port).c_str(), 1);
  ::setenv("HOME", home.path().c_str(), 1);
  // The agent takes its port and home directory from the environment at launch, so both variables
  // are put back straight after.
  const StartedProgram started = start_and_forget(agent.string());
  ::unsetenv("AGENT_PORT");
  ::setenv("HOME", own_home.c_str(), 1);
  // Must come before the guard below: a failed start has pid -1, and kill with -1 signals every
  // process the user is permitted to signal.
  ASSERT_GT(started.pid, 0) << started.error;
  // This test started the agent, so it ends it, whatever the outcome.
  const std::unique_ptr<const StartedProgram, void (*)(const StartedProgram*)> stop_agent(
      &started, [](const StartedProgram* p) { ::kill(p->pid, SIGTERM); });

  // Returns after the first read, because an accepted WebSocket stays open and waiting for the
  // server to close would block.
  auto handshake = [port](const std::string& origin) {
    return testing::loopback_exchange(
        port,
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " + origin + "\r\n\r\n",
        false);
  };
  // An empty answer means nothing is listening yet, so the handshake is retried. Any reply, even a
  // refusal, ends the wait. The agent is a separate process, so the GTK loop need not run here.
  ASSERT_TRUE(testing::eventually([&] { return !handshake("tavio://localhost").empty(); }))
      << "the agent did not listen on port " << port;
  // rfind with position 0 is a starts-with test, so npos means the reply did not switch protocols.
  EXPECT_EQ(handshake("https://elsewhere.example").rfind("HTTP/1.1 101", 0), std::string::npos);

  const Json state = js("const ws = new WebSocket('ws://127.0.0.1:" + std::to_string(port) + "/ws');" + R"(
    const outcome = await new Promise((resolve) => {
      ws.onopen = () => resolve('open');
      ws.onerror = () => resolve('error');
      ws.onclose = (e) => resolve('close ' + e.code);
    });
    ws.close();
    return outcome;)");
  EXPECT_EQ(state, "open");
}

// With a UI build that holds nothing for a request, the request fails as not found.
TEST(WebviewAssets, RequestMatchingNothingFailsAsAssetNotFound) {
  // A plain TEST does not run the WebviewTest setup, so GTK is initialised here as well.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  static const EmbeddedAsset entries[] = {{"/assets/app.js", 0, 0, 0}};
  const AssetTable no_entry{nullptr, 0, entries};
  AppContext context = build_context(fixture_assets());
  // Replaced before the bridge and the app are built from the context. The context holds only a
  // pointer, so the table has to outlive both.
  context.assets = &no_entry;
  TempDir data;
  auto bus = std::make_shared<EventBus>();
  const Bridge bridge = app_builder().make_bridge(context, bus);
  ShellApp app(context, bridge, bus, {(data.path() / "d").string(), (data.path() / "c").string(), {}});
  std::string failure;
  app.create_windows();
  // Connected before the main loop runs again, so the failure of the first load is not missed.
  // Returning FALSE lets WebKit's default handling continue.
  g_signal_connect(app.webview("main"), "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer out) {
                     *static_cast<std::string*>(out) = error->message;
                     return FALSE;
                   }),
                   &failure);
  ASSERT_TRUE(pump_until([&] { return !failure.empty(); }));
  // The path named is "/", the start page, because the only asset in the table is the script.
  EXPECT_EQ(failure, "asset not found: /");
}

}  // namespace
}  // namespace tavio::shell
