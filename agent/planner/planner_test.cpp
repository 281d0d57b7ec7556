// The planner's readers of model answers and its task file.
#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "planner/planner.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_project.hpp"

namespace tavio::planner {
namespace {

using testing::TempProject;

// Takes a whole string rather than a single char, so a character of two bytes can be repeated: 400
// times "\xC3\xA9" is 400 characters in 800 bytes.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// decide_planning reads the model's answer first. If an object in it parses, that object decides
// and the request is not weighed. Otherwise a rule on the request decides: it must be long and
// also hold a word such as "files" or "framework", in either letter case. The two fixed Portuguese
// reasons tell which way the rule went, so the reason column also shows which path was taken.
TEST(DecidePlanning, AnswersAndTheRule) {
  const std::string long_with_files = repeat("x", 590) + " many files";       // 601 characters
  const std::string long_without = repeat("x", 601);
  const std::string exactly_500 = repeat("x", 494) + " files";                // 500 characters
  // Counted in bytes, 806 would pass the 500 limit and the word "files" is present, so the rule
  // would ask for a plan. Counted in characters, 406 stays below it.
  const std::string long_in_bytes = repeat("\xC3\xA9", 400) + " files";       // 406 characters, 806 bytes
  struct Case {
    std::string name, answer, request;
    bool needs;
    std::string reason;
  };
  // The "no member" row pairs a request that the rule would accept with an object that lacks
  // needs_planning. The expected false with reason "r" shows that a parsed object without the
  // member means no plan, and does not hand over to the rule.
  const std::vector<Case> cases = {
      {"object", R"({"needs_planning": true, "reason": "sistema completo"})", "x", true, "sistema completo"},
      {"object in prose", "Claro!\n{\"needs_planning\": false, \"reason\": \"pergunta\"}\nAbs", "x", false, "pergunta"},
      {"no reason", R"(```json
{"needs_planning": true}
```)", "x", true, ""},
      {"no member", R"({"reason": "r"})", long_with_files, false, "r"},
      {"first object wins", R"({"needs_planning": false} {"needs_planning": true})", "x", false, ""},
      // The shortest text to the next "}" of a nested object does not parse: the rule decides.
      {"nested object", R"({"needs_planning": true, "extra": {"a": 1}})", "short", false, "resposta direta"},
      {"nested, long request", R"({"needs_planning": false, "x": {}})", long_with_files, true,
       "prompt longo com multiplos arquivos"},
      {"no braces, long request", "sim, precisa", long_with_files, true, "prompt longo com multiplos arquivos"},
      {"upper-case word", "", repeat("y", 595) + " FRAMEWORK", true, "prompt longo com multiplos arquivos"},
      {"no braces, no word", "sim", long_without, false, "resposta direta"},
      {"500 characters is not long", "sim", exactly_500, false, "resposta direta"},
      {"characters, not bytes", "sim", long_in_bytes, false, "resposta direta"},
      {"broken JSON", R"({"needs_planning": tru})", "x", false, "resposta direta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanDecision d = decide_planning(c.answer, c.request);
    EXPECT_EQ(d.needs_planning, c.needs);
    EXPECT_EQ(d.reason, c.reason);
  }
}

// parse_plan takes the text from the first "{" to the last "}", unlike decide_planning, because a
// plan nests objects inside its steps. The price is that a brace in the prose after the plan
// spoils the parse.
TEST(ParsePlan, TheLongestObjectIsThePlan) {
  const std::string answer = R"(Aqui esta o plano:
```json
{
  "steps": [
    {"description": "base", "files": ["src/A.php", "src/B.php"]},
    {"id": 7, "description": "core", "files": ["src/Core.php"], "status": "running", "owner": {"team": "x"}},
    {"description": "docs"}
  ]
}
```
Qualquer duvida {pergunte}.)";
  // The longest text ends at the last "}", past the fence: that does not parse.
  std::string error;
  EXPECT_FALSE(parse_plan(answer, &error).has_value());
  EXPECT_FALSE(error.empty());

  // Cutting the answer before the closing fence makes the plan's own "}" the last one, so the same
  // text now parses.
  const auto steps = parse_plan(answer.substr(0, answer.find("```\nQualquer")), &error);
  ASSERT_TRUE(steps.has_value());
  ASSERT_EQ(steps->size(), 3u);
  // Missing members are appended after the ones the model gave: the id from the step's index,
  // status "pending" and an empty output.
  EXPECT_EQ(dump_ascii((*steps)[0]),
            R"({"description":"base","files":["src/A.php","src/B.php"],"id":0,"status":"pending","output":""})");
  // The model's id 7 gives way to the index 1 but keeps its place in the member order. The status
  // "running" and the unknown member "owner" are carried through unchanged.
  EXPECT_EQ(dump_ascii((*steps)[1]),
            R"({"id":1,"description":"core","files":["src/Core.php"],"status":"running","owner":{"team":"x"},"output":""})");
  EXPECT_EQ((*steps)[2]["files"], json::array());
}

// Three outcomes are kept apart: a plan that may have zero steps, no object at all (no value and
// no error), and an object that cannot be used (no value, with an error). In "} antes {" the last
// "}" comes before the first "{", which counts as no object.
TEST(ParsePlan, EmptyAndUnreadablePlans) {
  struct Case {
    std::string answer;
    bool parsed;
    bool error;  // a reason is given
    std::size_t steps;
  };
  const std::vector<Case> cases = {
      {"{}", true, false, 0},
      {R"({"steps": []})", true, false, 0},
      {"nenhum plano", false, false, 0},
      {"} antes {", false, false, 0},
      {R"({"steps": [{"files": ["a"]})", false, true, 0},
      {R"({"steps": "tudo"})", false, true, 0},
      {R"({"steps": ["src/A.php"]})", false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string error;
    const auto steps = parse_plan(c.answer, &error);
    EXPECT_EQ(steps.has_value(), c.parsed);
    EXPECT_EQ(!error.empty(), c.error);
    // The step count is compared where a plan was returned; in the failing rows the 0 is a filler.
    if (steps) {
      EXPECT_EQ(steps->size(), c.steps);
    }
  }
}

// ---- extract_php_files ----

const std::string USER_CODE =
    "<?php\n\nnamespace App\\Models;\n\nclass User\n{\n    public function __construct(public string $name) {}\n}";
// The `use App\Models\User;` line names another class, so a path taken from this code must come
// from the namespace line and the interface name: src/Repositories/UserRepository.php.
const std::string REPO_CODE =
    "<?php\n\nnamespace App\\Repositories;\n\nuse App\\Models\\User;\n\ninterface UserRepository\n{\n    public "
    "function find(int $id): ?User;\n}";

// Drops the order in which files were found and sorts by path, for tests that care about which
// paths came out. Tests of order index the ExtractedFiles directly.
std::map<std::string, std::string> as_map(const ExtractedFiles& files) { return {files.begin(), files.end()}; }

// The accepted forms differ on purpose: a heading with backticks and a php fence, then a bold path
// with a line of prose before an untagged fence. The short block, the block without PHP and the
// path on a bare line add no file.
TEST(ExtractPhpFiles, PathHeadingsAndBoldPaths) {
  const std::string answer = "Vou implementar os arquivos.\n\n### `src/Models/User.php`\n\n```php\n" + USER_CODE +
                             "\n```\n\n**src/Repositories/UserRepository.php**\nA interface:\n```\n" + REPO_CODE +
                             "\n```\n\n## app/Tiny.php\n```php\n<?php echo 1;\n```\n"
                             "#### tests/UserTest.php\n```php\nsem codigo php aqui, apenas texto longo o bastante\n```\n"
                             "src/Docs/for.php\n```php\n" + USER_CODE + "\n```\n";
  const ExtractedFiles files = extract_php_files(answer, {"src/Models/User.php", "src/Repositories/UserRepository.php"});
  ASSERT_EQ(files.size(), 2u);
  // The code is compared exactly, so a block found through its path must come without its fences,
  // unlike the pieces cut at "<?php" in the namespace test.
  EXPECT_EQ(files[0], (std::pair<std::string, std::string>{"src/Models/User.php", USER_CODE}));
  EXPECT_EQ(files[1], (std::pair<std::string, std::string>{"src/Repositories/UserRepository.php", REPO_CODE}));
}

TEST(ExtractPhpFiles, ALaterBlockOfTheSamePathReplacesTheEarlierInItsPlace) {
  const std::string fixed = USER_CODE + "\n// fixed";
  const std::string answer = "### src/A.php\n```php\n" + USER_CODE + "\n```\n### src/B.php\n```php\n" + REPO_CODE +
                             "\n```\n### src/A.php\n```php\n" + fixed + "\n```\n### src/C.php\n```php\n" + REPO_CODE +
                             "\n```\n";
  const ExtractedFiles files = extract_php_files(answer);
  // Four blocks but three paths. The same code under B and C still counts as two files, since the
  // path is what identifies a file.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].first, "src/A.php");
  EXPECT_EQ(files[0].second, fixed);
  EXPECT_EQ(files[1].first, "src/B.php");
}

TEST(ExtractPhpFiles, NamespaceAndClassGiveThePath) {
  const std::string order =
      "<?php\n\nnamespace SagaTest\\Domain\\Orders;\n\nfinal class Order\n{\n    private array $items = [];\n}";
  // A namespace of one segment is kept in the path: Geometry and Shape give
  // src/Geometry/Shape.php. With more segments the first is dropped, so SagaTest\Domain\Orders and
  // Order give src/Domain/Orders/Order.php.
  const std::string shape = "<?php\nnamespace Geometry;\n\nabstract class Shape\n{\n    abstract public function area(): float;\n}";
  // No path is written in this answer, so the files must come from the code itself. The short
  // "<?php // curto" at the end gives no file, but it does end the Shape piece.
  const std::string answer = "Segue o codigo:\n```php\n" + USER_CODE + "\n```\n\n```php\n" + order + "\n```\n" +
                             shape + "\n\n<?php // curto\n";
  const auto files = as_map(extract_php_files(answer));
  ASSERT_EQ(files.size(), 3u);
  // A piece runs to the next "<?php", the fences and the text between included.
  EXPECT_EQ(files.at("src/Models/User.php"), USER_CODE + "\n```\n\n```php");
  // White space at the end of a piece is trimmed: the newline after the closing fence is gone,
  // while the fence itself stays.
  EXPECT_EQ(files.at("src/Domain/Orders/Order.php"), order + "\n```");
  EXPECT_EQ(files.at("src/Geometry/Shape.php"), shape);

  // An expected path that names the class takes the piece.
  const auto expected = as_map(extract_php_files(answer, {"src/Entity/UserEntity.php", "src/Domain/Orders/Order.php"}));
  // The match is on part of the file name: UserEntity.php contains the class name User. The piece
  // then goes to that path instead of the one from its namespace, while Shape, which matches no
  // expected path, still falls back to its namespace.
  EXPECT_EQ(expected.count("src/Entity/UserEntity.php"), 1u);
  EXPECT_EQ(expected.count("src/Models/User.php"), 0u);
  EXPECT_EQ(expected.count("src/Domain/Orders/Order.php"), 1u);
  EXPECT_EQ(expected.count("src/Geometry/Shape.php"), 1u);
}

TEST(ExtractPhpFiles, ClassNameFindsExpectedFilesWithoutNamespace) {
  const std::string shape = "<?php\n\ninterface Shape\n{\n    public function area(): float;\n}";
  const std::string shape_bar = "<?php\n\nclass ShapeBar\n{\n}";
  // ShapeBar comes first, so a match on the mere beginning of the name would give its code to
  // Shape.php.
  const std::string answer = "Texto com class Circle em prosa.\n```php\n" + shape_bar + "\n```\n```php\n" + shape +
                             "\n```\nFim.";
  const auto files = as_map(extract_php_files(answer, {"src/Geometry/Shape.php", "src/Geometry/Circle.php"}));
  ASSERT_EQ(files.size(), 1u);  // Circle is only named in prose; ShapeBar is not Shape
  EXPECT_EQ(files.at("src/Geometry/Shape.php"), shape + "\n```\nFim.");
}

// A path heading, a class and a matching expected path are not enough: without "<?php" in the text
// nothing is extracted.
TEST(ExtractPhpFiles, NoPhpNoFiles) {
  const std::string answer =
      "### src/app.ts\n```ts\nexport class App {}\n```\n**src/Main.php**\n```\nclass Main { /* sem abertura php */ }\n```\n";
  EXPECT_TRUE(extract_php_files(answer, {"src/app.ts", "src/Main.php", "src/App.php"}).empty());
  EXPECT_TRUE(extract_php_files("").empty());
}

// When the headings already gave as many files as expected (and at least 3), the pieces are not
// looked at: a stray piece with a namespace adds nothing.
TEST(ExtractPhpFiles, HeadingsThatGaveEnoughStopTheCascade) {
  std::string answer;
  for (const char* p : {"src/A.php", "src/B.php", "src/C.php"}) answer += std::string("### ") + p + "\n```php\n" + REPO_CODE + "\n```\n";
  answer += USER_CODE + "\n";
  // One file is expected and three were found, which meets both conditions, so the stray User
  // class is left out.
  EXPECT_EQ(extract_php_files(answer, {"src/A.php"}).size(), 3u);
  // Four expected files: the pieces are read too, each namespace and class once.
  const auto more = as_map(extract_php_files(answer, {"src/A.php", "src/B.php", "src/C.php", "src/D.php"}));
  std::vector<std::string> paths;
  for (const auto& f : more) paths.push_back(f.first);
  // Three found is fewer than the four expected, so the pieces are read. The three headed blocks
  // are pieces as well, but they share one namespace and class and together add a single
  // UserRepository.php; the stray class adds User.php. Nothing is made up for D.php.
  EXPECT_EQ(paths, (std::vector<std::string>{"src/A.php", "src/B.php", "src/C.php", "src/Models/User.php",
                                             "src/Repositories/UserRepository.php"}));
}

// ---- the task file ----

json two_steps() {
  // B is listed before A, and A appears in both steps, so the tests can tell whether paths are
  // sorted and counted once.
  return json::array({json{{"id", 0}, {"description", "base"}, {"files", {"src/B.php", "src/A.php"}}, {"status", "pending"}, {"output", ""}},
                      json{{"id", 1}, {"description", "core"}, {"files", {"src/Core.php", "src/A.php"}}, {"status", "pending"}, {"output", ""}}});
}

TEST(PlannerDB, StepsFilesAndStatusRoundTrip) {
  TempProject project;
  {
    // The inner block ends this object's life before the file is opened again, so the checks after
    // it rest on what was saved to disk.
    PlannerDB db(project.root());
    const json task = db.create_task("task_1", "Crie o sistema de pedidos \xE2\x80\x94 a\xC3\xA7\xC3\xA3o", two_steps());
    EXPECT_EQ(task["status"], "planned");
    EXPECT_TRUE(task["created_at"].is_number_float());
    // Four entries in the steps give three paths, sorted and without the repeated src/A.php.
    EXPECT_EQ(db.get_missing_files("task_1"), (std::vector<std::string>{"src/A.php", "src/B.php", "src/Core.php"}));

    db.update_step("task_1", 0, "running", "");
    EXPECT_EQ(db.get_task("task_1")["status"], "running");
    db.update_step("task_1", 0, "completed", "", {{"src/B.php", "<?php // b"}, {"src/A.php", "<?php // a"}});
    // One completed step beside a pending one leaves the task running. It completes when the
    // second step is skipped, so a skipped step counts as finished.
    EXPECT_EQ(db.get_task("task_1")["status"], "running");
    db.update_step("task_1", 1, "skipped", "");
    EXPECT_EQ(db.get_task("task_1")["status"], "completed");
    // Files added this way belong to the task and to no step, which is why step 1 has no
    // generated_count further down, while step 0 has 2 from the files passed to its update.
    db.add_generated_files("task_1", {{"src/Core.php", "<?php // core"}});
    EXPECT_TRUE(db.get_missing_files("task_1").empty());
    EXPECT_TRUE(db.get_task("nope").is_null());
  }
  PlannerDB again(project.root());
  const json task = again.get_task("task_1");
  ASSERT_TRUE(task.is_object());
  EXPECT_EQ(task["prompt"], "Crie o sistema de pedidos \xE2\x80\x94 a\xC3\xA7\xC3\xA3o");
  EXPECT_EQ(task["steps"][0]["status"], "completed");
  EXPECT_EQ(task["steps"][0]["generated_count"], 2);
  EXPECT_FALSE(task["steps"][1].contains("generated_count"));
  EXPECT_EQ(task["generated_files"],
            (json{{"src/B.php", "<?php // b"}, {"src/A.php", "<?php // a"}, {"src/Core.php", "<?php // core"}}));

  // Indented by 2 spaces, members in their order, text outside ASCII as it is.
  const std::string text = project.read(TASK_FILE);
  EXPECT_EQ(text, again.file_text());
  // rfind with position 0 tests for a prefix. The expected text stops before the value of
  // created_at, which differs from run to run.
  EXPECT_EQ(text.rfind("{\n  \"tasks\": {\n    \"task_1\": {\n      \"id\": \"task_1\",\n      \"prompt\": \"Crie o sistema de pedidos \xE2\x80\x94 a\xC3\xA7\xC3\xA3o\",\n      \"status\": \"completed\",\n      \"created_at\": ", 0), 0u) << text;
  // Generated files are saved in the order they were added, B before A, whereas get_missing_files
  // sorts its result.
  EXPECT_NE(text.find("\n      \"generated_files\": {\n        \"src/B.php\": \"<?php // b\","), std::string::npos);
}

TEST(PlannerDB, ASameIdReplacesTheTaskAndOthersStay) {
  TempProject project;
  PlannerDB db(project.root());
  db.create_task("task_1", "first", two_steps());
  db.create_task("task_2", "second", json::array());
  db.create_task("task_1", "again", json::array());
  // A second object on the same root reads the file while the first still exists, so create_task
  // must have saved before it returned.
  PlannerDB reread(project.root());
  ASSERT_EQ(reread.data()["tasks"].size(), 2u);
  EXPECT_EQ(reread.get_task("task_1")["prompt"], "again");
  EXPECT_TRUE(reread.get_task("task_1")["steps"].empty());
  EXPECT_EQ(reread.get_task("task_2")["prompt"], "second");
}

TEST(PlannerDB, ContextInPathOrderWithinItsLimit) {
  TempProject project;
  PlannerDB db(project.root());
  db.create_task("t", "p", two_steps());
  EXPECT_EQ(db.get_rag_context("t"), "");
  // The code for A is two characters in four bytes, so a limit counted in bytes would give
  // different results below.
  db.update_step("t", 0, "completed", "", {{"src/B.php", "bb"}, {"src/A.php", "\xC3\xA1\xC3\xA1"}});
  db.add_generated_files("t", {{"src/Core.php", "cc"}});
  const std::string a = "// === src/A.php ===\n\xC3\xA1\xC3\xA1\n";
  const std::string b = "// === src/B.php ===\nbb\n";
  const std::string core = "// === src/Core.php ===\ncc\n";
  EXPECT_EQ(db.get_rag_context("t"), a + "\n" + b + "\n" + core);
  // The limit counts characters of whole entries; the first that does not fit ends the context.
  EXPECT_EQ(db.get_rag_context("t", cp_count(a) + cp_count(b)), a + "\n" + b);
  // Both entries have 24 characters, heading and newlines included. A limit of 48 admits both,
  // although the blank line that joins them makes the result 49 characters long. At 47 the second
  // is left out whole rather than cut.
  EXPECT_EQ(db.get_rag_context("t", cp_count(a) + cp_count(b) - 1), a);
  EXPECT_EQ(db.get_rag_context("t", cp_count(a) - 1), "");
  EXPECT_EQ(db.get_rag_context("unknown"), "");
}

TEST(PlannerDB, AnUnreadableFileCountsAsEmpty) {
  // The four contents fail at different points: broken JSON, valid JSON that is not an object, an
  // object whose "tasks" is not an object, and bytes that are not UTF-8.
  for (const std::string content : {"{ not json", "[1, 2]", R"({"tasks": []})", "\xFF\xFE"}) {
    SCOPED_TRACE(content);
    TempProject project({{TASK_FILE, content}});
    PlannerDB db(project.root());
    EXPECT_EQ(db.data(), (json{{"tasks", json::object()}}));
    // The next save replaces the unreadable content with a valid file, so whatever the old file
    // held is gone after the first task is created.
    db.create_task("t", "p", json::array());
    EXPECT_EQ(json::parse(project.read(TASK_FILE))["tasks"].size(), 1u);
  }
}

TEST(PlannerDB, AFailedSaveIsLoggedAndTheTaskStaysInMemory) {
  TempProject project;
  PlannerDB db(project.root());
  db.create_task("t", "p", two_steps());
  const std::string before = project.read(TASK_FILE);
  testing::LogCapture log;
  {
    // Ten bytes above the present size cannot hold the 4096 bytes of code added below, so the save
    // must fail.
    testing::FileSizeLimit limit(before.size() + 10);
    db.update_step("t", 0, "completed", "", {{"src/A.php", std::string(4096, 'a')}});
  }
  EXPECT_NE(log.text().find("Planner: falha ao salvar: "), std::string::npos);
  EXPECT_EQ(project.read(TASK_FILE), before);  // the old file stays whole
  EXPECT_EQ(db.get_task("t")["steps"][0]["status"], "completed");
  // Memory runs ahead of the disk here: src/A.php counts as generated for both steps that list it,
  // although the saved file knows nothing of it.
  EXPECT_EQ(db.get_missing_files("t"), (std::vector<std::string>{"src/B.php", "src/Core.php"}));
}

}  // namespace
}  // namespace tavio::planner
