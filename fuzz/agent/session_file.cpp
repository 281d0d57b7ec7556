// The session file of /load, read from the project folder as the command reads it and applied
// to a session. A file that applies is written again by /save's writer, and that text applies
// to a fresh session with the same history and context.
#include "commands/session_file.hpp"
#include "common/utf8.hpp"
#include "support.hpp"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path project = fuzz::private_home() / "session-project";
  const std::string path = commands::session_file_path("", project.string());
  fuzz::put_file(path, std::string_view(reinterpret_cast<const char*>(data), size));
  json parsed;
  try {
    parsed = json::parse(read_file_bytes(path));
  } catch (const json::exception&) {
    return 0;
  }
  SessionState session;
  session.project_path = project.string();
  if (!commands::apply_session_file(parsed, session).empty()) return 0;
  std::string text;
  try {
    text = commands::session_file_text(session);
  } catch (const json::exception&) {
    // Text that is not UTF-8 inside the file's strings cannot be written back as JSON.
    TAVIO_FUZZ_CHECK(!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size)));
    return 0;
  }
  SessionState again;
  again.project_path = project.string();
  TAVIO_FUZZ_CHECK(commands::apply_session_file(json::parse(text), again).empty());
  TAVIO_FUZZ_CHECK(again.messages == session.messages && again.context_files == session.context_files);
  return 0;
}
