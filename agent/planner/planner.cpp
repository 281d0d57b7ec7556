// The planner: the planning check, the plan, the steps and the rescue.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "chat/targets.hpp"
#include "common/blocking.hpp"
#include "common/cancel.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "http/http_client.hpp"
#include "planner/internal.hpp"
#include "planner/planner.hpp"
#include "session/workspace.hpp"

namespace tavio::planner {
namespace {

// The request limits go to cp_prefix, so each prompt carries only the head of a long request; the
// token limits become max_tokens of the single request that ask sends.
constexpr std::size_t CHECK_REQUEST_CHARS = 500;
constexpr std::size_t PLAN_REQUEST_CHARS = 3000;
constexpr std::size_t STEP_REQUEST_CHARS = 2000;
constexpr std::size_t RESCUE_REQUEST_CHARS = 1000;
constexpr long long CHECK_MAX_TOKENS = 200;
constexpr long long PLAN_MAX_TOKENS = 2048;
constexpr long long SMALL_STEP_MAX_TOKENS = 12288;  // at most 2 files needed
constexpr long long STEP_MAX_TOKENS = 8192;
constexpr long long RESCUE_MAX_TOKENS = 8192;
// Counts the first request too, so a step is asked for again once at most; what is still missing
// after that is left to rescue_missing.
constexpr int STEP_ATTEMPTS = 2;

// Above this length a request naming one of these words plans without the model's word.
constexpr std::size_t LONG_REQUEST_CHARS = 500;
// Compared as substrings of the lower-cased request, so the words must be lower case here, and
// "implementa" also matches "implementar".
constexpr const char* PLANNING_WORDS[] = {"arquivos", "files", "framework", "sistema", "implementa"};

// The two keys are the ones decide_planning reads. The object has to stay flat, because the reader
// stops at the first "}".
std::string check_prompt(const std::string& request) {
  return "Analise o pedido e responda APENAS com JSON:\n"
         "{\"needs_planning\": true, \"reason\": \"motivo\"} ou {\"needs_planning\": false, \"reason\": \"motivo\"}\n"
         "\n"
         "Precisa planejamento se: multiplos arquivos (>2), framework/sistema completo, refatoracao grande.\n"
         "NAO precisa se: pergunta, alteracao simples, review, conversa.\n"
         "\n"
         "Pedido: " +
         cp_prefix(request, CHECK_REQUEST_CHARS);
}

// Only "steps" and each step's "files" need to come back right: parse_plan replaces the ids by
// position. The order of the steps matters, since execute_plan runs them as listed and shows each
// one the code made before it.
std::string plan_prompt(const std::string& request) {
  return "Gere um plano de implementacao dividido em etapas ORDENADAS POR DEPENDENCIA.\n"
         "\n"
         "REGRAS RIGIDAS:\n"
         "- Ordene por dependencia: tipos base e interfaces PRIMEIRO, implementacoes DEPOIS, o arquivo "
         "principal/orquestrador/core POR ULTIMO\n"
         "- Cada etapa: 3-6 arquivos NO MAXIMO\n"
         "- O arquivo mais complexo do projeto (aquele que depende de todos os outros) DEVE ficar SOZINHO em sua "
         "propria etapa\n"
         "- CADA arquivo aparece em EXATAMENTE 1 etapa (sem duplicatas)\n"
         "- Arquivos na mesma etapa NAO devem depender uns dos outros\n"
         "- Use os paths exatos mencionados no pedido\n"
         "\n"
         "Responda APENAS com JSON valido:\n"
         "{\n"
         "  \"steps\": [\n"
         "    {\"id\": 0, \"description\": \"descricao curta\", \"files\": [\"path/File.ext\"]}\n"
         "  ]\n"
         "}\n"
         "\n"
         "Pedido: " +
         cp_prefix(request, PLAN_REQUEST_CHARS);
}

// One path per line between double asterisks, a heading form that by_path() also accepts when the
// model repeats it in front of a code block.
std::string bold_lines(const std::vector<std::string>& paths) {
  std::vector<std::string> lines;
  for (const auto& p : paths) lines.push_back("**" + p + "**");
  return join(lines, "\n");
}

// Filled anew for each attempt, because both the context and the needed files change once an
// attempt's files are recorded.
struct StepPrompt {
  std::string context;               // generated code so far
  std::vector<std::string> needed;   // files still to make
  bool retry = false;                // second attempt
  bool with_request = false;         // a small step or the plan's last
  std::string request;
};

std::string step_prompt(const StepPrompt& p) {
  std::string out;
  if (!p.context.empty()) {
    out += "CODIGO JA IMPLEMENTADO (use como referencia, mantenha compatibilidade):\n\n" + p.context + "\n\n---\n\n";
  }
  // On a retry the files appear twice, in this notice and in the bold list below; both come from
  // `needed`, which by then holds only what is still missing.
  if (p.retry) {
    out += "ATENCAO: Na tentativa anterior faltaram estes arquivos. Gere TODOS eles agora:\n";
    for (const auto& f : p.needed) out += "- " + f + "\n";
    out += "\n";
  }
  out += "Implemente os seguintes " + std::to_string(p.needed.size()) + " arquivos:\n\n" + bold_lines(p.needed);
  if (p.with_request) out += "\n\nContexto do pedido original:\n" + cp_prefix(p.request, STEP_REQUEST_CHARS);
  // The heading asked for in the last rule is one that by_path() matches, so an answer that keeps
  // to it is read by the first extraction strategy.
  out +=
      "\n\nIMPORTANTE:\n"
      "- Retorne SOMENTE os arquivos listados acima\n"
      "- NAO repita arquivos ja implementados\n"
      "- Use EXATAMENTE as mesmas interfaces/tipos do codigo ja implementado (RAG acima)\n"
      "- Separe cada arquivo com ### `path/File.ext` seguido de bloco de codigo";
  return out;
}

// Names the missing files of all steps in one request, with a shorter share of the request than a
// step gets, as the generated code takes up the room.
std::string rescue_prompt(const std::string& context, const std::vector<std::string>& missing,
                          const std::string& request) {
  return "CODIGO JA IMPLEMENTADO:\n\n" + context + "\n\n---\n\nFaltaram " + std::to_string(missing.size()) +
         " arquivos. Implemente TODOS agora:\n\n" + bold_lines(missing) + "\n\nEspecificacao:\n" +
         cp_prefix(request, RESCUE_REQUEST_CHARS) + "\n\nRetorne TODOS os arquivos com codigo completo.";
}

// The answer's member as the model meant it: JSON's own truth for booleans, else what the
// value would say in a condition (a non-empty text, a non-zero number).
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  // Lists and objects count as true when they have members; null is none of the kinds tested and
  // ends as false.
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// A reason of the wrong type is kept as its JSON text (the number 3 gives "3") instead of
// throwing, as a typed get would.
std::string as_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

// Looks in the snapshot it is given, so a caller must fetch the task again after an update to see
// new files. The path must equal the stored key character for character.
bool is_generated(const json& task, const std::string& path) {
  const json generated = task.value("generated_files", json::object());
  return generated.is_object() && generated.contains(path);
}

// Keeps the order of first appearance, which is the order in which the files are listed in the
// prompt.
void add_unique(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

std::vector<std::string> paths_of(const ExtractedFiles& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.first);
  return out;
}

}  // namespace

// An object that parses settles the matter, even without "needs_planning", which then reads as
// false. The length rule serves only when no object could be read, for example when a "}" inside
// the reason cuts the text short.
PlanDecision decide_planning(std::string_view answer, std::string_view request) {
  const auto open = answer.find('{');
  if (open != std::string_view::npos) {
    const auto close = answer.find('}', open);
    if (close != std::string_view::npos) {
      // With exceptions off, bad JSON gives a discarded value, which is not an object, so control
      // falls to the rule below.
      const json object = json::parse(answer.substr(open, close - open + 1), nullptr, false);
      if (object.is_object()) {
        return PlanDecision{truthy(object.value("needs_planning", json(false))), as_text(object.value("reason", json("")))};
      }
    }
  }
  // Both conditions are needed: 501 characters with "framework" in them plan, while exactly 500,
  // or 501 without a listed word, do not.
  if (cp_count(request) > LONG_REQUEST_CHARS) {
    std::string lower(request);
    // The cast to unsigned char is required, since std::tolower is undefined for the negative
    // values that UTF-8 bytes can have in a signed char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : PLANNING_WORDS) {
      if (lower.find(word) != std::string::npos) return PlanDecision{true, "prompt longo com multiplos arquivos"};
    }
  }
  return PlanDecision{false, "resposta direta"};
}

