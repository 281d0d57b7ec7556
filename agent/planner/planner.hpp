#pragma once
// The task planner. Before a turn runs, the model is asked whether the request needs planning
// (many files, a whole system); if so it writes a plan of steps ordered by dependency, the plan
// is stored in the project's task file, and the files are generated step by step, each step
// shown the code generated before it. Files a step's answer lacks are asked for once more;
// whatever is still missing at the end is asked for in one rescue request. In sequential mode
// the plan is carried out one file at a time instead.
//
// Every model request is awaited on the event loop and every piece of file work runs on the
// worker pool; a stop requested on the planner's token aborts the wait at once and throws
// Cancelled. Files written before a stop stay.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/chat_client.hpp"
#include "checkpoint/checkpoint.hpp"
#include "common/asio.hpp"
#include "common/json.hpp"
#include "session/session_state.hpp"

namespace tavio::planner {

inline constexpr const char* TASK_FILE = ".tavio-planner.json";
inline constexpr std::size_t RAG_CONTEXT_MAX_CHARS = 60000;

// Files taken from a model's answer: relative path -> code, in the order they were found (a
// path found again keeps its place and takes the later code).
using ExtractedFiles = std::vector<std::pair<std::string, std::string>>;

// PHP source files in a model's answer, by three strategies in cascade: a path heading (or bold
// path) followed by a fenced block; then, when that found fewer than max(expected, 3) files, the
// namespace and class of every "<?php" piece; then, for expected paths still missing, the piece
// that declares the class named like the file. Answers without "<?php" give nothing.
ExtractedFiles extract_php_files(std::string_view answer, const std::vector<std::string>& expected = {});

// ---- the task file ----

// `.tavio-planner.json` in the project root: {"tasks": {id: task}}. Read when made (a file that
// cannot be read counts as empty) and rewritten whole after every change, indented by 2 spaces,
// UTF-8 as it is. Blocking: use it on the worker pool.
class PlannerDB {
 public:
  explicit PlannerDB(std::string project_path);

  const std::string& file_path() const { return file_; }
  const json& data() const { return data_; }

  // Stores a new task ("planned", created now, no generated files), replacing one of the same id.
  json create_task(const std::string& id, const std::string& prompt, json steps);
  // The task, or null when there is none of that id.
  json get_task(const std::string& id) const;
  // Sets the step's status and output; `files` (when any) join the task's generated files and
  // give the step's generated_count. The task becomes "completed" when every step is
  // "completed" or "skipped", else "running".
  void update_step(const std::string& task_id, int step_id, const std::string& status, const std::string& output,
                   const ExtractedFiles& files = {});
  // Adds files to the task's generated files without touching any step (the rescue).
  void add_generated_files(const std::string& task_id, const ExtractedFiles& files);
  // The generated code of the task in path order, "// === path ===\n<code>\n" per file, joined by
  // line feeds, as many whole entries as fit in `max_chars` characters.
  std::string get_rag_context(const std::string& task_id, std::size_t max_chars = RAG_CONTEXT_MAX_CHARS) const;
  // Paths named by any step that are not among the generated files, sorted, each once.
  std::vector<std::string> get_missing_files(const std::string& task_id) const;

  // The file's text as it is written.
  std::string file_text() const;
  // Writes the file; a failure is logged and the tasks stay in memory. True when written.
  bool save() const;

 private:
  json* task(const std::string& id);
  std::string file_;
  json data_;
};

// ---- the planner ----

struct PlanDecision {
  bool needs_planning = false;
  std::string reason;
};

// One step's outcome (not stored): the step's id (-1 for the rescue) and the paths written.
struct StepResult {
  int step_id = 0;
  std::vector<std::string> files;
  std::size_t files_count() const { return files.size(); }
};

// Reads the planning check's answer: the shortest text from the first "{" to the next "}" as
// JSON; without one that parses, the rule (a request over 500 characters naming files, a
// framework, a system or an implementation plans).
PlanDecision decide_planning(std::string_view answer, std::string_view request);

// Reads the plan's answer: the longest text from the first "{" to the last "}" as JSON; its
// "steps" numbered from 0 with "status" "pending", "output" "" and "files" [] where missing.
// None, with the reason in `error` (empty when the answer holds no braces), when it cannot be read.
std::optional<json> parse_plan(std::string_view answer, std::string* error = nullptr);

// The request target of every planner request (the agent's service and key, model "auto",
// temperature 0.3, top_p 0.95, 300 s); max_tokens is set per request.
chat::ChatTarget planner_target();

// Called after each step and after the rescue (whose step has id -1).
using StepCallback = std::function<asio::awaitable<void>(const json& step, const StepResult& result)>;

class Planner {
 public:
  // `db`: the project's task file, already read. Writes go through `recorder` (the handled
  // message's checkpoint); every wait stops on `stop`.
  Planner(std::string project_path, chat::ChatTarget target, std::shared_ptr<PlannerDB> db,
          std::shared_ptr<checkpoint::Recorder> recorder, std::stop_token stop);

