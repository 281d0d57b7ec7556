// The planner inside a turn: the check, the plan, its steps or sequential mode, and what the
// user sees of them.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>

// Takes a request from the planning check to finished files and tells the user about each stage.
// try_planner chains check_planning and carry_out_plan, and the PlanningCheck passed between them
// carries both the decision and the Planner that the rest of the turn uses. carry_out_plan creates
// the plan, then either lets execute_plan run the steps, with step_done reporting each one, or
// hands over to execute_sequential, which makes one model call per file. Both paths send the done
// message before returning true; false tells the caller that the plan did not carry the turn. The
// width macro must stay above pcre2.h, which needs it to define its unsuffixed names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/blocking.hpp"
#include "common/cancel.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "i18n/i18n.hpp"
#include "planner/internal.hpp"
#include "planner/planner.hpp"
#include "protocol/messages.hpp"
#include "session/workspace.hpp"
#include "tools/tools.hpp"

namespace fs = std::filesystem;

namespace tavio::planner {
namespace {

// Bounds only the request text inside each sequential prompt; files generated earlier in the run
// are added whole.
constexpr std::size_t SEQUENTIAL_REQUEST_CHARS = 1500;
constexpr long long SEQUENTIAL_MAX_TOKENS = 4096;
constexpr std::size_t TREE_EVERY_FILES = 4;

void send_text(const SessionState& session, const std::string& text) {
  session.send(protocol::content_delta_msg(text));
}

// Root and stop are taken by value so that the coroutine owns them while it is suspended.
asio::awaitable<void> send_tree(std::shared_ptr<SessionState> session, std::string root, std::stop_token stop) {
  std::string tree = co_await file_tree_message(std::move(root), std::nullopt, stop);
  session->send_text(std::move(tree), true);
}

bool has_hybrid(const SessionState& session) { return session.retrieval && session.retrieval->get().hybrid_rag; }

// Hands files the agent wrote to the session's hybrid retrieval (read back from disk when no
// content is given). Blocking.
void feed(SessionState& session, const std::string& root, const std::string& rel, const std::string* content) {
  // Indexing is a side effect of generation: an error string and an exception both end as a
  // warning, so a file that cannot be indexed or read back does not fail the step that wrote it.
  try {
    const std::string text = content ? *content : read_text_file((fs::path(root) / rel).string());
    if (const std::string error = workspace::feed_generated(session, rel, text); !error.empty()) {
      LOG_WARN("HybridRAG: {} not indexed: {}", rel, error);
    }
  } catch (const std::exception& e) {
    LOG_WARN("HybridRAG: {} not indexed: {}", rel, e.what());
  }
}

// After each step and the rescue: the step's line, the files to the hybrid retrieval, the tree.
asio::awaitable<void> step_done(std::shared_ptr<SessionState> session, std::string root, std::stop_token stop,
                                json step, StepResult result) {
  // Ids count from 0 and the user sees them from 1, so id 2 is shown as step 3; a step without an
  // id shows as step 1.
  const int id = step.value("id", 0);
  const std::string files = result.files.empty() ? "-" : join(result.files, ", ");
  send_text(*session, i18n::t("planner.step_done", session->locale,
                              {{"step", std::to_string(id + 1)},
                               {"count", std::to_string(result.files_count())},
                               {"files", files}}) +
                          "\n");
  if (has_hybrid(*session) && !result.files.empty()) {
    // The lambda owns copies of the root and the paths and shares the session, so it depends on no
    // local of this coroutine. A StepResult names files by path only, hence the null content,
    // which makes feed read each one from disk.
    auto feed_all = [session, root, files = result.files] {
      for (const auto& f : files) feed(*session, root, f, nullptr);
    };
    co_await run_blocking(std::move(feed_all), stop);
  }
  co_await send_tree(session, root, stop);
}

// "  1. description (3 arquivos)" per step.
std::string plan_details(const json& steps) {
  std::vector<std::string> lines;
  std::size_t n = 0;
  for (const auto& step : steps) {
    // Fetched as json rather than as a string because value() throws when the stored type differs.
    // A description of 42 is thus shown as "42", and a missing one as empty text.
    const json d = step.value("description", json(""));
    const std::string description = d.is_string() ? d.get<std::string>() : d.dump();
    // The count comes from step_files, so only string entries of the step's file list are
    // included: ["a.php", 5] counts as 1.
    lines.push_back("  " + std::to_string(++n) + ". " + description + " (" +
                    std::to_string(step_files(step).size()) + " arquivos)");
  }
  return join(lines, "\n");
}

// The text becomes the system prompt of the run. A missing or unreadable file yields an empty
// string, so a project without conventions is planned all the same.
std::string read_conventions(const std::string& root) {
  const std::string path = (fs::path(root) / "CONVENTIONS.md").string();
  std::error_code ec;
  // The error_code overload turns a failed lookup into false instead of an exception, which would
  // escape here because the try block starts later.
  if (!fs::is_regular_file(path, ec)) return {};
  try {
    return read_text_file(path);
  } catch (const std::exception& e) {
    LOG_WARN("Planner: CONVENTIONS.md not read: {}", e.what());
    return {};
  }
}

// The content of the answer's first fenced block (optionally "php"), or the whole answer.
std::string first_fenced_block(const std::string& answer) {
  // With PCRE2_UTF a subject that is not valid UTF-8 makes the match return an error, which would
  // look like an answer without a block.
  const std::string text = is_valid_utf8(answer) ? answer : sanitize_utf8(answer);
  // The lazy group stops at the first closing fence, and PCRE2_DOTALL lets it span lines. The
  // opening fence must be followed by a newline, so a block tagged with another language does not
  // open a match.
  static const char* PATTERN = R"(```(?:php)?\s*\n(.*?)```)";
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(PATTERN), PCRE2_ZERO_TERMINATED, PCRE2_DOTALL | PCRE2_UTF | PCRE2_UCP,
                    &error, &offset, nullptr),
      pcre2_code_free);
  if (!code) return trim(text);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), pcre2_match_data_free);
  if (!match) return trim(text);
  // A match returns one more than the highest group set: 2 means the whole match and group 1. No
  // match and errors are negative, so one comparison covers them all.
  if (pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match.get(), nullptr) < 2) {
    return trim(text);
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
  // The offsets are in bytes: ov[0] and ov[1] bound the whole match, ov[2] and ov[3] the text
  // between the fences.
  return trim(std::string_view(text).substr(ov[2], ov[3] - ov[2]));
}