// One step that is not an object rejects the whole plan, while an object without "steps" gives a
// valid plan of no steps.
std::optional<json> parse_plan(std::string_view answer, std::string* error) {
  auto fail = [error](std::string why) -> std::optional<json> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  // The last "}" is taken because the steps are nested objects; code fences or prose around the
  // JSON fall away.
  const auto open = answer.find('{');
  const auto close = answer.rfind('}');
  // The empty reason tells create_plan that the answer held no JSON at all, which it does not log.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return fail("");
  json plan;
  try {
    // The throwing form of parse is used here so that the parser's message can be handed on as the
    // reason.
    plan = json::parse(answer.substr(open, close - open + 1));
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  json steps = plan.value("steps", json::array());
  if (!steps.is_array()) return fail("\"steps\" is not a list");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    json& step = steps[i];
    if (!step.is_object()) return fail("step " + std::to_string(i) + " is not an object");
    // Replaces whatever id the model gave: steps numbered 1 and 2 become 0 and 1. execute_step
    // relies on this when it compares id + 1 with the number of steps.
    step["id"] = i;
    if (!step.contains("status")) step["status"] = "pending";
    if (!step.contains("output")) step["output"] = "";
    // Rebuilt through step_files, so later code finds a list holding nothing but strings, whatever
    // the model wrote.
    json files = json::array();
    for (const auto& f : step_files(step)) files.push_back(f);
    step["files"] = std::move(files);
  }
  return steps;
}

