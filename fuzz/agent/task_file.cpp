// The planner's task file in a project (.tavio-planner.json), read by the real task store; a
// task read from it can be looked up.
#include "planner/planner.hpp"
#include "support.hpp"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path project = fuzz::private_home() / "planner-project";
  fuzz::put_file(project / planner::TASK_FILE, std::string_view(reinterpret_cast<const char*>(data), size));
  planner::PlannerDB db(project.string());
  TAVIO_FUZZ_CHECK(db.data().is_object());
  if (db.data().contains("tasks") && db.data()["tasks"].is_object()) {
    for (const auto& [id, task] : db.data()["tasks"].items()) {
      db.get_task(id);
      db.get_rag_context(id, 2000);
      db.get_missing_files(id);
    }
  }
  db.get_task("missing");
  db.file_text();
  return 0;
}
