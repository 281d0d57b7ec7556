/*
 * Drives the command bridge of a desktop shell with a FakeHost in place of real windows, dialogs
 * and processes. The fixture joins context, event bus, bridge and host; a test then invokes a
 * command by name with JSON arguments, and the answer arrives through a callback as either a Json
 * value or a CommandError. Dialog commands answer only when the test runs the callback that the
 * host has kept; other answers are read as soon as invoke returns. Tests set host fields to shape
 * answers and read its records to see what got through.
 */
#include "lib/bridge.hpp"

#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "lib/commands.hpp"
#include "lib/run.hpp"

namespace tavio::shell {
const AssetTable& fixture_assets();
}

namespace tavio::shell {
namespace {

using testing::FakeHost;

// The inner and outer values differ so that a query mixing them up is caught. They agree with each
// other: a frame of 1 pixel at the left, right and bottom and 29 at the top turns 1400 x 900 at
// (261, 119) into 1402 x 930 at (260, 90).
WindowInfo main_window() {
  WindowInfo w;
  w.title = "Tavio Code";
  w.theme = "dark";
  w.inner_size = {1400, 900};
  w.outer_size = {1402, 930};
  w.inner_position = {261, 119};
  w.outer_position = {260, 90};
  w.maximized = false;
  w.focused = true;
  w.visible = true;
  w.monitor = MonitorInfo{"Virtual-1", {0, 0}, {1920, 1080}, 1.0};
  return w;
}

// The bridge exactly as the application builds it, over a fake native side.
class BridgeTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, not the order listed here, so context_
  // and bus_ must stay declared before bridge_, which is built from both.
  BridgeTest()
      : context_(build_context(fixture_assets())),
        bus_(std::make_shared<EventBus>()),
        bridge_(app_builder().make_bridge(context_, bus_)) {
    host_.windows["main"] = main_window();
  }

  // The answer of a call made from `window`; nullopt while the command has not answered.
  std::optional<Outcome> call(std::string_view command, const char* args_json = "{}",
                              std::string_view window = "main") {
    // These locals are captured by reference, so the callback is valid only until call returns. A
    // dialog's callback, which the host keeps, must not be run after that; tests that finish a
    // dialog use bridge_.invoke with an answer of their own.
    std::optional<Outcome> answer;
    int answers = 0;
    bridge_.invoke(window, command, Json::parse(args_json), host_, [&](Outcome o) {
      ++answers;
      answer = std::move(o);
    });
    EXPECT_LE(answers, 1);
    return answer;
  }

  // On a missing answer or an error, the null returned may equal the value a test expects, as for
  // process:exit, so the failure recorded here is what makes such a test fail.
  static Json value(const std::optional<Outcome>& o) {
    if (!o) {
      ADD_FAILURE() << "no answer";
      return Json();
    }
    if (const auto* e = std::get_if<CommandError>(&*o)) {
      ADD_FAILURE() << "error: " << e->message;
      return Json();
    }
    return std::get<Json>(*o);
  }

  static CommandError error(const std::optional<Outcome>& o) {
    if (!o || !std::holds_alternative<CommandError>(*o)) {
      ADD_FAILURE() << "expected an error";
      return {ErrorKind::Failed, ""};
    }
    return std::get<CommandError>(*o);
  }