chat::ChatTarget planner_target() {
  chat::ChatTarget target = chat::proxy_target();
  target.model = "auto";
  target.temperature = 0.3;
  target.top_p = 0.95;
  target.timeout = std::chrono::seconds(300);
  return target;
}

// The jobs dereference both `db` and `recorder`, so neither may be null.
Planner::Planner(std::string project_path, chat::ChatTarget target, std::shared_ptr<PlannerDB> db,
                 std::shared_ptr<checkpoint::Recorder> recorder, std::stop_token stop)
    : root_(std::move(project_path)),
      target_(std::move(target)),
      db_(std::move(db)),
      recorder_(std::move(recorder)),
      stop_(std::move(stop)) {}

// The task file is written on a worker; the job holds the file's object itself, so a stop that
// abandons the wait leaves nothing dangling. Callers bind `fn` to a local first (see
// run_blocking).
template <class F>
auto Planner::with_db(F fn) {
  // The job is not mutable, so `fn` needs a const call operator; the PlannerDB behind the pointer
  // can still be changed.
  auto job = [db = db_, fn = std::move(fn)] { return fn(*db); };
  return run_blocking(std::move(job), stop_);
}

// Keeps a null text (none) apart from an answer without text (""): should_plan treats the first as
// a failure, call_llm reads both as empty.
asio::awaitable<std::optional<std::string>> Planner::ask(std::string prompt, std::string system,
                                                         long long max_tokens) {
  json messages = json::array();
  if (!system.empty()) messages.push_back(json{{"role", "system"}, {"content", system}});
  messages.push_back(json{{"role", "user"}, {"content", prompt}});
  // A copy, so that the token limit of one request does not carry over to the next.
  chat::ChatTarget target = target_;
  target.max_tokens = max_tokens;
  http::HttpRequest request = chat::chat_http_request(chat::request_text(target, messages), target);
  const http::HttpResponse response = co_await http::http_request(std::move(request), stop_);
  // Must come before the error check: a request cut off by a stop would otherwise surface as a
  // runtime_error instead of Cancelled.
  throw_if_stopped(stop_);
  if (!response.ok()) throw std::runtime_error(response.error);
  // The status is not looked at: an error answer without choices reads as an empty text.
  const json answer = json::parse(response.body, nullptr, false);
  if (answer.is_discarded()) {
    throw std::runtime_error("the answer is not JSON (HTTP " + std::to_string(response.status) + ")");
  }
  if (!answer.is_object()) co_return std::string();
  const auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty() || !choices->front().is_object()) {
    co_return std::string();
  }
  // value() returns a temporary, which this const reference keeps alive to the end of the
  // function; `content` below points into it.
  const json& message = choices->front().value("message", json::object());
  if (!message.is_object() || !message.contains("content")) co_return std::string();
  const json& content = message.at("content");
  if (content.is_null()) co_return std::nullopt;
  co_return content.is_string() ? content.get<std::string>() : std::string();
}

