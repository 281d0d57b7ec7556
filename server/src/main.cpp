// tavio-server: the local account service and chat-completions gateway of Tavio Code.
#include "accounts.hpp"
#include "options.hpp"
#include "service.hpp"
#include "service_log.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace tavio::service;

namespace {

// Goes to standard output with status 0 for --help, and to standard error with status 2 after a
// command-line mistake. A bad environment value or host prints its own message without this text.
constexpr const char* USAGE =
    "Usage:\n"
    "  tavio-server [--host ADDR] [--port PORT] [--data-dir DIR]\n"
    "      Serves the accounts and the chat-completions gateway (default http://127.0.0.1:8082).\n"
    "  tavio-server user add EMAIL [--name NAME] [--data-dir DIR]\n"
    "      Adds an account; the password is read from the terminal (or one line of standard input).\n"
    "\n"
    "The upstream service is set by its owner on http://127.0.0.1:8082/dashboard/model (saved in the\n"
    "data folder as upstream.json); each of these environment variables that is set wins over it:\n"
    "  UPSTREAM_URL        OpenAI-compatible service, e.g. https://api.openai.com/v1 or http://127.0.0.1:11434/v1\n"
    "  UPSTREAM_API_KEY    its API key (sent as a bearer token)\n"
    "  UPSTREAM_MODEL      upstream model used for q7-flash, q7-pro, gpt-oss-20b and auto;\n"
    "                      UPSTREAM_MODEL_Q7_FLASH, _Q7_PRO, _GPT_OSS_20B, _AUTO set one each\n"
    "\n"
    "Other settings:\n"
    "  UPSTREAM_TIMEOUT    seconds to wait for an upstream answer, or for a streamed one the longest\n"
    "                      silence between two of its pieces (default 300)\n"
    "  TAVIO_SERVER_HOST, TAVIO_SERVER_PORT, TAVIO_SERVER_DATA_DIR   as --host, --port, --data-dir\n"
    "  TAVIO_WS_URL        agent WebSocket address handed to the app at sign-in (optional)\n"
    "  TAVIO_SERVER_ALLOWED_ORIGINS   extra browser origins allowed to call the service (comma-separated)\n"
    "  TAVIO_TOKEN_TTL_DAYS           sign-in token lifetime in days (default 30)\n";

// One line from standard input; on a terminal the typing is not echoed.
bool read_secret_line(const char* prompt, std::string& out) {
  // The prompt and the echo switch apply to a terminal alone; piped input is read as a plain line.
  const bool tty = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (tty) {
    // The prompt goes to standard error so that redirected standard output holds just the result
    // line.
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    ::tcgetattr(STDIN_FILENO, &saved);
    // The changes go into a copy, so that `saved` can put back the terminal's full settings
    // afterwards.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  // The result is kept rather than acted on here, so the echo is restored after a failed read too.
  const bool ok = static_cast<bool>(std::getline(std::cin, out));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter key was not echoed either, so the cursor is still on the prompt's line.
    std::fprintf(stderr, "\n");
  }
  // getline removes the "\n" but not the "\r" of a CRLF line; without this step the "\r" would
  // become part of the password.
  if (!out.empty() && out.back() == '\r') out.pop_back();
  // False means that no line could be read; an empty line still counts as read and leaves `out`
  // empty.
  return ok;
}

// Takes the arguments after "user". Returns 2 for a usage mistake, 1 when the input or the account
// is refused, and 0 once the account is added.
int user_command(std::vector<std::string> args, const ServiceOptions& options) {
  if (args.size() < 2 || args[0] != "add") {
    std::cerr << USAGE;
    return 2;
  }
  const std::string email = args[1];
  std::string name;
  for (std::size_t i = 2; i < args.size(); ++i) {
    // A trailing --name without a value fails this test and ends up as an unexpected argument.
    // When the option is repeated, the last one wins.
    if (args[i] == "--name" && i + 1 < args.size()) {
      name = args[++i];
    } else if (args[i].rfind("--name=", 0) == 0) {
      name = args[i].substr(7);
    } else {
      std::cerr << "tavio-server: unexpected argument '" << args[i] << "'\n" << USAGE;
      return 2;
    }
  }
  // Checked before the prompt, so nobody types a password for an address that is refused. The
  // normalized form is used for this check alone; add_user() receives the address as typed.
  if (auto why = check_new_email(normalize_email(email))) {
    std::cerr << "tavio-server: " << *why << "\n";
    return 1;
  }
  std::string password, again;
  if (!read_secret_line("Password: ", password)) {
    std::cerr << "tavio-server: no password given\n";
    return 1;
  }
  // A second entry catches typing mistakes that the missing echo hides. Piped input has to supply
  // one line only.
  if (::isatty(STDIN_FILENO) == 1) {
    if (!read_secret_line("Repeat password: ", again) || again != password) {
      std::cerr << "tavio-server: the passwords do not match\n";
      return 1;
    }
  }
  // The database is opened last, so none of the refusals above touches it.
  Store store(open_database_path(options.data_dir));
  Accounts accounts(store, options.accounts);
  const auto added = accounts.add_user(email, name, password);
  // The result holds either an error text or the new User.
  if (const auto* err = std::get_if<std::string>(&added)) {
    std::cerr << "tavio-server: " << *err << "\n";
    return 1;
  }
  const User& u = std::get<User>(added);
  std::cout << "added account " << u.email << " (" << u.name << ")" << (u.owner ? ", the owner" : "") << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Looked for before anything else and at any position, so help works even when the environment
  // holds an unusable value.
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << USAGE;
      return 0;
    }
  }
  ServiceOptions options;
  // The environment is read first so that the flags can overwrite it. An unusable
  // TAVIO_SERVER_PORT therefore ends the program even when --port is given.
  if (auto err = options_from_env(process_env(), options)) {
    std::cerr << "tavio-server: " << *err << "\n";
    return 2;
  }
  // Takes the known flags out of `args`, so "--data-dir DIR user add EMAIL" still has "user" in
  // first place below.
  if (auto err = apply_flags(args, options)) {
    std::cerr << "tavio-server: " << *err << "\n" << USAGE;
    return 2;
  }
  // Has to follow both sources, since either may have set the host. It applies to "user add" as
  // well.
  if (auto err = finish_options(options)) {
    std::cerr << "tavio-server: " << *err << "\n";
    return 2;
  }
  // Exceptions from opening the database or starting the service end here as a log entry and
  // status 1.
  try {
    if (!args.empty() && args[0] == "user") return user_command({args.begin() + 1, args.end()}, options);
    if (!args.empty()) {
      std::cerr << "tavio-server: unexpected argument '" << args[0] << "'\n" << USAGE;
      return 2;
    }
    Service service(options);
    // Listening comes before the message because port 0 lets the system choose; the returned
    // number is the one to print.
    const unsigned short port = service.listen();
    service.stop_on_signals();
    // std::endl flushes, so a program reading this through a pipe sees the line before run()
    // starts.
    std::cout << "tavio-server listening on http://" << options.host << ":" << port << std::endl;
    service.run();
    return 0;
  } catch (const std::exception& e) {
    log().critical("{}", e.what());
    return 1;
  }
}
