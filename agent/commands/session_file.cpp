/*
 * Converts between a session and the JSON kept on disk, and chooses where that file lives. Neither
 * direction opens a file: callers supply the parsed JSON and take back the text. Loading checks
 * the whole document into locals before it changes the session, and an empty returned string means
 * success.
 */
#include "commands/session_file.hpp"

#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace tavio::commands {

std::string session_file_path(const std::string& argument, const std::string& project_path) {
  if (!argument.empty()) return argument;
  if (project_path.empty()) return SESSION_FILE_NAME;
  return (fs::path(project_path) / SESSION_FILE_NAME).string();
}

std::string session_file_text(const SessionState& session) {
  json file = json::object();
  file["project_path"] = session.project_path;
  file["messages"] = session.messages;
  // Set before the loop so that an empty set is still written as [] and the key is present.
  file["context_files"] = json::array();
  for (const auto& f : session.context_files) file["context_files"].push_back(f);  // a set: sorted
  return dump_ascii_pretty(file);
}

std::string apply_session_file(const json& data, SessionState& session) {
  if (!data.is_object()) return "o arquivo de sessao nao e um objeto JSON";
  json messages = json::array();
  if (const auto it = data.find("messages"); it != data.end()) {
    if (!it->is_array()) return "'messages' do arquivo de sessao nao e uma lista";
    for (const json& m : *it) {
      if (!m.is_object()) return "'messages' do arquivo de sessao tem uma entrada que nao e um objeto";
    }
    messages = *it;
  }
  std::vector<std::string> files;
  if (const auto it = data.find("context_files"); it != data.end()) {
    if (!it->is_array()) return "'context_files' do arquivo de sessao nao e uma lista";
    for (const json& f : *it) {
      if (!f.is_string()) return "'context_files' do arquivo de sessao tem uma entrada que nao e texto";
      files.push_back(f.get<std::string>());
    }
  }
  // Every check has passed by here. Messages replace the history, while paths merge into the set,
  // so one already listed is not doubled.
  session.messages = std::move(messages);
  for (auto& f : files) session.context_files.insert(std::move(f));
  return {};
}

}  // namespace tavio::commands
