/*
 * Checks t() and the MESSAGES catalogue against literal texts held here. The kFilled rows are the
 * shared reference: one test takes their keys as the exact set each locale must hold, another
 * fills each row in both languages and compares whole strings. The remaining tests cover the two
 * stages of t(): the lookup, with its fallbacks for an unknown locale or key, and the filling of
 * placeholders, which is skipped when no values are given. The tests change no shared state, so
 * they can run in any order.
 */
#include "i18n/i18n.hpp"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace tavio::i18n {
namespace {

// One catalogue key, the values that fill it and the exact result in each language. Where a text
// has no placeholder, the row carries either a value named "unused", which still sends the text
// through the filling step, or an empty map, which makes t() return it as stored. Both paths must
// give the same plain text: planner.detecting takes the first, turn.stopped the second.
struct Filled {
  const char* key;
  // One map serves both languages, so it must cover the placeholders of either text. If only the
  // Portuguese text used a name that is absent here, t() would return that text with its braces
  // and the pt_br comparison would fail.
  Values values;
  // The whole text after filling, compared character by character. Leading newlines, spaces and
  // asterisks count: planner.done with total 7 must begin with a newline, and sessions.current
  // with a space.
  const char* en;
  const char* pt_br;
};

// Every key filled with its placeholders in both languages.
const Filled kFilled[] = {
    {"planner.activated", {{"reason", "many files"}}, "Planning activated: many files",
     "Planejamento ativado: many files"},
    {"planner.plan_created", {{"steps", "3"}, {"details", "1. a\n2. b"}}, "**Plan (3 steps):**\n1. a\n2. b",
     "**Plano (3 etapas):**\n1. a\n2. b"},
    {"planner.step_done", {{"step", "2"}, {"count", "4"}, {"files", "a.py, b.py"}},
     "**Step 2:** 4 files generated (a.py, b.py)", "**Etapa 2:** 4 arquivos gerados (a.py, b.py)"},
    {"planner.done", {{"total", "7"}}, "\n**Done:** 7 files generated.", "\n**Concluido:** 7 arquivos gerados."},
    {"planner.missing", {{"count", "2"}, {"files", "x.c, y.c"}}, "\n*Missing 2 files: x.c, y.c*",
     "\n*Faltaram 2 arquivos: x.c, y.c*"},
    {"planner.failed", {{"error", "timeout"}}, "\n*Planning failed: timeout. Falling back to normal mode.*",
     "\n*Planejamento falhou: timeout. Seguindo modo normal.*"},
    {"planner.detecting", {{"unused", "x"}}, "Checking if task needs planning...",
     "Analisando se a tarefa precisa de planejamento..."},
    {"planner.not_needed", {{"unused", "x"}}, "Simple task, responding directly.",
     "Tarefa simples, respondendo direto."},
    {"sequential.warning", {{"unused", "x"}},
     "**Sequential mode enabled.** Each file will be generated individually with auto-feeding RAG. Quality will "
     "be higher but execution time will be longer (~3-4 min for large projects).",
     "**Modo sequencial ativado.** Cada arquivo sera gerado individualmente com RAG auto-alimentado. A qualidade "
     "sera maior mas o tempo de execucao sera maior (~3-4 min para projetos grandes)."},
    {"sequential.generating", {{"current", "1"}, {"total", "5"}, {"file", "src/app.ts"}},
     "Generating 1/5: `src/app.ts`", "Gerando 1/5: `src/app.ts`"},
    {"sequential.done", {{"count", "4"}, {"total", "5"}, {"time", "12.5"}},
     "**Sequential mode complete:** 4/5 files generated in 12.5s.",
     "**Modo sequencial concluido:** 4/5 arquivos gerados em 12.5s."},
    {"sequential.on", {{"unused", "x"}},
     "Sequential mode enabled. Files will be generated one at a time with auto-feeding RAG. Quality A, longer time.",
     "Modo sequencial ativado. Arquivos serao gerados 1 por vez com RAG auto-alimentado. Qualidade A, tempo maior."},
    {"sequential.off", {{"unused", "x"}}, "Sequential mode disabled. Normal generation.",
     "Modo sequencial desativado. Geracao normal."},
    {"sequential.status", {{"status", "ON"}}, "Sequential mode: ON", "Modo sequencial: ON"},
    {"rag.hybrid_built", {{"mode", "full"}, {"files", "10"}, {"chunks", "42"}, {"budget", "80"}},
     "Hybrid RAG: mode=full, 10 files, 42 chunks, budget=80K chars",
     "RAG Hibrido: modo=full, 10 arquivos, 42 chunks, budget=80K chars"},
    {"rag.inactive", {{"unused", "x"}}, "RAG not indexed. Use /rag to index.", "RAG nao indexado. Use /rag para indexar."},
    {"rag.disabled", {{"unused", "x"}}, "RAG disabled.", "RAG desativado."},
    {"rag.reactivated", {{"mode", "rag"}, {"files", "3"}, {"chunks", "9"}},
     "Hybrid RAG reactivated: mode=rag, 3 files, 9 chunks", "RAG Hibrido reativado: modo=rag, 3 arquivos, 9 chunks"},
    {"model.current", {{"model", "q7-pro"}}, "Current model: q7-pro\nUsage: /model <name>\nModels: q7-flash, q7-pro",
     "Modelo atual: q7-pro\nUso: /model <nome>\nModelos: q7-flash, q7-pro"},
    {"model.invalid", {{"model", "gpt-9"}, {"available", "q7-flash, q7-pro, gpt-oss-20b"}},
     "Invalid model: gpt-9\nAvailable: q7-flash, q7-pro, gpt-oss-20b",
     "Modelo invalido: gpt-9\nDisponiveis: q7-flash, q7-pro, gpt-oss-20b"},
    {"model.changed", {{"model", "q7-flash"}}, "Model changed to: q7-flash", "Modelo trocado para: q7-flash"},
    {"models.list", {{"model", "q7-flash"}},
     "Available models:\n\nQ7 Flash (mimo-v2-flash):\n  Xiaomi, t=0.3, ~150 t/s, B+(8.6)\n"
     "  Best for: chat, code, quick tasks\n\nQ7 Pro (mimo-v2-pro):\n  Xiaomi, t=0.6, ~120 t/s, B+(8.6)\n"
     "  Best for: complex tasks, vision, reasoning\n\ngpt-oss-20b (local):\n  Local GPU, 128K window, ~200 t/s\n"
     "  Best for: testing, development\n\nCurrent model: q7-flash\nTo switch: /model q7-flash | q7-pro | gpt-oss-20b",
     "Modelos disponiveis:\n\nQ7 Flash (mimo-v2-flash):\n  Xiaomi, t=0.3, ~150 t/s, B+(8.6)\n"
     "  Ideal pra: chat, codigo, tarefas rapidas\n\nQ7 Pro (mimo-v2-pro):\n  Xiaomi, t=0.6, ~120 t/s, B+(8.6)\n"
     "  Ideal pra: tarefas complexas, visao, raciocinio\n\ngpt-oss-20b (local):\n  GPU local, 128K janela, ~200 t/s\n"
     "  Ideal pra: testes, desenvolvimento\n\nModelo atual: q7-flash\n"
     "Para trocar: /model q7-flash | q7-pro | gpt-oss-20b"},
    {"locale.changed", {{"locale", "English"}}, "Language changed to: English", "Idioma alterado para: English"},
    {"locale.current", {{"locale", "en"}}, "Current language: en. Use /lang en or /lang pt_BR to switch.",
     "Idioma atual: en. Use /lang en ou /lang pt_BR para trocar."},
    {"welcome.first_run", {{"unused", "x"}},
     "Welcome to Tavio Code by Norvale!\n\nDefault language: English\nTo switch to Portuguese: /lang pt_BR\n\n"
     "Type /help to see available commands.",
     "Bem-vindo ao Tavio Code by Norvale!\n\nIdioma padrao: English\nPara mudar para Portugues: /lang pt_BR\n\n"
     "Digite /help para ver os comandos disponiveis."},
    {"turn.stopped", {}, "[Answer stopped by the user]", "[Resposta interrompida pelo usuario]"},
    {"turn.cut", {}, "[Answer cut off before its end]", "[Resposta cortada antes do fim]"},
    {"sessions.none", {}, "No saved conversation in this project.", "Nenhuma conversa salva neste projeto."},
    {"sessions.header", {}, "Saved conversations of this project:", "Conversas salvas neste projeto:"},
    {"sessions.line", {{"n", "2"}, {"time", "2026-12-18 07:00:00"}, {"count", "3"}, {"title", "fix it"}},
     "2. 2026-12-18 07:00:00 \u2014 3 messages \u2014 fix it", "2. 2026-12-18 07:00:00 \u2014 3 mensagens \u2014 fix it"},
    {"sessions.current", {}, " (current)", " (atual)"},
    {"resume.usage", {}, "Usage: /resume [n] (n from the /sessions list)", "Uso: /resume [n] (n da lista de /sessions)"},
    {"resume.done", {{"count", "4"}}, "Conversation resumed: 4 messages", "Conversa retomada: 4 mensagens"},
    {"resume.unreadable", {{"n", "1"}}, "Error: conversation 1 cannot be read", "Erro: a conversa 1 nao pode ser lida"},
    {"rewind.none", {}, "No message in this conversation.", "Nenhuma mensagem nesta conversa."},
    {"rewind.header", {}, "Messages of this conversation (/rewind N goes back to just before message N):",
     "Mensagens desta conversa (/rewind N volta para antes da mensagem N):"},
    {"rewind.line", {{"n", "2"}, {"words", "fix it"}}, "2. fix it", "2. fix it"},
    {"rewind.line_files", {{"n", "2"}, {"words", "fix it"}, {"files", "a.txt, b.txt"}},
     "2. fix it \u2014 files: a.txt, b.txt", "2. fix it \u2014 arquivos: a.txt, b.txt"},
    {"rewind.usage", {}, "Usage: /rewind [N] [--force] (N from the /rewind list)",
     "Uso: /rewind [N] [--force] (N da lista de /rewind)"},
    {"rewind.no_project", {}, "Error: no project open", "Erro: nenhum projeto aberto"},
    {"rewind.replaced", {{"n", "3"}},
     "Cannot go back to before message 3: the history was replaced after it (by /compact or /load).",
     "Nao e possivel voltar para antes da mensagem 3: o historico foi substituido depois dela (por /compact ou /load)."},
    {"rewind.changed", {{"n", "3"}, {"files", "a.txt"}},
     "Nothing changed: these files were changed after the agent wrote them:\na.txt\n/rewind 3 --force restores them too.",
     "Nada mudou: estes arquivos foram alterados depois da edicao do agente:\na.txt\n/rewind 3 --force os restaura tambem."},
    {"rewind.missing", {{"n", "3"}, {"numbers", "3, 4"}},
     "Nothing changed: the checkpoints of the answers to messages 3, 4 are no longer kept. /rewind 3 --force rewinds "
     "the conversation and the files that can still be restored.",
     "Nada mudou: os checkpoints das respostas as mensagens 3, 4 nao estao mais guardados. /rewind 3 --force volta a "
     "conversa e os arquivos que ainda podem ser restaurados."},
    {"rewind.done", {{"n", "2"}, {"count", "4"}}, "Conversation back to before message 2: 4 messages",
     "Conversa de volta para antes da mensagem 2: 4 mensagens"},
    {"rewind.rolled_back", {}, "Nothing changed: the files already restored are back as they were before /rewind.",
     "Nada mudou: os arquivos ja restaurados voltaram ao que eram antes do /rewind."},
    {"turn.no_project", {}, "Open a project folder first.", "Abra uma pasta de projeto primeiro."},
    {"revert.usage", {{"unused", "x"}}, "Usage: /revert [list|--force]", "Uso: /revert [list|--force]"},
    {"revert.no_project", {{"unused", "x"}}, "Error: no project open", "Erro: nenhum projeto aberto"},
    {"revert.nothing", {{"unused", "x"}}, "Nothing to revert: this project has no checkpoint.",
     "Nada para reverter: nenhum checkpoint neste projeto."},
    {"revert.header", {{"time", "2025-03-04 10:11:12"}, {"words", "fix the login"}},
     "Checkpoint of 2025-03-04 10:11:12 (\"fix the login\"):", "Checkpoint de 2025-03-04 10:11:12 (\"fix the login\"):"},
    {"revert.restored", {{"path", "src/a.php"}}, "  restored: src/a.php", "  restaurado: src/a.php"},
    {"revert.deleted", {{"path", "n.md"}}, "  deleted: n.md", "  apagado: n.md"},
    {"revert.left", {{"path", "b.txt"}}, "  left as it is, changed since the agent wrote it: b.txt",
     "  mantido, alterado depois da edicao do agente: b.txt"},
    {"revert.force_hint", {{"unused", "x"}}, "The files left stay in the checkpoint; /revert --force restores them.",
     "Os arquivos mantidos continuam no checkpoint; /revert --force os restaura."},
    {"revert.failed", {{"path", "a/b.txt"}, {"error", "Not a directory"}},
     "Error: could not restore a/b.txt: Not a directory", "Erro: nao foi possivel restaurar a/b.txt: Not a directory"},
    {"revert.rolled_back", {{"unused", "x"}},
     "No file changed: those already restored are back as they were before /revert.",
     "Nenhum arquivo mudou: os ja restaurados voltaram ao que eram antes do /revert."},
    {"revert.undo_failed", {{"path", "c.txt"}, {"error", "File too large"}},
     "Error: could not put c.txt back as it was before /revert: File too large",
     "Erro: nao foi possivel devolver c.txt ao que era antes do /revert: File too large"},
    {"revert.list_header", {{"count", "3"}}, "Checkpoints (3, most recent first):",
     "Checkpoints (3, do mais recente ao mais antigo):"},
    {"revert.list_item", {{"time", "2025-03-04 10:11:12"}, {"count", "2"}, {"words", "add tests"}},
     "  2025-03-04 10:11:12  2 file(s)  \"add tests\"", "  2025-03-04 10:11:12  2 arquivo(s)  \"add tests\""},
    {"revert.note", {{"words", "add tests"}, {"files", "  deleted: t.py"}},
     "[REVERT \u2014 the user undid your edits for the request \"add tests\"; these files no longer hold what you "
     "wrote]\n  deleted: t.py",
     "[REVERT \u2014 o usuario desfez suas edicoes do pedido \"add tests\"; estes arquivos nao tem mais o que voce "
     "escreveu]\n  deleted: t.py"},    {"sandbox.unavailable", {}, "Sandbox unavailable on this system; use /sandbox off to run commands without it",
     "Sandbox indisponivel neste sistema; use /sandbox off para executar comandos sem ele"},
    {"sandbox.note.project", {{"status", "1"}},
     "[Sandbox project: the command exited with status 1; writing outside the project, the temporary folder and "
     "the caches is refused]",
     "[Sandbox project: o comando saiu com status 1; escrita fora do projeto, da pasta temporaria e dos caches e "
     "recusada]"},
    {"sandbox.note.offline", {{"status", "7"}},
     "[Sandbox offline: the command exited with status 7; writing outside the project, the temporary folder and "
     "the caches is refused, and so are IPv4/IPv6 network connections]",
     "[Sandbox offline: o comando saiu com status 7; escrita fora do projeto, da pasta temporaria e dos caches e "
     "recusada, e conexoes de rede IPv4/IPv6 tambem]"},
    {"sandbox.about.project", {},
     "The model's commands write only in the project, the temporary folder and the user's caches; network allowed. "
     "Reading allowed wherever the user may read.",
     "Comandos do modelo escrevem so no projeto, na pasta temporaria e nos caches do usuario; rede liberada. "
     "Leitura liberada onde o usuario pode ler."},
    {"sandbox.about.offline", {},
     "The model's commands write only in the project, the temporary folder and the user's caches; no IPv4/IPv6 "
     "network (Unix sockets work). Reading allowed wherever the user may read.",
     "Comandos do modelo escrevem so no projeto, na pasta temporaria e nos caches do usuario; sem rede IPv4/IPv6 "
     "(sockets Unix funcionam). Leitura liberada onde o usuario pode ler."},
    {"sandbox.about.off", {}, "No sandbox: the model's commands run with all of the user's rights.",
     "Sem sandbox: comandos do modelo rodam com todos os direitos do usuario."},
    {"sandbox.current", {{"mode", "project"}, {"about", "A."}}, "Sandbox: project\nA.", "Sandbox: project\nA."},
    {"sandbox.changed", {{"mode", "off"}, {"about", "B."}}, "Sandbox set to: off\nB.",
     "Sandbox alterado para: off\nB."},
    {"sandbox.usage", {}, "Usage: /sandbox [project|offline|off]", "Uso: /sandbox [project|offline|off]"},
};

// Works from the outside in: first the shape of the catalogue, then the number of distinct keys in
// kFilled, then each table against that set. A new message therefore needs a text in both tables,
// a row in kFilled and a higher count here; leaving one out makes this test fail.
TEST(Messages, BothLocalesHoldTheSame69Keys) {
  // ASSERT rather than EXPECT, because the next lines index the first two tables and mean nothing
  // for a catalogue of another size.
  ASSERT_EQ(MESSAGES.size(), 2u);
  // Pins the order of the tables as well as their names, so swapping the two locales fails even
  // though lookups by name would still work.
  EXPECT_EQ(MESSAGES[0].locale, "pt_BR");
  EXPECT_EQ(MESSAGES[1].locale, "en");
  // The views point at string literals in kFilled and at the catalogue's own keys, both of which
  // live as long as the program, so the sets copy no text.
  std::set<std::string_view> expected;
  for (const Filled& f : kFilled) expected.insert(f.key);
  // The set drops repeated keys, so this counts distinct ones: two rows for the same key would
  // give 68 and stop the test here, before the tables are compared with a reference that is short
  // of a key.
  ASSERT_EQ(expected.size(), 69u);
  for (const LocaleMessages& table : MESSAGES) {
    SCOPED_TRACE(table.locale);
    // Declared inside the loop so that each locale starts from an empty set. A set shared by both
    // tables would report every key of the second one as a duplicate.
    std::set<std::string_view> keys;
    // insert() returns false in .second when the key is already there. Duplicates have to be
    // caught at this point, since the set comparison below cannot see them: a table with one key
    // twice still yields the same set.
    for (const MessageText& m : table.texts) EXPECT_TRUE(keys.insert(m.key).second) << "duplicate " << m.key;
    // Set equality works in both directions. It fails for a key that the table lacks and also for
    // one that has no row in kFilled, so a message cannot be added without an expected text.
    EXPECT_EQ(keys, expected);
  }
}

// Runs lookup and filling together for each key. Since the expected texts are literals and not
// read from MESSAGES, a changed wording in the catalogue shows up here, and the matching row has
// to change with it.
TEST(Messages, FilledTextsInBothLocales) {
  for (const Filled& f : kFilled) {
    // The same two checks run for each row, so the line of a failure alone would not tell which
    // message broke; the trace adds the key to the report.
    SCOPED_TRACE(f.key);
    // Both calls pass the same values, which are copied as they are and not translated:
    // locale.changed with "English" gives "Language changed to: English" here and "Idioma alterado
    // para: English" below.
    EXPECT_EQ(t(f.key, "en", f.values), f.en);
    EXPECT_EQ(t(f.key, "pt_BR", f.values), f.pt_br);
  }
}

// Without values every text comes back exactly as stored, braces included.
TEST(Messages, WithoutValuesTextIsReturnedAsStored) {
  // Asks for each key in its own locale and expects the stored text of that same table. A lookup
  // that fell back to Portuguese by mistake would fail for the English keys whose two texts
  // differ.
  for (const LocaleMessages& table : MESSAGES) {
    for (const MessageText& m : table.texts) EXPECT_EQ(t(m.key, table.locale), m.text);
  }
  // The loop above compares the catalogue with itself, so it would accept any wording. These two
  // literals tie the result to a known text and show that the braces survive when the values
  // argument is left out.
  EXPECT_EQ(t("planner.activated", "en"), "Planning activated: {reason}");
  EXPECT_EQ(t("sequential.generating", "pt_BR"), "Gerando {current}/{total}: `{file}`");
}

// The two fallbacks are separate. An unknown locale still finds the key in the Portuguese table,
// while an unknown key comes back as its own text whatever the locale is, as "no.such.key" does
// with both "en" and "fr".
TEST(Messages, LookupFallbacks) {
  struct Case {
    const char* key;
    const char* locale;
    const char* expected;
  };
  // Locale names must match completely: neither other letter case ("EN") nor a shortened code
  // ("pt") selects a table, so both end in the Portuguese fallback. "EN" is the telling row,
  // because a lookup that ignored case would answer in English.
  const Case cases[] = {
      {"rag.disabled", "fr", "RAG desativado."},          // unknown locale: Portuguese
      {"rag.disabled", "", "RAG desativado."},
      {"rag.disabled", "EN", "RAG desativado."},          // locale codes are exact
      {"rag.disabled", "pt", "RAG desativado."},
      {"no.such.key", "en", "no.such.key"},               // unknown key: the key itself
      {"no.such.key", "fr", "no.such.key"},
      {"", "en", ""},
  };
  for (const Case& c : cases) {
    // The trace needs both parts because the key alone is ambiguous: "rag.disabled" appears in
    // four rows that differ only in locale.
    SCOPED_TRACE(std::string(c.key) + " / " + c.locale);
    EXPECT_EQ(t(c.key, c.locale), c.expected);
  }
  EXPECT_EQ(t("rag.disabled"), "RAG desativado.");  // default locale
  // Fallback and filling combine: "de" selects no table, the Portuguese text "Planejamento
  // ativado: {reason}" is taken instead, and the values are then applied to it.
  EXPECT_EQ(t("planner.activated", "de", {{"reason", "x"}}), "Planejamento ativado: x");
}

// A placeholder without a value leaves the whole text unfilled; extra values are ignored.
TEST(Messages, MissingValueLeavesTextUnfilled) {
  struct Case {
    const char* key;
    const char* locale;
    Values values;
    const char* expected;
  };
  // Filling is all or nothing. The planner.step_done row supplies step and count but not files,
  // and the result keeps {step} and {count} too, rather than a half-filled "**Step 1:** 2 files
  // generated ({files})". Names are case-sensitive, so "Reason" does not fill {reason}.
  const Case cases[] = {
      {"planner.activated", "en", {{"other", "x"}}, "Planning activated: {reason}"},
      {"planner.activated", "pt_BR", {{"Reason", "x"}}, "Planejamento ativado: {reason}"},
      {"planner.step_done", "en", {{"step", "1"}, {"count", "2"}},
       "**Step {step}:** {count} files generated ({files})"},
      {"planner.activated", "en", {{"reason", "x"}, {"extra", "y"}}, "Planning activated: x"},
      {"planner.activated", "en", {{"reason", ""}}, "Planning activated: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(t(c.key, c.locale, c.values), c.expected);
  }
}

// The filling rules, exercised through unknown keys (which are their own text).
TEST(Messages, FillingFollowsFormatRules) {
  // The text field is both the key passed to t() and the template it fills. This holds only while
  // the string is not a catalogue key; a row whose text matched one would test the catalogue's
  // message instead.
  struct Case {
    const char* text;
    Values values;
    const char* expected;
  };
  // Doubled braces stand for one literal brace and are read from left to right. In "{{{a}}}" the
  // first two give "{", then {a} gives "1", and the last two give "}", hence "{1}". A name made of
  // digits counts as positional even when the map holds it, so "{0}" and "{12}" stay unfilled. One
  // bad field spoils the whole text: "{a} {}" comes back unchanged, not as "1 {}". The same goes
  // for conversions, format specs, attribute or index access, a lone brace and nested fields.
  const Case cases[] = {
      {"{a} and {a}", {{"a", "1"}}, "1 and 1"},
      {"{{a}} is {a}", {{"a", "1"}}, "{a} is 1"},
      {"}} {{ {a}", {{"a", "1"}}, "} { 1"},
      {"{{}}", {{"a", "1"}}, "{}"},
      {"{{{a}}}", {{"a", "1"}}, "{1}"},
      {"plain", {{"a", "1"}}, "plain"},
      {"{a}", {{"a", "{b} }"}}, "{b} }"},                   // values are not parsed again
      {"{nome ç}", {{"nome ç", "ok"}}, "ok"},               // any text can be a name
      {"caf\xC3\xA9 {a}", {{"a", "\xE2\x82\xAC"}}, "caf\xC3\xA9 \xE2\x82\xAC"},
      // Unfilled: positional fields, missing names, unsupported fields, unbalanced braces.
      {"{a} {}", {{"a", "1"}}, "{a} {}"},
      {"{a} {0}", {{"a", "1"}, {"0", "zero"}}, "{a} {0}"},
      {"{12}", {{"12", "x"}}, "{12}"},
      {"{a} {b}", {{"a", "1"}}, "{a} {b}"},
      {"{a!r}", {{"a", "1"}}, "{a!r}"},
      {"{a:>3}", {{"a", "1"}}, "{a:>3}"},
      {"{a.b}", {{"a", "1"}}, "{a.b}"},
      {"{a[0]}", {{"a", "1"}}, "{a[0]}"},
      {"{a", {{"a", "1"}}, "{a"},
      {"a} {a}", {{"a", "1"}}, "a} {a}"},
      {"{a{b}}", {{"a", "1"}, {"b", "2"}}, "{a{b}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The locale makes no difference to these rows, because a text that is in neither table is
    // returned as its own key before the values are applied.
    EXPECT_EQ(t(c.text, "en", c.values), c.expected);
  }
}

}  // namespace
}  // namespace tavio::i18n