// The code of one file from its answer: the file as extracted, else, in an answer holding PHP,
// its first fenced block (or the whole answer) when that is PHP source.
std::optional<std::string> sequential_code(const std::string& answer, const std::string& file) {
  for (auto& [path, code] : extract_php_files(answer, {file})) {
    if (path == file) return code;
  }
  // No PHP marker anywhere means the model answered with prose or a refusal; the caller then
  // writes nothing for this file.
  if (answer.find("<?php") == std::string::npos) return std::nullopt;
  std::string code = first_fenced_block(answer);
  // The marker must also open the extracted text. A fenced block holding "<?php echo 1;" passes,
  // while an unfenced "Here it is: <?php echo 1;" is rejected, so that chatter does not end up in
  // a source file.
  if (!code.starts_with("<?php")) return std::nullopt;
  return code;
}

// Earlier files come first as reference, each under a header with its path, then the file to write
// and the start of the request. For the first file the map is empty and the reference section is
// left out.
std::string sequential_prompt(const std::map<std::string, std::string>& generated, const std::string& file,
                              const std::string& request) {
  std::string out;
  if (!generated.empty()) {
    std::vector<std::string> entries;
    for (const auto& [path, code] : generated) entries.push_back("// === " + path + " ===\n" + code);
    out = "CODIGO JA IMPLEMENTADO (use como referencia):\n\n" + join(entries, "\n\n") + "\n\n---\n\n";
  }
  return out + "Implemente: " + file + "\n\nContexto do projeto:\n" + cp_prefix(request, SEQUENTIAL_REQUEST_CHARS) +
         "\n\nRetorne APENAS o codigo completo deste arquivo.";
}

}  // namespace

