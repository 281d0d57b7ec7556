/*
 * Lets bridge tests run without a desktop. Queries are looked up in plain containers by window
 * label, with nullopt for an unknown one, and operations are stored instead of performed. Dialogs
 * finish in two steps: the request and its callback are kept, and the test later runs the callback
 * to play the user.
 */
#pragma once
// A Host that records what commands ask of it and answers from fields the test sets.
#include <map>

#include "lib/host.hpp"

namespace tavio::shell::testing {

class FakeHost : public Host {
 public:
  // std::less<> lets find take a string_view without building a std::string. Iteration, and so
  // window_labels, is in label order.
  std::map<std::string, WindowInfo, std::less<>> windows;
  std::vector<MonitorInfo> monitor_list;
  Point cursor{3, 4};

  // Exits, opened addresses and delivered events have their own fields and add no entry here.
  std::vector<std::string> calls;  // one entry per operation, e.g. "toggle_maximize main"
  std::vector<FileDialogRequest> file_requests;
  std::vector<MessageDialogRequest> message_requests;
  // Holds the callback of the latest file dialog only; a new dialog replaces it. Passing nullopt
  // means the user cancelled.
  std::function<void(std::optional<std::vector<std::string>>)> pending_file;
  std::function<void(bool)> pending_message;
  std::vector<std::pair<std::string, nlohmann::json>> events;  // (window, event)
  // Stays nullopt until exit is called, so an exit with code 0 can be told from no exit.
  std::optional<int> exit_code;
  std::optional<std::string> restart_error;
  std::optional<std::string> open_error;
  std::vector<std::string> opened;

  std::vector<std::string> window_labels() override {
    std::vector<std::string> out;
    for (const auto& [label, info] : windows) out.push_back(label);
    return out;
  }
  std::optional<WindowInfo> window_info(std::string_view label) override {
    const auto it = windows.find(label);
    if (it == windows.end()) return std::nullopt;
    return it->second;
  }
  std::vector<MonitorInfo> monitors() override { return monitor_list; }
  std::optional<MonitorInfo> primary_monitor() override {
    if (monitor_list.empty()) return std::nullopt;
    return monitor_list.front();
  }
  Point cursor_position() override { return cursor; }
  void toggle_maximize(std::string_view label) override { calls.push_back("toggle_maximize " + std::string(label)); }
  std::optional<std::pair<Point, Size>> webview_bounds(std::string_view label) override {
    const auto it = windows.find(label);
    if (it == windows.end()) return std::nullopt;
    return std::pair{Point{0, 0}, it->second.inner_size};
  }
  void toggle_devtools(std::string_view label) override { calls.push_back("toggle_devtools " + std::string(label)); }
  void file_dialog(std::string_view label, const FileDialogRequest& request,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    calls.push_back("file_dialog " + std::string(label));
    file_requests.push_back(request);
    pending_file = std::move(done);
  }
  void message_dialog(std::string_view label, const MessageDialogRequest& request,
                      std::function<void(bool)> done) override {
    calls.push_back("message_dialog " + std::string(label));
    message_requests.push_back(request);
    pending_message = std::move(done);
  }
  void exit(int code) override { exit_code = code; }
  std::optional<std::string> restart() override {
    calls.push_back("restart");
    return restart_error;
  }
  // The address is recorded even when open_error makes the call fail; nullopt means success.
  std::optional<std::string> open_external(const std::string& uri) override {
    opened.push_back(uri);
    return open_error;
  }
  void deliver_event(std::string_view label, const nlohmann::json& event) override {
    events.emplace_back(std::string(label), event);
  }
  std::string engine_version() override { return "9.8.7"; }
};

}  // namespace tavio::shell::testing