asio::awaitable<std::string> Planner::call_llm(std::string prompt, std::string system, long long max_tokens) {
  const std::optional<std::string> text = co_await ask(std::move(prompt), std::move(system), max_tokens);
  co_return text.value_or(std::string());
}

asio::awaitable<PlanDecision> Planner::should_plan(std::string request) {
  std::string prompt = check_prompt(request);
  std::string no_system;
  const std::optional<std::string> text = co_await ask(std::move(prompt), std::move(no_system), CHECK_MAX_TOKENS);
  if (!text) throw std::runtime_error("the answer's text is null");
  // Gets the whole request, not the 500 characters shown to the model, or the length rule could
  // not apply.
  co_return decide_planning(*text, request);
}

asio::awaitable<std::optional<json>> Planner::create_plan(std::string request) {
  std::string prompt = plan_prompt(request);
  std::string no_system;
  const std::string answer = co_await call_llm(std::move(prompt), std::move(no_system), PLAN_MAX_TOKENS);
  std::string error;
  std::optional<json> steps = parse_plan(answer, &error);
  if (!steps) {
    if (!error.empty()) LOG_ERROR("Planner: erro ao parsear plano: {}", error);
    co_return std::nullopt;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string id = "task_" + std::to_string(seconds);
  // Holds its own copies of the id and the request, since the job may outlive this coroutine when
  // a stop abandons the wait.
  auto create = [id, request, steps = std::move(*steps)](PlannerDB& db) { return db.create_task(id, request, steps); };
  json task = co_await with_db(std::move(create));
  co_return task;
}

// The result is the subset that reached the disk, in the same order. Callers record only that, so
// a refused file stays missing and can be asked for again.
asio::awaitable<ExtractedFiles> Planner::write_files(ExtractedFiles files) {
  if (files.empty()) co_return ExtractedFiles{};
  auto job = [recorder = recorder_, root = root_, stop = stop_, files = std::move(files)] {
    ExtractedFiles written;
    for (const auto& [path, code] : files) {
      if (stop.stop_requested()) break;  // nothing more is written once the user stopped
      const workspace::GeneratedWrite w = workspace::write_generated(*recorder, root, path, code);
      if (!w.ok()) {
        LOG_WARN("Planner: {} ignored: {}", path, w.error);
        continue;
      }
      written.emplace_back(path, code);
    }
    return written;
  };
  co_return co_await run_blocking(std::move(job), stop_);
}

asio::awaitable<std::string> Planner::write_file(std::string path, std::string code) {
  auto job = [recorder = recorder_, root = root_, path = std::move(path), code = std::move(code)] {
    return workspace::write_generated(*recorder, root, path, code).error;
  };
  co_return co_await run_blocking(std::move(job), stop_);
}

// Each attempt marks the step running, works out what is missing, asks, extracts, writes and
// records, then reads the task again to decide on another round.
asio::awaitable<StepResult> Planner::execute_step(std::string task_id, json step, std::string system) {
  const int step_id = step.value("id", 0);
  const std::vector<std::string> files = step_files(step);
  StepResult result{step_id, {}};
  for (int attempt = 1; attempt <= STEP_ATTEMPTS; ++attempt) {
    // Repeated for the second attempt, because the first may already have recorded the step as
    // completed or failed.
    auto mark_running = [task_id, step_id](PlannerDB& db) { db.update_step(task_id, step_id, "running", ""); };
    co_await with_db(std::move(mark_running));
    const json task = db_->get_task(task_id);
    StepPrompt p;
    for (const auto& f : files) {
      if (!is_generated(task, f)) add_unique(p.needed, f);
    }
    // Also true for a step that names no files: it is completed without a request.
    if (p.needed.empty()) {
      auto mark_done = [task_id, step_id](PlannerDB& db) { db.update_step(task_id, step_id, "completed", ""); };
      co_await with_db(std::move(mark_done));
      break;
    }
    // Read in every attempt, so a retry also sees the files its first attempt produced.
    p.context = db_->get_rag_context(task_id);
    p.retry = attempt > 1;
    const std::size_t step_count = task.contains("steps") ? task.at("steps").size() : 0;
    // Looks at the step's full list, unlike the token limit below. With four steps, the one with
    // id 3 is the last, as 3 + 1 == 4.
    p.with_request = files.size() <= 2 || static_cast<std::size_t>(step_id) + 1 == step_count;
    p.request = task.value("prompt", "");

    // Depends on what is still needed, so a five-file step that lacks two on its retry moves from
    // 8192 to 12288.
    const long long max_tokens = p.needed.size() <= 2 ? SMALL_STEP_MAX_TOKENS : STEP_MAX_TOKENS;
    std::string prompt = step_prompt(p);
    std::string answer = co_await call_llm(std::move(prompt), system, max_tokens);
    auto extract = [answer = std::move(answer), needed = p.needed] { return extract_php_files(answer, needed); };
    ExtractedFiles extracted = co_await run_blocking(std::move(extract), stop_);
    const ExtractedFiles written = co_await write_files(std::move(extracted));
    // Gathers over both attempts and may hold paths the step did not name, since extraction
    // returns other files of the answer too.
    for (const auto& f : written) add_unique(result.files, f.first);
    auto record = [task_id, step_id, written](PlannerDB& db) {
      // One written file is enough for "completed"; whether any needed file is absent is checked
      // separately below.
      db.update_step(task_id, step_id, written.empty() ? "failed" : "completed", "", written);
    };
    co_await with_db(std::move(record));

    // `task` was read before the files were recorded, so a fresh copy is needed here.
    const json after = db_->get_task(task_id);
    std::vector<std::string> still;
    for (const auto& f : p.needed) {
      if (!is_generated(after, f)) still.push_back(f);
    }
    if (still.empty()) break;
    LOG_INFO("Planner: etapa {} tentativa {} \u2014 faltaram {}: {}", step_id, attempt, still.size(), join(still, ", "));
  }
  co_return result;
}

asio::awaitable<std::optional<StepResult>> Planner::rescue_missing(std::string task_id,
                                                                   std::vector<std::string> missing,
                                                                   std::string system) {
  const json task = db_->get_task(task_id);
  const std::string prompt = rescue_prompt(db_->get_rag_context(task_id), missing, task.value("prompt", ""));
  std::string answer = co_await call_llm(prompt, system, RESCUE_MAX_TOKENS);
  auto extract = [answer = std::move(answer), missing] { return extract_php_files(answer, missing); };
  ExtractedFiles extracted = co_await run_blocking(std::move(extract), stop_);
  const ExtractedFiles written = co_await write_files(std::move(extracted));
  if (written.empty()) co_return std::nullopt;
  // Does not go through update_step, because the files may belong to several steps and there is no
  // step with id -1.
  auto record = [task_id, written](PlannerDB& db) { db.add_generated_files(task_id, written); };
  co_await with_db(std::move(record));
  co_return StepResult{-1, paths_of(written)};
}

// Can be called again for a task left half done: completed steps are passed over, while failed or
// running ones run again. `on_step` must hold a callable.
asio::awaitable<std::optional<std::vector<StepResult>>> Planner::execute_plan(std::string task_id, std::string system,
                                                                              StepCallback on_step) {
  const json task = db_->get_task(task_id);
  if (!task.is_object()) co_return std::nullopt;
  std::vector<StepResult> results;
  const json steps = task.value("steps", json::array());
  for (const auto& planned : steps) {
    // The step as it stands now: an earlier step may have changed the task.
    const int id = planned.value("id", 0);
    json step = planned;
    for (const auto& s : db_->get_task(task_id).value("steps", json::array())) {
      // Compared as JSON values, so a stored step without an id reads as null and matches no
      // number.
      if (s.value("id", json()) == json(id)) step = s;
    }
    if (step.value("status", json()) == "completed") continue;
    StepResult result = co_await execute_step(task_id, step, system);
    results.push_back(result);
    // Awaited before the next step starts; `step` is the state from before the run, so its status
    // is not the outcome.
    co_await on_step(step, result);
  }
  // Covers the files of every step, including those skipped above as completed.
  const std::vector<std::string> missing = db_->get_missing_files(task_id);
  if (!missing.empty()) {
    LOG_INFO("Planner: {} arquivos faltando apos execucao: {}", missing.size(), join(missing, ", "));
    if (std::optional<StepResult> rescued = co_await rescue_missing(task_id, missing, system)) {
      results.push_back(*rescued);
      // Carries only an id and a description, so a callback must not count on "files" or "status"
      // here.
      const json rescue_step = {{"id", -1}, {"description", std::string("Rescue: arquivos faltantes")}};
      co_await on_step(rescue_step, *rescued);
    }
  }
  co_return results;
}

}  // namespace tavio::planner