// Generates the files of all steps one at a time, each prompt showing the files already written.
// The planner is held by reference, so the caller must keep it alive until this coroutine
// finishes.
asio::awaitable<bool> execute_sequential(std::shared_ptr<SessionState> session, Planner& planner, json task,
                                         std::string system) {
  const std::string root = planner.project_path();
  const std::stop_token stop = planner.stop_token();
  const std::string request = task.value("prompt", "");
  std::vector<std::string> files;
  for (const auto& step : task.value("steps", json::array())) {
    // Step order is kept and duplicates stay. A path listed by two steps is generated twice but is
    // one key in the map, so three entries with one repeat can end as 2 of 3 in the final message.
    for (const auto& f : step_files(step)) files.push_back(f);
  }
  const std::size_t total = files.size();
  const auto start = std::chrono::steady_clock::now();
  std::map<std::string, std::string> generated;  // this run's files, in path order

  for (std::size_t i = 0; i < total; ++i) {
    const std::string& file = files[i];
    send_text(*session, i18n::t("sequential.generating", session->locale,
                                {{"current", std::to_string(i + 1)}, {"total", std::to_string(total)}, {"file", file}}) +
                            "\n");
    try {
      std::string prompt = sequential_prompt(generated, file, request);
      std::string answer = co_await planner.call_llm(std::move(prompt), system, SEQUENTIAL_MAX_TOKENS);
      // The answer is moved into the lambda and the file name copied, so the extraction owns all
      // it reads.
      auto extract = [answer = std::move(answer), file] { return sequential_code(answer, file); };
      const std::optional<std::string> code = co_await run_blocking(std::move(extract), stop);
      if (code) {
        if (const std::string error = co_await planner.write_file(file, *code); !error.empty()) {
          // Throwing sends a failed write down the same path as a failed model call: it is logged,
          // and the next file is tried.
          throw std::runtime_error(error);
        }
        // Recorded only after the write succeeded, because this map feeds both the later prompts
        // and the final count.
        generated[file] = *code;
        if (has_hybrid(*session)) {
          // The lambda carries its own copy of the code, and the pointer given to feed refers to
          // that copy, which spares reading the file back.
          auto feed_one = [session, root, file, code = *code] { feed(*session, root, file, &code); };
          co_await run_blocking(std::move(feed_one), stop);
        }
      }
    } catch (const std::exception& e) {
      LOG_ERROR("Sequential: failed to generate {}: {}", file, e.what());
    }
    // Nine files give a tree after the 4th, the 8th and the 9th. The test stands outside the try
    // block, so a failed file still counts towards the interval.
    if ((i + 1) % TREE_EVERY_FILES == 0 || i + 1 == total) co_await send_tree(session, root, stop);
  }

  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  send_text(*session, i18n::t("sequential.done", session->locale,
                              {{"count", std::to_string(generated.size())},
                               {"total", std::to_string(total)},
                               {"time", std::to_string(std::llround(elapsed))}}));
  co_await send_tree(session, root, stop);
  session->send(protocol::done_msg(std::nullopt));
  co_return true;
}