  AppContext context_;
  std::shared_ptr<EventBus> bus_;
  Bridge bridge_;
  FakeHost host_;
};

// Three outcomes are told apart: a permitted command, a known command refused as NotAllowed, and
// an unknown name refused as NotFound. The host has no window called settings, yet get_agent_port
// must run from it.
TEST_F(BridgeTest, PermissionTableDecidesEachCall) {
  const struct {
    const char* window;
    const char* command;
    const char* args;
    std::optional<ErrorKind> refused;  // nullopt: the command runs
    const char* message;
  } cases[] = {
      {"main", "get_agent_port", "{}", std::nullopt, ""},
      {"settings", "get_agent_port", "{}", std::nullopt, ""},  // the application's own: no grant needed
      {"main", "dialog:open", "{}", std::nullopt, ""},
      {"main", "path:basename", R"({"path":"/a/b.txt"})", std::nullopt, ""},
      {"main", "window:is_maximized", "{}", std::nullopt, ""},
      {"main", "sidecar:spawn", R"({"program":"binaries/tavio-agent"})", ErrorKind::NotAllowed, "sidecar scope"},
      {"main", "sidecar:execute", R"({"program":"sh","args":["-c","id"]})", ErrorKind::NotAllowed, "sidecar scope"},
      {"main", "sidecar:kill", R"({"pid":1})", ErrorKind::NotAllowed, "not allowed for window main"},
      {"settings", "dialog:open", "{}", ErrorKind::NotAllowed, "not allowed for window settings"},
      {"main", "window:set_title", R"({"title":"x"})", ErrorKind::NotFound, "command window:set_title not found"},
      {"main", "dialog.open", "{}", ErrorKind::NotFound, "command dialog.open not found"},
      {"main", "", "{}", ErrorKind::NotFound, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.command);
    const auto answer = call(c.command, c.args, c.window);
    // A refusal has to arrive before invoke returns. A permitted call may be silent, as
    // dialog:open is here because nothing runs host_.pending_file.
    ASSERT_TRUE(answer.has_value() || !c.refused);
    if (!c.refused) {
      if (answer) {
        // The streamed text is evaluated only when the expectation fails; otherwise error() would
        // be handed a Json value and add a failure of its own.
        EXPECT_TRUE(std::holds_alternative<Json>(*answer)) << error(answer).message;
      }
      continue;
    }
    const CommandError e = error(answer);
    EXPECT_EQ(e.kind, *c.refused) << e.message;
    EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
  }
  // Only the granted dialog call reached the native side.
  EXPECT_EQ(host_.calls, std::vector<std::string>{"file_dialog main"});
}

TEST_F(BridgeTest, AgentPortIsTheConstantNumber) {
  EXPECT_EQ(value(call("get_agent_port")), Json(8083));
  host_.windows.clear();  // nothing about the windows or the agent matters
  EXPECT_EQ(value(call("get_agent_port", "null")), Json(8083));
}

// InvalidArgs is expected throughout, even for sidecar:spawn, whose well-formed calls from the
// same window are NotAllowed above, so arguments are checked before the sidecar scope. A label
// that names no window also counts as a bad argument.
TEST_F(BridgeTest, BadArgumentsAreRejectedWithAMessage) {
  // The exit codes probe the conversion to the int that the host's exit takes. 4294967296 is 2^32
  // and would wrap to 0; 18446744073709551615 is 2^64 - 1 and would become -1; 1e300 and -9.3e18
  // are whole but lie beyond signed 64-bit integers, where a plain cast from double is undefined.
  // 1.5 fails for not being whole.
  const struct {
    const char* command;
    const char* args;
    const char* message;
  } cases[] = {
      {"dialog:open", "[]", "arguments must be an object"},
      {"dialog:open", "\"folder\"", "arguments must be an object"},
      {"dialog:open", R"({"directory":"yes"})", "directory must be true or false"},
      {"dialog:open", R"({"title":7})", "title must be a string"},
      {"dialog:open", R"({"filters":[{"name":"Images"}]})", "filters must be a list"},
      {"dialog:open", R"({"filters":[{"name":"Images","extensions":["png",3]}]})", "filters must be a list"},
      {"dialog:save", R"({"defaultPath":false})", "defaultPath must be a string"},
      {"dialog:message", "{}", "message is required"},
      {"dialog:message", R"({"message":42})", "message must be a string"},
      {"dialog:ask", R"({"message":"ok?","kind":"fatal"})", "kind must be"},
      {"process:exit", R"({"code":1.5})", "code must be a whole number"},
      {"process:exit", R"({"code":"1"})", "code must be a whole number"},
      {"process:exit", R"({"code":4294967296})", "code is out of range"},
      {"process:exit", R"({"code":18446744073709551615})", "code is out of range"},
      {"process:exit", R"({"code":1e300})", "code is out of range"},
      {"process:exit", R"({"code":-9.3e18})", "code is out of range"},
      {"sidecar:open", "{}", "path is required"},
      {"sidecar:open", R"({"path":["https://x.y"]})", "path must be a string"},
      {"sidecar:spawn", "{}", "program is required"},
      {"sidecar:spawn", R"({"program":"x","args":"-v"})", "args must be a list of strings"},
      {"sidecar:stdin_write", R"({"pid":"12"})", "pid must be a whole number"},
      {"sidecar:stdin_write", "{}", "pid is required"},
      {"path:join", R"({"paths":"a/b"})", "paths must be a list of strings"},
      {"path:join", R"({"paths":["a",null]})", "paths must be a list of strings"},
      {"path:basename", R"({"path":"/a.txt","ext":1})", "ext must be a string"},
      {"path:resolve_directory", R"({"directory":"attic"})", "unknown directory attic"},
      {"event:listen", R"({"event":"has space"})", "event names may hold only"},
      {"event:listen", R"({"event":""})", "event names may hold only"},
      {"event:unlisten", R"({"id":0})", "id is out of range"},
      {"event:emit_to", R"({"event":"x"})", "target is required"},
      {"window:inner_size", R"({"label":"settings"})", "window not found: settings"},
      {"window:title", R"({"label":3})", "label must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const CommandError e = error(call(c.command, c.args));
    EXPECT_EQ(e.kind, ErrorKind::InvalidArgs) << e.message;
    EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
  }
  EXPECT_TRUE(host_.calls.empty());
  EXPECT_FALSE(host_.exit_code.has_value());
}

// handle_message takes raw text, so the shape of the message is judged before the command is
// looked up: broken JSON, a non-object and a missing or non-string cmd are InvalidArgs, and only a
// well-formed message with an unknown name gets NotFound.
TEST_F(BridgeTest, MessagesThatAreNotCommandsAreRejected) {
  const struct {
    const char* text;
    ErrorKind kind;
  } cases[] = {
      {"not json", ErrorKind::InvalidArgs},
      {"[1,2]", ErrorKind::InvalidArgs},
      {R"({"args":{}})", ErrorKind::InvalidArgs},
      {R"({"cmd":5})", ErrorKind::InvalidArgs},
      {R"({"cmd":"nope.nothing"})", ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    std::optional<Outcome> answer;
    bridge_.handle_message("main", c.text, host_, [&](Outcome o) { answer = std::move(o); });
    EXPECT_EQ(error(answer).kind, c.kind) << c.text;
  }
  std::optional<Outcome> answer;
  bridge_.handle_message("main", R"({"cmd":"get_agent_port"})", host_, [&](Outcome o) { answer = std::move(o); });
  EXPECT_EQ(value(answer), Json(8083));
}

TEST_F(BridgeTest, ReplyCarriesValueOrKindAndMessage) {
  EXPECT_EQ(reply_json(Json(8083)), Json::parse(R"({"ok":true,"value":8083})"));
  EXPECT_EQ(reply_json(Json()), Json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(reply_json(CommandError{ErrorKind::NotAllowed, "no"}),
            Json::parse(R"({"ok":false,"kind":"not_allowed","message":"no"})"));
}

// The shape of the answer follows the multiple option, not the number of files: one file gives a
// bare string without it and a one-element array with it. A cancelled dialog, nullopt, answers
// null.
TEST_F(BridgeTest, OpenDialogAnswersWhenTheUserHasChosen) {
  const struct {
    const char* args;
    std::optional<std::vector<std::string>> chosen;
    Json expected;
  } cases[] = {
      {R"({"directory":true,"title":"Abrir pasta"})", std::vector<std::string>{"/home/u/project"}, "/home/u/project"},
      {R"({"multiple":true})", std::vector<std::string>{"/a.txt", "/b.txt"}, Json::array({"/a.txt", "/b.txt"})},
      {R"({"multiple":true})", std::vector<std::string>{"/a.txt"}, Json::array({"/a.txt"})},
      {"{}", std::nullopt, Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::optional<Outcome> answer;
    bridge_.invoke("main", "dialog:open", Json::parse(c.args), host_, [&](Outcome o) { answer = std::move(o); });
    EXPECT_FALSE(answer.has_value());  // the dialog is still open
    ASSERT_TRUE(host_.pending_file);
    host_.pending_file(c.chosen);
    EXPECT_EQ(value(answer), c.expected);
  }
  const FileDialogRequest& first = host_.file_requests.front();
  EXPECT_TRUE(first.directory);
  EXPECT_FALSE(first.multiple);
  EXPECT_FALSE(first.save);
  EXPECT_EQ(first.title, "Abrir pasta");
}

// Open and save go through the same host operation, and the save flag tells them apart.
TEST_F(BridgeTest, SaveDialogPassesItsOptions) {
  std::optional<Outcome> answer;
  bridge_.invoke("main", "dialog:save",
                 Json::parse(R"({"defaultPath":"/tmp/plan.md","filters":[{"name":"Markdown","extensions":["md"]}]})"),
                 host_, [&](Outcome o) { answer = std::move(o); });
  ASSERT_EQ(host_.file_requests.size(), 1u);
  const FileDialogRequest& r = host_.file_requests.front();
  EXPECT_TRUE(r.save);
  EXPECT_EQ(r.default_path, "/tmp/plan.md");
  ASSERT_EQ(r.filters.size(), 1u);
  EXPECT_EQ(r.filters[0].name, "Markdown");
  EXPECT_EQ(r.filters[0].extensions, std::vector<std::string>{"md"});
  host_.pending_file(std::vector<std::string>{"/tmp/plan.md"});
  EXPECT_EQ(value(answer), Json("/tmp/plan.md"));
}

// The host reports a bool for every message box, and the command decides what becomes of it:
// dialog:message drops it and answers null, while dialog:ask and dialog:confirm pass it on and
// differ in their buttons.
TEST_F(BridgeTest, MessageDialogsAnswerTheButtonPressed) {
  const struct {
    const char* command;
    bool pressed_ok;
    MessageDialogRequest::Buttons buttons;
    Json expected;
  } cases[] = {
      {"dialog:message", true, MessageDialogRequest::Buttons::Ok, Json()},
      {"dialog:ask", true, MessageDialogRequest::Buttons::YesNo, true},
      {"dialog:ask", false, MessageDialogRequest::Buttons::YesNo, false},
      {"dialog:confirm", true, MessageDialogRequest::Buttons::OkCancel, true},
      {"dialog:confirm", false, MessageDialogRequest::Buttons::OkCancel, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::optional<Outcome> answer;
    bridge_.invoke("main", c.command, Json::parse(R"({"message":"Apagar?","title":"Tavio","kind":"warning"})"), host_,
                   [&](Outcome o) { answer = std::move(o); });
    EXPECT_FALSE(answer.has_value());
    const MessageDialogRequest& r = host_.message_requests.back();
    EXPECT_EQ(r.buttons, c.buttons);
    EXPECT_EQ(r.message, "Apagar?");
    EXPECT_EQ(r.kind, "warning");
    host_.pending_message(c.pressed_ok);
    EXPECT_EQ(value(answer), c.expected);
  }
}

TEST(UrlOpeningRule, AcceptsOnlyKnownSchemesFollowedByAWordCharacter) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://accounts.norvale.dev/login?state=1", true},
      {"http://127.0.0.1:8082/", true},
      {"https://a", true},
      {"mailto:support@norvale.dev", true},
      {"tel:5511999999999", true},
      {"https://_x", true},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"https://-x", false},
      {"http:/x", false},
      {"HTTPS://example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"tavio://localhost/", false},
      {"ftp://example.com", false},
      {" https://example.com", false},
      {"mailto:", false},
      {"tel:+5511", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_allowed_to_open(c.url), c.allowed) << c.url;
}

// An address outside the rule is refused, and so is a with argument even beside an allowed
// address; neither may show up in opened. A failure of the desktop itself is Failed, not
// NotAllowed.
TEST_F(BridgeTest, SidecarOpenHandsAllowedAddressesToTheDesktop) {
  EXPECT_EQ(value(call("sidecar:open", R"({"path":"https://norvale.dev/docs"})")), Json());
  EXPECT_EQ(error(call("sidecar:open", R"({"path":"file:///etc/passwd"})")).kind, ErrorKind::NotAllowed);
  EXPECT_EQ(error(call("sidecar:open", R"({"path":"https://norvale.dev","with":"firefox"})")).kind,
            ErrorKind::NotAllowed);
  EXPECT_EQ(host_.opened, std::vector<std::string>{"https://norvale.dev/docs"});

  host_.open_error = "no browser";
  const CommandError e = error(call("sidecar:open", R"({"path":"https://norvale.dev"})"));
  EXPECT_EQ(e.kind, ErrorKind::Failed);
  EXPECT_NE(e.message.find("no browser"), std::string::npos);
}

// FakeHost::exit returns, so the command can go on to answer null. Calling it without a code after
// code 3 shows that the default 0 is really passed on.
TEST_F(BridgeTest, ProcessCommandsReachTheHost) {
  EXPECT_EQ(value(call("process:exit", R"({"code":3})")), Json());
  EXPECT_EQ(host_.exit_code, 3);
  EXPECT_EQ(value(call("process:exit")), Json());
  EXPECT_EQ(host_.exit_code, 0);

  EXPECT_EQ(value(call("process:restart")), Json());
  host_.restart_error = "exec failed";
  EXPECT_EQ(error(call("process:restart")).kind, ErrorKind::Failed);
}

// No label is given, so the window queries describe the calling window, main. current_monitor
// comes from that window's own record, whereas primary_monitor and available_monitors reflect the
// host's monitor_list, which is empty here and gives null and an empty list.
TEST_F(BridgeTest, WindowQueriesDescribeTheWindow) {
  const struct {
    const char* command;
    Json expected;
  } cases[] = {
      {"window:title", "Tavio Code"},
      {"window:theme", "dark"},
      {"window:inner_size", Json::parse(R"({"width":1400,"height":900})")},
      {"window:outer_size", Json::parse(R"({"width":1402,"height":930})")},
      {"window:inner_position", Json::parse(R"({"x":261,"y":119})")},
      {"window:outer_position", Json::parse(R"({"x":260,"y":90})")},
      {"window:scale_factor", 1.0},
      {"window:is_maximized", false},
      {"window:is_focused", true},
      {"window:is_visible", true},
      {"window:is_resizable", true},
      {"window:current_monitor",
       Json::parse(R"({"name":"Virtual-1","position":{"x":0,"y":0},"size":{"width":1920,"height":1080},"scaleFactor":1.0})")},
      {"window:cursor_position", Json::parse(R"({"x":3,"y":4})")},
      {"window:primary_monitor", Json()},
      {"window:available_monitors", Json::array()},
      {"webview:list", Json::parse(R"([{"label":"main","window":"main"}])")},
      {"webview:size", Json::parse(R"({"width":1400,"height":900})")},
      {"webview:position", Json::parse(R"({"x":0,"y":0})")},
  };
  for (const auto& c : cases) EXPECT_EQ(value(call(c.command)), c.expected) << c.command;
}

// FakeHost toggles without looking at resizable, so the refusal must come from the bridge; the
// count staying at 1 shows that the host was not asked.
TEST_F(BridgeTest, MaximizeToggleOnlyForResizableWindows) {
  EXPECT_EQ(value(call("window:toggle_maximize")), Json());
  EXPECT_EQ(host_.calls, std::vector<std::string>{"toggle_maximize main"});
  host_.windows["main"].resizable = false;
  EXPECT_EQ(error(call("window:toggle_maximize")).kind, ErrorKind::Failed);
  EXPECT_EQ(host_.calls.size(), 1u);
}

TEST_F(BridgeTest, EventsReachTheListenersTheyAreFor) {
  host_.windows["other"] = main_window();
  // Without a label the listener belongs to the calling window, so a is for main and b for other.
  // The theme listener must stay silent throughout.
  const Json a = value(call("event:listen", R"({"event":"project:opened"})"));
  const Json b = value(call("event:listen", R"({"event":"project:opened","label":"other"})"));
  value(call("event:listen", R"({"event":"theme"})"));
  ASSERT_TRUE(a.is_number_unsigned());
  ASSERT_NE(a, b);

  value(call("event:emit", R"({"event":"project:opened","payload":{"path":"/p"}})"));
  ASSERT_EQ(host_.events.size(), 2u);
  EXPECT_EQ(host_.events[0].first, "main");
  EXPECT_EQ(host_.events[0].second, (Json{{"event", "project:opened"}, {"id", a}, {"payload", {{"path", "/p"}}}}));
  EXPECT_EQ(host_.events[1].first, "other");

  host_.events.clear();
  // emit_to narrows delivery to the listeners of the target window, here b; a payload left out
  // reads as null.
  value(call("event:emit_to", R"({"target":"other","event":"project:opened"})"));
  ASSERT_EQ(host_.events.size(), 1u);
  EXPECT_EQ(host_.events[0].second["id"], b);
  EXPECT_TRUE(host_.events[0].second["payload"].is_null());

  // Removing a listener names its window; under another window's label it stays.
  host_.events.clear();
  // Both removals are sent from main, so b, which belongs to other, survives and only a goes; the
  // mismatched removal still gets a value, not an error. The temporary string lives until the
  // statement ends, which keeps c_str() valid for the whole call.
  value(call("event:unlisten", ("{\"id\":" + b.dump() + "}").c_str()));
  value(call("event:unlisten", ("{\"id\":" + a.dump() + "}").c_str()));
  value(call("event:emit", R"({"event":"project:opened"})"));
  ASSERT_EQ(host_.events.size(), 1u);
  EXPECT_EQ(host_.events[0].first, "other");

  // A page that is replaced loses its listeners.
  host_.events.clear();
  // The bridge was built with this same bus, so forgetting the window here changes what event:emit
  // finds. With a already removed, no listener for the event is left.
  bus_->forget_window("other");
  value(call("event:emit", R"({"event":"project:opened"})"));
  EXPECT_TRUE(host_.events.empty());
}

TEST_F(BridgeTest, ApplicationInformation) {
  EXPECT_EQ(value(call("app:name")), "Tavio Code");
  EXPECT_EQ(value(call("app:version")), "1.0.0");
  EXPECT_EQ(value(call("app:identifier")), context_.identity.identifier);
  EXPECT_EQ(value(call("app:framework_version")), "9.8.7");
  EXPECT_EQ(value(call("app:bundle_type")), Json());
}

// An exception must neither escape invoke nor leave the caller without an answer. boom has
// answered before it throws, so its exception may not cause a second answer; crash has not, so the
// exception's text ends up in a Failed error.
TEST_F(BridgeTest, AHandlerThatThrowsStillAnswersOnce) {
  Bridge bridge(context_.permissions);
  bridge.add("boom", [](Call& call) {
    call.respond(Json(1));
    throw std::runtime_error("after answering");
  }, false);
  bridge.add("crash", [](Call&) { throw std::runtime_error("broken"); }, false);
  int answers = 0;
  bridge.invoke("main", "boom", Json::object(), host_, [&](Outcome) { ++answers; });
  EXPECT_EQ(answers, 1);
  std::optional<Outcome> answer;
  bridge.invoke("main", "crash", Json::object(), host_, [&](Outcome o) { answer = std::move(o); });
  EXPECT_EQ(error(answer).kind, ErrorKind::Failed);
  EXPECT_NE(error(answer).message.find("broken"), std::string::npos);
}

}  // namespace
}  // namespace tavio::shell
