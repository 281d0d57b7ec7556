// The task file `.tavio-planner.json`.
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "common/log.hpp"
#include "common/safe_write.hpp"
#include "common/utf8.hpp"
#include "planner/internal.hpp"
#include "planner/planner.hpp"

namespace tavio::planner {
namespace {

// Stores planner tasks in one JSON document that is loaded once by the constructor, changed in
// memory and written out whole after a change. Changes go through task(), which finds the live
// entry by id, so updates for an unknown id do nothing; create_task has to have stored it first,
// in this run or an earlier one. Generated code gathers per path in the task, and both the context
// text and the list of missing files are derived from it.
json empty_file() { return json{{"tasks", json::object()}}; }

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Plans come from outside this code, so odd shapes are tolerated: a step that is not an object or
// has no file array gives an empty list, and entries that are not strings are skipped.
std::vector<std::string> step_files(const json& step) {
  std::vector<std::string> out;
  if (!step.is_object()) return out;
  const auto it = step.find("files");
  if (it == step.end() || !it->is_array()) return out;
  for (const auto& f : *it) {
    if (f.is_string()) out.push_back(f.get<std::string>());
  }
  return out;
}

PlannerDB::PlannerDB(std::string project_path)
    : file_((std::filesystem::path(project_path) / TASK_FILE).string()), data_(empty_file()) {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return;
  try {
    json loaded = json::parse(read_file_bytes(file_));
    // The other methods use "tasks" as an object without checking again, so a document of another
    // shape is ignored and the empty one from the initializer stays.
    if (loaded.is_object() && loaded.contains("tasks") && loaded.at("tasks").is_object()) data_ = std::move(loaded);
  } catch (const std::exception&) {
    // a file that cannot be read counts as empty
  }
}

// Returns a pointer into data_, so changes made through it are what save() writes. It must not be
// kept once the task is replaced or removed.
json* PlannerDB::task(const std::string& id) {
  auto& tasks = data_["tasks"];
  const auto it = tasks.find(id);
  if (it == tasks.end() || !it->is_object()) return nullptr;
  return &*it;
}

// An id already in use is overwritten, along with its generated files. The returned task is a
// copy: editing it does not change the stored one.
json PlannerDB::create_task(const std::string& id, const std::string& prompt, json steps) {
  json t = {{"id", id},
            {"prompt", prompt},
            {"status", "planned"},
            {"created_at", now_seconds()},
            {"steps", steps.is_array() ? std::move(steps) : json::array()},
            {"generated_files", json::object()}};
  data_["tasks"][id] = t;
  save();
  return t;
}

// The nullptr for an unknown id becomes a JSON null, which is why callers test is_object() before
// using the result.
json PlannerDB::get_task(const std::string& id) const {
  const auto& tasks = data_.at("tasks");
  const auto it = tasks.find(id);
  if (it == tasks.end() || !it->is_object()) return nullptr;
  return *it;
}

void PlannerDB::update_step(const std::string& task_id, int step_id, const std::string& status,
                            const std::string& output, const ExtractedFiles& files) {
  json* t = task(task_id);
  if (t == nullptr) return;
  json& steps = (*t)["steps"];
  if (!steps.is_array()) return;
  for (auto& step : steps) {
    // A step without an id compares as null and never equals a number. Only the first match is
    // updated.
    if (!step.is_object() || step.value("id", json()) != json(step_id)) continue;
    step["status"] = status;
    step["output"] = output;
    if (!files.empty()) {
      // Written only when files arrive, so an update without files keeps the earlier count and
      // code.
      step["generated_count"] = files.size();
      json& generated = (*t)["generated_files"];
      if (!generated.is_object()) generated = json::object();
      for (const auto& [path, code] : files) generated[path] = code;
    }
    break;
  }
  // Recomputed over all steps on each call, even if no step matched. "completed" and "skipped"
  // together finish the task, one step without a status keeps it "running", and an empty step list
  // counts as completed.
  bool all_done = true;
  for (const auto& step : steps) {
    const json s = step.is_object() ? step.value("status", json()) : json();
    if (s != "completed" && s != "skipped") all_done = false;
  }
  (*t)["status"] = all_done ? "completed" : "running";
  save();
}

// Adds code without touching any step, so the task's status stays as it was; code already stored
// for a path is replaced.
void PlannerDB::add_generated_files(const std::string& task_id, const ExtractedFiles& files) {
  json* t = task(task_id);
  if (t == nullptr || files.empty()) return;
  json& generated = (*t)["generated_files"];
  if (!generated.is_object()) generated = json::object();
  for (const auto& [path, code] : files) generated[path] = code;
  save();
}

std::string PlannerDB::get_rag_context(const std::string& task_id, std::size_t max_chars) const {
  const json t = get_task(task_id);
  if (!t.is_object() || !t.contains("generated_files") || !t.at("generated_files").is_object()) return {};
  std::map<std::string, std::string> by_path;
  for (const auto& [path, code] : t.at("generated_files").items()) {
    by_path[path] = code.is_string() ? code.get<std::string>() : std::string();
  }
  std::string out;
  std::size_t total = 0;
  bool first = true;
  for (const auto& [path, code] : by_path) {
    const std::string entry = "// === " + path + " ===\n" + code + "\n";
    const std::size_t length = cp_count(entry);
    // Entries are taken whole, in path order, and the first that does not fit ends the text. With
    // a limit of 100 and entries of 40, 50 and 20, the first two make 90 and the third would make
    // 110, so it is left out.
    if (total + length > max_chars) break;
    total += length;
    if (!first) out += "\n";
    out += entry;
    first = false;
  }
  return out;
}

std::vector<std::string> PlannerDB::get_missing_files(const std::string& task_id) const {
  const json t = get_task(task_id);
  if (!t.is_object()) return {};
  const json generated = t.value("generated_files", json::object());
  // The set removes repeats and sorts the result: steps listing b.php, a.php and b.php, with only
  // a.php generated, give just b.php. A path counts as generated once its key exists, whatever its
  // code.
  std::set<std::string> missing;
  if (t.contains("steps") && t.at("steps").is_array()) {
    for (const auto& step : t.at("steps")) {
      for (const auto& f : step_files(step)) {
        if (!generated.is_object() || !generated.contains(f)) missing.insert(f);
      }
    }
  }
  return {missing.begin(), missing.end()};
}

// The replace handler substitutes invalid UTF-8, which may occur in model output; the default
// handler would throw and the task would not be saved.
std::string PlannerDB::file_text() const { return data_.dump(2, ' ', false, json::error_handler_t::replace); }

// On failure the change remains in memory, and the next successful save writes it too.
bool PlannerDB::save() const {
  if (const std::error_code ec = write_file_safely(file_, file_text())) {
    LOG_ERROR("Planner: falha ao salvar: {}", ec.message());
    return false;
  }
  return true;
}

}  // namespace tavio::planner
