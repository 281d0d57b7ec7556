// git and GitHub commands: `git` and `gh` run in the project folder, their answers shown in
// the chat; pull-request diffs and issues can also be fed to the model.
#include <optional>
#include <string>
#include <vector>

#include "commands/families.hpp"
#include "commands/runner.hpp"
#include "commands/text.hpp"
#include "common/utf8.hpp"
#include "conversation/turn.hpp"

using namespace std::chrono_literals;

namespace tavio::commands {
namespace {

constexpr const char* DEFAULT_COMMIT_MESSAGE = "Tavio Code: auto-commit";
constexpr const char* DEFAULT_PR_TITLE = "Tavio Code: changes";
constexpr const char* DEFAULT_ISSUE_TITLE = "New issue from Tavio Code";
constexpr const char* DEFAULT_ISSUE_BODY = "Created via Tavio Code";
constexpr const char* REVIEW_PREFIX =
    "[CODE REVIEW \u2014 analise este diff e aponte bugs, melhorias e problemas de seguranca]";
constexpr std::size_t REVIEW_DIFF_CHARS = 8000;
constexpr std::size_t WHOLE = std::string::npos;  // shown uncut

// Runs `leading` plus the argument words of `words_text` in the project folder. On failure
// (an open quote, a program that cannot start, a time-out, output that is not text) the error
// reply is sent and nothing is returned.
asio::awaitable<std::optional<RunOutput>> run_words(CommandContext& ctx, std::vector<std::string> leading,
                                                    std::string_view words_text, std::chrono::seconds timeout,
                                                    bool need_text = true) {
  // The user's words are split into separate arguments and follow the leading ones, so they reach
  // the program as an argument list.
  ArgvOrError a = argv_with_words(std::move(leading), words_text);
  if (!a.error.empty()) {
    respond_error(ctx, a.error);
    co_return std::nullopt;
  }
  RunSpec spec = program_spec(std::move(a.argv), timeout);
  spec.need_text = need_text;
  RunOutput r = co_await run_in_project(ctx.session->project_path, std::move(spec), ctx.stop);
  if (!r.ok()) {
    respond_error(ctx, r.error);
    co_return std::nullopt;
  }
  co_return r;
}

// The same with a fixed argument list.
asio::awaitable<std::optional<RunOutput>> run_fixed(CommandContext& ctx, std::vector<std::string> argv,
                                                    std::chrono::seconds timeout, bool need_text = true) {
  // Empty words text adds nothing, so the arguments are passed exactly as given. Callers use this
  // for values such as titles and commit messages, whose blanks and quotes must not be split.
  co_return co_await run_words(ctx, std::move(argv), "", timeout, need_text);
}

// Output shows only the program's `out`; Combined shows what combined() returns, for commands
// whose useful answer may not be in `out` alone.
enum class Shown { Output, Combined };

// The common shape: run, then reply `prefix` and the chosen output trimmed and cut.
asio::awaitable<void> run_and_show(CommandContext& ctx, std::vector<std::string> leading, std::string_view words_text,
                                   std::chrono::seconds timeout, Shown which, std::size_t cut,
                                   std::string prefix = {}) {
  const auto r = co_await run_words(ctx, std::move(leading), words_text, timeout);
  // run_words has already sent the error reply, so a second one here would close the same command
  // twice.
  if (!r) co_return;
  respond(ctx, prefix + shown(which == Shown::Output ? r->out : r->combined(), cut));
}

// ---- git ----

asio::awaitable<void> cmd_git(CommandContext& ctx) {
  if (ctx.argument.empty()) {
    respond(ctx, "Uso: /git <comando>");
    co_return;
  }
  std::vector<std::string> argv{"git"};
  const std::string prefix = "git " + ctx.argument + "\n\n";
  co_await run_and_show(ctx, std::move(argv), ctx.argument, 15s, Shown::Combined, 3000, prefix);
}

asio::awaitable<void> cmd_status(CommandContext& ctx) {
  std::vector<std::string> argv{"git", "status", "-sb"};
  co_await run_and_show(ctx, std::move(argv), "", 10s, Shown::Output, 2000);
}

asio::awaitable<void> cmd_log(CommandContext& ctx) {
  // The leading arguments end in -n, so the first word of count becomes its value: "/log 5" asks
  // for five commits, and "/log" alone for ten.
  const std::string count = ctx.argument.empty() ? std::string("10") : ctx.argument;
  std::vector<std::string> argv{"git", "log", "--oneline", "-n"};
  co_await run_and_show(ctx, std::move(argv), count, 10s, Shown::Output, 2000);
}

asio::awaitable<void> cmd_push(CommandContext& ctx) {
  std::vector<std::string> argv{"git", "push"};
  co_await run_and_show(ctx, std::move(argv), ctx.argument, 30s, Shown::Combined, 2000);
}

asio::awaitable<void> cmd_pull(CommandContext& ctx) {
  std::vector<std::string> argv{"git", "pull"};
  co_await run_and_show(ctx, std::move(argv), "", 30s, Shown::Combined, 2000);
}

// Without an argument this is a plain git stash; "/stash pop" passes "pop" on as the subcommand.
asio::awaitable<void> cmd_stash(CommandContext& ctx) {
  std::vector<std::string> argv{"git", "stash"};
  co_await run_and_show(ctx, std::move(argv), ctx.argument, 10s, Shown::Combined, 2000);
}

// Stages everything in the project, new and deleted files included, and then commits. The two
// steps are separate runs, so files stay staged if the commit does not go through.
asio::awaitable<void> cmd_commit(CommandContext& ctx) {
  // Only a failure to run stops the commit; what `git add` prints is not used.
  std::vector<std::string> add{"git", "add", "-A"};
  if (!co_await run_fixed(ctx, std::move(add), 5s, false)) co_return;
  // The message is the value of -m, so git never reads it as an option.
  const std::string message = ctx.argument.empty() ? DEFAULT_COMMIT_MESSAGE : ctx.argument;
  // The message is a single argument: "/commit fix the parser" commits with "fix the parser" and
  // not with three words.
  std::vector<std::string> argv{"git", "commit", "-m", message};
  const auto r = co_await run_fixed(ctx, std::move(argv), 10s);
  if (r) respond(ctx, shown(r->combined(), 2000));
}

// Takes back the last commit but keeps its changes staged, since a soft reset moves only HEAD and
// leaves the index and the files alone.
asio::awaitable<void> cmd_undo(CommandContext& ctx) {
  std::vector<std::string> log{"git", "log", "--oneline", "-1"};
  // Read before the reset: afterwards HEAD is the parent, and the log would name the wrong commit.
  const auto last = co_await run_fixed(ctx, std::move(log), 5s);
  if (!last) co_return;
  // Whatever the reset answers, the reply names the commit that was on top.
  std::vector<std::string> reset{"git", "reset", "--soft", "HEAD~1"};
  if (!co_await run_fixed(ctx, std::move(reset), 5s, false)) co_return;
  respond(ctx, "Desfeito: " + trim(last->out));
}

// Only the subcommand is lower-cased, so "/branch CREATE Fix" creates "Fix" with its capital. No
// argument means list.
asio::awaitable<void> cmd_branch(CommandContext& ctx) {
  const HeadAndRest a = split_head(ctx.argument);
  const std::string sub = a.head.empty() ? std::string("list") : ascii_lower(a.head);
  if (sub == "list") {
    // Remote-tracking branches are included, and the branches with the newest commits come first.
    // The list is shown uncut.
    std::vector<std::string> argv{"git", "branch", "-a", "--sort=-committerdate"};
    co_await run_and_show(ctx, std::move(argv), "", 10s, Shown::Output, WHOLE, "Branches:\n\n");
  } else if (sub == "create") {
    if (a.rest.empty()) {
      respond(ctx, "Uso: /branch create <nome>");
      co_return;
    }
    // The rest is split into words, so "/branch create fix main" runs git checkout -b fix main and
    // starts the new branch at main.
    std::vector<std::string> argv{"git", "checkout", "-b"};
    co_await run_and_show(ctx, std::move(argv), a.rest, 10s, Shown::Combined, WHOLE);
  } else if (sub == "switch" || sub == "checkout") {
    if (a.rest.empty()) {
      respond(ctx, "Uso: /branch switch <nome>");
      co_return;
    }
    std::vector<std::string> argv{"git", "checkout"};
    co_await run_and_show(ctx, std::move(argv), a.rest, 10s, Shown::Combined, WHOLE);
  } else {
    respond(ctx, "Uso: /branch [list|create|switch] [nome]");
  }
}

// ---- GitHub ----

// "list" of /pr and /issue: the heading, an empty line and the output, or `none` when the
// output is empty.
asio::awaitable<void> gh_list(CommandContext& ctx, const char* kind, const char* heading, const char* none) {
  std::vector<std::string> argv{"gh", kind, "list", "--limit", "10"};
  const auto r = co_await run_fixed(ctx, std::move(argv), 15s);
  if (!r) co_return;
  const std::string out = trim(r->out);
  respond(ctx, std::string(heading) + "\n\n" + (out.empty() ? std::string(none) : out));
}

// Splits off the subcommand and handles each one on its own; an empty argument lists the pull
// requests. Numbers and other words after the subcommand are handed to gh.
asio::awaitable<void> cmd_pr(CommandContext& ctx) {
  const HeadAndRest a = split_head(ctx.argument);
  const std::string sub = a.head.empty() ? std::string("list") : ascii_lower(a.head);
  if (sub == "list") {
    co_await gh_list(ctx, "pr", "Pull Requests:", "Nenhum PR aberto");
  } else if (sub == "create") {
    const std::string title = a.rest.empty() ? DEFAULT_PR_TITLE : a.rest;
    // The title stays one argument, blanks included, and takes precedence over the one --fill
    // would derive; --fill supplies the body from the commits.
    std::vector<std::string> argv{"gh", "pr", "create", "--title", title, "--fill"};
    const auto r = co_await run_fixed(ctx, std::move(argv), 30s);
    if (r) respond(ctx, shown(r->combined(), 2000));
  } else if (sub == "view") {
    // The number may be left out: gh then takes the pull request of the current branch.
    std::vector<std::string> argv{"gh", "pr", "view"};
    co_await run_and_show(ctx, std::move(argv), a.rest, 15s, Shown::Output, 3000);
  } else if (sub == "diff") {
    std::vector<std::string> argv{"gh", "pr", "diff"};
    const auto r = co_await run_words(ctx, std::move(argv), a.rest, 15s);
    if (!r) co_return;
    const std::string diff = trim(r->out);
    // The diff also joins the history as a user message, without starting a turn. The history gets
    // more than the chat: of a diff of 6000 characters, 5000 are kept there and 3000 are shown. An
    // empty diff adds no message.
    if (!diff.empty()) ctx.session->messages.push_back(user_entry("[PR DIFF]\n" + cp_prefix(diff, 5000)));
    respond(ctx, "PR Diff:\n\n" + cp_prefix(diff, 3000));
  } else if (sub == "checkout") {
    if (a.rest.empty()) {
      respond(ctx, "Uso: /pr checkout <numero>");
      co_return;
    }
    std::vector<std::string> argv{"gh", "pr", "checkout"};
    co_await run_and_show(ctx, std::move(argv), a.rest, 15s, Shown::Combined, 1000);
  } else {
    respond(ctx, "Uso: /pr [list|create|view|diff|checkout] [args]");
  }
}

// Same layout as /pr: list by default, otherwise the subcommand decides.
asio::awaitable<void> cmd_issue(CommandContext& ctx) {
  const HeadAndRest a = split_head(ctx.argument);
  const std::string sub = a.head.empty() ? std::string("list") : ascii_lower(a.head);
  if (sub == "list") {
    co_await gh_list(ctx, "issue", "Issues:", "Nenhuma issue aberta");
  } else if (sub == "view") {
    if (a.rest.empty()) {
      respond(ctx, "Uso: /issue view <numero>");
      co_return;
    }
    std::vector<std::string> argv{"gh", "issue", "view"};
    const auto r = co_await run_words(ctx, std::move(argv), a.rest, 15s);
    if (!r) co_return;
    // Cut once, so the history and the chat hold the same text, unlike /pr diff.
    const std::string issue = shown(r->out, 3000);
    // "/issue view 12" is stored under the heading "[ISSUE #12]", which tells the model which
    // issue the text belongs to.
    if (!issue.empty()) ctx.session->messages.push_back(user_entry("[ISSUE #" + a.rest + "]\n" + issue));
    respond(ctx, issue);
  } else if (sub == "create") {
    const std::string title = a.rest.empty() ? DEFAULT_ISSUE_TITLE : a.rest;
    // Title and body are both given on the command line, so gh does not need to ask for them.
    std::vector<std::string> argv{"gh", "issue", "create", "--title", title, "--body", DEFAULT_ISSUE_BODY};
    const auto r = co_await run_fixed(ctx, std::move(argv), 15s);
    if (r) respond(ctx, shown(r->combined(), 1000));
  } else {
    respond(ctx, "Uso: /issue [list|view|create] [args]");
  }
}

// Has the model review a diff: the unstaged changes of the project without an argument, or the
// pull request named by the argument.
asio::awaitable<void> cmd_review(CommandContext& ctx) {
  std::vector<std::string> leading = ctx.argument.empty() ? std::vector<std::string>{"git", "diff"}
                                                          : std::vector<std::string>{"gh", "pr", "diff"};
  // In the git diff case the argument is empty and adds no words; in the other it selects the pull
  // request.
  const auto r = co_await run_words(ctx, std::move(leading), ctx.argument, 15s);
  if (!r) co_return;
  const std::string diff = trim(r->out);
  if (diff.empty()) {
    respond(ctx, "Nenhum diff para revisar.");
    co_return;
  }
  // Only the first 8000 characters of the diff go into the request, so the end of a longer one is
  // not reviewed.
  std::string request = std::string(REVIEW_PREFIX) + "\n\n" + cp_prefix(diff, REVIEW_DIFF_CHARS);
  // From here the request runs as a conversation turn under the command's stop token, so a cancel
  // reaches it too. This path sends no respond() of its own.
  co_await conversation::handle_message(ctx.session, std::move(request), ctx.stop);
}

}  // namespace

std::span<const CommandEntry> git_commands() {
  // Static for the same reason as in the other families: the span refers to this array after the
  // function has returned.
  static constexpr CommandEntry COMMANDS[] = {
      {"/git", cmd_git},       {"/status", cmd_status}, {"/log", cmd_log},     {"/commit", cmd_commit},
      {"/undo", cmd_undo},     {"/push", cmd_push},     {"/pull", cmd_pull},   {"/branch", cmd_branch},
      {"/stash", cmd_stash},   {"/review", cmd_review}, {"/pr", cmd_pr},       {"/issue", cmd_issue},
  };
  return COMMANDS;
}

}  // namespace tavio::commands
