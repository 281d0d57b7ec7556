/*
 * Puts WebKit views in GTK windows, serves their pages from the embedded assets and carries JSON
 * text between page and command bridge. The constructor builds the web context shared by the views
 * and registers the URI scheme on it; create_windows then fills views_, and run_loop comes last. A
 * page message enters through on_script_message and goes to the bridge with a callback that owns
 * the reply, while events travel the other way as script run by deliver_event. Signal handlers
 * hold raw pointers to the View objects in views_, and on_destroy is where an entry leaves that
 * map and where closing the last window ends the loop.
 */
#include "lib/window.hpp"

#include <cstdio>

#include "lib/sidecar.hpp"

namespace tavio::shell {
namespace {

constexpr std::string_view PAGE_PREFIX = "tavio://localhost/";

// GLib keeps the pointer instead of copying the text, which a string literal allows because it
// lives as long as the program.
GQuark asset_error_quark() { return g_quark_from_static_string("tavio-asset-error"); }

// The arguments keep the text on one line, escape non-ASCII characters and replace invalid UTF-8
// instead of throwing. The escaping matters in deliver_event, where the text is pasted into script
// source.
std::string dump(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

// GDK reports geometry in application pixels, so it is multiplied by the scale to get device
// pixels: a 1920x1080 area at x = 1920 with scale 2 becomes 3840x2160 at x = 3840. The index is
// used just for the name of a monitor without a model, for example "monitor-1".
MonitorInfo monitor_info(GdkMonitor* m, int index) {
  MonitorInfo info;
  const char* model = gdk_monitor_get_model(m);
  info.name = model != nullptr ? model : "monitor-" + std::to_string(index);
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  const int scale = gdk_monitor_get_scale_factor(m);
  info.position = {g.x * scale, g.y * scale};
  info.size = {g.width * scale, g.height * scale};
  info.scale_factor = scale;
  return info;
}

// Compares pointers, since GDK hands out the same object for a monitor while it is connected. A
// monitor not in the list yields 0, which affects no more than the fallback name.
int monitor_index(GdkDisplay* display, GdkMonitor* m) {
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    if (gdk_display_get_monitor(display, i) == m) return i;
  }
  return 0;
}

// Dark wins if either source says so: the prefer-dark setting, or a theme name containing "dark"
// in any letter case, such as "Adwaita-dark".
std::string current_theme() {
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  // g_object_get returns a copy of the string, so name has to be freed below; it may also come
  // back null.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  bool dark = prefer_dark;
  if (name != nullptr) {
    gchar* lower = g_ascii_strdown(name, -1);
    dark = dark || std::string_view(lower).find("dark") != std::string_view::npos;
    g_free(lower);
    g_free(name);
  }
  return dark ? "dark" : "light";
}

// Holds a pending reply to a page's message until the command answers.
struct PendingReply {
  // A command may answer after the signal handler has returned, so both objects are referenced on
  // construction and released in the destructor.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  // The page receives a JavaScript string holding JSON text, not an object, which is also the form
  // on_script_message demands of incoming messages.
  void send(const Outcome& outcome) {
    const std::string text = dump(reply_json(outcome));
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

}  // namespace

// The context and the bridge are kept by reference, so both must outlive this object.
ShellApp::ShellApp(const AppContext& context, const Bridge& bridge, std::shared_ptr<EventBus> bus,
                   ShellOptions options)
    : context_(context), bridge_(bridge), bus_(std::move(bus)), options_(std::move(options)) {
  const std::string& id = context_.identity.identifier;
  if (options_.data_dir.empty()) options_.data_dir = std::string(g_get_user_data_dir()) + "/" + id;
  if (options_.cache_dir.empty()) options_.cache_dir = std::string(g_get_user_cache_dir()) + "/" + id;

  // The directories can be set just at construction, so the defaults above must be filled in
  // first. The web context takes its own reference to the manager, which is why ours is dropped.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options_.data_dir.c_str(), "base-cache-directory", options_.cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  const std::string scheme(URI_SCHEME);
  // The handler gets this as a raw pointer with no destroy notification, so the object must stay
  // at its address while the context can still make requests.
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &ShellApp::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // A secure scheme makes the page a secure context; CORS lets it load its module scripts and workers.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (context_.default_icon != nullptr) {
    // g_bytes_new copies the pixels, so the icon does not depend on the context's buffer. The data
    // must be tightly packed RGBA at 8 bits a channel: a row takes DEFAULT_ICON_SIZE * 4 bytes,
    // with no padding.
    GBytes* pixels = g_bytes_new(context_.default_icon->data(), context_.default_icon->size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, DEFAULT_ICON_SIZE,
                                                DEFAULT_ICON_SIZE, DEFAULT_ICON_SIZE * 4);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
  }
}

// gtk_widget_destroy runs on_destroy before it returns, and that erases the entry from views_.
// This is what ends the loop, and why it asks for begin() again each time instead of advancing an
// iterator. The web context goes last, after the views that use it.
ShellApp::~ShellApp() {
  while (!views_.empty()) gtk_widget_destroy(GTK_WIDGET(views_.begin()->second->window));
  g_object_unref(web_context_);
}

void ShellApp::create_windows() {
  for (const auto& config : context_.windows) {
    auto view = std::make_unique<View>();
    View* v = view.get();
    v->label = config.label;
    // Points into context_.windows, so that list must not change while windows are open.
    v->config = &config;
    v->app = this;

    v->content = webkit_user_content_manager_new();
    // Injected at document start so that the command API exists before the page's own scripts run,
    // and in the top frame alone, so embedded frames do not get it.
    WebKitUserScript* script = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(v->content, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so no message can arrive unheard. The detail
    // after "::" must equal the name registered below.
    g_signal_connect(v->content, "script-message-with-reply-received::tavio", G_CALLBACK(&ShellApp::on_script_message),
                     v);
    webkit_user_content_manager_register_script_message_handler_with_reply(v->content, "tavio", nullptr);

    // Both properties are fixed at construction, hence g_object_new with properties instead of
    // setters afterwards.
    v->webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", v->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(v->webview);
    // Lets window.open() work without a user gesture; such calls end in on_create, which passes
    // the address on and creates no view.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // Stays off until toggle_devtools switches it on for that view.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(v->webview, "decide-policy", G_CALLBACK(&ShellApp::on_decide_policy), v);
    g_signal_connect(v->webview, "create", G_CALLBACK(&ShellApp::on_create), v);
    g_signal_connect(v->webview, "load-changed", G_CALLBACK(&ShellApp::on_load_changed), v);

    v->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* w = v->window;
    gtk_window_set_title(w, config.title.c_str());
    gtk_window_set_default_size(w, config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    // The flag tells GTK to read just the minimum fields, so the zeros in the rest of the
    // structure have no effect.
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(w, config.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_window_set_resizable(w, config.resizable);
    gtk_window_set_decorated(w, config.decorated);
    gtk_window_set_deletable(w, config.closable);
    gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
    gtk_window_set_keep_above(w, config.always_on_top);
    gtk_window_set_focus_on_map(w, config.focused);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NORMAL);
    // Before the window is shown these two calls are remembered and applied when it appears.
    if (config.maximized) gtk_window_maximize(w);
    if (config.fullscreen) gtk_window_fullscreen(w);
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(v->webview));
    g_signal_connect(w, "destroy", G_CALLBACK(&ShellApp::on_destroy), v);

    const std::string uri = config.page == "index.html" ? std::string(PAGE_PREFIX) : std::string(PAGE_PREFIX) + config.page;
    webkit_web_view_load_uri(v->webview, uri.c_str());
    // Moving the unique_ptr does not move the View itself, so the pointer given to the signals
    // above stays valid. The map is keyed by label, so labels must be distinct.
    views_.emplace(config.label, std::move(view));

    // A window configured as hidden still loads its page and still counts in views_, so it keeps
    // the loop running.
    if (config.visible) {
      gtk_widget_show_all(GTK_WIDGET(w));
      if (config.focused) gtk_window_present(w);
    }
  }
}

int ShellApp::run_loop() {
  // If exit() was called or the windows were closed before the loop started, nothing would be left
  // to end gtk_main, so the stored code is returned at once.
  if (quit_requested_ || views_.empty()) return exit_code_;
  // exit() and on_destroy read this flag, because gtk_main_quit may be called just while a main
  // loop is running.
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  return exit_code_;
}

// The map's std::less<> comparator allows lookup by string_view without building a string. The
// result is null for an unknown label and must not be kept past the window's destruction.
ShellApp::View* ShellApp::find(std::string_view label) const {
  const auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second.get();
}

GtkWindow* ShellApp::window(std::string_view label) const {
  const View* v = find(label);
  return v ? v->window : nullptr;
}

WebKitWebView* ShellApp::webview(std::string_view label) const {
  const View* v = find(label);
  return v ? v->webview : nullptr;
}

// ---- signal handlers ----

void ShellApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<ShellApp*>(self);
  const char* raw = webkit_uri_scheme_request_get_path(request);
  // An address with no path is treated as the root, so it is looked up like "/".
  const std::string path = raw != nullptr && *raw != '\0' ? raw : "/";
  auto served = serve_asset(*app->context_.assets, path);
  if (!served) {
    // The 404 is an error code in our own domain, not an HTTP status: the load fails instead of
    // delivering a page.
    GError* error = g_error_new(asset_error_quark(), 404, "asset not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // WebKit may read the stream after this function returns, so the body moves to the heap and is
  // deleted when the last reference to the bytes goes. The free function receives the string
  // object, not its character data.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  const std::string type(served->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // The page's own code (fetch, workers) sees the type as an ordinary header too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // This call takes ownership of the headers, so they are not released here, unlike the objects
  // below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean ShellApp::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                     gpointer view) {
  auto* v = static_cast<View*>(view);
  // The callback shares ownership of the pending reply, so the reply and its context are released
  // when the last copy of the callback is gone.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  Respond respond = [pending](Outcome outcome) { pending->send(outcome); };

  // Only the application's own page may call native commands.
  const char* uri = webkit_web_view_get_uri(v->webview);
  // The address is null until something has been loaded, and that case is refused too.
  if (uri == nullptr || !std::string_view(uri).starts_with(PAGE_PREFIX)) {
    respond(CommandError{ErrorKind::NotAllowed, "native commands are only available to the application's own page"});
    return TRUE;
  }
  // Refusals are sent as replies, not dropped, so the page's call finishes with an error instead
  // of waiting.
  if (!jsc_value_is_string(message)) {
    respond(CommandError{ErrorKind::InvalidArgs, "a command message must be JSON text"});
    return TRUE;
  }
  gchar* text = jsc_value_to_string(message);
  const std::string body = text != nullptr ? text : "";
  g_free(text);
  v->app->bridge_.handle_message(v->label, body, *v->app, std::move(respond));
  return TRUE;
}

// Common end point of on_decide_policy and on_create. A null or empty address is dropped silently;
// a refused address or a failed launch is reported on stderr, since the page gets no result from
// here.
void ShellApp::open_new_window_request(const char* uri) {
  if (uri == nullptr || !url_allowed_to_open(uri)) {
    if (uri != nullptr && *uri != '\0') std::fprintf(stderr, "tavio-code: not opening %s in a new window\n", uri);
    return;
  }
  if (auto error = open_external(uri)) std::fprintf(stderr, "tavio-code: cannot open %s: %s\n", uri, error->c_str());
}

gboolean ShellApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer view) {
  // Returning FALSE leaves ordinary navigation and responses to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* v = static_cast<View*>(view);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  v->app->open_new_window_request(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  // Ignoring the decision stops WebKit from going on to create a window for an address already
  // handled here.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* ShellApp::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer view) {
  auto* v = static_cast<View*>(view);
  v->app->open_new_window_request(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  // Null tells WebKit that no view was created, so window.open() gives the page null.
  return nullptr;
}

void ShellApp::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer view) {
  auto* v = static_cast<View*>(view);
  // Acts on commit, when the new document replaces the old one. Waiting for the load to finish
  // would be too late, as the new page's scripts may have used the bridge by then.
  if (event == WEBKIT_LOAD_COMMITTED) v->app->bus_->forget_window(v->label);
}

void ShellApp::on_destroy(GtkWidget*, gpointer view) {
  auto* v = static_cast<View*>(view);
  ShellApp* app = v->app;
  // Handlers are disconnected first, so that a late signal from either object cannot reach the
  // View after it is erased. The content manager reference dates from create_windows.
  g_signal_handlers_disconnect_by_data(v->content, v);
  g_signal_handlers_disconnect_by_data(v->webview, v);
  g_object_unref(v->content);
  app->bus_->forget_window(v->label);
  // The label is copied because erasing the entry destroys v and the string inside it.
  const std::string label = v->label;
  app->views_.erase(label);  // v is gone from here on
  if (app->views_.empty()) {
    if (app->loop_running_) gtk_main_quit();
    // Set even when no loop is running, so that a later run_loop returns at once.
    app->quit_requested_ = true;
  }
}

// ---- Host ----

std::vector<std::string> ShellApp::window_labels() {
  std::vector<std::string> labels;
  // The map iterates in key order, so the labels come out sorted, not in configuration order.
  for (const auto& [label, view] : views_) labels.push_back(label);
  return labels;
}

std::optional<WindowInfo> ShellApp::window_info(std::string_view label) {
  const View* v = find(label);
  if (v == nullptr) return std::nullopt;
  GtkWindow* w = v->window;
  // Null until the window is realized. Positions, monitor and the minimized and fullscreen flags
  // then keep their defaults, and the outer size equals the inner one.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));

  WindowInfo info;
  const char* title = gtk_window_get_title(w);
  info.title = title != nullptr ? title : "";
  info.theme = current_theme();
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  // Sizes and positions are converted to device pixels, as in monitor_info: 800x600 at scale 2 is
  // reported as 1600x1200.
  info.inner_size = {width * scale, height * scale};
  info.outer_size = info.inner_size;
  info.scale_factor = scale;
  if (gdk != nullptr) {
    GdkRectangle frame;
    // Frame extents include the window manager's decorations, while the origin read below is that
    // of the window's own area.
    gdk_window_get_frame_extents(gdk, &frame);
    info.outer_size = {frame.width * scale, frame.height * scale};
    info.outer_position = {frame.x * scale, frame.y * scale};
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    info.inner_position = {x * scale, y * scale};
    const GdkWindowState state = gdk_window_get_state(gdk);
    info.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    info.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    GdkDisplay* display = gdk_window_get_display(gdk);
    if (GdkMonitor* m = gdk_display_get_monitor_at_window(display, gdk)) {
      info.monitor = monitor_info(m, monitor_index(display, m));
    }
  }
  info.maximized = gtk_window_is_maximized(w);
  info.focused = gtk_window_is_active(w);
  // A minimized window may still be mapped, so it is excluded explicitly.
  info.visible = gtk_widget_get_mapped(GTK_WIDGET(w)) && !info.minimized;
  info.decorated = gtk_window_get_decorated(w);
  info.resizable = gtk_window_get_resizable(w);
  info.closable = gtk_window_get_deletable(w);
  // GTK 3 windows have no property for these two, so the configured values are reported.
  info.maximizable = v->config->maximizable;
  info.minimizable = v->config->minimizable;
  return info;
}

std::vector<MonitorInfo> ShellApp::monitors() {
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    out.push_back(monitor_info(gdk_display_get_monitor(display, i), i));
  }
  return out;
}

std::optional<MonitorInfo> ShellApp::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // Some displays name no primary monitor; the first one then stands in, and nullopt is left for a
  // display with no monitors.
  if (m == nullptr && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (m == nullptr) return std::nullopt;
  return monitor_info(m, monitor_index(display, m));
}

Point ShellApp::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  // Without a pointer device the result stays {0, 0}.
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
  return {x, y};
}

void ShellApp::toggle_maximize(std::string_view label) {
  if (View* v = find(label)) {
    // Both calls are requests to the window manager, so the state read here may lag behind a
    // toggle made just before.
    if (gtk_window_is_maximized(v->window)) {
      gtk_window_unmaximize(v->window);
    } else {
      gtk_window_maximize(v->window);
    }
  }
}

std::optional<std::pair<Point, Size>> ShellApp::webview_bounds(std::string_view label) {
  const View* v = find(label);
  if (v == nullptr) return std::nullopt;
  GtkWidget* web = GTK_WIDGET(v->webview);
  const int scale = gtk_widget_get_scale_factor(web);
  int x = 0, y = 0;
  // Gives the view's top-left corner relative to the window, not the screen: an offset of (0, 30)
  // at scale 2 is returned as (0, 60).
  gtk_widget_translate_coordinates(web, GTK_WIDGET(v->window), 0, 0, &x, &y);
  return std::pair{Point{x * scale, y * scale},
                   Size{gtk_widget_get_allocated_width(web) * scale, gtk_widget_get_allocated_height(web) * scale}};
}

void ShellApp::toggle_devtools(std::string_view label) {
  View* v = find(label);
  if (v == nullptr) return;
  // The inspector is unavailable without this setting, so it is enabled before showing; closing
  // the inspector does not switch it off again.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(v->webview), TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(v->webview);
  if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
}

void ShellApp::file_dialog(std::string_view label, const FileDialogRequest& request,
                           std::function<void(std::optional<std::vector<std::string>>)> done) {
  // Saving takes precedence over choosing a folder when both flags are set, and the default title
  // below follows the same order.
  const GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = request.title;
  if (title.empty()) title = request.save ? "Save File" : request.directory ? "Select Folder" : "Open File";
  // For an unknown label window() returns null, and the dialog opens without a parent.
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), window(label), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple && !request.save);
  if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!request.default_path.empty()) {
    const char* p = request.default_path.c_str();
    // An existing folder is simply opened. When saving, "/tmp/out/a.txt" opens "/tmp/out" and
    // proposes the name "a.txt", because the file need not exist yet; when opening, the file
    // itself is preselected.
    if (g_file_test(p, G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, p);
    } else if (request.save) {
      gchar* dir = g_path_get_dirname(p);
      gchar* base = g_path_get_basename(p);
      gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    } else {
      gtk_file_chooser_set_filename(chooser, p);
    }
  }
  for (const auto& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // "png" becomes the pattern "*.png", while "*" is passed as it is to match all files. The
    // temporary string lives until the call has returned.
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);

  using Done = std::function<void(std::optional<std::vector<std::string>>)>;
  // Signal data is a single pointer, so the callback moves to the heap; the response handler takes
  // it back and deletes it.
  auto* pending = new Done(std::move(done));
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<Done> finish(static_cast<Done*>(data));
                     std::optional<std::vector<std::string>> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // Accepting yields a list, while any other response leaves nullopt, so the
                       // caller can tell a cancelled dialog from a choice.
                       chosen.emplace();
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* n = names; n != nullptr; n = n->next) {
                         chosen->emplace_back(static_cast<char*>(n->data));
                         g_free(n->data);
                       }
                       g_slist_free(names);
                     }
                     (*finish)(std::move(chosen));
                     // Releases the reference from gtk_file_chooser_native_new, which has kept the
                     // dialog alive since it was shown; GTK does not own native dialogs itself.
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void ShellApp::message_dialog(std::string_view label, const MessageDialogRequest& request,
                              std::function<void(bool)> done) {
  // An "error" or "warning" kind decides the type alone; otherwise a lone OK button means
  // information and two buttons mean a question.
  const GtkMessageType type = request.kind == "error"     ? GTK_MESSAGE_ERROR
                              : request.kind == "warning" ? GTK_MESSAGE_WARNING
                              : request.buttons == MessageDialogRequest::Buttons::Ok ? GTK_MESSAGE_INFO
                                                                                     : GTK_MESSAGE_QUESTION;
  // The "%s" format keeps percent signs in the message literal. No stock buttons are requested,
  // since they are added below with their own labels.
  GtkWidget* dialog = gtk_message_dialog_new(window(label), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog),
                       request.title.empty() ? context_.identity.product_name.c_str() : request.title.c_str());
  auto label_or = [](const std::string& given, const char* fallback) { return given.empty() ? fallback : given.c_str(); };
  GtkDialog* d = GTK_DIALOG(dialog);
  switch (request.buttons) {
    case MessageDialogRequest::Buttons::Ok:
      gtk_dialog_add_button(d, label_or(request.ok_label, "_OK"), GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(d, GTK_RESPONSE_OK);
      break;
    case MessageDialogRequest::Buttons::YesNo:
      gtk_dialog_add_button(d, label_or(request.cancel_label, "_No"), GTK_RESPONSE_NO);
      gtk_dialog_add_button(d, label_or(request.ok_label, "_Yes"), GTK_RESPONSE_YES);
      gtk_dialog_set_default_response(d, GTK_RESPONSE_YES);
      break;
    case MessageDialogRequest::Buttons::OkCancel:
      gtk_dialog_add_button(d, label_or(request.cancel_label, "_Cancel"), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(d, label_or(request.ok_label, "_OK"), GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(d, GTK_RESPONSE_OK);
      break;
  }
  using Done = std::function<void(bool)>;
  auto* pending = new Done(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                     std::unique_ptr<Done> finish(static_cast<Done*>(data));
                     // The dialog is gone before the callback runs, so the callback may open
                     // another one. Closing the dialog without a button gives neither OK nor Yes
                     // and so counts as false.
                     gtk_widget_destroy(GTK_WIDGET(self));
                     (*finish)(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                   }),
                   pending);
  gtk_widget_show_all(dialog);
}

// Before the loop starts this just records the code, which run_loop then returns. Windows are not
// destroyed here; that is left to the destructor.
void ShellApp::exit(int code) {
  exit_code_ = code;
  quit_requested_ = true;
  if (loop_running_) gtk_main_quit();
}

std::optional<std::string> ShellApp::restart() {
  const ExecutablePath exe = executable_path();
  if (!exe.path) return exe.error;
  // The new process is started before this one quits, so a failure returns its reason and leaves
  // the application running.
  if (auto error = start_detached(*exe.path)) return error;
  exit(0);
  return std::nullopt;
}

std::optional<std::string> ShellApp::open_external(const std::string& uri) {
  // A supplied function replaces the desktop launcher entirely; in both cases nullopt means
  // success.
  if (options_.open_external) return options_.open_external(uri);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
  std::string message = error != nullptr ? error->message : "no handler";
  g_clear_error(&error);
  return message;
}

void ShellApp::deliver_event(std::string_view label, const nlohmann::json& event) {
  View* v = find(label);
  if (v == nullptr) return;
  // The guard makes this a no-op in a page where the bridge script has not run. An unknown label
  // has already dropped the event above.
  const std::string script = "window.__TAVIO_NATIVE__ && window.__TAVIO_NATIVE__.__deliver(" + dump(event) + ");";
  webkit_web_view_evaluate_javascript(v->webview, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::string ShellApp::engine_version() {
  // These functions report the library loaded at run time, not the headers used for the build, in
  // the form major.minor.micro.
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace tavio::shell
