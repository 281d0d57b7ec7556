/*
 * Finds the user-facing text for a key in the table of the chosen language and fills in its named
 * fields. t does this in steps that each have a fallback: an unknown locale uses the pt_BR table,
 * a key missing from the chosen table is looked up in the pt_BR one, a key missing there too is
 * shown as it is, and a text that fill rejects is returned with its fields unfilled. A caller thus
 * gets some text back whatever it passes. The tables are constants built at compile time and
 * nothing changes at run time, so the helpers hand out references and pointers into them and only
 * the final result is a copy.
 */
#include "i18n/i18n.hpp"

#include <algorithm>
#include <optional>

namespace tavio::i18n {
namespace {

// The fallback table: a key that is absent here has no other source, so t returns the key itself.
// Keys must be unique, since the search stops at the first match. The names in braces are a
// contract with the callers: a field for which no value is passed makes t return the whole text
// unfilled. A brace meant literally has to be doubled in a text that is used with values.
constexpr MessageText PT_BR[] = {
    {"planner.activated", "Planejamento ativado: {reason}"},
    {"planner.plan_created", "**Plano ({steps} etapas):**\n{details}"},
    {"planner.step_done", "**Etapa {step}:** {count} arquivos gerados ({files})"},
    {"planner.done", "\n**Concluido:** {total} arquivos gerados."},
    {"planner.missing", "\n*Faltaram {count} arquivos: {files}*"},
    {"planner.failed", "\n*Planejamento falhou: {error}. Seguindo modo normal.*"},
    {"planner.detecting", "Analisando se a tarefa precisa de planejamento..."},
    {"planner.not_needed", "Tarefa simples, respondendo direto."},
    {"sequential.warning",
     "**Modo sequencial ativado.** Cada arquivo sera gerado individualmente com RAG auto-alimentado. "
     "A qualidade sera maior mas o tempo de execucao sera maior (~3-4 min para projetos grandes)."},
    {"sequential.generating", "Gerando {current}/{total}: `{file}`"},
    {"sequential.done", "**Modo sequencial concluido:** {count}/{total} arquivos gerados em {time}s."},
    {"sequential.on",
     "Modo sequencial ativado. Arquivos serao gerados 1 por vez com RAG auto-alimentado. "
     "Qualidade A, tempo maior."},
    {"sequential.off", "Modo sequencial desativado. Geracao normal."},
    {"sequential.status", "Modo sequencial: {status}"},
    {"rag.hybrid_built", "RAG Hibrido: modo={mode}, {files} arquivos, {chunks} chunks, budget={budget}K chars"},
    {"rag.inactive", "RAG nao indexado. Use /rag para indexar."},
    {"rag.disabled", "RAG desativado."},
    {"rag.reactivated", "RAG Hibrido reativado: modo={mode}, {files} arquivos, {chunks} chunks"},
    {"model.current", "Modelo atual: {model}\nUso: /model <nome>\nModelos: q7-flash, q7-pro"},
    {"model.invalid", "Modelo invalido: {model}\nDisponiveis: {available}"},
    {"model.changed", "Modelo trocado para: {model}"},
    {"models.list",
     "Modelos disponiveis:\n"
     "\n"
     "Q7 Flash (mimo-v2-flash):\n"
     "  Xiaomi, t=0.3, ~150 t/s, B+(8.6)\n"
     "  Ideal pra: chat, codigo, tarefas rapidas\n"
     "\n"
     "Q7 Pro (mimo-v2-pro):\n"
     "  Xiaomi, t=0.6, ~120 t/s, B+(8.6)\n"
     "  Ideal pra: tarefas complexas, visao, raciocinio\n"
     "\n"
     "gpt-oss-20b (local):\n"
     "  GPU local, 128K janela, ~200 t/s\n"
     "  Ideal pra: testes, desenvolvimento\n"
     "\n"
     "Modelo atual: {model}\n"
     "Para trocar: /model q7-flash | q7-pro | gpt-oss-20b"},
    {"revert.usage", "Uso: /revert [list|--force]"},
    {"revert.no_project", "Erro: nenhum projeto aberto"},
    {"revert.nothing", "Nada para reverter: nenhum checkpoint neste projeto."},
    {"revert.header", "Checkpoint de {time} (\"{words}\"):"},
    {"revert.restored", "  restaurado: {path}"},
    {"revert.deleted", "  apagado: {path}"},
    {"revert.left", "  mantido, alterado depois da edicao do agente: {path}"},
    {"revert.force_hint", "Os arquivos mantidos continuam no checkpoint; /revert --force os restaura."},
    {"revert.failed", "Erro: nao foi possivel restaurar {path}: {error}"},
    {"revert.rolled_back", "Nenhum arquivo mudou: os ja restaurados voltaram ao que eram antes do /revert."},
    {"revert.undo_failed", "Erro: nao foi possivel devolver {path} ao que era antes do /revert: {error}"},
    {"revert.list_header", "Checkpoints ({count}, do mais recente ao mais antigo):"},
    {"revert.list_item", "  {time}  {count} arquivo(s)  \"{words}\""},
    {"revert.note",
     "[REVERT \u2014 o usuario desfez suas edicoes do pedido \"{words}\"; estes arquivos nao tem mais o que "
     "voce escreveu]\n{files}"},
    {"locale.changed", "Idioma alterado para: {locale}"},
    {"turn.stopped", "[Resposta interrompida pelo usuario]"},
    {"turn.cut", "[Resposta cortada antes do fim]"},
    {"sessions.none", "Nenhuma conversa salva neste projeto."},
    {"sessions.header", "Conversas salvas neste projeto:"},
    {"sessions.line", "{n}. {time} \u2014 {count} mensagens \u2014 {title}"},
    {"sessions.current", " (atual)"},
    {"resume.usage", "Uso: /resume [n] (n da lista de /sessions)"},
    {"resume.done", "Conversa retomada: {count} mensagens"},
    {"resume.unreadable", "Erro: a conversa {n} nao pode ser lida"},
    {"rewind.none", "Nenhuma mensagem nesta conversa."},
    {"rewind.header", "Mensagens desta conversa (/rewind N volta para antes da mensagem N):"},
    {"rewind.line", "{n}. {words}"},
    {"rewind.line_files", "{n}. {words} \u2014 arquivos: {files}"},
    {"rewind.usage", "Uso: /rewind [N] [--force] (N da lista de /rewind)"},
    {"rewind.no_project", "Erro: nenhum projeto aberto"},
    {"rewind.replaced", "Nao e possivel voltar para antes da mensagem {n}: o historico foi substituido depois dela (por /compact ou /load)."},
    {"rewind.changed", "Nada mudou: estes arquivos foram alterados depois da edicao do agente:\n{files}\n/rewind {n} --force os restaura tambem."},
    {"rewind.missing", "Nada mudou: os checkpoints das respostas as mensagens {numbers} nao estao mais guardados. /rewind {n} --force volta a conversa e os arquivos que ainda podem ser restaurados."},
    {"rewind.done", "Conversa de volta para antes da mensagem {n}: {count} mensagens"},
    {"rewind.rolled_back", "Nada mudou: os arquivos ja restaurados voltaram ao que eram antes do /rewind."},
    {"turn.no_project", "Abra uma pasta de projeto primeiro."},
    {"locale.current", "Idioma atual: {locale}. Use /lang en ou /lang pt_BR para trocar."},
    {"sandbox.unavailable", "Sandbox indisponivel neste sistema; use /sandbox off para executar comandos sem ele"},
    {"sandbox.note.project",
     "[Sandbox project: o comando saiu com status {status}; escrita fora do projeto, da pasta temporaria e dos "
     "caches e recusada]"},
    {"sandbox.note.offline",
     "[Sandbox offline: o comando saiu com status {status}; escrita fora do projeto, da pasta temporaria e dos "
     "caches e recusada, e conexoes de rede IPv4/IPv6 tambem]"},
    {"sandbox.about.project",
     "Comandos do modelo escrevem so no projeto, na pasta temporaria e nos caches do usuario; rede liberada. "
     "Leitura liberada onde o usuario pode ler."},
    {"sandbox.about.offline",
     "Comandos do modelo escrevem so no projeto, na pasta temporaria e nos caches do usuario; sem rede IPv4/IPv6 "
     "(sockets Unix funcionam). Leitura liberada onde o usuario pode ler."},
    {"sandbox.about.off", "Sem sandbox: comandos do modelo rodam com todos os direitos do usuario."},
    {"sandbox.current", "Sandbox: {mode}\n{about}"},
    {"sandbox.changed", "Sandbox alterado para: {mode}\n{about}"},
    {"sandbox.usage", "Uso: /sandbox [project|offline|off]"},
    {"welcome.first_run",
     "Bem-vindo ao Tavio Code by Norvale!\n"
     "\n"
     "Idioma padrao: English\n"
     "Para mudar para Portugues: /lang pt_BR\n"
     "\n"
     "Digite /help para ver os comandos disponiveis."},
};

// Holds the same keys as PT_BR. A key left out here would show up in Portuguese in the middle of
// an English session, not as an error. Field names must match those of the other table too,
// because callers pass one set of values for both: renaming {total} in "planner.done" in this
// table alone would leave that message unfilled in English and correct in Portuguese.
constexpr MessageText EN[] = {
    {"planner.activated", "Planning activated: {reason}"},
    {"planner.plan_created", "**Plan ({steps} steps):**\n{details}"},
    {"planner.step_done", "**Step {step}:** {count} files generated ({files})"},
    {"planner.done", "\n**Done:** {total} files generated."},
    {"planner.missing", "\n*Missing {count} files: {files}*"},
    {"planner.failed", "\n*Planning failed: {error}. Falling back to normal mode.*"},
    {"planner.detecting", "Checking if task needs planning..."},
    {"planner.not_needed", "Simple task, responding directly."},
    {"sequential.warning",
     "**Sequential mode enabled.** Each file will be generated individually with auto-feeding RAG. "
     "Quality will be higher but execution time will be longer (~3-4 min for large projects)."},
    {"sequential.generating", "Generating {current}/{total}: `{file}`"},
    {"sequential.done", "**Sequential mode complete:** {count}/{total} files generated in {time}s."},
    {"sequential.on",
     "Sequential mode enabled. Files will be generated one at a time with auto-feeding RAG. "
     "Quality A, longer time."},
    {"sequential.off", "Sequential mode disabled. Normal generation."},
    {"sequential.status", "Sequential mode: {status}"},
    {"rag.hybrid_built", "Hybrid RAG: mode={mode}, {files} files, {chunks} chunks, budget={budget}K chars"},
    {"rag.inactive", "RAG not indexed. Use /rag to index."},
    {"rag.disabled", "RAG disabled."},
    {"rag.reactivated", "Hybrid RAG reactivated: mode={mode}, {files} files, {chunks} chunks"},
    {"model.current", "Current model: {model}\nUsage: /model <name>\nModels: q7-flash, q7-pro"},
    {"model.invalid", "Invalid model: {model}\nAvailable: {available}"},
    {"model.changed", "Model changed to: {model}"},
    {"models.list",
     "Available models:\n"
     "\n"
     "Q7 Flash (mimo-v2-flash):\n"
     "  Xiaomi, t=0.3, ~150 t/s, B+(8.6)\n"
     "  Best for: chat, code, quick tasks\n"
     "\n"
     "Q7 Pro (mimo-v2-pro):\n"
     "  Xiaomi, t=0.6, ~120 t/s, B+(8.6)\n"
     "  Best for: complex tasks, vision, reasoning\n"
     "\n"
     "gpt-oss-20b (local):\n"
     "  Local GPU, 128K window, ~200 t/s\n"
     "  Best for: testing, development\n"
     "\n"
     "Current model: {model}\n"
     "To switch: /model q7-flash | q7-pro | gpt-oss-20b"},
    {"revert.usage", "Usage: /revert [list|--force]"},
    {"revert.no_project", "Error: no project open"},
    {"revert.nothing", "Nothing to revert: this project has no checkpoint."},
    {"revert.header", "Checkpoint of {time} (\"{words}\"):"},
    {"revert.restored", "  restored: {path}"},
    {"revert.deleted", "  deleted: {path}"},
    {"revert.left", "  left as it is, changed since the agent wrote it: {path}"},
    {"revert.force_hint", "The files left stay in the checkpoint; /revert --force restores them."},
    {"revert.failed", "Error: could not restore {path}: {error}"},
    {"revert.rolled_back", "No file changed: those already restored are back as they were before /revert."},
    {"revert.undo_failed", "Error: could not put {path} back as it was before /revert: {error}"},
    {"revert.list_header", "Checkpoints ({count}, most recent first):"},
    {"revert.list_item", "  {time}  {count} file(s)  \"{words}\""},
    {"revert.note",
     "[REVERT \u2014 the user undid your edits for the request \"{words}\"; these files no longer hold what "
     "you wrote]\n{files}"},
    {"locale.changed", "Language changed to: {locale}"},
    {"turn.stopped", "[Answer stopped by the user]"},
    {"turn.cut", "[Answer cut off before its end]"},
    {"sessions.none", "No saved conversation in this project."},
    {"sessions.header", "Saved conversations of this project:"},
    {"sessions.line", "{n}. {time} \u2014 {count} messages \u2014 {title}"},
    {"sessions.current", " (current)"},
    {"resume.usage", "Usage: /resume [n] (n from the /sessions list)"},
    {"resume.done", "Conversation resumed: {count} messages"},
    {"resume.unreadable", "Error: conversation {n} cannot be read"},
    {"rewind.none", "No message in this conversation."},
    {"rewind.header", "Messages of this conversation (/rewind N goes back to just before message N):"},
    {"rewind.line", "{n}. {words}"},
    {"rewind.line_files", "{n}. {words} \u2014 files: {files}"},
    {"rewind.usage", "Usage: /rewind [N] [--force] (N from the /rewind list)"},
    {"rewind.no_project", "Error: no project open"},
    {"rewind.replaced", "Cannot go back to before message {n}: the history was replaced after it (by /compact or /load)."},
    {"rewind.changed", "Nothing changed: these files were changed after the agent wrote them:\n{files}\n/rewind {n} --force restores them too."},
    {"rewind.missing", "Nothing changed: the checkpoints of the answers to messages {numbers} are no longer kept. /rewind {n} --force rewinds the conversation and the files that can still be restored."},
    {"rewind.done", "Conversation back to before message {n}: {count} messages"},
    {"rewind.rolled_back", "Nothing changed: the files already restored are back as they were before /rewind."},
    {"turn.no_project", "Open a project folder first."},
    {"locale.current", "Current language: {locale}. Use /lang en or /lang pt_BR to switch."},
    {"sandbox.unavailable", "Sandbox unavailable on this system; use /sandbox off to run commands without it"},
    {"sandbox.note.project",
     "[Sandbox project: the command exited with status {status}; writing outside the project, the temporary "
     "folder and the caches is refused]"},
    {"sandbox.note.offline",
     "[Sandbox offline: the command exited with status {status}; writing outside the project, the temporary "
     "folder and the caches is refused, and so are IPv4/IPv6 network connections]"},
    {"sandbox.about.project",
     "The model's commands write only in the project, the temporary folder and the user's caches; network "
     "allowed. Reading allowed wherever the user may read."},
    {"sandbox.about.offline",
     "The model's commands write only in the project, the temporary folder and the user's caches; no IPv4/IPv6 "
     "network (Unix sockets work). Reading allowed wherever the user may read."},
    {"sandbox.about.off", "No sandbox: the model's commands run with all of the user's rights."},
    {"sandbox.current", "Sandbox: {mode}\n{about}"},
    {"sandbox.changed", "Sandbox set to: {mode}\n{about}"},
    {"sandbox.usage", "Usage: /sandbox [project|offline|off]"},
    {"welcome.first_run",
     "Welcome to Tavio Code by Norvale!\n"
     "\n"
     "Default language: English\n"
     "To switch to Portuguese: /lang pt_BR\n"
     "\n"
     "Type /help to see available commands."},
};

// Relies on pt_BR being the first element of MESSAGES; putting another locale in front would
// silently change the fallback of both table_for and t.
const LocaleMessages& pt_br_table() { return MESSAGES[0]; }

// The comparison is exact, so "en" finds the English table, while "EN", "en_US", "pt-BR" and an
// empty name all end up with pt_BR. The result refers to an element of the constant array, so
// callers need no check for a missing table and may keep the reference.
const LocaleMessages& table_for(std::string_view locale) {
  for (const LocaleMessages& table : MESSAGES) {
    if (table.locale == locale) return table;
  }
  return pt_br_table();
}

// Returns a pointer so that a missing key (null) stays distinct from a key whose text is empty. It
// points into constant data and remains valid for the whole run. The search is linear over the
// table, with the first match winning.
const std::string_view* find_text(const LocaleMessages& table, std::string_view key) {
  for (const MessageText& m : table.texts) {
    if (m.key == key) return &m.text;
  }
  return nullptr;
}

bool is_positional(std::string_view name) {
  // The empty name of "{}" counts as positional, as do names made of digits alone, such as "0" or
  // "12". A mixed name like "1a" does not, and goes on to the lookup by name. Comparing with '0'
  // and '9' directly keeps the result independent of the C locale and of whether char is signed.
  return name.empty() || std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Fills "{name}" fields from `values` the way str.format does with keyword arguments only:
// "{{" and "}}" become single braces. A positional field ("{}", "{0}"), a name without a
// value, a field with a conversion ("!r"), options after ":", an attribute or an index, or
// unbalanced braces give no result.
std::optional<std::string> fill(std::string_view text, const Values& values) {
  std::string out;
  // Only a first guess at the size: the result grows if the values are longer than the fields they
  // replace.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Each turn copies the plain text up to the next brace and then deals with that brace. For
    // "Model changed to: {model}" with model = q7-pro, the first turn copies "Model changed to: ",
    // reads the name "model", appends "q7-pro" and moves past the closing brace, which ends the
    // loop.
    const std::size_t brace = text.find_first_of("{}", i);
    if (brace == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, brace - i));
    // Tested before the other cases, so the first half of a pair is not taken for the start of a
    // field or for a stray closing brace: "{{x}}" becomes "{x}" without any lookup. The length
    // check keeps a brace at the very end of the text from reading past it.
    const bool doubled = brace + 1 < text.size() && text[brace + 1] == text[brace];
    if (doubled) {
      out.push_back(text[brace]);
      i = brace + 2;
      continue;
    }
    // A single closing brace here has no opening one before it, since the braces of a complete
    // field are skipped together at the end of the turn.
    if (text[brace] == '}') return std::nullopt;
    // Takes the nearest closing brace, so in "{a{b}" the name comes out as "a{b". The check on the
    // name below then rejects it because of the inner brace.
    const std::size_t close = text.find('}', brace + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(brace + 1, close - brace - 1);
    // One bad field rejects the whole text, even if earlier fields were already filled; the partly
    // built string is dropped and the caller never sees a half-filled message.
    if (is_positional(name) || name.find_first_of(".[!:{") != std::string_view::npos) return std::nullopt;
    const auto value = values.find(name);
    if (value == values.end()) return std::nullopt;
    // The value goes in as it is. The scan continues in `text` and not in `out`, so braces inside
    // a value, for example in a file name or an error message, are neither read as fields nor
    // collapsed.
    out.append(value->second);
    i = close + 1;
  }
  // Values that no field asked for are ignored, so a caller may pass more than a given translation
  // uses.
  return out;
}

}  // namespace

// The order matters: pt_br_table takes element 0 as the fallback. constinit guarantees that the
// array is ready before any dynamic initialisation, so t can already be called from the
// constructors of static objects. A further locale needs its own table, an entry here and a larger
// array size.
constinit const std::array<LocaleMessages, 2> MESSAGES = {{
    {"pt_BR", PT_BR},
    {"en", EN},
}};

// With locale "en", key "resume.done" and count = 12, the English table gives "Conversation
// resumed: {count} messages" and the result is "Conversation resumed: 12 messages".
std::string t(std::string_view key, std::string_view locale, const Values& values) {
  const std::string_view* text = find_text(table_for(locale), key);
  // Matters for a known locale whose table lacks the key. If the first search was already in the
  // pt_BR table, this one repeats it and again finds nothing.
  if (!text) text = find_text(pt_br_table(), key);
  // For an unknown key this is a view of the caller's own string. The function returns a copy in
  // every case, so the result does not depend on how long `key` lives.
  const std::string_view stored = text ? *text : key;
  // Without values the text is not scanned at all: fields stay visible as "{name}", and doubled
  // braces stay doubled instead of becoming single ones.
  if (values.empty()) return std::string(stored);
  if (auto filled = fill(stored, values)) return std::move(*filled);
  // Reached when fill gave no result. Asking for "resume.done" with a value for n but none for
  // count returns the sentence with "{count}" still in it, which keeps the message readable and
  // shows which field had no value.
  return std::string(stored);
}

}  // namespace tavio::i18n