  const std::string& project_path() const { return root_; }
  const std::stop_token& stop_token() const { return stop_; }
  // The task as it stands (null when unknown) and the files its steps name that were not
  // generated.
  json task(const std::string& id) const { return db_->get_task(id); }
  std::vector<std::string> missing_files(const std::string& id) const { return db_->get_missing_files(id); }

  // Asks the model. Throws std::runtime_error when the check fails (no answer, an answer that is
  // not JSON, a null text).
  asio::awaitable<PlanDecision> should_plan(std::string request);
  // Asks for the plan and stores it; none when the answer holds no readable plan.
  asio::awaitable<std::optional<json>> create_plan(std::string request);
  // Runs every step not yet completed, then the rescue when files are missing; none for an
  // unknown task.
  asio::awaitable<std::optional<std::vector<StepResult>>> execute_plan(std::string task_id, std::string system,
                                                                       StepCallback on_step);
  // At most two attempts; the second names the files the first did not bring.
  asio::awaitable<StepResult> execute_step(std::string task_id, json step, std::string system);
  // One request for every missing file; none when its answer gave no file.
  asio::awaitable<std::optional<StepResult>> rescue_missing(std::string task_id, std::vector<std::string> missing,
                                                            std::string system);
  // The answer's text ("" when the answer has no text). Throws std::runtime_error when no
  // answer arrived or it is not JSON.
  asio::awaitable<std::string> call_llm(std::string prompt, std::string system, long long max_tokens);

  // Writes extracted files into the project through the checkpoint; a file whose path leaves
  // the project (or cannot be written) is dropped with a warning. Returns the files written.
  asio::awaitable<ExtractedFiles> write_files(ExtractedFiles files);
  // Writes one file the same way; the reason when it was not written, else "".
  asio::awaitable<std::string> write_file(std::string path, std::string code);

 private:
  // The answer's text; none when it is null.
  asio::awaitable<std::optional<std::string>> ask(std::string prompt, std::string system, long long max_tokens);
  // Runs `fn(PlannerDB&)` on the worker pool.
  template <class F>
  auto with_db(F fn);

  std::string root_;
  chat::ChatTarget target_;
  std::shared_ptr<PlannerDB> db_;
  std::shared_ptr<checkpoint::Recorder> recorder_;
  std::stop_token stop_;
};

// The planning check's outcome, with the planner that asked (it carries out the plan).
struct PlanningCheck {
  std::shared_ptr<Planner> planner;
  PlanDecision decision;  // a check that failed reads as "no planning needed"
};

// Asks whether the request for the project at `root` is to be planned. Throws Cancelled when
// stopped.
asio::awaitable<PlanningCheck> check_planning(std::string root, std::string request,
                                              std::shared_ptr<checkpoint::Recorder> recorder, std::stop_token stop);

// Plans and carries out the request when the check said so. True when it did and finished
// with `done`; false when the ordinary turn is to run (no planning needed, no plan, or the plan
// failed). Throws Cancelled when stopped.
asio::awaitable<bool> carry_out_plan(std::shared_ptr<SessionState> session, std::string request, PlanningCheck check,
                                     std::stop_token stop);

// The check, then the plan (see carry_out_plan).
asio::awaitable<bool> try_planner(std::shared_ptr<SessionState> session, std::string request,
                                  std::shared_ptr<checkpoint::Recorder> recorder, std::stop_token stop);

// Sequential mode: the plan's files one request each, in plan order. Always true.
asio::awaitable<bool> execute_sequential(std::shared_ptr<SessionState> session, Planner& planner, json task,
                                         std::string system);

}  // namespace tavio::planner
