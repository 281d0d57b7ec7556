// scripted-chat-server SCRIPT.json [--port N]
// Serves the script's steps as a chat-completions service on 127.0.0.1, prints the port on
// one line of standard output, and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "testing/scripted_chat_server.hpp"

int main(int argc, char** argv) {
  std::string script_path;
  unsigned long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      try {
        port = std::stoul(argv[++i]);
      } catch (const std::exception&) {
        port = 65536;
      }
      if (port > 65535) {
        std::cerr << "scripted-chat-server: --port needs a port number\n";
        return 2;
      }
    } else if (script_path.empty() && !arg.starts_with("--")) {
      script_path = arg;
    } else {
      std::cerr << "usage: scripted-chat-server SCRIPT.json [--port N]\n";
      return 2;
    }
  }
  if (script_path.empty()) {
    std::cerr << "usage: scripted-chat-server SCRIPT.json [--port N]\n";
    return 2;
  }

  // Blocked in every thread, so only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    tavio::testing::ScriptedChatServer server(tavio::testing::load_script(script_path),
                                              static_cast<unsigned short>(port));
    std::cout << server.port() << std::endl;
    int received = 0;
    sigwait(&stop_signals, &received);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "scripted-chat-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