asio::awaitable<PlanningCheck> check_planning(std::string root, std::string request,
                                              std::shared_ptr<checkpoint::Recorder> recorder, std::stop_token stop) {
  // Constructing the PlannerDB reads and parses the task file, hence run_blocking. This lies
  // outside the try block, so a failure here reaches the caller.
  auto open_db = [root] { return std::make_shared<PlannerDB>(root); };
  auto db = co_await run_blocking(std::move(open_db), stop);
  PlanningCheck check;
  check.planner = std::make_shared<Planner>(root, planner_target(), std::move(db), std::move(recorder), stop);
  try {
    check.decision = co_await check.planner->should_plan(std::move(request));
  } catch (const std::exception& e) {
    LOG_ERROR("Planner check failed: {}", e.what());
    // A failed check falls back to a default decision, while the planner stays set in the result.
    check.decision = PlanDecision{};
  }
  co_return check;
}

asio::awaitable<bool> try_planner(std::shared_ptr<SessionState> session, std::string request,
                                  std::shared_ptr<checkpoint::Recorder> recorder, std::stop_token stop) {
  // The request is copied here because the next statement still needs it, and the session's path
  // is read before the session is moved away.
  PlanningCheck check = co_await check_planning(session->project_path, request, std::move(recorder), stop);
  co_return co_await carry_out_plan(std::move(session), std::move(request), std::move(check), std::move(stop));
}

asio::awaitable<bool> carry_out_plan(std::shared_ptr<SessionState> session, std::string request, PlanningCheck check,
                                     std::stop_token stop) {
  // The reference points into check, a by-value parameter that lives in the coroutine frame, so it
  // stays valid across suspensions; the same holds for the planner below.
  const PlanDecision& decision = check.decision;
  if (!decision.needs_planning || !check.planner) co_return false;
  Planner& planner = *check.planner;
  const std::string root = session->project_path;

  LOG_INFO("Planner ativado: {}", decision.reason);
  send_text(*session, "*" + i18n::t("planner.activated", session->locale, {{"reason", decision.reason}}) + "*\n\n");
  const bool sequential = session->sequential_mode;
  if (sequential) send_text(*session, i18n::t("sequential.warning", session->locale) + "\n\n");

  try {
    const std::optional<json> task = co_await planner.create_plan(request);
    // No plan was made: the turn goes back to the caller, although the activation text has already
    // been sent.
    if (!task) co_return false;
    const json& steps = task->at("steps");
    send_text(*session, i18n::t("planner.plan_created", session->locale,
                                {{"steps", std::to_string(steps.size())}, {"details", plan_details(steps)}}) +
                            "\n\n");
    auto read_system = [root] { return read_conventions(root); };
    std::string system = co_await run_blocking(std::move(read_system), stop);
    // Awaited inside the try block, so that an exception from sequential mode also ends in the
    // failure message below.
    if (sequential) co_return co_await execute_sequential(session, planner, *task, std::move(system));

    const std::string task_id = task->at("id").get<std::string>();
    // step_done takes its step and result by value, so the references passed to this callback need
    // not outlive the call that starts the coroutine.
    const StepCallback on_step = [session, root, stop](const json& step, const StepResult& result) {
      return step_done(session, root, stop, step, result);
    };
    const auto results = co_await planner.execute_plan(task_id, std::move(system), on_step);
    std::size_t total = 0;
    // Without results the total stays 0 and the summary is still sent; steps with 2 and 3 files
    // give 5.
    if (results) {
      for (const auto& r : *results) total += r.files_count();
    }
    const std::vector<std::string> missing = planner.missing_files(task_id);
    std::string summary = i18n::t("planner.done", session->locale, {{"total", std::to_string(total)}});
    if (!missing.empty()) {
      summary += i18n::t("planner.missing", session->locale,
                         {{"count", std::to_string(missing.size())}, {"files", join(missing, ", ")}});
    }
    send_text(*session, summary);
    session->send(protocol::done_msg(std::nullopt));
    co_return true;
  } catch (const std::exception& e) {
    LOG_ERROR("Planner execution failed: {}", e.what());
    // The user sees the error text, but no done message goes out on this path.
    send_text(*session, i18n::t("planner.failed", session->locale, {{"error", e.what()}}));
    co_return false;
  }
}

}  // namespace tavio::planner
