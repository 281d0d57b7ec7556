// Whole conversation turns over a real WebSocket against the scripted chat-completions service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "checkpoint/checkpoint.hpp"
#include "common/settings.hpp"
#include "config/config.hpp"
#include "i18n/i18n.hpp"
#include "server/test_support/ws_client.hpp"
#include "testing/processes.hpp"
#include "testing/scripted_chat_server.hpp"
#include "testing/temp_project.hpp"
#include "conversation/turn_fixture.hpp"

namespace tavio::testing {
namespace {

// Runs one plain answer through the whole path: add_step queues the service's replies, turn()
// returns what the client saw, and request_body(i) shows what the agent sent. The answer is 122
// bytes for its 120 code points, because the two accented letters in the middle take two bytes
// each, so a cut counted in bytes could split one.
TEST_F(TurnTest, PlainAnswerStreamsInPiecesAndEndsAfterOneRound) {
  const std::string answer = std::string(48, 'a') + "\xC3\xA9\xC3\xA9" + std::string(70, 'b');  // 120 code points
  chat_.add_step(json{{"content", answer}});
  chat_.add_step(json{{"content", "second"}});
  WsClient c(server_.port());
  auto ms = turn(c, "  explain the project  ");

  // The ASSERT ends the test here when messages are missing, because the lines below index ms[0]
  // to ms[2] directly.
  ASSERT_GE(ms.size(), 4u);
  EXPECT_EQ(dump_ascii(ms[0]), R"({"type":"user_message","number":1})");
  EXPECT_EQ(dump_ascii(ms[1]), R"({"type":"status","status":"thinking"})");
  EXPECT_EQ(ms[2]["type"], "context_status");
  // How the answer is split into deltas is left open; only the joined text must equal it byte for
  // byte, so a piece lost, doubled or out of order fails.
  std::string shown;
  for (const json& delta : of_type(ms, "content_delta")) shown += delta["content"].get<std::string>();
  EXPECT_EQ(shown, answer);
  EXPECT_EQ(dump_ascii(ms.back()), R"({"type":"done","usage":{"rounds":1}})");

  // The planning check is recorded apart from these requests, so index 0 is the first round and
  // index i is round i + 1 within this turn.
  const json body = request_body(0);
  EXPECT_EQ(body["model"], "q7-flash");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], (json{{"include_usage", true}}));
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(body["max_tokens"], 32768);
  EXPECT_EQ(body["tools"].size(), 5u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  const std::string system = body["messages"][0]["content"];
  EXPECT_NE(system.find("\n\nProject root: " + project_.root()), std::string::npos);
  // The request was sent with two spaces on either side; the history holds it trimmed.
  EXPECT_EQ(body["messages"][1], (json{{"role", "user"}, {"content", "explain the project"}}));

  // The next turn carries the history: the first request and its answer.
  turn(c, "and now?", false);
  // Four entries: system, the first request, its answer, the new request. The answer is one
  // assistant entry, however many deltas carried it.
  const json next = request_body(1)["messages"];
  ASSERT_EQ(next.size(), 4u);
  EXPECT_EQ(next[2]["role"], "assistant");
  EXPECT_EQ(next[2]["content"], answer);
  EXPECT_EQ(next[3]["content"], "and now?");
}

// One call has good arguments and the other has arguments that are not JSON. The bad call must not
// end the turn: it gets an error as its result, and the model is asked again with both results.
TEST_F(TurnTest, ToolRoundThenTextAnswer) {
  // A call's arguments travel as a string that holds JSON, hence the dump(); that is also what
  // lets the second call carry text that does not parse.
  chat_.add_step(json{{"tool_calls", json::array({
      json{{"id", "c1"}, {"name", "read_file"}, {"arguments", json{{"absolute_path", project_.path("src/app.php")}}.dump()}},
      json{{"id", "c2"}, {"name", "list_directory"}, {"arguments", "{not json"}},
  })}});
  chat_.add_step(json{{"content", "It echoes hi."}});
  WsClient c(server_.port());
  auto ms = turn(c, "what does app.php do?");

  const auto starts = of_type(ms, "tool_call_start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["args"]["absolute_path"], project_.path("src/app.php"));
  // Arguments that do not parse are still shown to the user, wrapped whole under "raw".
  EXPECT_EQ(starts[1]["args"], (json{{"raw", "{not json"}}));
  // Reading a file adds it to the context under its path relative to the project, although the
  // call named it by its absolute path.
  EXPECT_EQ(of_type(ms, "context_update").at(0)["files"], json::array({"src/app.php"}));
  const auto results = of_type(ms, "tool_call_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["call_id"], "c1");
  // rfind(prefix, 0) == 0 is a test for "starts with"; the rest of the result is left open.
  EXPECT_EQ(results[0]["result"].get<std::string>().rfind("File: ", 0), 0u);
  EXPECT_EQ(results[1]["result"].get<std::string>().rfind("Error: invalid JSON arguments", 0), 0u);
  EXPECT_EQ(ms.back()["usage"]["rounds"], 2);

  const json second = request_body(1)["messages"];
  ASSERT_EQ(second.size(), 5u);  // system, user, assistant with calls, two tool entries
  EXPECT_EQ(second[2]["tool_calls"][0]["function"]["name"], "read_file");
  // The tool entries follow the order of the calls, and each is tied to its call by tool_call_id.
  EXPECT_EQ(second[3]["role"], "tool");
  EXPECT_EQ(second[3]["tool_call_id"], "c1");
  EXPECT_NE(second[3]["content"].get<std::string>().find("echo 'hi';"), std::string::npos);
}

// A text answer that lists files is acted on without any tool call: each accepted file is diffed,
// written and recorded in the checkpoint, and then the model is asked to continue. The second
// answer lists no file, which ends the turn.
TEST_F(TurnTest, ListedFilesAreDiffedWrittenAndContinued) {
  // Three listings in one answer: a bare path with a language on the fence, a bold path with a
  // plain fence, and a path that climbs out of the project.
  chat_.add_step(json{{"content", "Here:\n\nsrc/app.php\n```php\n<?php\necho 'bye';\n```\n\n"
                                  "**notes/new.md**\n```\nfresh\n```\n\n../outside.txt\n```\nno\n```\n"}});
  chat_.add_step(json{{"content", "All files are written."}});
  WsClient c(server_.port());
  auto ms = turn(c, "change the greeting");

  const auto edits = of_type(ms, "file_edit");
  ASSERT_EQ(edits.size(), 2u);  // the path outside the project gets none
  // No model call stands behind these edits, so their id is made up: "auto_" and twelve hex
  // digits. regex_match must cover the whole string, so a longer id fails too.
  EXPECT_TRUE(std::regex_match(edits[0]["call_id"].get<std::string>(), std::regex("auto_[0-9a-f]{12}")));
  EXPECT_EQ(edits[0]["path"], "src/app.php");
  EXPECT_EQ(edits[0]["is_new"], false);
  // The hunk covers two lines on both sides: the first is unchanged context, the second is
  // replaced. The final newline that the new text lacks is not marked in the diff.
  EXPECT_EQ(edits[0]["diff"], "--- src/app.php\n+++ src/app.php\n@@ -1,2 +1,2 @@\n <?php\n-echo 'hi';\n+echo 'bye';");
  EXPECT_EQ(edits[1]["path"], "notes/new.md");
  EXPECT_EQ(edits[1]["is_new"], true);
  // The line break before the closing fence belongs to the fence and not to the file, so the
  // written text ends without a newline.
  EXPECT_EQ(project_.read("src/app.php"), "<?php\necho 'bye';");
  EXPECT_EQ(project_.read("notes/new.md"), "fresh");
  EXPECT_FALSE(project_.exists("../outside.txt"));
  // The context names notes/new.md first although it was written second; the continuation entry
  // checked below keeps the order of writing.
  EXPECT_EQ(of_type(ms, "context_update").back()["files"], json::array({"notes/new.md", "src/app.php"}));
  EXPECT_EQ(ms.back()["usage"]["rounds"], 2);

  // The turn's checkpoint holds the two written files; the refused one left nothing.
  const auto checkpoints = checkpoint::list_checkpoints(project_.root());
  ASSERT_EQ(checkpoints.size(), 1u);
  EXPECT_EQ(checkpoints[0].words, "change the greeting");
  ASSERT_EQ(checkpoints[0].files.size(), 2u);
  EXPECT_EQ(checkpoints[0].files[0].path, "src/app.php");
  // `before` is the hash of the bytes on disk ahead of the turn, final newline included, and
  // `after` is the hash of the bytes written.
  EXPECT_EQ(checkpoints[0].files[0].before, checkpoint::sha256_hex("<?php\necho 'hi';\n"));
  EXPECT_EQ(checkpoints[0].files[0].after, checkpoint::sha256_hex("<?php\necho 'bye';"));
  EXPECT_EQ(checkpoints[0].files[1].path, "notes/new.md");
  // No earlier hash means the file did not exist before the turn, which differs from a file that
  // was empty.
  EXPECT_EQ(checkpoints[0].files[1].before, std::nullopt);

  const json second = request_body(1);
  EXPECT_FALSE(second.contains("tools"));  // writing files ends exploring
  EXPECT_EQ(second["messages"].back()["content"],
            "Files written so far: src/app.php, notes/new.md. Continue outputting the remaining files. "
            "Do not repeat files already written.");
}

// A text answer without files normally ends the turn; finish_reason "length" is what makes this
// one go on. Nothing has been written yet, so the continuation says "none yet" where the paths
// would stand.
TEST_F(TurnTest, AnswerCutForLengthIsContinued) {
  chat_.add_step(json{{"content", "partial"}, {"finish_reason", "length"}});
  chat_.add_step(json{{"content", "rest"}});
  WsClient c(server_.port());
  auto ms = turn(c, "write a lot");
  EXPECT_EQ(ms.back()["usage"]["rounds"], 2);
  EXPECT_EQ(request_body(1)["messages"].back()["content"],
            "Files written so far: none yet. Continue outputting the remaining files. Do not repeat files already written.");
}

// Eight rounds of tool calls are allowed; the ninth request carries no tools and orders the files
// to be written out. Its answer lists none, so the turn ends there.
TEST_F(TurnTest, RoundNineForcesFileOutputWithoutTools) {
  // This step answers only a request that contains the phrase, so it stays unused until the ninth
  // round, while the repeating glob step below answers the eight before it.
  chat_.add_step(json{{"match", "You have explored enough"}, {"content", "ok, nothing to write"}});
  chat_.add_step(json{{"tool_calls", json::array({json{{"name", "glob"}, {"arguments", R"({"pattern":"**/*.php"})"}}})},
                      {"repeat", true}});
  WsClient c(server_.port());
  auto ms = turn(c, "explore forever");
  EXPECT_EQ(ms.back()["usage"]["rounds"], 9);
  ASSERT_EQ(chat_.request_count(), 9u);
  // Indexes 0 to 7 are rounds one to eight.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(request_body(i).contains("tools")) << i;
  const json ninth = request_body(8);
  EXPECT_FALSE(ninth.contains("tools"));
  EXPECT_EQ(ninth["messages"].back()["content"],
            "You have explored enough. Now output ALL the files. Do not use tools anymore. Output each file as:\n\n"
            "path/to/file.ext\n```\nentire content\n```");
}

// Each answer writes the same path with a new text, so the rule that ends a turn on a repeated
// file does not apply and only the limit on rounds can stop it.
TEST_F(TurnTest, StopsAfterFiftyRounds) {
  // Sixty steps are more than the limit, so the turn cannot end merely because the script ran out.
  for (int i = 0; i < 60; ++i) chat_.add_step(json{{"content", "out/f.txt\n```\nversion " + std::to_string(i) + "\n```"}});
  WsClient c(server_.port());
  auto ms = turn(c, "never finish");
  EXPECT_EQ(ms.back()["usage"]["rounds"], 50);
  EXPECT_EQ(chat_.request_count(), 50u);
  // Round fifty answers with i = 49, so the file of the last permitted round is still written.
  EXPECT_EQ(project_.read("out/f.txt"), "version 49");
}

// A model that answers "do not repeat files already written" with the same file again ends
// the turn at once: the repeat is neither written again nor shown as an edit.
TEST_F(TurnTest, AFileListedAgainWithTheSameTextEndsTheTurn) {
  chat_.add_step(json{{"files", {{"out/a.txt", "one"}}}});
  // This round repeats a.txt but also brings b.txt; one new file is enough for the turn to go on.
  chat_.add_step(json{{"files", {{"out/a.txt", "one"}, {"out/b.txt", "two"}}}});
  // Both files again with unchanged texts, in the other order. As the step repeats, a fourth
  // request would be answered as well, so a count of three shows that the agent itself stopped.
  chat_.add_step(json{{"files", {{"out/b.txt", "two"}, {"out/a.txt", "one"}}}, {"repeat", true}});
  WsClient c(server_.port());
  auto ms = turn(c, "write two files");
  EXPECT_EQ(ms.back()["usage"]["rounds"], 3);
  EXPECT_EQ(chat_.request_count(), 3u);
  const auto edits = of_type(ms, "file_edit");
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0]["path"], "out/a.txt");
  EXPECT_EQ(edits[1]["path"], "out/b.txt");
  EXPECT_EQ(project_.read("out/b.txt"), "two");
  // The continuation names every file written so far in the turn.
  EXPECT_EQ(request_body(2)["messages"].back()["content"],
            "Files written so far: out/a.txt, out/b.txt. Continue outputting the remaining files. Do not repeat files "
            "already written.");
}

// Two kinds of failure on one connection: an error status from the service, and a reply whose body
// is not a chat answer. Each must end its own turn and leave the session usable for the next one.
TEST_F(TurnTest, RequestFailuresEndTheTurnWithoutDone) {
  struct Case { json step; std::string prefix; };
  const Case cases[] = {
      {json{{"status", 500}, {"error", "model overloaded"}}, "Proxy error: "},
      {json{{"raw", "<html>gateway</html>"}}, "Connection error: "},
  };
  WsClient c(server_.port());
  bool first = true;
  for (const auto& cs : cases) {
    chat_.add_step(cs.step);
    auto ms = turn(c, "hello", first);
    first = false;
    EXPECT_EQ(ms.back()["type"], "error");
    const std::string message = ms.back()["message"];
    EXPECT_EQ(message.rfind(cs.prefix, 0), 0u) << message;
    EXPECT_TRUE(of_type(ms, "done").empty());
  }
  // The history kept both user entries and nothing else of the failed turns.
  chat_.add_step(json{{"content", "fine"}});
  turn(c, "third", false);
  // The two failed turns made requests 0 and 1, so the third turn's is at index 2. It holds the
  // system entry and three user entries; no answer text had come, so no assistant entry stands
  // between them.
  const json msgs = request_body(2)["messages"];
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1]["content"], "hello");
  EXPECT_EQ(msgs[2]["content"], "hello");
  EXPECT_EQ(msgs[3]["content"], "third");

  // The agent runs in this process and shares settings(), so the new address applies from the next
  // turn on; SetUp resets it before another test runs.
  settings().proxy_url = "http://127.0.0.1:1/v1/chat/completions";  // nothing listens there
  auto refused = turn(c, "anyone?", false);
  EXPECT_EQ(refused.back()["message"].get<std::string>().rfind("Connection error: ", 0), 0u);
}

// The frames are sent by hand because turn() would open the project first, and the first reply
// must be the error itself, with no user_message or status ahead of it.
TEST_F(TurnTest, MissingProjectFolder) {
  WsClient c(server_.port());
  // No folder open yet: the user is told to open one, in the session's language.
  c.send(json{{"type", "message"}, {"content", "hello"}});
  EXPECT_EQ(dump_ascii(c.recv()), R"({"type":"error","message":"Open a project folder first."})");
  // A folder that went away since.
  const std::string gone = project_.root() + "/gone";
  c.send(json{{"type", "message"}, {"content", "hello"}, {"project_path", gone}});
  EXPECT_EQ(c.recv()["message"], "Project path not found: " + gone);
  // Both requests were refused before any round was sent to the model.
  EXPECT_EQ(chat_.request_count(), 0u);
}

// The window is made so small that the 2600 characters read in the first round nearly fill it. The
// agent then asks for a summary, puts it in place of earlier history and goes on with the same
// turn.
TEST_F(TurnTest, NearlyFullContextIsCompactedAndTheHistoryContinuesFromIt) {
  settings().context_window = 600;
  project_.write("big.txt", std::string(2600, 'z'));
  // The summary request is told apart by its max_tokens of 2048; the rounds ask for 32768, so they
  // pass this step by and take the ones below in order.
  chat_.add_step(json{{"match", "\"max_tokens\":2048"}, {"content", "SUMMARY OF EARLIER WORK"}});
  chat_.add_step(json{{"tool_calls", json::array({json{{"id", "r1"}, {"name", "read_file"},
                                                       {"arguments", json{{"absolute_path", "big.txt"}}.dump()}}})}});
  chat_.add_step(json{{"content", "done reading"}});
  chat_.add_step(json{{"content", "next answer"}});
  WsClient c(server_.port());
  auto ms = turn(c, "read big.txt");

  const auto warnings = of_type(ms, "context_warning");
  // One warning announces the compaction (auto_compact true) and one reports its outcome (false).
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["auto_compact"], true);
  EXPECT_EQ(warnings[0]["message"].get<std::string>().rfind("Contexto em ", 0), 0u);
  EXPECT_EQ(warnings[1]["auto_compact"], false);
  EXPECT_EQ(warnings[1]["message"].get<std::string>().rfind("Contexto compactado: ", 0), 0u);
  EXPECT_EQ(ms.back()["type"], "done");
  // The summary request is not counted as a round: the read and the closing answer make two.
  EXPECT_EQ(ms.back()["usage"]["rounds"], 2);

  turn(c, "continue", false);
  // Taken from the back, so the check does not depend on where the summary request stands among
  // the recorded ones.
  const json last = chat_.requests().back().body_json["messages"];
  bool has_summary = false;
  for (const auto& m : last) {
    // The type is checked first because get<std::string>() throws on content that is not a string.
    has_summary |= m["content"].is_string() && m["content"].get<std::string>().find("[CONTEXT COMPACTED]") != std::string::npos;
  }
  EXPECT_TRUE(has_summary);
  EXPECT_EQ(last.back()["content"], "continue");
}

TEST_F(TurnTest, ASlowModelDoesNotHoldOtherConnections) {
  chat_.add_step(json{{"wait_for", "go"}, {"content", "finally"}});
  WsClient a(server_.port()), b(server_.port());
  a.send(json{{"type", "browse_files"}, {"path", project_.root()}});
  a.recv_type("file_tree");
  a.send(json{{"type", "message"}, {"content", "slow one"}, {"project_path", project_.root()}});
  // Only once a's request has reached the service is a's turn known to be waiting on the model.
  ASSERT_TRUE(chat_.wait_for_requests(1));

  b.send(json{{"type", "add_context"}, {"paths", {"x.txt"}}});
  // The gate opens only after this reply, so if b had to wait for a's turn, the reply could not
  // arrive.
  EXPECT_EQ(b.recv()["files"], json::array({"x.txt"}));  // served while a's model request waits
  chat_.open_gate("go");
  auto ms = collect(a);
  EXPECT_EQ(ms.back()["usage"]["rounds"], 1);
}

// A cancel while the model is thinking aborts its request and ends the turn with `status`
// "cancelled"; the next turn's request holds the complete earlier round and a closing entry.
TEST_F(TurnTest, CancelWhileTheModelThinksAbortsTheRequest) {
  chat_.add_step(json{{"tool_calls", json::array({json{{"id", "c1"}, {"name", "list_directory"}, {"arguments", "{}"}}})}});
  // Nothing opens this gate, so only the cancel can end the second round.
  chat_.add_step(json{{"wait_for", "never"}, {"content", "too late"}});
  chat_.add_step(json{{"content", "fine"}});
  WsClient c(server_.port());
  start_turn(c, "first");
  // The second request leaves after the first round's tool result is in, so the cancel falls
  // between a complete round and one that has no answer yet.
  ASSERT_TRUE(chat_.wait_for_requests(2));
  c.send(json{{"type", "cancel"}});
  auto ms = collect(c);

  EXPECT_TRUE(is_cancelled(ms.back()));
  EXPECT_TRUE(of_type(ms, "done").empty());
  EXPECT_EQ(of_type(ms, "tool_call_result").size(), 1u);
  // The service notices the closed connection a little later, so the count is polled for up to 10
  // s (1000 times 10 ms).
  for (int i = 0; i < 1000 && chat_.abandoned_requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(chat_.abandoned_requests(), 1u);  // the agent closed the request's connection

  auto next = turn(c, "next", false);
  EXPECT_EQ(next.back()["type"], "done");
  ASSERT_EQ(chat_.request_count(), 3u);  // nothing was asked after the cancel
  const json msgs = request_body(2)["messages"];
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[1]["content"], "first");
  EXPECT_EQ(msgs[2]["tool_calls"][0]["id"], "c1");
  EXPECT_EQ(msgs[3]["tool_call_id"], "c1");
  // No text of the second round had come, so the closing entry is the marker alone.
  EXPECT_EQ(msgs[4], (json{{"role", "assistant"}, {"content", stopped_marker()}}));
  EXPECT_EQ(msgs[5]["content"], "next");
}

// A cancel while a tool runs kills its program; the round whose calls did not all finish is
// dropped with its partial results, and the text the user saw stays with the marker.
TEST_F(TurnTest, CancelWhileAToolRunsDropsTheUnfinishedRound) {
  // c1 finishes, c2 blocks in its sleep, and c3 would leave a file behind if it were ever started.
  chat_.add_step(json{{"content", "Let me look."},
                      {"tool_calls", json::array({
                          json{{"id", "c1"}, {"name", "list_directory"}, {"arguments", "{}"}},
                          json{{"id", "c2"}, {"name", "run_shell_command"},
                               {"arguments", json{{"command", "echo $$ > shell.pid; sleep 60"}}.dump()}},
                          json{{"id", "c3"}, {"name", "run_shell_command"},
                               {"arguments", json{{"command", "touch third_ran"}}.dump()}},
                      })}});
  chat_.add_step(json{{"content", "fine"}});
  WsClient c(server_.port());
  start_turn(c, "look around");
  // The helper returns once the shell has written its pid and a newline, so c2 is running and c1
  // is finished when the cancel goes out.
  const pid_t shell = wait_for_pid_file("shell.pid");
  c.send(json{{"type", "cancel"}});
  auto ms = collect(c);

  EXPECT_TRUE(is_cancelled(ms.back()));
  const auto results = of_type(ms, "tool_call_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["call_id"], "c1");
  EXPECT_TRUE(process_group_ended(shell));
  EXPECT_FALSE(project_.exists("third_ran"));

  turn(c, "again", false);
  const json msgs = request_body(1)["messages"];
  // System, request, closing entry, new request. The calls and c1's result are both left out,
  // since a call without its result would make the history invalid for a strict service.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[2], (json{{"role", "assistant"}, {"content", "Let me look.\n\n" + stopped_marker()}}));
  EXPECT_EQ(msgs[3]["content"], "again");
}

// Frames sent during a turn wait for it and are answered after it, in order; a cancel among
// them stops only the turn.
TEST_F(TurnTest, FramesDuringATurnAreHandledAfterItInOrder) {
  chat_.add_step(json{{"wait_for", "never"}, {"content", "held"}});
  chat_.add_step(json{{"content", "second answer"}});
  WsClient c(server_.port());
  start_turn(c, "one");
  ASSERT_TRUE(chat_.wait_for_requests(1));
  c.send(json{{"type", "view_file"}, {"path", "README.md"}});
  c.send(json{{"type", "message"}, {"content", "two"}, {"project_path", project_.root()}});
  // The cancel is sent last yet acts on the turn already running; the two frames ahead of it still
  // get their answers.
  c.send(json{{"type", "cancel"}});

  std::vector<std::string> order;
  for (;;) {
    const json m = c.recv();
    // These depend on the file watcher and on context size, not on the order of the frames, so
    // they are left out of the comparison.
    if (m["type"] == "file_tree" || m["type"] == "context_status") continue;
    order.push_back(m["type"] == "status" ? "status:" + m["status"].get<std::string>() : m["type"].get<std::string>());
    // The cancelled turn sends no `done`, so the first one seen closes the second turn.
    if (m["type"] == "done") break;
  }
  const std::vector<std::string> expected = {"user_message",    "status:thinking", "status:cancelled", "file_content",
                                             "user_message",    "status:thinking", "content_delta",    "done"};
  EXPECT_EQ(order, expected);
}

// A stopped turn keeps the checkpoint of what it wrote before the stop; a second turn makes a
// second checkpoint, and a file it writes twice keeps its first earlier bytes.
TEST_F(TurnTest, EachTurnThatWritesMakesOneCheckpointAndAStopKeepsIt) {
  chat_.add_step(json{{"content", "README.md\n```\none\n```\n"}});
  chat_.add_step(json{{"content", "README.md\n```\ntwo\n```\n"}});
  chat_.add_step(json{{"wait_for", "never"}, {"content", "held"}});
  WsClient c(server_.port());
  start_turn(c, "write the readme twice");
  // The third request is sent only after the second answer's file is written, so both writes
  // precede the cancel.
  ASSERT_TRUE(chat_.wait_for_requests(3));
  c.send(json{{"type", "cancel"}});
  EXPECT_TRUE(is_cancelled(collect(c).back()));

  chat_.add_step(json{{"content", "no files this time"}});
  turn(c, "just talk", false);
  chat_.add_step(json{{"content", "src/app.php\n```\nchanged\n```\n"}});
  chat_.add_step(json{{"content", "done"}});
  turn(c, "change app", false);

  const auto checkpoints = checkpoint::list_checkpoints(project_.root());
  ASSERT_EQ(checkpoints.size(), 2u);  // the turn that wrote nothing made none
  EXPECT_EQ(checkpoints[0].words, "write the readme twice");
  // Two writes of one path make one entry: `before` is the text ahead of the turn and `after` is
  // the last text, "two"; "one" appears in neither.
  ASSERT_EQ(checkpoints[0].files.size(), 1u);
  EXPECT_EQ(checkpoints[0].files[0].before, checkpoint::sha256_hex("# demo\n"));
  EXPECT_EQ(checkpoints[0].files[0].after, checkpoint::sha256_hex("two"));
  EXPECT_EQ(checkpoints[1].words, "change app");
  EXPECT_EQ(checkpoints[1].files.at(0).path, "src/app.php");
}

// Reading all the time keeps the connection alive through a turn longer than the keep-alive.
TEST_F(TurnTest, ATurnLongerThanTheKeepAliveKeepsItsConnection) {
  // The timeout is given when a server is built, so this test starts its own beside the fixture's.
  // The answer takes 3 s against an idle limit of 1 s.
  server::ServerOptions options;
  options.idle_timeout = std::chrono::seconds(1);
  AgentServer short_lived(options);
  chat_.add_step(json{{"delay_ms", 3000}, {"content", "slow but here"}});
  WsClient c(short_lived.port());
  auto ms = turn(c, "take your time");
  EXPECT_EQ(ms.back()["type"], "done");
  EXPECT_EQ(of_type(ms, "content_delta").at(0)["content"], "slow but here");
}

// A client that goes away stops its turn at once: the model request is aborted, and no file
// is written and no command started afterwards; a running command is killed.
TEST_F(TurnTest, AClientThatGoesAwayStopsItsTurn) {
  // The answer lists a file, so a turn that outlived its client would betray itself by writing
  // late.txt.
  chat_.add_step(json{{"wait_for", "answer"}, {"content", "late.txt\n```\nlate\n```\n"}});
  {
    WsClient c(server_.port());
    start_turn(c, "write it");
    ASSERT_TRUE(chat_.wait_for_requests(1));
    c.drop();
  }
  for (int i = 0; i < 1000 && chat_.abandoned_requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(chat_.abandoned_requests(), 1u);
  // Opened only after the abort was seen: the answer is now free to come, and the checks below
  // show that nothing acts on it.
  chat_.open_gate("answer");
  WsClient other(server_.port());  // a round trip through the agent after the gate opened
  other.send(json{{"type", "browse_files"}, {"path", project_.root()}});
  other.recv_type("file_tree");
  EXPECT_EQ(chat_.request_count(), 1u);
  EXPECT_FALSE(project_.exists("late.txt"));

  chat_.add_step(json{{"tool_calls", json::array({json{{"name", "run_shell_command"},
                                                       {"arguments", json{{"command", "echo $$ > gone.pid; sleep 60"}}.dump()}}})}});
  // The folder was already opened on this connection by the browse above, so the message can be
  // sent directly.
  other.send(json{{"type", "message"}, {"content", "run it"}, {"project_path", project_.root()}});
  const pid_t shell = wait_for_pid_file("gone.pid");
  other.drop();
  EXPECT_TRUE(process_group_ended(shell));
}

}  // namespace
}  // namespace tavio::testing
